/*
 * Frames are packed into an uncompressed image and read back, to pin down what survives the trip
 * and what is refused. Compress writes through the uncompressed codec, while Decompress lets the
 * factory pick a codec from the bytes alone, so a round trip covers the choice as well as the
 * copy. The refusal cases start from one good image and change single 32-bit fields at fixed
 * offsets, so they depend on the exact header layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/ZelCodec.h"
#include "jd/Jd.h"
#include "support/TestFrames.h"

using namespace ZelCodec;
using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

// The last two numbers cap width and height, as the downscaling test shows; at 8192 the small test
// frames keep their size.
VideoFrameCompressionSettings Full() { return {0, 100, 0, 8192, 8192}; }

// The buffer is sized for a 64 x 64 picture plus 4096 bytes, so frames passed here have to stay
// within that size. A failed call returns an empty vector, which callers check for.
std::vector<uint8_t> Compress(const Olm::InterfaceRef<Kw::IVideoFrame>& f,
                              Olm::Result* r = nullptr) {
  auto codec = CreateVideoFrameCodec_Uncompressed();
  std::vector<uint8_t> out(size_t(Gx_PixelFormatSize(Memory(f).gxCode, 64, 64)) * 64 + 4096);
  uint32_t size = uint32_t(out.size());
  const auto s = Full();
  Olm::Result res = codec->CompressVideoFrame(f, out.data(), &size, &s);
  if (r) *r = res;
  out.resize(res == 0 ? size : 0);
  return out;
}

// The codec is used without a null check, so the refusal cases rely on the factory returning one
// even for damaged or empty bytes. The buffer is freed on return, so a decoded frame has to own
// its pixels to be compared afterwards.
Olm::Result Decompress(std::vector<uint8_t> bytes, Olm::InterfaceRef<Kw::IVideoFrame>* out) {
  // An exact-size copy, so any read past the end is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  auto codec = CreateVideoFrameCodec(exact.get(), int(bytes.size()));
  return codec->DecompressVideoFrame(out, exact.get(), uint32_t(bytes.size()), false);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

TEST(ZelVideoFrameCodecUncompressed, EveryFormatRoundTripsPixelIdentical) {
  for (auto fmt : AllFormats())
    for (int extra : {0, 24}) {
      SCOPED_TRACE(FormatName(fmt) + " extra pitch " + std::to_string(extra));
      TestFrame::Options o;
      // With 24 spare bytes after each row, a copy that took the pitch for the row width would
      // shift the picture.
      o.extraPitch = extra;
      auto frame = TestFrame::Make(fmt, 45, 27, o);
      FillNoiseBytes(frame, 7);
      // The values differ from field to field, some are negative and this one has its top bit set,
      // so swapped fields or a lost sign show up.
      frame->SetFrameWord(0xDEADBEEF);
      frame->SetFieldType(2);
      static_cast<TestFrame*>(frame.Get())->SetPixelAspectRatio({10, 11});
      frame->SetOrigin({3, -4});
      frame->SetSecondRectangle({1, 2, 30, 20});
      frame->SetThirdRectangle({-1, -2, 5, 6});
      std::vector<uint8_t> bytes = Compress(frame);
      ASSERT_FALSE(bytes.empty());
      Olm::InterfaceRef<Kw::IVideoFrame> back;
      ASSERT_EQ(Decompress(bytes, &back), Olm::kSuccess);
      EXPECT_EQ(back->GetPixelFormat(), fmt);
      EXPECT_EQ(back->GetBounds(), (Kw::Rect{0, 0, 45, 27}));
      EXPECT_EQ(back->GetFrameWord(), 0xDEADBEEFu);
      EXPECT_EQ(back->GetFieldType(), 2u);
      EXPECT_EQ(back->GetPixelAspectRatio(), mt::PixelAspectRatio(10, 11));
      EXPECT_EQ(back->GetOrigin(), (Kw::Point{3, -4}));
      Kw::Rect second;
      back->GetSecondRectangle(&second);
      EXPECT_EQ(second, (Kw::Rect{1, 2, 30, 20}));
      EXPECT_EQ(back->GetThirdRectangle(), (Kw::Rect{-1, -2, 5, 6}));
      EXPECT_EQ(Samples(back), Samples(frame));
    }
}

TEST(ZelVideoFrameCodecUncompressed, ImageSpellingATagIsStillUncompressed) {
  auto frame = TestFrame::Make(mt::kPixelFormat_BGRX_4444_8u, 32, 32);
  std::vector<uint8_t> bytes = Compress(frame);
  ASSERT_GT(bytes.size(), 200u);
  // The bytes at 96 are the image's own constant, whatever the pixels hold.
  EXPECT_NE(std::memcmp(bytes.data() + 96, "DCTx", 4), 0);
  // Offset 160 lies past the header fields that MalformedImagesAreRefused edits. A factory that
  // took a tag found here as decisive would return another codec, and the name check would fail.
  std::memcpy(bytes.data() + 160, "DCTx", 4);
  auto codec = CreateVideoFrameCodec(bytes.data(), int(bytes.size()));
  CodecInfo info{};
  codec->GetCodecInfo(&info);
  EXPECT_STREQ(info.name, "ZelVideoFrameCodec_Uncompressed");
}

TEST(ZelVideoFrameCodecUncompressed, CapacityOneByteShortWritesNothing) {
  auto frame = TestFrame::Make(mt::kPixelFormat_UYVY_422_8u, 33, 17);
  uint32_t need = 0;
  ASSERT_EQ(Jd::GetRequiredSharedMemorySizeForVideoFrame(frame, &need), 0);
  std::vector<uint8_t> out(need, 0xA5);
  // The size is capacity on the way in and bytes used on the way out. A refused call must leave
  // both it and the whole buffer as they were.
  uint32_t size = need - 1;
  auto codec = CreateVideoFrameCodec_Uncompressed();
  const auto s = Full();
  EXPECT_EQ(codec->CompressVideoFrame(frame, out.data(), &size, &s), Olm::kResultFailure);
  EXPECT_EQ(size, need - 1);
  for (uint8_t b : out) ASSERT_EQ(b, 0xA5);
  size = need;
  EXPECT_EQ(codec->CompressVideoFrame(frame, out.data(), &size, &s), Olm::kSuccess);
  EXPECT_EQ(size, need);
}

TEST(ZelVideoFrameCodecUncompressed, CompressionDownscalesToTheSettings) {
  auto frame = TestFrame::Make(mt::kPixelFormat_VUYA_4444_8u, 64, 32);
  FillPattern(frame, Pattern::Gradient);
  auto codec = CreateVideoFrameCodec_Uncompressed();
  std::vector<uint8_t> out(1 << 16);
  uint32_t size = uint32_t(out.size());
  // The limits halve 64 x 32 exactly, keeping its 2:1 shape. The buffer could hold even the
  // full-size picture, so the limits alone cause the scaling.
  const VideoFrameCompressionSettings s{0, 50, 0, 32, 16};
  ASSERT_EQ(codec->CompressVideoFrame(frame, out.data(), &size, &s), 0);
  out.resize(size);
  Olm::InterfaceRef<Kw::IVideoFrame> back;
  ASSERT_EQ(Decompress(out, &back), 0);
  EXPECT_EQ(back->GetBounds(), (Kw::Rect{0, 0, 32, 16}));
}

TEST(ZelVideoFrameCodecUncompressed, MalformedImagesAreRefused) {
  auto planar = TestFrame::Make(mt::kPixelFormat_YUV420P_V10_8u_F709, 34, 18);
  FillNoiseBytes(planar, 3);
  const std::vector<uint8_t> good = Compress(planar);
  ASSERT_FALSE(good.empty());
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  // Proves the unedited image decodes, so each later refusal comes from its edit.
  ASSERT_EQ(Decompress(good, &out), 0);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t cut :
       {0, 3, 4, 8, 12, 16, 24, 28, 32, 36, 40, 48, 56, 64, 80, 96, 100, 104, 116, 128, 140, 159}) {
    cases.push_back({"truncated at " + std::to_string(cut), {good.begin(), good.begin() + cut}});
  }
  auto edit = [&](const char* name, auto f) {
    std::vector<uint8_t> b = good;
    f(b);
    cases.push_back({name, b});
  };
  edit("magic", [](auto& b) { b[0] ^= 1; });
  edit("version", [](auto& b) { Put32(b, 4, 2); });
  edit("header size", [](auto& b) { Put32(b, 8, 128); });
  edit("raw mark", [](auto& b) { b[97] ^= 1; });
  edit("unknown format", [](auto& b) { Put32(b, 24, 0x12345678); });
  edit("width over the limit", [](auto& b) { Put32(b, 32, 8193); });
  edit("height zero", [](auto& b) { Put32(b, 36, 0); });
  edit("huge width", [](auto& b) { Put32(b, 32, 0xFFFFFFFF); });
  edit("plane count", [](auto& b) { Put32(b, 100, 1); });
  // Plane records take 12 bytes from offset 104: offset, row bytes, rows. This edits the second
  // plane's offset at 116; the row count at 136 below belongs to the third.
  edit("plane offset", [](auto& b) { Put32(b, 104 + 12, Get32(b, 116) + 1); });
  edit("plane row bytes", [](auto& b) { Put32(b, 108, Get32(b, 108) + 1); });
  edit("plane rows", [](auto& b) { Put32(b, 112 + 24, Get32(b, 136) - 1); });
  edit("total above planes", [](auto& b) { Put32(b, 16, Get32(b, 16) + 1); });
  // 36 is even and within the limit, so only a comparison with the plane records made for width 34
  // can refuse it.
  edit("width disagrees with planes", [](auto& b) { Put32(b, 32, 36); });
  cases.push_back({"total above the buffer", {good.begin(), good.end() - 1}});

  for (auto& [name, bytes] : cases) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    EXPECT_LT(Decompress(bytes, &f), 0) << name;
    EXPECT_FALSE(f) << name;
  }
}
