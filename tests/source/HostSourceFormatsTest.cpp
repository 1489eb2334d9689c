/*
 * Checks how a frame format is fitted to a source and how audio channel layouts are given a code,
 * mostly through tables of inputs with their expected results. The frame cases build a source
 * description and a request with two helpers, let the selection change a copy of the request and
 * compare its size, field type, aspect ratio and pixel format. The other tests pin the tolerant
 * comparison of doubles and the rounding to 32 bits at its limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kw/VideoFrame.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "moxmediatypes/PixelFormats.h"
#include "source/HostSourceFormats.h"

namespace {

namespace mt = moxmediatypes;
using ZelMedia::VideoStreamDescription;

VideoStreamDescription Source(int32_t w, int32_t h, int32_t fieldType = 0,
                              mt::PixelAspectRatio par = mt::kPixelAspectRatio_Square) {
  VideoStreamDescription d;
  d.mVideoFrameRect = {0, 0, w, h};
  d.mFieldType = fieldType;
  d.mPixelAspectRatio = par;
  return d;
}

// Request(960, 540) has the rectangle 7, 9, 967, 549 and is expected back as 0, 0, 960, 540 where
// that size fits. High quality is the default and matters when a progressive request meets a
// source with fields.
Tn::FrameFormat Request(int32_t w, int32_t h, uint32_t fieldType = 0,
                        mt::PixelAspectRatio par = mt::kPixelAspectRatio_Square,
                        uint32_t quality = mt::kRenderQuality_High) {
  Tn::FrameFormat f;
  f.pixelFormat = mt::kPixelFormat_UYVY_422_8u;
  f.frameRect = {7, 9, 7 + w, 9 + h};  // the origin never survives
  f.pixelAspectRatio = par;
  f.fieldType = fieldType;
  f.renderQuality = quality;
  return f;
}

TEST(SelectBestFrameFormat, FitsTheRequestToTheSource) {
  const mt::PixelAspectRatio dv = mt::kPixelAspectRatio_DVNTSC;  // 10:11
  // The members after the request are the expected result. Field types 1 and 2 need an even
  // height, so 541 is raised to 542 while 542 stays. A progressive request to a source with fields
  // takes the source's field type, and at high quality the full source size too.
  struct Case {
    const char* name;
    VideoStreamDescription source;
    Tn::FrameFormat request;
    int32_t w, h;
    uint32_t fieldType;
    mt::PixelAspectRatio par;
  };
  // In the wider case the source is 720 by 480 at 10:11, so a square request 600 wide counts as
  // 600 * 11 / 10 = 660 source pixels. The scales are 660 / 720 and 480 / 480, the smaller wins,
  // and 480 * 660 / 720 gives 440. In the narrower case the height of 240 counts as 264, so the
  // width sets the scale, 360 / 720. The huge ratio takes the width past the int32 range, which
  // leaves the height to set a scale of one half.
  const Case cases[] = {
      {"half size", Source(3840, 2160), Request(1920, 1080), 1920, 1080, 0, {1, 1}},
      {"never scaled up", Source(3840, 2160), Request(7680, 4320), 3840, 2160, 0, {1, 1}},
      {"width 0 asks for the source",
       Source(3840, 2160),
       Request(0, 500, 0, dv),
       3840,
       2160,
       0,
       {1, 1}},
      {"the smaller scale wins", Source(1920, 1080), Request(960, 1000), 960, 540, 0, {1, 1}},
      {"height 541, progressive", Source(1920, 1082), Request(960, 541), 960, 541, 0, {1, 1}},
      {"height 541, upper field first",
       Source(1920, 1082, 1),
       Request(960, 541, 1),
       960,
       542,
       1,
       {1, 1}},
      {"height 541, lower field first",
       Source(1920, 1082, 2),
       Request(960, 541, 2),
       960,
       542,
       2,
       {1, 1}},
      {"height 542 stays", Source(1920, 1084, 1), Request(960, 542, 1), 960, 542, 1, {1, 1}},
      {"source field type wins",
       Source(1920, 1080, 1),
       Request(960, 540, 0, {1, 1}, 1),
       960,
       540,
       1,
       {1, 1}},
      {"fields asked of a progressive source at high quality: the source size",
       Source(1920, 1080, 1),
       Request(960, 540, 0),
       1920,
       1080,
       1,
       {1, 1}},
      {"unknown field types become progressive",
       Source(640, 480, 4),
       Request(320, 240, 4),
       320,
       240,
       0,
       {1, 1}},
      {"any aspect ratio is the source's", Source(720, 480, 0, dv),
       Request(360, 240, 0, mt::kPixelAspectRatio_Any), 360, 240, 0, dv},
      {"a wider ratio widens the request", Source(720, 480, 0, dv), Request(600, 480), 660, 440, 0,
       dv},
      {"a narrower ratio heightens the request",
       Source(720, 480),
       Request(360, 240, 0, dv),
       360,
       240,
       0,
       {1, 1}},
      {"within 1e-12 of the source size",
       Source(1000000, 1000000),
       Request(999999, 1000000),
       999999,
       999999,
       0,
       {1, 1}},
      // A zero part never divides: the request's counts as the source's.
      {"zero numerator asked",
       Source(1920, 1080),
       Request(960, 540, 0, {0, 5}),
       960,
       540,
       0,
       {1, 1}},
      {"zero denominator asked",
       Source(1920, 1080),
       Request(960, 540, 0, {5, 0}),
       960,
       540,
       0,
       {1, 1}},
      // ... and the source's own counts as square.
      {"source ratio with a zero part",
       Source(1920, 1080, 0, {3, 0}),
       Request(960, 540, 0, {2, 1}),
       960,
       540,
       0,
       {3, 0}},
      {"source without width keeps the request",
       Source(0, 1080),
       Request(960, 540),
       960,
       540,
       0,
       {1, 1}},
      {"source without area and no request", Source(0, 0), Request(0, 0), 0, 0, 0, {1, 1}},
      {"a huge ratio saturates instead of overflowing",
       Source(1920, 1080),
       Request(960, 540, 0, {4000000000u, 1}),
       960,
       540,
       0,
       {1, 1}},
  };
  for (const Case& c : cases) {
    // The selection writes its answer into the format it is given, so each case works on a copy
    // and the table stays constant.
    Tn::FrameFormat f = c.request;
    EXPECT_EQ(ZelMedia::SelectBestFrameFormat(f, c.source, {}, Kw::kPixelFormat_BGRA_4444_8u), 0);
    EXPECT_EQ(f.frameRect, (Kw::Rect{0, 0, c.w, c.h}))
        << c.name << ": " << f.frameRect.right << " x " << f.frameRect.bottom;
    EXPECT_EQ(f.fieldType, c.fieldType) << c.name;
    EXPECT_EQ(f.pixelAspectRatio, c.par) << c.name;
    EXPECT_EQ(f.pixelFormat, Kw::kPixelFormat_BGRA_4444_8u) << c.name;  // nothing offered yet
  }
}

TEST(SelectBestFrameFormat, PixelFormatIsTheDefaultUntilTheNodeOffersSome) {
  Tn::FrameFormat f = Request(960, 540);
  ZelMedia::SelectBestFrameFormat(f, Source(1920, 1080), {}, Kw::kPixelFormat_BGRA_4444_8u);
  EXPECT_EQ(f.pixelFormat, Kw::kPixelFormat_BGRA_4444_8u);

  const std::vector<mt::PixelFormat> offered = {mt::kPixelFormat_VUYA_4444_8u,
                                                mt::kPixelFormat_YUYV_422_8u};
  // Built anew because the call before overwrote the pixel format. VUYA stands first in the offer,
  // yet YUYV is taken as the other 8-bit 4:2:2 format, so the order of the offer does not decide
  // here.
  f = Request(960, 540);  // UYVY: not offered, its family is
  ZelMedia::SelectBestFrameFormat(f, Source(1920, 1080), offered, Kw::kPixelFormat_BGRA_4444_8u);
  EXPECT_EQ(f.pixelFormat, mt::kPixelFormat_YUYV_422_8u);
  f = Request(960, 540);
  f.pixelFormat = mt::kPixelFormat_VUYA_4444_8u;
  ZelMedia::SelectBestFrameFormat(f, Source(1920, 1080), offered, Kw::kPixelFormat_BGRA_4444_8u);
  EXPECT_EQ(f.pixelFormat, mt::kPixelFormat_VUYA_4444_8u);
}

TEST(NearlyEqualRelative, ToleranceScalesWithTheLargerMagnitude) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b, tolerance;
    bool equal;
  };
  // The allowed difference is the tolerance times the larger magnitude: at 1e6 it is 1e-12 * 1e6 =
  // 1e-6, so 1e-7 apart is equal, while at 1 a gap of 1e-11 is too wide. Tolerance 0 accepts only
  // identical values, and NaN equals nothing.
  const Case cases[] = {
      {1.0, 1.0, 0, true},
      {1.0, 1.0 + 1e-13, 1e-12, true},
      {1.0, 1.0 + 1e-11, 1e-12, false},
      {-1.0, -1.0 - 1e-13, 1e-12, true},
      {-5.0, 5.0, 1e-12, false},
      {1.0, 1.0 + 1e-13, 0, false},
      {1e6, 1e6 + 1e-7, 1e-12, true},
      {nan, 1.0, 1e-12, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZelMedia::NearlyEqualRelative(c.a, c.b, c.tolerance), c.equal)
        << c.a << " " << c.b << " " << c.tolerance;
  // Halves round away from zero. Values beyond the range saturate and NaN gives 0, since a plain
  // cast of either to int32_t is undefined in C++.
  EXPECT_EQ(ZelMedia::RoundToInt32(2.5), 3);
  EXPECT_EQ(ZelMedia::RoundToInt32(-2.5), -3);
  EXPECT_EQ(ZelMedia::RoundToInt32(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ZelMedia::RoundToInt32(-1e300), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ZelMedia::RoundToInt32(nan), 0);
}

TEST(AudioChannelLayoutCode, NamesOnlyTheLayoutsTheHostKnows) {
  using L = std::vector<mt::AudioChannelDescription>;
  struct Case {
    const char* name;
    L layout;
    int32_t code;
  };
  // Stereo has to come in the order 100, 101, whereas legacy 5.1 is known by its set of labels in
  // whatever order; with 100 twice, 101 is missing and the code is -1. For 32 channels the labels
  // do not matter, as 32 mono labels also give 3.
  const Case cases[] = {
      {"none", {}, -1},
      {"mono", {{0}}, 0},
      {"one channel labelled 5", {{5}}, -1},
      {"stereo", {{100}, {101}}, 1},
      {"stereo swapped", {{101}, {100}}, -1},
      {"legacy 5.1", mt::CreateLegacy51ChannelLayout(), 2},
      {"legacy 5.1 in another order", {{105}, {103}, {100}, {104}, {102}, {101}}, 2},
      {"six with a label twice", {{100}, {100}, {102}, {103}, {104}, {105}}, -1},
      {"32 channels", mt::CreateMultichannelLayout(32), 3},
      {"32 mono labels", L(32, {0}), 3},
      {"7 channels", mt::CreateMultichannelLayout(7), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZelMedia::AudioChannelLayoutCode(c.layout), c.code) << c.name;
}

}  // namespace
