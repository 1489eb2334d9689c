/*
 * Tests the encoder from the outside: pictures go through Codec::Encode, and the result, a 16-byte
 * payload header followed by a JPEG stream, is examined with the helpers in JPEGTest. Some tests
 * compare decoded pixels and quantisation tables with a reference, one rebuilds the coefficients
 * with the DCT kernels, and others check fixed bytes, size limits and refusals. The total size at
 * byte 8 of the header links these steps: it tells how much of the output buffer is valid, header
 * included.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JPEGTestSupport.h"
#include "codec/ZelCodecResults.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"
#include "codec/jpeg/JPEGCodec.h"
#include "moxcore/trace/Trace.h"

namespace JPEGCodec {
namespace {

// The sink holds this object's address, so a capture must stay where it was built; the destructor
// removes the sink before lines goes away.
struct TraceCapture {
  std::vector<std::string> lines;
  TraceCapture() {
    moxcore::trace::Configure("JPEGCodec=0");
    moxcore::trace::SetSink([this](const std::string& cat, int level, const std::string& line) {
      if (cat == "JPEGCodec" && level == 0) lines.push_back(line);
    });
  }
  ~TraceCapture() {
    moxcore::trace::SetSink({});
    moxcore::trace::Configure("");
  }
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

FrameDescriptor Descriptor(uint32_t x = 1, uint32_t y = 1) {
  FrameDescriptor d{};
  d.xDensity = x;
  d.yDensity = y;
  return d;
}

uint32_t TotalSize(const std::vector<uint8_t>& out) {
  uint32_t v;
  // Needs at least 12 bytes. memcpy avoids an unaligned read, and the value is taken in the
  // machine's byte order.
  std::memcpy(&v, out.data() + 8, 4);
  return v;
}

// Encodes a packed picture; pitch < 0 codes it bottom-up from its last line.
Olm::Result EncodePicture(Codec& codec, const std::vector<uint8_t>& bgra, int w, int h, int quality,
                          std::vector<uint8_t>& out, bool bottomUp = false,
                          FrameDescriptor d = Descriptor()) {
  const uint8_t* first = bgra.data();
  int32_t pitch = w * 4;
  if (bottomUp) {
    // For 1000 x 100 this is 99 * 4000 = 396000, the start of the last line, and a pitch of -4000
    // walks back up from there.
    first += size_t(h - 1) * w * 4;
    pitch = -pitch;
  }
  const uint8_t* planes[3] = {first, nullptr, nullptr};
  int32_t pitches[3] = {pitch, 0, 0};
  return codec.Encode(out.data(), int32_t(out.size()), planes, pitches, w, h, d, quality);
}

// Coding a flipped picture bottom-up gives back the upright one, so both directions compare with
// the same source.
std::vector<uint8_t> Flipped(const std::vector<uint8_t>& bgra, int w, int h) {
  std::vector<uint8_t> f(bgra.size());
  for (int y = 0; y < h; ++y)
    std::memcpy(&f[size_t(y) * w * 4], &bgra[size_t(h - 1 - y) * w * 4], size_t(w) * 4);
  return f;
}

TEST(JPEGCodecEncoder, DecodesCloseToTheReferenceEncoder) {
  struct Case {
    int w, h;
    bool bottomUp;
  };
  // 17 leaves one pixel in the last MCU each way; 1000 leaves 8 columns, as 62 * 16 = 992.
  const Case cases[] = {
      {16, 16, false}, {17, 17, false}, {1000, 100, false}, {1000, 100, true}, {1921, 1081, false}};
  // One codec serves all sizes and qualities, so state left over from one encode would show in the
  // next.
  Codec codec;
  for (const Case& c : cases)
    for (int q : {50, 75, 90}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(q) +
                   (c.bottomUp ? " bottom-up" : ""));
      auto src = JPEGTest::MakePicture(c.w, c.h, uint32_t(c.w + q));
      std::vector<uint8_t> out(size_t(c.w) * c.h * 4 + 4096);
      ASSERT_EQ(EncodePicture(codec, c.bottomUp ? Flipped(src, c.w, c.h) : src, c.w, c.h, q, out,
                              c.bottomUp),
                Olm::kSuccess);
      uint8_t* raw = out.data();
      uint32_t size = uint32_t(out.size());
      // GetRawStream edits its arguments: raw moves past the header and size shrinks from the
      // buffer's capacity to the stream's length.
      ASSERT_EQ(Codec::GetRawStream(&raw, &size), Olm::kSuccess);
      EXPECT_EQ(size + 16, TotalSize(out));
      auto d = JPEGTest::Decode(raw, size);
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.width, c.w);
      ASSERT_EQ(d.height, c.h);
      auto ref = JPEGTest::ReferenceEncode(src, c.w, c.h, q);
      auto rd = JPEGTest::Decode(ref.data(), ref.size());
      ASSERT_TRUE(rd.ok);
      double ours = JPEGTest::PSNR(src, d), theirs = JPEGTest::PSNR(src, rd);
      // Edge MCUs code samples from inside the picture where the reference
      // replicates the edge: more bits for the overhang and, on a picture
      // barely above one MCU, a visible cost in PSNR.
      const double overhang = double((c.w + 15) / 16 * 16) * ((c.h + 15) / 16 * 16) / (c.w * c.h);
      // 17 x 17 is padded to 32 x 32, an overhang of 1024 / 289 = 3.5, and gets 2.5 dB of slack;
      // 1000 x 100 has 1.13 and gets 0.5.
      EXPECT_GT(ours, theirs - (overhang > 2 ? 2.5 : 0.5));
      EXPECT_GT(ours, 30.0);
      EXPECT_LT(double(size), ref.size() * 1.10 * overhang);
      EXPECT_GT(double(size), ref.size() * 0.90);
      // The last column's window is moved back by 8 to stay inside the picture, so it spans 984 to
      // 1000, the range measured here.
      if (c.w == 1000) {
        // The last MCU column is coded rotated; its pixels must land where they belong.
        double edge = JPEGTest::PSNR(src, d, 984, 1000);
        EXPECT_GT(edge, JPEGTest::PSNR(src, rd, 984, 1000) - 1.0);
      }
    }
}

// The coefficients the library reads back equal those the kernels compute, MCU
// by MCU: block order, DC prediction, byte stuffing and the final flush.
TEST(JPEGCodecEncoder, CoefficientsMatchTheKernels) {
  using namespace DCTCodec::MCULayout;
  // 40 x 24 makes 3 x 2 MCUs with 8 columns or 8 lines left in the last ones, so both partial
  // edges and their corner are covered.
  const int w = 40, h = 24, q = 90;
  auto src = JPEGTest::MakePicture(w, h, 7);
  Codec codec;
  std::vector<uint8_t> out(65536);
  ASSERT_EQ(EncodePicture(codec, src, w, h, q, out), Olm::kSuccess);
  auto coefs = JPEGTest::ReadCoefficients(out.data() + 16, TotalSize(out) - 16);
  ASSERT_TRUE(coefs.ok);
  uint8_t luma[64], chroma[64];
  MakeQuantTables(q, luma, chroma);
  int16_t lumaRecip[64], chromaRecip[64];
  for (int k = 0; k < 64; ++k) {
    // Reciprocals are truncated: a step of 16 gives 2047. The largest, 32767 for a step of 1,
    // still fits int16_t. They have to equal the encoder's own, or single coefficients could round
    // differently.
    lumaRecip[k] = int16_t(32767 / luma[k]);
    chromaRecip[k] = int16_t(32767 / chroma[k]);
  }
  for (int my = 0; my < (h + 15) / 16; ++my)
    for (int mx = 0; mx < (w + 15) / 16; ++mx) {
      SCOPED_TRACE(std::to_string(mx) + "," + std::to_string(my));
      int rx = std::max(0, 16 - (w - 16 * mx)), ry = std::max(0, 16 - (h - 16 * my));
      alignas(16) int16_t mcu[k420Values];
      // The window is pulled back by what the MCU lacks, so it stays inside src: for the corner
      // MCU rx = ry = 8, and it starts at 24, 8 and ends at 40, 24. This needs a picture of at
      // least 16 x 16.
      const uint8_t* window = src.data() + (size_t(16 * my - ry) * w + (16 * mx - rx)) * 4;
      const int32_t pitch = w * 4;
      DCTCodec::LoadMCU420FromBGRA(mcu, mcu, &window, &pitch, 16);
      // The pulled-back window holds the last column's own pixels, 32 to 39, in its right half,
      // but a decoder shows the left half. The rotation puts them there, and has to work on
      // samples, before the transform.
      if (rx || ry) DCTCodec::RotateMCU(mcu, rx, ry);
      DCTCodec::ForwardDCTQuantizeBlocks(mcu, lumaRecip, 4);
      DCTCodec::ForwardDCTQuantizeBlocks(mcu + k420Chroma0, chromaRecip, 2);
      struct Block {
        int component, bx, by, offset;
      };
      // Maps each block to its place in the picture and in mcu. The buffer keeps the two left luma
      // blocks together, at 0 and 64, and the right pair from kRightHalf, so its order is not the
      // stream's left-to-right one.
      const Block blocks[6] = {
          {0, 2 * mx, 2 * my, 0},      {0, 2 * mx + 1, 2 * my, kRightHalf},
          {0, 2 * mx, 2 * my + 1, 64}, {0, 2 * mx + 1, 2 * my + 1, kRightHalf + 64},
          {1, mx, my, k420Chroma0},    {2, mx, my, k420Chroma1}};
      for (const Block& b : blocks) {
        ASSERT_LT(b.bx, coefs.blocksWide[b.component]);
        ASSERT_LT(b.by, coefs.blocksHigh[b.component]);
        const int16_t* read =
            &coefs.blocks[b.component][(size_t(b.by) * coefs.blocksWide[b.component] + b.bx) * 64];
        for (int k = 0; k < 64; ++k)
          ASSERT_EQ(read[k], mcu[b.offset + k]) << "component " << b.component << " k " << k;
      }
    }
}

TEST(JPEGCodecEncoder, HeadersFollowTheFixedSegmentList) {
  Codec codec;
  auto src = JPEGTest::MakePicture(16, 16);
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(EncodePicture(codec, src, 16, 16, 50, out), Olm::kSuccess);
  const uint8_t head[] = {0x4A, 0x50, 0x45, 0x47, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(out.data(), head, 8), 0);
  EXPECT_EQ(out[12], 16);
  EXPECT_EQ(out[14], 16);
  const uint8_t* j = out.data() + 16;
  // Marker and length of each segment at its fixed offset.
  struct Segment {
    int offset;
    uint8_t marker;
    int length;
  };
  // Each offset is the previous one plus 2 marker bytes plus the length: 2 + 2 + 16 = 20, 20 + 2 +
  // 132 = 154, and so on to 593. A change in one segment's length shifts all that follow.
  const Segment segments[] = {
      {2, 0xE0, 16}, {20, 0xDB, 132}, {154, 0xC0, 17}, {173, 0xC4, 418}, {593, 0xDA, 12}};
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  for (const Segment& s : segments) {
    SCOPED_TRACE(s.offset);
    EXPECT_EQ(j[s.offset], 0xFF);
    EXPECT_EQ(j[s.offset + 1], s.marker);
    // Lengths are stored high byte first and count their own two bytes but not the marker.
    EXPECT_EQ(j[s.offset + 2] * 256 + j[s.offset + 3], s.length);
  }
  const uint8_t app0[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(j + 6, app0, sizeof app0), 0);
  const uint8_t sof[] = {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(std::memcmp(j + 158, sof, sizeof sof), 0);
  const uint8_t sos[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0x00, 0x3F, 0x00};
  EXPECT_EQ(std::memcmp(j + 597, sos, sizeof sos), 0);
  // Payload header, segments and EOI add up to 625 bytes, so a larger total means at least one
  // byte of coded data.
  uint32_t total = TotalSize(out);
  // SOI, APP0, DQT, SOF0, DHT, SOS, then entropy data and EOI.
  ASSERT_GT(total, 16u + 2 + 18 + 134 + 19 + 420 + 14 + 2);
  EXPECT_EQ(out[total - 2], 0xFF);
  EXPECT_EQ(out[total - 1], 0xD9);
  // DHT carries Tables K.3 to K.6: the library's standard tables decode the same data.
  auto d = JPEGTest::Decode(j, total - 16);
  ASSERT_TRUE(d.ok);
}

TEST(JPEGCodecEncoder, QuantTablesFollowTheQualityRule) {
  Codec codec;
  auto src = JPEGTest::MakePicture(32, 32);
  std::vector<uint8_t> out(16384);
  for (int q : {0, 1, 25, 50, 75, 100, 150}) {
    SCOPED_TRACE(q);
    ASSERT_EQ(EncodePicture(codec, src, 32, 32, q, out), Olm::kSuccess);
    auto d = JPEGTest::Decode(out.data() + 16, TotalSize(out) - 16);
    ASSERT_TRUE(d.ok);
    uint16_t ref[2][64];
    JPEGTest::ReferenceQuantTables(q < 1 ? 1 : q, ref);
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < 64; ++i) ASSERT_EQ(d.quant[t][i], ref[t][i]) << t << " " << i;
    // At the ends the tables are flat: 255, the largest 8-bit step, for quality 0 and 1, and 1 for
    // 100 and above. 0 marks the qualities in between, which are checked only against the
    // reference.
    uint16_t expectAll = q >= 100 ? 1 : q <= 1 ? 255 : 0;
    if (expectAll) {
      for (int i = 0; i < 64; ++i) EXPECT_EQ(d.quant[0][i], expectAll);
    }
  }
}

TEST(JPEGCodecEncoder, DensitiesKeepTheirRatioInSixteenBits) {
  struct Case {
    uint32_t x, y;
    uint8_t unit;
    uint16_t ex, ey;
  };
  // A side above 65535 is brought down to it and the other follows: 3000 * 65535 / 90000 = 2184.5,
  // cut to 2184. A result of 0 becomes 1, as in the last case, whose product also exceeds 32 bits.
  // With 1 on one axis and 3000 on the other, the ratio is dropped for 1:1 without a unit.
  const Case cases[] = {{1, 1, 0, 1, 1},
                        {4000, 3000, 1, 4000, 3000},
                        {1, 3000, 0, 1, 1},
                        {90000, 3000, 1, 65535, 2184},
                        {3000, 200000, 1, 983, 65535},
                        {4000000000u, 2, 1, 65535, 1}};
  Codec codec;
  auto src = JPEGTest::MakePicture(16, 16);
  std::vector<uint8_t> out(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ":" + std::to_string(c.y));
    ASSERT_EQ(EncodePicture(codec, src, 16, 16, 75, out, false, Descriptor(c.x, c.y)),
              Olm::kSuccess);
    auto d = JPEGTest::Decode(out.data() + 16, TotalSize(out) - 16);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.densityUnit, c.unit);
    EXPECT_EQ(d.xDensity, c.ex);
    EXPECT_EQ(d.yDensity, c.ey);
  }
}

TEST(JPEGCodecEncoder, CapacityBoundsTheStream) {
  Codec codec;
  auto src = JPEGTest::MakePicture(40, 24);
  std::vector<uint8_t> big(65536);
  ASSERT_EQ(EncodePicture(codec, src, 40, 24, 90, big), Olm::kSuccess);
  const int32_t needed = int32_t(TotalSize(big));
  struct Case {
    int32_t capacity;
    Olm::Result result;
  };
  // The encoder wants one byte more than it ends up using: exactly needed is refused, needed + 1
  // passes.
  const Case cases[] = {
      {15, ZelCodec::kJPEGResult_InvalidSize},     {16, ZelCodec::kJPEGResult_InvalidSize},
      {100, ZelCodec::kJPEGResult_InvalidSize},    {needed - 1, ZelCodec::kJPEGResult_InvalidSize},
      {needed, ZelCodec::kJPEGResult_InvalidSize}, {needed + 1, Olm::kSuccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // 64 guard bytes beyond the stated capacity reveal a write past it.
    std::vector<uint8_t> out(size_t(c.capacity) + 64, 0xAA);
    const uint8_t* planes[3] = {src.data(), nullptr, nullptr};
    int32_t pitches[3] = {40 * 4, 0, 0};
    EXPECT_EQ(codec.Encode(out.data(), c.capacity, planes, pitches, 40, 24, Descriptor(), 90),
              c.result);
    for (size_t i = size_t(c.capacity); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
    // Below 16 bytes no full header fits, so there is no size to read; from 16 on, a failed encode
    // records 0.
    if (c.capacity >= 16) {
      EXPECT_EQ(TotalSize(out), c.result == Olm::kSuccess ? uint32_t(needed) : 0u);
    }
    if (c.result == Olm::kSuccess) {
      EXPECT_EQ(std::memcmp(out.data(), big.data(), size_t(needed)), 0);
    }
  }
}

TEST(JPEGCodecEncoder, RefusesWhatItCannotCode) {
  TraceCapture trace;
  Codec codec;
  auto src = JPEGTest::MakePicture(16, 16);
  std::vector<uint8_t> out(4096);
  const uint8_t* planes[3] = {src.data(), nullptr, nullptr};
  int32_t pitches[3] = {64, 0, 0};
  EXPECT_EQ(codec.Encode(out.data(), 4096, planes, pitches, 15, 16, Descriptor(), 75),
            ZelCodec::kJPEGResult_UnsupportedResolution);
  // src holds only 16 lines, so this call relies on being refused before the pixels are read.
  EXPECT_EQ(codec.Encode(out.data(), 4096, planes, pitches, 16, 70000, Descriptor(), 75),
            ZelCodec::kJPEGResult_UnsupportedResolution);
  FrameDescriptor colour = Descriptor();
  colour.colorSpace = 3;
  EXPECT_EQ(codec.Encode(out.data(), 4096, planes, pitches, 16, 16, colour, 75),
            Olm::kResultUnsupported);
  FrameDescriptor transfer = Descriptor();
  transfer.transferSwitch = 1;
  EXPECT_EQ(codec.Encode(out.data(), 4096, planes, pitches, 16, 16, transfer, 75),
            Olm::kResultUnsupported);
  EXPECT_EQ(codec.Decode(), Olm::kResultUnsupported);
  EXPECT_EQ(codec.DecodeMCU(), Olm::kResultUnsupported);
  EXPECT_TRUE(trace.Has("Codec::Encode() Resolution below 16x16"));
  EXPECT_TRUE(trace.Has("Codec::Encode() Resolution above 65kx65k"));
  EXPECT_TRUE(trace.Has("Codec::Encode() Unsupported color space 3"));
  EXPECT_TRUE(trace.Has("Codec::Decode() Unimplemented"));
  EXPECT_TRUE(trace.Has("Codec::DecodeMCU() Unimplemented"));
}

TEST(JPEGCodecPayload, HeaderChecksAndRawStream) {
  TraceCapture trace;
  Codec codec;
  auto src = JPEGTest::MakePicture(16, 16);
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(EncodePicture(codec, src, 16, 16, 75, out), Olm::kSuccess);
  const uint32_t total = TotalSize(out);
  out.resize(total);

  uint32_t info[4] = {};
  ASSERT_EQ(Codec::GetHeaderInfo(info, out.data(), total), Olm::kSuccess);
  EXPECT_EQ(info[0], total);
  EXPECT_EQ(info[1], 1u);
  EXPECT_EQ(info[2], 2u);
  EXPECT_EQ(info[3], 1u);

  uint8_t* data = out.data();
  uint32_t size = total;
  ASSERT_EQ(Codec::GetRawStream(&data, &size), Olm::kSuccess);
  EXPECT_EQ(data, out.data() + 16);
  EXPECT_EQ(size, total - 16);

  // One byte short of the recorded total counts as truncated, and the failed call leaves data
  // where it was.
  data = out.data();
  size = total - 1;
  EXPECT_EQ(Codec::GetRawStream(&data, &size), ZelCodec::kJPEGResult_InvalidSize);
  EXPECT_TRUE(trace.Has("Codec::ValidateHeader() Truncated bit stream size "));
  EXPECT_EQ(data, out.data());

  struct Case {
    uint32_t offset, value, size;
    Olm::Result result;
  };
  // Each case overwrites one word of a good header and passes its own size. The first keeps the
  // right marker, so only the 15 bytes are at fault; the last is a header with an empty stream, 16
  // - 16 = 0.
  const Case cases[] = {{0, 0x4745504A, 15, ZelCodec::kJPEGResult_InvalidSize},
                        {0, 0x4745504B, 16, ZelCodec::kJPEGResult_InvalidMarker},
                        {4, 0x00020000, 16, ZelCodec::kJPEGResult_UnsupportedVersion},
                        {8, 0, 4096, ZelCodec::kJPEGResult_InvalidSize},  // a failed encode
                        {8, 15, 4096, ZelCodec::kJPEGResult_InvalidSize},
                        {8, 16, 16, Olm::kSuccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset * 1000 + c.value);
    // At least 16 bytes even for the 15-byte case, because the whole header is copied in next.
    std::vector<uint8_t> p(std::max<uint32_t>(c.size, 16), 0);
    std::memcpy(p.data(), out.data(), 16);
    std::memcpy(p.data() + c.offset, &c.value, 4);
    uint8_t* d = p.data();
    uint32_t s = c.size;
    EXPECT_EQ(Codec::GetRawStream(&d, &s), c.result);
    EXPECT_EQ(Codec::ValidateHeader(p.data(), c.size, true), c.result);
    if (c.result == Olm::kSuccess) {
      EXPECT_EQ(s, 0u);
    }
  }
  EXPECT_TRUE(trace.Has("Codec::ValidateHeader() Invalid bit stream size 15"));
  EXPECT_TRUE(trace.Has("Codec::ValidateHeader() Invalid Marker "));
  EXPECT_TRUE(trace.Has("Codec::ValidateHeader() Unsupported version 131072"));
}

}  // namespace
}  // namespace JPEGCodec
