#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "GOPTestSupport.h"
#include "codec/ZelVideoGOPCodec_nvH264.h"
#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"

// What the hardware codec hands its encoder for each kind of frame. The
// encoder needs a device, so the preparation is checked on its own here.
using namespace ZelCodec;
namespace mt = moxmediatypes;
using goptest::DoubleOptions;
using goptest::MakeDoubleFrame;
using goptest::MakeFrame;

namespace {

struct Pixels {
  uint8_t* memory;
  int32_t pitch;
};
Pixels PixelsOf(const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  auto p = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(f);
  return p ? Pixels{p->GetPixels(), p->GetRowBytes()} : Pixels{nullptr, 0};
}

// The luma of a frame and of the packed 4:4:4 picture made from it agree
// (exactly from luma-and-chroma sources, to rounding from RGB ones).
void ExpectSameLuma(const Olm::InterfaceRef<Kw::IVideoFrame>& source, const HardwareFrame& h,
                    int32_t w, int32_t height) {
  Pixels s = PixelsOf(source);
  const uint32_t sourceCode = Jd::TnPixelFormatToGxPixelFormat(source->GetPixelFormat());
  const uint32_t code = h.kind == 3 ? kGx_VUYX_709 : kGx_VUYX;
  Gx::Planes444 a, b;
  ASSERT_TRUE(Gx::Decode(s.memory, s.pitch, sourceCode, w, height, a));
  ASSERT_TRUE(Gx::Decode(h.planes[0], h.strides[0], code, w, height, b));
  const bool exact = Gx::SpaceOf(sourceCode) == Gx::SpaceOf(code);
  Gx::ToSpace(a, Gx::SpaceOf(code));
  int worst = 0;
  for (size_t i = 0; i < a.plane[0].size(); ++i)
    worst = std::max(worst, std::abs(int(a.plane[0][i]) - int(b.plane[0][i])));
  EXPECT_LE(worst, exact ? 0 : 1);
}

TEST(HardwareFrameTest, EachFrameKindReachesTheEncoderAsItExpects) {
  // pad -1: a frame of the frame layer; else a double with that row padding.
  struct Case {
    mt::PixelFormat format;
    int32_t width, height, pad;
    uint32_t kind;
    bool ownMemory;  // the frame's pixels go to the encoder unconverted
  } cases[] = {
      {mt::kPixelFormat_YUV420P_V12_8u, 176, 144, -1, 0, true},
      {mt::kPixelFormat_YUV420P_V9_8u_F709, 176, 144, -1, 1, true},
      {mt::kPixelFormat_YUV420P_V12_8u, 352, 288, -1, 0, false},  // halved first
      {mt::kPixelFormat_UYVY_422_8u, 176, 144, 20, 2, false},
      {mt::kPixelFormat_UYVY_422_8u_709, 176, 144, -1, 3, false},
      {mt::kPixelFormat_VUYA_4444_8u, 176, 144, 0, 2, false},
      {mt::kPixelFormat_VUYX_4444_8u, 176, 144, 52, 2, true},
      {mt::kPixelFormat_VUYX_4444_8u_709, 176, 144, -1, 3, true},
      {mt::kPixelFormat_BGRX_4444_8u, 176, 144, 4, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << Jd::TnPixelFormatToGxPixelFormat(c.format)
                                    << std::dec << " " << c.width << " pad " << c.pad);
    auto frame = c.pad < 0 ? MakeFrame(c.format, c.width, c.height, 3)
                           : MakeDoubleFrame(c.format, c.width, c.height, 3, {c.pad});
    ASSERT_TRUE(frame);
    HardwareFrame h;
    ASSERT_EQ(PrepareHardwareFrame(frame, 176, 144, &h), kSuccess);
    EXPECT_FALSE(h.gpuRoute);
    EXPECT_EQ(h.kind, c.kind);
    Pixels own = PixelsOf(frame);
    const uint32_t code = Jd::TnPixelFormatToGxPixelFormat(c.format);
    if (Gx_IsPlanar420(code)) {
      if (!c.ownMemory) continue;
      uint8_t* planes[3];
      int32_t pitches[3];
      ASSERT_EQ(Gx_GetPlanarBuffers(own.memory, code, c.width, c.height, planes, pitches), 0);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.planes[i], planes[i]) << "plane " << i;
        EXPECT_EQ(h.strides[i], pitches[i]) << "plane " << i;
      }
      continue;
    }
    if (c.ownMemory) {
      // The frame's own pitch, padded rows included.
      EXPECT_EQ(h.planes[0], own.memory);
      EXPECT_EQ(h.strides[0], own.pitch);
    } else {
      EXPECT_NE(h.planes[0], own.memory);
      EXPECT_EQ(h.strides[0], 176 * 4);
    }
    ExpectSameLuma(frame, h, 176, 144);
  }
}

TEST(HardwareFrameTest, FramesTheEncoderCannotTake) {
  const int32_t gpuPitch = 176 * 16;
  struct Case {
    const char* what;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    Olm::Result result;
  } cases[] = {
      // The encoder reads a whole picture of the encode's size.
      {"smaller", MakeFrame(mt::kPixelFormat_YUV420P_V12_8u, 160, 144, 0),
       kWrapperResult_FrameTooSmall},
      {"wider but too short", MakeFrame(mt::kPixelFormat_UYVY_422_8u, 352, 100, 0),
       kWrapperResult_FrameTooSmall},
      {"no pixel memory",
       MakeDoubleFrame(mt::kPixelFormat_UYVY_422_8u, 176, 144, 0, {0, false, true}),
       kResultFailure},
      {"GPU frame without pixel memory",
       MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 176, 144, 0, {gpuPitch, false, true}),
       kResultFailure},
      {"GPU frame without a row pitch",
       MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 176, 144, 0, {gpuPitch, true, false}),
       kResultFailure},
      // Only one GPU format has a route; the others cannot be converted.
      {"half-float GPU frame",
       MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRX_4444_16f, 176, 144, 0, {176 * 8}), kResultFailure},
      {"no frame", {}, kResultFailure},
  };
  for (const Case& c : cases) {
    HardwareFrame h;
    EXPECT_EQ(PrepareHardwareFrame(c.frame, 176, 144, &h), c.result) << c.what;
  }
}

TEST(HardwareFrameTest, FloatGPUFramesGoUnscaledToTheGPURoute) {
  // Larger than the encode: the route takes the frame as it is.
  auto frame = MakeDoubleFrame(Wm::kPixelFormat_GPU_BGRA_4444_32f, 352, 288, 0, {352 * 16 + 64});
  HardwareFrame h;
  ASSERT_EQ(PrepareHardwareFrame(frame, 176, 144, &h), kSuccess);
  EXPECT_TRUE(h.gpuRoute);
  Pixels own = PixelsOf(frame);
  EXPECT_EQ(h.gpuMemory, own.memory);
  EXPECT_EQ(h.gpuPitch, 352 * 16 + 64);
  EXPECT_FALSE(h.working);
}

}  // namespace
