/*
 * Tests the JXR engine directly on planes in memory, without the video frame wrapper. EnginePlanes
 * supplies seeded random pixels with padded rows, EncodeOrDie turns them into a payload, and the
 * tests decode that payload or damage it first. A payload starts with a 20-byte header holding
 * tag, version, total size, width, height and a packed format word; the JXR container follows.
 * Header faults must give their own result codes, while faults in the container all end in the
 * codec call error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/ZelCodecResults.h"
#include "codec/jxr/JXRCodec.h"
#include "codec/jxr/MEMIO.h"

using namespace JXRCodec;

namespace {

// Copies the bytes because the offset need not be aligned for a 32-bit read. There is no bounds
// check, so at + 4 must lie within b.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Planes of one frame for the engine: packed frames use plane 0 (four bytes a
// pixel, or U Y V Y pairs), planar ones three planes.
struct EnginePlanes {
  std::vector<uint8_t> p[3];
  int32_t stride[3] = {0, 0, 0};
  uint8_t* ptr[3] = {nullptr, nullptr, nullptr};
  // The same arguments give the same bytes, padding included, which lets a test rebuild the
  // original contents of a buffer that was later written to.
  EnginePlanes(uint32_t layout, uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    if (layout >= 2) {
      // Odd amounts are added to the strides so that code taking the width for the stride goes
      // wrong visibly. For w = 17 luma rows take 22 bytes and chroma rows 9 + 3 = 12.
      stride[0] = int32_t(w) + 5;
      stride[1] = stride[2] = int32_t((w + 1) / 2) + 3;
      p[0].resize(size_t(stride[0]) * h);
      p[1].resize(size_t(stride[1]) * ((h + 1) / 2));
      p[2].resize(p[1].size());
    } else {
      // Pairs round up, so with w = 17 layout 1 needs 9 * 4 = 36 bytes a row, and layout 0 needs
      // 68, before the 7 of padding.
      stride[0] = int32_t(layout == 1 ? ((w + 1) / 2) * 4 : w * 4) + 7;
      p[0].resize(size_t(stride[0]) * h);
    }
    for (auto& v : p)
      for (auto& b : v) b = uint8_t(rng());
    // Taken last, because resizing could move the storage. They point into this object's own
    // vectors, so a copied object would still point at the first one's.
    for (int i = 0; i < 3; ++i) ptr[i] = p[i].empty() ? nullptr : p[i].data();
  }
};

std::vector<uint8_t> EncodeOrDie(EnginePlanes& in, uint32_t w, uint32_t h,
                                 const FormatDescriptor& d, uint32_t quality) {
  // Random pixels hardly compress, hence eight bytes a pixel plus a fixed reserve for tiny frames.
  std::vector<uint8_t> out(size_t(w) * h * 8 + 65536);
  Codec c;
  Olm::Result r = c.Encode(out.data(), int32_t(out.size()), in.ptr, in.stride, w, h, d, quality);
  EXPECT_EQ(r, Olm::kSuccess);
  // The test goes on after a failed encode, so callers check for an empty payload before using it.
  if (r != Olm::kSuccess) return {};
  // Bytes 8 to 11 of the header hold the total size, header included.
  out.resize(Get32(out, 8));
  return out;
}

FormatDescriptor RGB() { return {}; }
FormatDescriptor Planar(uint32_t field = 0) {
  FormatDescriptor d;
  d.colourModel = 1;
  d.layout = 5;
  d.fieldMode = field;
  return d;
}

}  // namespace

TEST(JXRCodecFormatWord, PacksInItsOwnBitOrder) {
  // Each member takes three bits, but in the word they stand in the order first, second, fifth,
  // third, fourth, seventh, sixth. The second case is 1 + 40 + 128 + 32768 = 0x80A9, and all
  // sevens fill the 21 bits exactly.
  struct Case {
    FormatDescriptor d;
    uint32_t word;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 0},
      {{1, 5, 0, 0, 2, 0, 1}, 1u | 5u << 3 | 2u << 6 | 1u << 15},
      {{2, 0, 1, 0, 0, 0, 0}, 2u | 1u << 9},
      {{0, 0, 2, 1, 1, 4, 1}, 2u << 9 | 1u << 12 | 1u << 6 | 4u << 18 | 1u << 15},
      {{7, 7, 7, 7, 7, 7, 7}, 0x1FFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackFormat(c.d), c.word);
    EXPECT_EQ(UnpackFormat(c.word), c.d);
  }
  // Bits above 20 are not part of the descriptor.
  EXPECT_EQ(UnpackFormat(0xFFE00000u), FormatDescriptor{});
}

TEST(JXRCodecFormatWord, SettingsAndPixelFormatGuids) {
  // Colour model 0 gives output 7. For the others the layout decides: 0 gives 3, 1 gives 2, and
  // the planar 2 and 3 give 1. Either nonzero alpha value raises the channels to four.
  struct Case {
    FormatDescriptor d;
    uint32_t output, channels;
    uint8_t guid;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 7, 3, 0x0D}, {{1, 0, 0, 0, 0, 0, 0}, 3, 3, 0x48},
      {{0, 0, 2, 0, 0, 0, 0}, 7, 4, 0x0F}, {{2, 0, 1, 0, 0, 0, 0}, 3, 4, 0x50},
      {{1, 1, 0, 0, 0, 0, 0}, 2, 3, 0x45}, {{1, 3, 0, 0, 1, 0, 0}, 1, 3, 0x44},
      {{0, 0, 0, 0, 0, 1, 0}, 7, 3, 0x15}, {{0, 0, 1, 0, 0, 4, 0}, 7, 4, 0x19},
      {{1, 1, 0, 0, 0, 2, 0}, 2, 3, 0x47}, {{1, 2, 0, 0, 0, 4, 0}, 1, 3, 0x56},
  };
  for (const auto& c : cases) {
    CodingSettings s;
    ASSERT_TRUE(SettingsFor(c.d, &s));
    EXPECT_EQ(s.outputColourFormat, c.output);
    EXPECT_EQ(s.channels, c.channels);
    EXPECT_EQ(s.guidLastByte, c.guid);
  }
  CodingSettings s;
  EXPECT_FALSE(SettingsFor({1, 2, 1, 0, 0, 0, 0}, &s));  // planar with alpha
  EXPECT_FALSE(SettingsFor({0, 0, 0, 0, 0, 3, 0}, &s));  // no such depth
  // A frame keeps its height. With fields it is rounded up to a multiple of 32, so that each field
  // has whole rows of 16-line macroblocks: 1080 becomes 34 * 32 = 1088.
  EXPECT_EQ(CodedHeight(1080, 0), 1080u);
  EXPECT_EQ(CodedHeight(1080, 1), 1088u);
  EXPECT_EQ(CodedHeight(33, 2), 64u);
  EXPECT_EQ(CodedHeight(64, 1), 64u);
}

TEST(JXRCodec, LosslessRoundTripsEveryStagedLayout) {
  // Every size has a side that is not a multiple of 16, so partly filled macroblocks occur in each
  // case, and field modes 0, 1 and 2 all appear.
  struct Case {
    FormatDescriptor d;
    uint32_t w, h;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 1}, 17, 33}, {{0, 0, 2, 0, 0, 0, 1}, 33, 17},
      {{1, 0, 0, 0, 1, 0, 0}, 40, 37}, {{1, 1, 0, 0, 0, 0, 0}, 17, 33},
      {{2, 1, 0, 0, 2, 0, 0}, 64, 50}, {{1, 5, 0, 0, 0, 0, 1}, 17, 33},
      {{1, 2, 0, 0, 1, 0, 0}, 35, 70}, {{1, 3, 0, 0, 2, 0, 0}, 1000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "word " << PackFormat(c.d) << " " << c.w << "x" << c.h);
    EnginePlanes in(c.d.layout, c.w, c.h, 5);
    std::vector<uint8_t> payload = EncodeOrDie(in, c.w, c.h, c.d, 100);
    ASSERT_FALSE(payload.empty());
    // Filled from another seed than the input, so that pixels the decoder skipped show up as
    // differences.
    EnginePlanes out(c.d.layout, c.w, c.h, 9);
    Codec dec;
    // Width and height are passed as 0 here; the whole frame must still be written at the size it
    // was encoded with.
    ASSERT_EQ(dec.Decode(payload.data(), int32_t(payload.size()), out.ptr, out.stride, 0, 0, c.d),
              Olm::kSuccess);
    const bool planar = c.d.layout >= 2;
    for (int pl = 0; pl < (planar ? 3 : 1); ++pl) {
      // Chroma rounds up: a 17 by 33 frame has chroma planes of 9 by 17. Packed layouts leave pw
      // at 0 and are compared pixel by pixel below.
      const uint32_t pw = planar ? (pl ? (c.w + 1) / 2 : c.w) : 0;
      const uint32_t rows = planar && pl ? (c.h + 1) / 2 : c.h;
      for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* a = in.p[pl].data() + size_t(y) * in.stride[pl];
        const uint8_t* b = out.p[pl].data() + size_t(y) * out.stride[pl];
        if (planar) {
          ASSERT_EQ(std::memcmp(a, b, pw), 0) << "plane " << pl << " line " << y;
        } else if (c.d.layout == 1) {
          // Pixel 3 belongs to the pair at byte 4, so its luma is at 4 + 1 + 2 = 7, with U at 4
          // and V at 6. With an odd width the last pair's second luma belongs to no pixel and is
          // not compared.
          for (uint32_t x = 0; x < c.w; ++x) {
            // Each pixel owns its luma; pairs share U and V.
            ASSERT_EQ(a[x / 2 * 4 + 1 + 2 * (x & 1)], b[x / 2 * 4 + 1 + 2 * (x & 1)]) << x;
            ASSERT_EQ(a[x / 2 * 4], b[x / 2 * 4]);
            ASSERT_EQ(a[x / 2 * 4 + 2], b[x / 2 * 4 + 2]);
          }
        } else {
          // Without alpha in the descriptor the fourth byte is not carried over, and the decoder
          // must write 0 there whatever the source held.
          for (uint32_t x = 0; x < c.w; ++x)
            for (int k = 0; k < 4; ++k)
              ASSERT_EQ(b[4 * x + k], k == 3 && !c.d.alpha ? 0 : a[4 * x + k])
                  << "line " << y << " pixel " << x << " value " << k;
        }
        // Bytes past the frame's own columns are left alone.
        const size_t used = planar ? pw : (c.d.layout == 1 ? ((c.w + 1) / 2) * 4 : c.w * 4);
        // Seed 9 again, so this is what the output held before decoding, and the 3, 5 or 7 padding
        // bytes of each row can be compared with it.
        EnginePlanes fresh(c.d.layout, c.w, c.h, 9);
        ASSERT_EQ(std::memcmp(b + used, fresh.p[pl].data() + size_t(y) * out.stride[pl] + used,
                              size_t(out.stride[pl]) - used),
                  0);
      }
    }
  }
}

TEST(JXRCodec, HeaderChecksComeBeforeTheContainer) {
  EnginePlanes in(0, 32, 32, 1);
  std::vector<uint8_t> good = EncodeOrDie(in, 32, 32, RGB(), 90);
  ASSERT_FALSE(good.empty());
  Codec c;
  HeaderInfo info;
  ASSERT_EQ(c.GetHeaderInfo(&info, good.data(), int32_t(good.size())), Olm::kSuccess);
  EXPECT_EQ(info.totalSize, good.size());
  EXPECT_EQ(info.descriptor, RGB());

  std::vector<uint8_t> garbage = good;
  // Ruins all that follows the 20-byte header. If the container were looked at first, the cases
  // below would give the codec call error instead of their own codes.
  for (size_t i = 20; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7);
  struct Case {
    size_t at;
    uint32_t value;
    int32_t size;
    Olm::Result code;
  } cases[] = {
      {4, 0x00010000, -1, ZelCodec::kJXRResult_UnsupportedVersion},
      {0, 0x7852584B, -1, ZelCodec::kJXRResult_InvalidTag},
      {8, 0, 19, ZelCodec::kJXRResult_InvalidSize},
      {8, 0, -5, ZelCodec::kJXRResult_InvalidSize},
  };
  // A size of -1 in the table means the full buffer, while -5 is passed on as a negative size. 19
  // is one byte less than the header.
  for (const auto& k : cases) {
    std::vector<uint8_t> b = garbage;
    std::memcpy(b.data() + k.at, &k.value, 4);
    const int32_t size = k.size == -1 ? int32_t(b.size()) : k.size;
    EXPECT_EQ(c.ValidateHeader(b.data(), size), k.code);
    EXPECT_EQ(c.GetHeaderInfo(&info, b.data(), size), k.code);
    EnginePlanes out(0, 32, 32, 2);
    EXPECT_EQ(c.Decode(b.data(), size, out.ptr, out.stride, 32, 32, RGB()), k.code);
  }
  // The tag and version right, the container garbage.
  EnginePlanes out(0, 32, 32, 2);
  EXPECT_EQ(c.Decode(garbage.data(), int32_t(garbage.size()), out.ptr, out.stride, 32, 32, RGB()),
            ZelCodec::kJXRResult_CodecCall);
}

TEST(JXRCodec, EncodeRefusals) {
  EnginePlanes in(0, 64, 64, 3);
  Codec c;
  std::vector<uint8_t> out(1 << 16);
  auto encode = [&](int32_t cap, uint32_t w, uint32_t h, const FormatDescriptor& d) {
    return c.Encode(out.data(), cap, in.ptr, in.stride, w, h, d, 80);
  };
  EXPECT_EQ(encode(19, 64, 64, RGB()), ZelCodec::kJXRResult_InvalidSize);
  // The header has 16 bits for each side, so 65535 is the limit. The planes hold only 64 by 64
  // pixels, so the refusal has to come before any pixel is read. Unsupported sizes share one
  // result code with unsupported formats.
  EXPECT_EQ(encode(int32_t(out.size()), 65536, 1, RGB()), ZelCodec::kJXRResult_PlanarWithAlpha);
  EXPECT_EQ(encode(int32_t(out.size()), 1, 65536, RGB()), ZelCodec::kJXRResult_PlanarWithAlpha);
  // Built with layout 2 and encoded with layout 5; EnginePlanes lays out all planar layouts alike.
  EnginePlanes planar(2, 64, 64, 3);
  FormatDescriptor alpha420 = Planar();
  alpha420.alpha = 1;
  EXPECT_EQ(
      c.Encode(out.data(), int32_t(out.size()), planar.ptr, planar.stride, 64, 64, alpha420, 80),
      ZelCodec::kJXRResult_PlanarWithAlpha);
  FormatDescriptor deep = RGB();
  deep.bitDepth = 2;
  EXPECT_EQ(encode(int32_t(out.size()), 64, 64, deep), ZelCodec::kJXRResult_PlanarWithAlpha);
  // Luma and chroma with alpha: the coding library has no such pixel format.
  EXPECT_EQ(encode(int32_t(out.size()), 64, 64, {1, 0, 1, 0, 0, 0, 0}),
            ZelCodec::kJXRResult_PlanarWithAlpha);
}

TEST(JXRCodec, OutputTooSmallFailsAndStaysInsideItsCapacity) {
  EnginePlanes in(0, 64, 64, 4);
  std::vector<uint8_t> full = EncodeOrDie(in, 64, 64, RGB(), 100);
  ASSERT_GT(full.size(), 200u);
  // Room for the header alone, for part of the container, and for all but the last byte.
  for (size_t cap : {size_t(20), size_t(100), full.size() - 1}) {
    SCOPED_TRACE(cap);
    // The 64 extra bytes past the stated capacity act as a guard area and must keep their fill
    // value.
    std::vector<uint8_t> out(cap + 64, 0xA5);
    Codec c;
    EXPECT_EQ(c.Encode(out.data(), int32_t(cap), in.ptr, in.stride, 64, 64, RGB(), 100),
              ZelCodec::kJXRResult_CodecCall);
    // A total size of 0 marks the payload as unfinished, so a failed encode cannot be taken for a
    // complete one.
    EXPECT_EQ(Get32(out, 8), 0u);
    for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
  }
  std::vector<uint8_t> exact(full.size());
  Codec c;
  EXPECT_EQ(c.Encode(exact.data(), int32_t(exact.size()), in.ptr, in.stride, 64, 64, RGB(), 100),
            Olm::kSuccess);
  // A buffer with no byte to spare is enough, and encoding the same input twice gives identical
  // bytes.
  EXPECT_EQ(exact, full);
}

TEST(JXRCodec, ContainerThatDisagreesWithTheHeaderIsRefused) {
  EnginePlanes in(0, 64, 48, 6);
  std::vector<uint8_t> good = EncodeOrDie(in, 64, 48, RGB(), 90);
  ASSERT_FALSE(good.empty());
  auto decode = [](std::vector<uint8_t> b, const FormatDescriptor& d) {
    // Room for 80 by 80, larger than any patched size below, so that a decoder believing the
    // header would still write inside the planes.
    EnginePlanes out(d.layout, 80, 80, 1);
    Codec c;
    return c.Decode(b.data(), int32_t(b.size()), out.ptr, out.stride, 0, 0, d);
  };
  EXPECT_EQ(decode(good, RGB()), Olm::kSuccess);
  // Offset 12 is the width and 14 the height. The real size is 64 by 48, and each side is tried 16
  // too small and 16 too large.
  for (auto patch : {std::pair<size_t, uint16_t>{12, 48}, {12, 80}, {14, 32}, {14, 64}}) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + patch.first, &patch.second, 2);
    EXPECT_EQ(decode(b, RGB()), ZelCodec::kJXRResult_CodecCall)
        << patch.first << " " << patch.second;
  }
  // Another pixel format than the container's, and fields where it holds a frame.
  EXPECT_EQ(decode(good, {1, 0, 0, 0, 0, 0, 0}), ZelCodec::kJXRResult_CodecCall);
  EXPECT_EQ(decode(good, {0, 0, 2, 0, 0, 0, 0}), ZelCodec::kJXRResult_CodecCall);
  FormatDescriptor fields = RGB();
  fields.fieldMode = 1;
  EXPECT_EQ(decode(good, fields), ZelCodec::kJXRResult_CodecCall);
  // Cut anywhere inside the container.
  for (size_t keep : {size_t(21), size_t(40), good.size() / 2, good.size() - 1}) {
    // Any error code will do here, because the length of the cut decides which check fails first.
    std::vector<uint8_t> b(good.begin(), good.begin() + keep);
    EXPECT_NE(decode(b, RGB()), Olm::kSuccess) << keep;
  }
}
