/*
 * Takes frames through the frame-level JXR codec to a buffer and back, and checks the format
 * mapping, lossless and lossy results, field coding and refusals. Tests make a frame, fill it,
 * pass it through Compress and Decompress and compare samples. A buffer is a 96-byte frame header,
 * a 20-byte payload header and the coded image, hence the offsets written as 96 plus something.
 * Expected and Pixels even out the bytes a lossless round trip need not keep. Compress and
 * Decompress each make a new codec, so only the bytes pass from coding to decoding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/ZelCodec.h"
#include "codec/ZelCodecResults.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "jd/Jd.h"
#include "support/TestFrames.h"

using namespace ZelCodec;
using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

VideoFrameCompressionSettings Quality(uint32_t q) { return {0, q, 0, 8192, 8192}; }

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A failure gives an empty vector and, if asked for, the code in result; result is written on
// success as well.
std::vector<uint8_t> Compress(const Olm::InterfaceRef<Kw::IVideoFrame>& f, uint32_t quality,
                              Olm::Result* result = nullptr) {
  auto codec = CreateVideoFrameCodec_JXR();
  const Kw::Rect b = f->GetBounds();
  // Room for 8 bytes a pixel and 64 KiB more: 1000x100 gives 865536 bytes. size passes this
  // capacity in and the bytes used out.
  std::vector<uint8_t> out(size_t(b.Width()) * b.Height() * 8 + 65536);
  uint32_t size = uint32_t(out.size());
  const auto s = Quality(quality);
  Olm::Result r = codec->CompressVideoFrame(f, out.data(), &size, &s);
  if (result) *result = r;
  out.resize(r == Olm::kSuccess ? size : 0);
  return out;
}

// Decompresses from an exact-size copy, so a read past the end is caught.
Olm::Result Decompress(std::vector<uint8_t>& bytes, Olm::InterfaceRef<Kw::IVideoFrame>* out) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  // The codec is chosen from the bytes in the buffer, so each round trip tests that choice too.
  auto codec = CreateVideoFrameCodec(exact.get(), int(bytes.size()));
  Olm::Result r = codec->DecompressVideoFrame(out, exact.get(), uint32_t(bytes.size()), false);
  // Decoding can rewrite the header in place, as it does at offset 12 for YUYV, so the bytes go
  // back to the caller, who can then look at them.
  if (!bytes.empty()) std::memcpy(bytes.data(), exact.get(), bytes.size());
  return r;
}

// The 8-bit formats the wrapper codes as they are.
std::vector<mt::PixelFormat> CodedFormats() {
  return {mt::kPixelFormat_YUV420P_V9_8u,       mt::kPixelFormat_YUV420P_V10_8u_F,
          mt::kPixelFormat_YUV420P_V11_8u_F709, mt::kPixelFormat_YUV420P_V12_8u,
          mt::kPixelFormat_UYVY_422_8u,         mt::kPixelFormat_UYVY_422_8u_709,
          Kw::kPixelFormat_BGRA_4444_8u,        mt::kPixelFormat_BGRX_4444_8u,
          mt::kPixelFormat_VUYX_4444_8u,        mt::kPixelFormat_VUYX_4444_8u_709};
}

// Picks the formats with four bytes a pixel whose last one carries nothing: not planar, not 4:2:2
// (bits 0x30 clear) and without alpha.
bool PackedWithoutAlpha(mt::PixelFormat f) {
  const uint32_t c = Jd::TnPixelFormatToGxPixelFormat(f);
  return !Gx_IsPlanar420(c) && (c & 0x30) == 0 && !Gx_HasAlpha(c);
}

// The samples a lossless round trip gives back: packed 4:4:4 without alpha
// reads its fourth value as 0.
std::vector<uint8_t> Expected(const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  std::vector<uint8_t> s = Samples(f);
  if (PackedWithoutAlpha(f->GetPixelFormat()))
    for (size_t i = 3; i < s.size(); i += 4) s[i] = 0;
  return s;
}

// Samples without the padding luma of an odd width's last 4:2:2 pair, which
// belongs to no pixel.
std::vector<uint8_t> Pixels(std::vector<uint8_t> s, const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  const uint32_t c = Jd::TnPixelFormatToGxPixelFormat(f->GetPixelFormat());
  const Kw::Rect b = f->GetBounds();
  if ((c & 0x30) == 0x10 && !Gx_IsPlanar420(c) && (b.Width() & 1)) {
    // Width 17 takes 9 pairs, 36 bytes a row. In UYVY order byte 35 is the second luma of the last
    // pair, for an 18th pixel that does not exist; it is set to 0 so that it compares equal on
    // both sides.
    const size_t row = size_t((b.Width() + 1) / 2) * 4;
    for (size_t y = 0; y < size_t(b.Height()); ++y) s[y * row + row - 1] = 0;
  }
  return s;
}

}  // namespace

TEST(ZelVideoFrameCodecJXR, DescriptorsOfEveryCodeBothWays) {
  // back differs from code only for the YUYV codes: the descriptor does not keep the byte order,
  // so they return as UYVY. Field 3 is stored as 0, while 1 and 2 are kept.
  struct Case {
    uint32_t code, field;
    JXRCodec::FormatDescriptor d;
    uint32_t back;
  } cases[] = {
      {kGx_BGRA, 0, {0, 0, 2, 0, 0, 0, 1}, kGx_BGRA},
      {kGx_BGRX, 1, {0, 0, 0, 0, 1, 0, 1}, kGx_BGRX},
      {kGx_VUYA, 0, {1, 0, 1, 0, 0, 0, 0}, kGx_VUYA},
      {kGx_VUYA_709, 2, {2, 0, 1, 0, 2, 0, 0}, kGx_VUYA_709},
      {kGx_VUYX, 0, {1, 0, 0, 0, 0, 0, 0}, kGx_VUYX},
      {kGx_VUYX_709, 0, {2, 0, 0, 0, 0, 0, 0}, kGx_VUYX_709},
      {kGx_UYVY, 0, {1, 1, 0, 0, 0, 0, 0}, kGx_UYVY},
      {kGx_UYVY_709, 0, {2, 1, 0, 0, 0, 0, 0}, kGx_UYVY_709},
      {kGx_YUYV, 0, {1, 1, 0, 0, 0, 0, 0}, kGx_UYVY},
      {kGx_YUYV_709, 3, {2, 1, 0, 0, 0, 0, 0}, kGx_UYVY_709},
      {Gx_PlanarCode(9, 0x031), 0, {1, 5, 0, 0, 0, 0, 1}, Gx_PlanarCode(9, 0x031)},
      {Gx_PlanarCode(10, 0x831), 1, {1, 3, 0, 0, 1, 0, 0}, Gx_PlanarCode(10, 0x831)},
      {Gx_PlanarCode(11, 0xA31), 0, {2, 4, 0, 0, 0, 0, 0}, Gx_PlanarCode(11, 0xA31)},
      {Gx_PlanarCode(12, 0x031), 2, {1, 2, 0, 0, 2, 0, 1}, Gx_PlanarCode(12, 0x031)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(PixelFormatToJXRFormat(c.code, c.field), c.d);
    EXPECT_EQ(JXRFormatToPixelFormat(c.d), c.back);
  }
  // Flags the wrapper never sets still map.
  EXPECT_EQ(JXRFormatToPixelFormat({0, 0, 0, 1, 0, 4, 1}), 0xCu | 0x2 | 0x100);
  EXPECT_EQ(JXRFormatToPixelFormat({0, 1, 0, 0, 0, 3, 0}), 0x10u | 0x800 | 0xC0);
}

TEST(ZelVideoFrameCodecJXR, LosslessRoundTripsProgressiveAndInterlaced) {
  struct Size {
    int32_t w, h;
  };
  // The odd 17x33 makes halved chroma sizes round up and gives the two fields 17 and 16 lines.
  for (auto fmt : CodedFormats())
    for (Size sz : {Size{1000, 100}, Size{17, 33}, Size{1920, 1080}})
      for (uint32_t field : {0u, 1u}) {
        const uint32_t code = Jd::TnPixelFormatToGxPixelFormat(fmt);
        // Full HD for one member of each layout keeps the run short.
        if (sz.w == 1920 && fmt != mt::kPixelFormat_YUV420P_V9_8u &&
            fmt != mt::kPixelFormat_UYVY_422_8u && fmt != Kw::kPixelFormat_BGRA_4444_8u)
          continue;
        SCOPED_TRACE(FormatName(fmt) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h) +
                     " field " + std::to_string(field));
        auto frame = TestFrame::Make(fmt, sz.w, sz.h);
        FillNoiseBytes(frame, 11);
        frame->SetFieldType(field);
        frame->SetFrameWord(0x1234567);
        static_cast<TestFrame*>(frame.Get())->SetPixelAspectRatio({10, 11});
        std::vector<uint8_t> bytes = Compress(frame, 100);
        ASSERT_FALSE(bytes.empty());
        // The payload keeps its own total size at its byte 8, and nothing follows it in the
        // buffer.
        EXPECT_EQ(bytes.size(), 96 + Get32(bytes, 96 + 8));
        Olm::InterfaceRef<Kw::IVideoFrame> out;
        ASSERT_EQ(Decompress(bytes, &out), Olm::kSuccess);
        ASSERT_TRUE(out);
        EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(out->GetPixelFormat()), code);
        EXPECT_EQ(out->GetBounds(), frame->GetBounds());
        EXPECT_EQ(out->GetFieldType(), field);
        EXPECT_EQ(out->GetFrameWord(), 0x1234567u);
        EXPECT_EQ(out->GetPixelAspectRatio(), mt::PixelAspectRatio(10, 11));
        // Both sides lose the padding luma, but only the source goes through Expected: the decoder
        // itself has to deliver the zero fourth byte.
        ASSERT_EQ(Pixels(Samples(out), out), Pixels(Expected(frame), frame));
      }
}

TEST(ZelVideoFrameCodecJXR, LossyQualityOrdersSizeAndPsnr) {
  for (auto fmt : {mt::kPixelFormat_YUV420P_V9_8u, Kw::kPixelFormat_BGRA_4444_8u,
                   mt::kPixelFormat_UYVY_422_8u}) {
    SCOPED_TRACE(FormatName(fmt));
    auto frame = TestFrame::Make(fmt, 320, 180);
    FillPattern(frame, Pattern::ZonePlate);
    double lastPsnr = 0;
    size_t lastSize = 0;
    // Qualities rise, so size and PSNR may stay level from one pass to the next but not fall.
    for (uint32_t q : {50u, 70u, 80u, 90u, 100u}) {
      std::vector<uint8_t> bytes = Compress(frame, q);
      ASSERT_FALSE(bytes.empty()) << q;
      Olm::InterfaceRef<Kw::IVideoFrame> out;
      ASSERT_EQ(Decompress(bytes, &out), Olm::kSuccess) << q;
      const double psnr = Psnr(Samples(out), Expected(frame));
      if (q == 80) {
        EXPECT_GT(psnr, 38.0);
      }
      EXPECT_GE(psnr, lastPsnr) << q;
      EXPECT_GE(bytes.size(), lastSize) << q;
      lastPsnr = psnr;
      lastSize = bytes.size();
    }
    EXPECT_EQ(lastPsnr, 99);
  }
}

TEST(ZelVideoFrameCodecJXR, FieldsThatDifferStronglyComeBackIntact) {
  // Every first-field line dark, every second-field line bright: coded as
  // fields each is flat; coded as one picture it is the worst case.
  auto frame = TestFrame::Make(mt::kPixelFormat_YUV420P_V9_8u, 256, 96);
  FillPattern(frame, Pattern::Comb);
  frame->SetFieldType(1);
  std::vector<uint8_t> bytes = Compress(frame, 60);
  ASSERT_FALSE(bytes.empty());
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  ASSERT_EQ(Decompress(bytes, &out), Olm::kSuccess);
  EXPECT_GT(Psnr(Samples(out), Samples(frame)), 45.0);
  // The same pixels are coded again at the same quality as one picture, so the difference in size
  // comes from the field setting.
  frame->SetFieldType(0);
  std::vector<uint8_t> progressive = Compress(frame, 60);
  EXPECT_LT(bytes.size(), progressive.size());
}

TEST(ZelVideoFrameCodecJXR, RefusalsAndCodes) {
  // Packed luma and chroma with alpha has no pixel format in the coding library.
  auto vuya = TestFrame::Make(mt::kPixelFormat_VUYA_4444_8u, 32, 32);
  Olm::Result r;
  EXPECT_TRUE(Compress(vuya, 80, &r).empty());
  EXPECT_EQ(r, kJXRResult_PlanarWithAlpha);
  auto small = TestFrame::Make(mt::kPixelFormat_BGRX_4444_8u, 16, 16);
  // Split into fields, 16 lines leave 8 for each, and the frame is refused as too small.
  small->SetFieldType(1);
  Compress(small, 80, &r);
  EXPECT_EQ(r, kWrapperResult_FrameTooSmall);

  // Without the row-pitch interface the pixel-memory interface's pitch is used.
  TestFrame::Options o;
  o.rowBytesInterface = false;
  // The extra 12 bytes make the pitch differ from 40 * 4 = 160, so a codec taking the row's pixel
  // bytes for the pitch would mix up rows.
  o.extraPitch = 12;
  auto noPitch = TestFrame::Make(mt::kPixelFormat_BGRX_4444_8u, 40, 20, o);
  FillNoiseBytes(noPitch, 3);
  std::vector<uint8_t> bytes = Compress(noPitch, 100, &r);
  ASSERT_EQ(r, Olm::kSuccess);
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  ASSERT_EQ(Decompress(bytes, &out), Olm::kSuccess);
  EXPECT_EQ(Samples(out), Expected(noPitch));

  // YUYV is coded as UYVY, and the decoder says so at offset 12.
  auto yuyv = TestFrame::Make(mt::kPixelFormat_YUYV_422_8u, 64, 32);
  FillNoiseBytes(yuyv, 5);
  bytes = Compress(yuyv, 100, &r);
  ASSERT_EQ(r, Olm::kSuccess);
  uint32_t fourcc;
  // Compress leaves the source's own format in the frame header; Decompress then replaces it with
  // that of the decoded frame.
  std::memcpy(&fourcc, bytes.data() + 12, 4);
  EXPECT_EQ(fourcc, mt::kPixelFormat_YUYV_422_8u.fourcc);
  ASSERT_EQ(Decompress(bytes, &out), Olm::kSuccess);
  std::memcpy(&fourcc, bytes.data() + 12, 4);
  EXPECT_EQ(fourcc, mt::kPixelFormat_UYVY_422_8u.fourcc);
  EXPECT_EQ(out->GetPixelFormat(), mt::kPixelFormat_UYVY_422_8u);
}

TEST(ZelVideoFrameCodecJXR, BadBuffersAreRefusedBeforeReading) {
  auto frame = TestFrame::Make(mt::kPixelFormat_BGRX_4444_8u, 32, 32);
  FillNoiseBytes(frame, 8);
  std::vector<uint8_t> good = Compress(frame, 90);
  ASSERT_FALSE(good.empty());
  auto codec = CreateVideoFrameCodec_JXR();
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  // An empty buffer, one a byte short of the frame header, and one a byte short of both headers
  // (115 of 116). The allocation is exact, so a read past the end would leave it.
  for (size_t n : {size_t(0), size_t(95), size_t(96 + 19)}) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    std::memcpy(exact.get(), good.data(), n);
    EXPECT_EQ(codec->DecompressVideoFrame(&out, exact.get(), uint32_t(n), false),
              Olm::kResultFailure)
        << n;
  }
  // at counts from the start of the whole buffer, so 96 + 4 is byte 4 of the payload header; value
  // replaces the four bytes there.
  struct Patch {
    size_t at;
    uint32_t value;
    Olm::Result code;
  } patches[] = {
      {28, 31, Olm::kResultFailure},                     // frame and payload widths differ
      {32, 8, Olm::kResultFailure},                      // below the height rule
      {96 + 4, 0x10000, kJXRResult_UnsupportedVersion},  // payload version
      {96 + 16, 1 | 3 << 3, kJXRResult_CodecCall},       // planar word, RGB container
      {96 + 16, 1 | 1 << 9, kJXRResult_CodecCall},       // luma-chroma-alpha word
      {96 + 16, 1 << 18, Olm::kResultFailure},           // a depth no host format has
  };
  for (const auto& p : patches) {
    // Each patch goes into a fresh copy, so a refusal has a single cause.
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + p.at, &p.value, 4);
    EXPECT_EQ(Decompress(b, &out), p.code) << p.at;
  }
}
