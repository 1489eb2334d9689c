/*
 * Pins how video frames are described, created, laid out and scaled. The format test ties each
 * pixel format to one Gx code in both directions and to bits of its properties word. The creation
 * tests cover the size limits, 64-byte alignment and zeroed memory. The scaling test sends one
 * frame down and then up through CopyFrame and judges the decoded first plane, so it depends on
 * Gx::Encode and Gx::Decode as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "jd/VideoFrame.h"
#include "moxmediatypes/PixelFormats.h"
#include "support/TestFrames.h"

using namespace zeltest;
namespace mt = moxmediatypes;

TEST(JdFormatTable, PinsEveryFormat) {
  struct Row {
    mt::PixelFormat f;
    uint32_t gx;
    bool planar, is709;
  };
  // Where a format has a 709 twin, the twin's code is 0x200 higher, as 0x805 and 0xA05 or
  // 0x09000831 and 0x09000A31.
  const Row rows[] = {
      {mt::kPixelFormat_VUYA_4444_8u, 0x805, false, false},
      {mt::kPixelFormat_VUYA_4444_8u_709, 0xA05, false, true},
      {mt::kPixelFormat_VUYX_4444_8u, 0x80D, false, false},
      {mt::kPixelFormat_VUYX_4444_8u_709, 0xA0D, false, true},
      {mt::kPixelFormat_UYVY_422_8u, 0x811, false, false},
      {mt::kPixelFormat_UYVY_422_8u_709, 0xA11, false, true},
      {mt::kPixelFormat_YUYV_422_8u, 0x1811, false, false},
      {mt::kPixelFormat_YUYV_422_8u_709, 0x1A11, false, true},
      {mt::kPixelFormat_YUV420P_V9_8u, 0x09000031, true, false},
      {mt::kPixelFormat_YUV420P_V9_8u_F, 0x09000831, true, false},
      {mt::kPixelFormat_YUV420P_V9_8u_F709, 0x09000A31, true, true},
      {mt::kPixelFormat_YUV420P_V10_8u, 0x0A000031, true, false},
      {mt::kPixelFormat_YUV420P_V10_8u_F, 0x0A000831, true, false},
      {mt::kPixelFormat_YUV420P_V10_8u_F709, 0x0A000A31, true, true},
      {mt::kPixelFormat_YUV420P_V11_8u, 0x0B000031, true, false},
      {mt::kPixelFormat_YUV420P_V11_8u_F, 0x0B000831, true, false},
      {mt::kPixelFormat_YUV420P_V11_8u_F709, 0x0B000A31, true, true},
      {mt::kPixelFormat_YUV420P_V12_8u, 0x0C000031, true, false},
      {mt::kPixelFormat_YUV420P_V12_8u_F, 0x0C000831, true, false},
      {mt::kPixelFormat_YUV420P_V12_8u_F709, 0x0C000A31, true, true},
      {Kw::kPixelFormat_BGRA_4444_8u, 0x8, false, false},
      {mt::kPixelFormat_BGRX_4444_8u, 12, false, false},
  };
  // A format added to AllFormats without a row here fails at this point.
  ASSERT_EQ(std::size(rows), AllFormats().size());
  for (const Row& r : rows) {
    SCOPED_TRACE(FormatName(r.f));
    // Both directions are checked, so two formats of the table cannot share a code.
    EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(r.f), r.gx);
    EXPECT_EQ(Jd::GxPixelFormatToTnPixelFormat(r.gx), r.f);
    EXPECT_TRUE(Gx_IsKnownCode(r.gx));
    EXPECT_EQ(Gx_IsPlanar420(r.gx), r.planar);
    EXPECT_EQ(Gx_IsVariant(r.gx), r.is709);
    // The host-side bits the downscaler reads: planar 4:2:0 (bit 0, bits 14-17
    // in 9..12, bits 10 and 11) and the 709 bit 5 of the properties word.
    const uint32_t p = r.f.properties, v = (p >> 14) & 0xF;
    // Planar needs all the conditions together: bit 0 alone, or a value in 9..12 alone, is not
    // enough.
    EXPECT_EQ((p & 1) && v >= 9 && v <= 12 && (p & 0xC00) == 0xC00, r.planar);
    EXPECT_EQ((p & 0x20) != 0, r.is709);
    // No format of the table is one the box filters refuse.
    EXPECT_FALSE(!r.planar && ((p >> 18) & 3) == 1 && v != 0);
  }
  // Values outside the table get an answer too: code 0 one way and kPixelFormat_Any the other.
  EXPECT_EQ(Jd::TnPixelFormatToGxPixelFormat(mt::PixelFormat(0x12345678, 0)), 0u);
  EXPECT_EQ(Jd::GxPixelFormatToTnPixelFormat(0x777), mt::kPixelFormat_Any);
}

TEST(JdCreateVideoFrame, RefusesBadSizesAndFormats) {
  Olm::InterfaceRef<Kw::IVideoFrame> f;
  const auto fmt = mt::kPixelFormat_VUYA_4444_8u;
  // Zero is refused for either side, and so is 8193, one above the largest width accepted below.
  EXPECT_EQ(Jd::CreateVideoFrame(&f, fmt, 0, 16, {}, false, false), Olm::kResultFailure);
  EXPECT_EQ(Jd::CreateVideoFrame(&f, fmt, 16, 0, {}, false, false), Olm::kResultFailure);
  EXPECT_EQ(Jd::CreateVideoFrame(&f, fmt, 8193, 16, {}, false, false), Olm::kResultFailure);
  EXPECT_EQ(Jd::CreateVideoFrame(&f, fmt, 16, 8193, {}, false, false), Olm::kResultFailure);
  EXPECT_EQ(Jd::CreateVideoFrame(&f, mt::PixelFormat(1, 2), 16, 16, {}, false, false),
            Olm::kResultFailure);
  // The failed calls must leave the reference empty.
  EXPECT_FALSE(f);
  // The limit itself is accepted; two rows keep the allocation small.
  EXPECT_EQ(Jd::CreateVideoFrame(&f, fmt, 8192, 2, {10, 11}, false, false), Olm::kSuccess);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetPixelAspectRatio(), mt::PixelAspectRatio(10, 11));
}

TEST(JdCreateVideoFrame, LayoutIsAlignedAndPadded) {
  for (auto fmt : AllFormats()) {
    SCOPED_TRACE(FormatName(fmt));
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    // 37 by 21 is odd both ways, so neither the rows nor the halved chroma come out even. At four
    // bytes a pixel a row needs 148 bytes, and the next multiple of 64 is 192.
    ASSERT_EQ(Jd::CreateVideoFrame(&f, fmt, 37, 21, {}, false, false), Olm::kSuccess);
    Jd::FrameMemory m = Memory(f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.pixels) % 64, 0u);
    EXPECT_EQ(m.rowBytes % 64, 0);
    // The bounds keep the requested size; the padding shows only in rowBytes.
    EXPECT_EQ(f->GetBounds(), (Kw::Rect{0, 0, 37, 21}));
    if (Gx_IsPlanar420(m.gxCode)) {
      uint8_t* planes[3];
      int32_t pitch[3];
      ASSERT_EQ(Gx_GetPlanarBuffers(m.pixels, m.gxCode, 37, 21, planes, pitch), 0);
      // The downcast holds because Jd::CreateVideoFrame made the frame.
      auto* jf = static_cast<Jd::VideoFrame*>(f.Get());
      EXPECT_EQ(jf->GetAllocationSize(), Gx_PixelFormatSize(m.gxCode, 37, 21));
    }
  }
}

// A frame starts zeroed, also in memory a released frame left dirty: small
// frames come from reused heap memory, 1080p ones from fresh pages.
TEST(JdCreateVideoFrame, StartsZeroedWhereAReleasedFrameWas) {
  // At four bytes a pixel the small frame needs about 3 KB and the large one about 8 MB, so the
  // two take different paths through the allocator.
  for (auto [w, h] : {std::pair{37, 21}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    for (int round = 0; round < 3; ++round) {
      // Declared inside the loop, so each round releases its dirty frame before the next one is
      // created.
      Olm::InterfaceRef<Kw::IVideoFrame> f;
      ASSERT_EQ(Jd::CreateVideoFrame(&f, mt::kPixelFormat_VUYA_4444_8u, w, h, {}, false, false),
                Olm::kSuccess);
      Jd::FrameMemory m = Memory(f);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(m.pixels) % 64, 0u);
      const size_t bytes = size_t(m.rowBytes) * size_t(h);
      // Counts over rowBytes, so the padding at the end of each row must be zero as well.
      ASSERT_EQ(std::count(m.pixels, m.pixels + bytes, uint8_t(0)), ptrdiff_t(bytes));
      // Any value but zero would do: it makes reused memory visible to the next round.
      std::fill(m.pixels, m.pixels + bytes, uint8_t(0xAB));
    }
  }
}

TEST(JdCopyFrame, ScalingKeepsFlatFlatAndGradientsMonotonic) {
  for (Pattern p : {Pattern::Flat, Pattern::Gradient}) {
    for (auto fmt : {mt::kPixelFormat_UYVY_422_8u, mt::kPixelFormat_YUV420P_V9_8u_F}) {
      Olm::InterfaceRef<Kw::IVideoFrame> src, dst, up;
      // The path scales by 2/3 from 1920 to 1280, then by 5/4 to 1600, and the second step also
      // changes the pixel format.
      ASSERT_EQ(Jd::CreateVideoFrame(&src, fmt, 1920, 1080, {}, false, false), 0);
      ASSERT_EQ(Jd::CreateVideoFrame(&dst, fmt, 1280, 720, {}, false, false), 0);
      ASSERT_EQ(
          Jd::CreateVideoFrame(&up, mt::kPixelFormat_VUYX_4444_8u, 1600, 900, {}, false, false), 0);
      if (p == Pattern::Flat) {
        FillPattern(src, p);
      } else {
        // A grey ramp, monotonic in luma by construction.
        Jd::FrameMemory m = Memory(src);
        // The flat pattern only supplies planes of the right size; the loop overwrites their
        // values.
        Gx::Planes444 ramp = PatternPlanes(Pattern::Flat, m.width, m.height);
        // The value depends on the column alone: column 0 gives 0, column 960 gives 960 * 255 /
        // 1919 = 127, and column 1919 gives 255.
        for (size_t i = 0; i < ramp.plane[0].size(); ++i)
          ramp.plane[0][i] = ramp.plane[1][i] = ramp.plane[2][i] =
              uint8_t((i % m.width) * 255 / (m.width - 1));
        // The planes are equal, thus grey, only before this conversion; Encode then expects them
        // in the space of the frame's code.
        Gx::ToSpace(ramp, Gx::SpaceOf(m.gxCode));
        Gx::Encode(ramp, m.pixels, m.rowBytes, m.gxCode);
      }
      ASSERT_EQ(Jd::VideoFrameManipulators::CopyFrame(src, dst, mt::kRenderQuality_Max), 0);
      // The input is the result of the first scaling, so an error made there is carried into this
      // frame too.
      ASSERT_EQ(Jd::VideoFrameManipulators::CopyFrame(dst, up, mt::kRenderQuality_Max), 0);
      for (const auto& f : {dst, up}) {
        Gx::Planes444 planes;
        Jd::FrameMemory m = Memory(f);
        ASSERT_TRUE(Gx::Decode(m.pixels, m.rowBytes, m.gxCode, m.width, m.height, planes));
        const auto& y = planes.plane[0];
        // Every 37th row is enough of a sample: 20 of the 720 rows and 25 of the 900.
        for (int32_t row = 0; row < m.height; row += 37)
          for (int32_t x = 1; x < m.width; ++x) {
            const uint8_t a = y[size_t(row) * m.width + x - 1], b = y[size_t(row) * m.width + x];
            // A flat frame is compared with its very first pixel, not with the neighbour, so a
            // slow drift across the picture fails too. A ramp may repeat a value, since 1280
            // columns share at most 256 levels.
            if (p == Pattern::Flat)
              ASSERT_EQ(a, y[0]);
            else
              ASSERT_LE(a, b) << row << "," << x;
          }
      }
    }
  }
}
