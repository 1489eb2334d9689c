#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "GOPTestSupport.h"
#include "codec/GOPCodecSupport.h"
#include "codec/ZelCodec.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"

using namespace ZelCodec;
using goptest::DecodeGOP;
using goptest::EncodeGOP;
using goptest::MakeFrame;
using goptest::MakeSettings;

namespace {

constexpr double kPSNRFloor = 30.0;

std::string Name(IZelVideoGOPCodec* c) {
  CodecInfo info{};
  c->GetCodecInfo(&info);
  return info.name;
}

// Without the driver the first start fails, so the choosing factory gives the
// H.264 engine from then on.
class GOPCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (void* h = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL)) {
      dlclose(h);
      GTEST_SKIP() << "the NVIDIA encoder library is installed on this machine";
    }
    StartServiceW();
  }
  void TearDown() override { ShutdownService(); }
};

TEST_F(GOPCodecTest, ValidateSettingsAdjustsOrRefusesAndReportsTheEncodeFormat) {
  auto codec = CreateVideoGOPCodec_mcH264();
  GOPSettings s = MakeSettings(3840, 2160, 0, 0);
  EXPECT_EQ(codec->ValidateSettings(&s, true), kSuccess);
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);

  GOPSettings low = MakeSettings(3840, 2160, 0, 500000);
  GOPSettings before = low;
  EXPECT_EQ(codec->ValidateSettings(&low, true), kResultFailure);
  EXPECT_EQ(std::memcmp(&low, &before, sizeof low), 0);

  GOPSettings packed = MakeSettings(1280, 720);
  packed.pixelFormat = moxmediatypes::kPixelFormat_UYVY_422_8u;
  EXPECT_EQ(codec->ValidateSettings(&packed, false), kSuccess);
  EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(packed.pixelFormat), 0x0C000831u);
}

TEST(GOPSettingsTest, PlanarCodeRuleAndFlagsRoundTrip) {
  struct Case {
    bool f1, f2, f3;
    uint32_t field;
    uint32_t code;
  } cases[] = {
      {false, false, true, 0, 0x0A000831},  {false, false, true, 1, 0x09000831},
      {false, false, false, 0, 0x0C000831}, {false, false, false, 2, 0x0B000831},
      {true, true, false, 0, 0x0C000A31},   {false, true, false, 0, 0x0C000031},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Planar420Code(c.f1, c.f2, c.f3, c.field), c.code) << std::hex << c.code;
    GOPSettings s = MakeSettings(640, 480);
    s.fieldOrder = c.field;
    s.pixelFormat = Jd::GxPixelFormatToTnPixelFormat(c.code);
    H264EncoderSettings r = ToEncoderSettings(s);
    EXPECT_EQ(r.pixelFlag1 != 0, c.f1) << std::hex << c.code;
    EXPECT_EQ(r.pixelFlag3 != 0, c.f3) << std::hex << c.code;
    GOPSettings back{};
    FromEncoderSettings(r, &back);
    EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(back.pixelFormat), c.code) << std::hex << c.code;
  }
  GOPSettings ipad = MakeSettings(640, 480, 1);
  ipad.fieldOrder = 7;
  H264EncoderSettings r = ToEncoderSettings(ipad);
  EXPECT_EQ(r.containerFlag, 1u);
  EXPECT_EQ(r.mode, 1u);
  EXPECT_EQ(r.fieldOrder, 0u);
  r.mode = 3;
  GOPSettings back{};
  FromEncoderSettings(r, &back);
  EXPECT_EQ(back.mode, 0u);
}

TEST_F(GOPCodecTest, RoundTripsThroughTheChoosingFactory) {
  struct Case {
    moxmediatypes::PixelFormat format;
    int32_t width, height;  // 176 packed rows carry padding, 192 do not
  } cases[] = {
      {moxmediatypes::kPixelFormat_YUV420P_V12_8u, 192, 144},
      {moxmediatypes::kPixelFormat_YUV420P_V12_8u, 176, 144},
      {moxmediatypes::kPixelFormat_UYVY_422_8u, 192, 144},
      {moxmediatypes::kPixelFormat_UYVY_422_8u, 176, 144},
      {moxmediatypes::kPixelFormat_VUYA_4444_8u, 176, 144},
  };
  for (const Case& c : cases) {
    GOPSettings s = MakeSettings(c.width, c.height);
    s.pixelFormat = c.format;
    auto codec = CreateVideoGOPCodec(&s);
    ASSERT_EQ(Name(codec.Get()), "ZelVideoGOPCodec_mcH264");
    GOPSettings validated = s;
    ASSERT_EQ(codec->ValidateSettings(&validated, false), kSuccess);
    auto e = EncodeGOP(codec.Get(), s, c.format, c.width, c.height, 15);
    ASSERT_EQ(e.start, kSuccess);
    ASSERT_EQ(e.finish, kSuccess);
    Olm::Result failure = kSuccess;
    auto frames = DecodeGOP(e.payload, &failure);
    ASSERT_EQ(failure, kSuccess);
    ASSERT_EQ(frames.size(), 15u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i]->GetBounds().Width(), c.width);
      EXPECT_EQ(frames[i]->GetBounds().Height(), c.height);
      EXPECT_EQ(frames[i]->GetPixelFormat(), validated.pixelFormat);
      EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), e.sources[i].Get()), kPSNRFloor)
          << "frame " << i << " width " << c.width;
    }
  }
}

TEST_F(GOPCodecTest, LargerFramesAreDownscaledAndOtherSizesRefusedOnce) {
  auto codec = CreateVideoGOPCodec_mcH264();
  GOPSettings s = MakeSettings(176, 144);
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 352, 288, 15);
  ASSERT_EQ(e.finish, kSuccess);
  auto frames = DecodeGOP(e.payload);
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(frames[0]->GetBounds().Width(), 176);

  std::vector<uint8_t> out(1 << 20);
  uint32_t device = 0;
  ASSERT_EQ(codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
  uint64_t asserts = moxcore::debug::AssertionCount();
  auto small = MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 160, 144, 0);
  EXPECT_EQ(codec->CompressFrame(small), kWrapperResult_FrameTooSmall);
  EXPECT_EQ(codec->CompressFrame(small), kWrapperResult_FrameTooSmall);
  EXPECT_EQ(moxcore::debug::AssertionCount(), asserts + 1);
}

TEST_F(GOPCodecTest, IPadModeGivesAnMP4ThatDecompressStartRefuses) {
  GOPSettings s = MakeSettings(320, 240, 1);
  auto codec = CreateVideoGOPCodec(&s);
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15);
  ASSERT_EQ(e.finish, kSuccess);
  ASSERT_GT(e.payload.size(), 44u);
  EXPECT_EQ(std::memcmp(e.payload.data() + 40, "ftyp", 4), 0);
  auto decoder = CreateVideoGOPCodec_mcH264();
  EXPECT_EQ(decoder->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), nullptr, nullptr,
                                     nullptr),
            kResultFailure);
}

TEST_F(GOPCodecTest, AStreamThatDoesNotFitFailsTheFinish) {
  auto codec = CreateVideoGOPCodec_mcH264();
  for (uint32_t mode : {0u, 1u}) {
    GOPSettings s = MakeSettings(320, 240, mode, 20000000);
    auto e =
        EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 240, 15, 4000);
    EXPECT_EQ(e.start, kSuccess);
    EXPECT_EQ(e.finish, kResultFailure) << "mode " << mode;
  }
}

TEST_F(GOPCodecTest, SlotsOutsideTheirContract) {
  auto mc = CreateVideoGOPCodec_mcH264();
  uint32_t size = 0;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  EXPECT_EQ(mc->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
            kResultFailure);
  EXPECT_EQ(mc->CompressFinish(&size), kResultFailure);
  EXPECT_EQ(mc->DecompressFrame(&frame), kResultFailure);
  EXPECT_EQ(mc->DecompressFinish(), kResultFailure);

  std::vector<uint8_t> out(1 << 20);
  uint32_t device = 0;
  GOPSettings s = MakeSettings(64, 64);
  EXPECT_EQ(mc->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
  EXPECT_EQ(device, 0xFFFFFFFFu);

  ShutdownService();  // state 0: the hardware factory hands out a codec
  auto nv = CreateVideoGOPCodec_nvH264();
  ASSERT_TRUE(nv);
  uint8_t* p = out.data();
  EXPECT_EQ(nv->DecompressStart(nullptr, 0, nullptr, nullptr, nullptr), kResultUnsupported);
  EXPECT_EQ(nv->DecompressFrame(nullptr), kResultUnsupported);
  EXPECT_EQ(nv->DecompressFinish(), kResultUnsupported);
  EXPECT_EQ(nv->MP4Mux(nullptr, 0, nullptr, nullptr), kResultUnsupported);
  EXPECT_EQ(nv->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
            kResultFailure);
  EXPECT_EQ(nv->CompressFinish(&size), kResultFailure);
  size = 0;
  EXPECT_LT(nv->GetRawH264Stream(&p, &size), 0);
}

TEST_F(GOPCodecTest, DecompressStartOutValues) {
  auto codec = CreateVideoGOPCodec_mcH264();
  GOPSettings s = MakeSettings(320, 176);
  s.gopSize = 12;
  auto e = EncodeGOP(codec.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 176, 12);
  ASSERT_EQ(e.finish, kSuccess);
  uint32_t w = 0, h = 0, n = 0;
  ASSERT_EQ(codec->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), &w, &h, &n),
            kSuccess);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 176u);
  EXPECT_EQ(n, 12u);
  codec->DecompressFinish();
  uint32_t one = 0;
  ASSERT_EQ(codec->DecompressStart(e.payload.data(), uint32_t(e.payload.size()), &one, &one, &one),
            kSuccess);
  EXPECT_EQ(one, 12u);
  codec->DecompressFinish();
}

TEST_F(GOPCodecTest, ReleasingMidEncodeFreesTheEngine) {
  uint64_t destroyed = GetDestroyedCodecCount();
  {
    auto codec = CreateVideoGOPCodec_mcH264();
    std::vector<uint8_t> out(1 << 20);
    uint32_t device = 0;
    GOPSettings s = MakeSettings(64, 64);
    ASSERT_EQ(codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
    ASSERT_EQ(
        codec->CompressFrame(MakeFrame(moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64, 64, 0)),
        kSuccess);
  }
  EXPECT_EQ(GetDestroyedCodecCount(), destroyed + 1);
}

}  // namespace
