/*
 * Drives one encode against the fake driver from start to finish, with the refused frames put in
 * before the accepted ones, then decodes the payload and compares each picture with its source.
 * The fixture brackets the test with ShutdownService and reads the driver's counters at the end,
 * so an unbalanced push, map, session or context fails the test even when the pictures are right.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "codec/ZelCodec.h"
#include "codec/ZelVideoGOPCodec_nvH264.h"
#include "fakes/nvidia/FakeNvidia.h"
#include "codec/gop/GOPTestSupport.h"

// The hardware GOP codec on the fake driver: what its frame slot refuses
// mid-encode, and what it makes decodes on the client.
using namespace ZelCodec;
namespace mt = moxmediatypes;
using goptest::MakeDoubleFrame;
using goptest::MakeFrame;

namespace {

const FakeNvidiaControlTable* Control() {
  // Looked up once per process, and the library is never closed, so the table stays valid. A
  // libcuda without the FakeNvidiaControl symbol gives null, just as a missing library does.
  static const FakeNvidiaControlTable* table = [] {
    void* h = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
    auto get =
        h ? reinterpret_cast<const FakeNvidiaControlTable* (*)()>(::dlsym(h, "FakeNvidiaControl"))
          : nullptr;
    return get ? get() : nullptr;
  }();
  return table;
}

std::string Name(IZelVideoGOPCodec* c) {
  CodecInfo info{};
  c->GetCodecInfo(&info);
  return info.name;
}

class HardwareGOPCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Control(), nullptr) << "the fake driver is not on the library path";
    // The service goes down before the reset, so whatever it releases is not counted against this
    // test.
    ShutdownService();
    Control()->Reset();
  }
  void TearDown() override {
    ShutdownService();
    // gtest runs TearDown even when the assertion in SetUp has failed, hence the null check.
    if (!Control()) return;
    const FakeNvidiaCounters& c = *Control()->Counters();
    EXPECT_EQ(c.pushes, c.pops);
    EXPECT_EQ(c.maps, c.unmaps);
    EXPECT_EQ(c.sessionsOpen, 0);
    EXPECT_EQ(c.contextsAlive, 0);
    EXPECT_EQ(c.badVersions, 0) << c.lastBadVersionRecord;
  }
};

TEST_F(HardwareGOPCodecTest, RefusedFramesLeaveTheEncodeRunningAndThePayloadDecodes) {
  GOPSettings s = goptest::MakeSettings(320, 240);
  auto codec = CreateVideoGOPCodec(&s);
  ASSERT_EQ(Name(codec.Get()), "ZelVideoGOPCodec_nvH264");
  std::vector<uint8_t> out(4u << 20);
  // Starts at 7 so that the 0 expected below must have been written by CompressStart.
  uint32_t device = 7;
  ASSERT_EQ(codec->CompressStart(out.data(), uint32_t(out.size()), &s, &device), kSuccess);
  EXPECT_EQ(device, 0u);

  // For this GPU format the double's padding argument is the whole row pitch: 320 * 16 = 5120
  // bytes.
  const int32_t gpuPitch = 320 * 16;
  // The GPU route makes the device's context current and encodes nothing;
  // frames refused before it never reach the device.
  struct Refused {
    const char* what;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    Olm::Result result;
    int32_t pushes;
  } refused[] = {
      {"smaller", MakeFrame(mt::kPixelFormat_YUV420P_V12_8u, 320, 200, 0),
       kWrapperResult_FrameTooSmall, 0},
      {"GPU frame", MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 320, 240, 0, {gpuPitch}),
       kResultFailure, 1},
      {"GPU frame without a row pitch",
       MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 320, 240, 0, {gpuPitch, true, false}),
       kResultFailure, 0},
  };
  for (const Refused& r : refused) {
    // The counter runs on from frame to frame, so only the difference belongs to this one.
    const int32_t pushes = Control()->Counters()->pushes;
    EXPECT_EQ(codec->CompressFrame(r.frame), r.result) << r.what;
    EXPECT_EQ(Control()->Counters()->pushes - pushes, r.pushes) << r.what;
  }

  // Planar, packed 4:2:2 with padded rows and packed 4:4:4 in turn.
  std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> sources;
  for (int i = 0; i < 15; ++i) {
    auto f = i % 3 == 0   ? MakeFrame(mt::kPixelFormat_YUV420P_V12_8u, 320, 240, i)
             : i % 3 == 1 ? MakeDoubleFrame(mt::kPixelFormat_UYVY_422_8u, 320, 240, i, {24})
                          : MakeDoubleFrame(mt::kPixelFormat_VUYX_4444_8u, 320, 240, i, {16});
    // The refused frames stay out of sources, which keeps sources[i] the origin of decoded frame
    // i.
    sources.push_back(f);
    ASSERT_EQ(codec->CompressFrame(f), kSuccess) << i;
  }
  uint32_t size = 0;
  ASSERT_EQ(codec->CompressFinish(&size), kSuccess);
  out.resize(size);
  Olm::Result failure = kSuccess;
  auto frames = goptest::DecodeGOP(out, &failure);
  ASSERT_EQ(failure, kSuccess);
  ASSERT_EQ(frames.size(), 15u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->GetBounds().Width(), 320);
    EXPECT_EQ(frames[i]->GetBounds().Height(), 240);
    EXPECT_GT(goptest::LumaPSNR(frames[i].Get(), sources[i].Get()), 30.0) << "frame " << i;
  }
}

}  // namespace
