/*
 * Encodes synthetic frames with Codec, decodes the payload again and compares the pictures with
 * the source, so encoder, payload header and decoder are tested as one chain. Frames usually pass
 * through the Encode and Decode helpers; where a test needs its own input bytes or calls that must
 * fail, it drives a Codec directly. Some tests also strip the 36-byte header and give the raw
 * stream to libavcodec, as a check that does not depend on the decoder under test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"

using MainConceptH264Codec::Codec;
using namespace h264test;

namespace {

// Bit rate 0 selects quality coding, and quality 100 maps to QP 0; that is why exact equality can
// be asked for instead of a PSNR floor.
TEST(H264Engine, LosslessRoundTripIsBitExact) {
  constexpr uint32_t w = 1280, h = 720;
  std::vector<Frame420> frames;
  for (int i = 0; i < 15; ++i) frames.push_back(MakeTestFrame(w, h, i));
  H264EncoderSettings s = MakeSettings(w, h, 30, 15, 0, 100);
  ASSERT_EQ(Codec::ValidateEncoderSettings(s, true), 0);
  EncodeResult e = Encode(s, frames, false);
  ASSERT_EQ(e.start, 0);
  ASSERT_GT(e.size, 36u);
  Olm::Result failure;
  // The payload still has Encode's full capacity, 15 x 1280 x 720 x 3 + 65536 = 41,537,536 bytes,
  // so the decoder must cope with bytes behind the stream.
  std::vector<Frame420> decoded = Decode(e.payload, 15, &failure);
  ASSERT_EQ(failure, 0);
  ASSERT_EQ(decoded.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(SamePixels(frames[i], decoded[i])) << "frame " << i;
}

}  // namespace

namespace {

struct GOPCase {
  bool uyvy;
  uint32_t fieldOrder;
  int32_t bitRate;  // 0: quality 80
};

// Doubles as the gtest case name, so it must be unique. The rate counts as zero or non-zero: a
// second non-zero rate in the table would give two cases the same name.
std::string Name(const GOPCase& c) {
  return std::string(c.uyvy ? "UYVY" : "I420") + "_fields" + std::to_string(c.fieldOrder) +
         (c.bitRate ? "_20Mbit" : "_quality80");
}

// Without it the test list prints the record's bytes, padding included, and
// those differ from run to run.
void PrintTo(const GOPCase& c, std::ostream* os) { *os << Name(c); }

std::vector<GOPCase> FullHDCases() {
  // Under sanitizers two full-size cases stand for the table.
  if (kSanitized) return {{false, 1, 0}, {true, 2, 20000000}};
  std::vector<GOPCase> cases;
  for (bool uyvy : {false, true})
    for (uint32_t fo : {0u, 1u, 2u})
      for (int32_t rate : {0, 20000000}) cases.push_back({uyvy, fo, rate});
  return cases;
}

class H264EngineFullHD : public ::testing::TestWithParam<GOPCase> {};

TEST_P(H264EngineFullHD, DecodesAboveFloor) {
  constexpr uint32_t w = 1920, h = 1080;
  const int count = kSanitized ? 4 : 15;
  std::vector<Frame420> frames;
  for (int i = 0; i < count; ++i) frames.push_back(MakeTestFrame(w, h, i));
  {
    const GOPCase& c = GetParam();
    SCOPED_TRACE(Name(c));
    H264EncoderSettings s = MakeSettings(w, h, 30, 15, c.bitRate, 80);
    s.fieldOrder = c.fieldOrder;
    s.parNumerator = 1;
    s.parDenominator = 1;
    s.pixelFlag2 = 1;
    // Validation may rescale the settings, but the frames are already made at 1920x1080. The width
    // and height checks below would show a change.
    ASSERT_EQ(Codec::ValidateEncoderSettings(s, true), 0);
    EncodeResult e = Encode(s, frames, c.uyvy);
    ASSERT_EQ(e.start, 0);
    ASSERT_GT(e.size, 36u);
    e.payload.resize(e.size);

    H264HeaderInfo info;
    ASSERT_EQ(Codec::GetHeaderInfo(&info, e.payload.data(), e.size), 0);
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.gopSize, 15);
    EXPECT_EQ(info.fieldOrder, static_cast<int32_t>(c.fieldOrder));
    EXPECT_TRUE(info.pixelFlag2);
    EXPECT_EQ(info.parNumerator, 1u);

    Olm::Result failure;
    std::vector<Frame420> decoded = Decode(e.payload, count, &failure);
    ASSERT_EQ(failure, 0);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(count));
    // Packed input loses chroma detail in the 4:2:2 to 4:2:0 step, never the picture.
    const double floor = 34.0;
    for (int i = 0; i < count; ++i)
      for (int p = 0; p < 3; ++p) EXPECT_GT(PSNR(frames[i], decoded[i], p), floor) << i << "/" << p;

    // GetRawH264Stream changes pointer and size in place; raw then points into e.payload, which
    // must stay untouched until the decode is done.
    const void* raw = e.payload.data();
    uint32_t rawSize = e.size;
    ASSERT_EQ(MainConceptH264Codec::GetRawH264Stream(&raw, &rawSize), 0);
    RawDecode plain = DecodeRawWithLibavcodec(static_cast<const uint8_t*>(raw), rawSize);
    EXPECT_EQ(plain.pictures, count);
    // Field orders 1 and 2 both give interlaced pictures, but 2 expects none with the top field
    // first.
    EXPECT_EQ(plain.interlaced, c.fieldOrder ? count : 0);
    EXPECT_EQ(plain.topFieldFirst, c.fieldOrder == 1 ? count : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, H264EngineFullHD, ::testing::ValuesIn(FullHDCases()),
                         [](const auto& info) { return Name(info.param); });

TEST(H264Engine, InterlacedFieldsKeepTheirOwnColour) {
  constexpr uint32_t w = 320, h = 240;
  // Top field (even lines) one colour, bottom field another.
  Frame420 f(w, h);
  std::memset(f.planes[0].data(), 120, f.planes[0].size());
  std::vector<uint8_t> packed(w * 2 * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t k = 0; k < w / 2; ++k) {
      uint8_t* p = &packed[y * w * 2 + 4 * k];
      // Averaging the two fields in the step to 4:2:0 would give about 130 for Cb and 150 for Cr,
      // far outside the tolerance of 6 around either colour.
      p[0] = y % 2 ? 200 : 60;
      p[1] = 120;
      p[2] = y % 2 ? 80 : 220;
      p[3] = 120;
    }
  H264EncoderSettings s = MakeSettings(w, h, 25, 5, 0, 95);
  s.fieldOrder = 1;
  std::vector<uint8_t> out(2000000);
  Codec codec;
  // The output address is passed here and not again, so out must not be reallocated before
  // EncodeFinish returns.
  ASSERT_EQ(codec.EncodeStart(out.data(), static_cast<uint32_t>(out.size()), &s), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(codec.EncodeFrameUYVY(packed.data(), w * 2), 0);
  uint32_t size = codec.EncodeFinish();
  ASSERT_GT(size, 36u);
  out.resize(size);
  std::vector<Frame420> decoded = Decode(out, 5);
  ASSERT_EQ(decoded.size(), 5u);
  // Chroma line c of interlaced 4:2:0 belongs to field c % 2.
  for (uint32_t c = 0; c < h / 2; ++c) {
    int cb = decoded[4].At(1, w / 4, c), cr = decoded[4].At(2, w / 4, c);
    int wantCb = c % 2 ? 200 : 60, wantCr = c % 2 ? 80 : 220;
    ASSERT_NEAR(cb, wantCb, 6) << "chroma line " << c;
    ASSERT_NEAR(cr, wantCr, 6) << "chroma line " << c;
  }
}

TEST(H264Engine, PaddedStridesOnBothSides) {
  constexpr uint32_t w = 320, h = 192;
  std::vector<Frame420> frames;
  // Source rows get 48 spare bytes and decoded rows 40, so the luma strides are 368 and 360.
  // Unequal values expose a stride taken from the wrong side.
  for (int i = 0; i < 5; ++i) frames.push_back(MakeTestFrame(w, h, i, 48));
  H264EncoderSettings s = MakeSettings(w, h, 30, 5, 0, 100);
  EncodeResult e = Encode(s, frames, false);
  ASSERT_EQ(e.start, 0);
  e.payload.resize(e.size);
  Olm::Result failure;
  std::vector<Frame420> decoded = Decode(e.payload, 5, &failure, 40);
  ASSERT_EQ(failure, 0);
  ASSERT_EQ(decoded.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(SamePixels(frames[i], decoded[i]));
    // Padding of the destination is left alone.
    for (int p = 0; p < 3; ++p) {
      const Frame420& d = decoded[i];
      uint32_t rowWidth = p ? w / 2 : w;
      // Frame420 fills its planes with 0xEE, so another value means a write past the row. The
      // first row of each plane is examined: bytes 320 to 359 for luma, 160 to 199 for chroma.
      for (uint32_t x = rowWidth; x < d.strides[p]; ++x) ASSERT_EQ(d.planes[p][x], 0xEE);
    }
  }
}

TEST(H264Engine, RawStreamDecodesAlone) {
  constexpr uint32_t w = 640, h = 360;
  std::vector<Frame420> frames;
  for (int i = 0; i < 15; ++i) frames.push_back(MakeTestFrame(w, h, i));
  H264EncoderSettings s = MakeSettings(w, h, 30, 15, 2000000, 0);
  ASSERT_EQ(Codec::ValidateEncoderSettings(s, true), 0);
  TraceCapture traces;
  EncodeResult e = Encode(s, frames, false);
  ASSERT_EQ(e.start, 0);
  EXPECT_TRUE(traces.Contains("<MainConceptH264Codec> <5> Encoder time "));
  e.payload.resize(e.size);
  const void* raw = e.payload.data();
  uint32_t rawSize = e.size;
  ASSERT_EQ(MainConceptH264Codec::GetRawH264Stream(&raw, &rawSize), 0);
  EXPECT_EQ(rawSize, e.size - 36);
  EXPECT_EQ(DecodeRawWithLibavcodec(static_cast<const uint8_t*>(raw), rawSize).pictures, 15);
}

TEST(H264Engine, OutputCapacity) {
  TraceCapture traces;
  H264EncoderSettings s = MakeSettings(640, 360, 30, 15, 0, 60);
  {
    // One byte less than the header needs. The 0x55 fill makes it visible that a refused
    // EncodeStart still clears the buffer.
    std::vector<uint8_t> out(35, 0x55);
    Codec codec;
    EXPECT_EQ(codec.EncodeStart(out.data(), 35, &s), H264Payload::kResultStreamSize);
    EXPECT_TRUE(traces.Contains("Codec::EncodeStart() Invalid buffer size 35"));
    EXPECT_EQ(out, std::vector<uint8_t>(35, 0));
  }
  std::vector<Frame420> frames;
  for (int i = 0; i < 15; ++i) frames.push_back(MakeTestFrame(640, 360, i));
  for (uint32_t capacity : {36u, 36u + 3000u}) {
    SCOPED_TRACE(capacity);
    // Encode also stores a failed frame's code in start, so the shortage may show there or as size
    // 0 from EncodeFinish; both are accepted.
    EncodeResult e = Encode(s, frames, false, capacity);
    // The stream runs out of room: no partial payload is ever reported.
    if (e.start == 0) {
      EXPECT_EQ(e.size, 0u);
    }
    uint32_t payloadSize;
    // Byte 8 of the header holds the payload size, which must stay 0 so that a cut-off stream does
    // not look finished.
    std::memcpy(&payloadSize, e.payload.data() + 8, 4);
    EXPECT_EQ(payloadSize, 0u);
  }
}

TEST(H264Engine, DecoderRefusesAnotherSizeWithoutFeeding) {
  H264EncoderSettings s = MakeSettings(320, 192, 30, 5, 0, 60);
  std::vector<Frame420> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(MakeTestFrame(320, 192, i));
  EncodeResult e = Encode(s, frames, false);
  e.payload.resize(e.size);
  TraceCapture traces;
  Codec codec;
  ASSERT_EQ(codec.DecodeStart(e.payload.data(), e.size), 0);
  Frame420 f(320, 192);
  EXPECT_EQ(codec.DecodeFrame420(f.Pointers(), f.strides, 320, 190),
            H264Payload::kResultResolutionChange);
  EXPECT_TRUE(traces.Contains("Codec::DecodeFrame420() Resolution change not supported"));
  // Nothing was fed: all five pictures still come.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(codec.DecodeFrame420(f.Pointers(), f.strides, 320, 192), 0);
  EXPECT_EQ(codec.DecodeFrame420(f.Pointers(), f.strides, 320, 192), Olm::kResultFailure);
  EXPECT_TRUE(traces.Contains("No frame was decoded from bit stream"));
  // A failed frame call does not spoil the session: finishing still returns 0 and traces the time.
  EXPECT_EQ(codec.DecodeFinish(), 0);
  EXPECT_TRUE(traces.Contains("<5> Decoder time "));
}

}  // namespace
