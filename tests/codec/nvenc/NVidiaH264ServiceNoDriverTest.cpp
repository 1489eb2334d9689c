/*
 * Checks how the H.264 service and the codec factory behave on a machine without the NVIDIA
 * libraries. The service state is shared by the process: one failed start is remembered until
 * shutdown, and the factory reads it when choosing between the hardware and the software codec.
 * TearDown shuts the service down so that each case begins from the not-started state.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "codec/ZelCodec.h"
#include "codec/gop/GOPTestSupport.h"
#include "codec/nvenc/NVidiaH264Service.h"

using namespace ZelCodec;
using NVidiaH264Codec::Service;

namespace {

std::string Name(IZelVideoGOPCodec* c) {
  CodecInfo info{};
  c->GetCodecInfo(&info);
  return info.name;
}

class NVidiaH264ServiceNoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With either library present the expected failures would not occur, so the case is skipped.
    // The probe's handle is closed again first.
    for (const char* lib : {"libnvidia-encode.so.1", "libcuda.so.1"})
      if (void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL)) {
        dlclose(h);
        GTEST_SKIP() << lib << " is installed: this machine has the NVIDIA driver";
      }
  }
  void TearDown() override { ShutdownService(); }
};

TEST_F(NVidiaH264ServiceNoDriverTest, StartFailsOnceAndIsTriedAgainOnlyAfterShutdown) {
  EXPECT_EQ(StartServiceW(), kNVENCResult_NoEncoderLibrary);
  EXPECT_EQ(Service::Instance().GetState(), Service::kFailed);
  // The second attempt reports the remembered failure, not the missing library; shutdown clears
  // that memory.
  EXPECT_EQ(StartServiceW(), kNVENCResult_StartFailedBefore);
  EXPECT_EQ(ShutdownService(), 0);
  EXPECT_EQ(Service::Instance().GetState(), Service::kNotStarted);
  EXPECT_EQ(StartServiceW(), kNVENCResult_NoEncoderLibrary);
  EXPECT_FALSE(CreateVideoGOPCodec_nvH264());
}

TEST_F(NVidiaH264ServiceNoDriverTest, TheFirstHardwareEncodeFailsAndTheFactoryFallsBack) {
  GOPSettings s = goptest::MakeSettings(1920, 1080);
  // No start has been tried yet, so the factory still offers the hardware codec. The failure comes
  // to light in CompressStart, and the next factory call goes to software.
  auto hw = CreateVideoGOPCodec(&s);
  ASSERT_EQ(Name(hw.Get()), "ZelVideoGOPCodec_nvH264");
  std::vector<uint8_t> out(8 << 20);
  uint32_t device = 7;
  EXPECT_EQ(hw->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kResultFailure);
  EXPECT_EQ(Service::Instance().GetState(), Service::kFailed);

  auto sw = CreateVideoGOPCodec(&s);
  ASSERT_EQ(Name(sw.Get()), "ZelVideoGOPCodec_mcH264");
  auto e = goptest::EncodeGOP(sw.Get(), s, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 1920, 1080,
                              15, uint32_t(out.size()));
  ASSERT_EQ(e.finish, kSuccess);
  auto frames = goptest::DecodeGOP(e.payload);
  ASSERT_EQ(frames.size(), 15u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->GetBounds().Width(), 1920);
    EXPECT_EQ(frames[i]->GetBounds().Height(), 1080);
    EXPECT_EQ(frames[i]->GetPixelFormat(), s.pixelFormat);
    // The fallback must produce a real picture, not just frames of the right size.
    EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), e.sources[i].Get()), 30.0) << i;
  }
}

TEST_F(NVidiaH264ServiceNoDriverTest, AFailedStartAheadMakesTheFirstChoiceTheEngine) {
  EXPECT_LT(StartServiceW(), 0);
  GOPSettings s = goptest::MakeSettings(1280, 720);
  EXPECT_EQ(Name(CreateVideoGOPCodec(&s).Get()), "ZelVideoGOPCodec_mcH264");
}

}  // namespace
