/*
 * Checks that frames shrink by 2:1 and 4:1 with exact, truncated sums, and that other requests
 * fall back to the frame copier. The kernel test calls the row functions directly on hand-made
 * rows. The tests above whole frames use rows of one constant value, so that an output byte
 * reveals which source rows were combined and with what weights. The last test recomputes each
 * sample of planar noise frames from SourceRows and Expected, an independent statement of the same
 * rules. Downscale has two forms: one fills a given frame and may refuse, the other picks or
 * creates the output frame itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/Downscale.h"
#include "codec/DownscaleKernels.h"
#include "jd/Jd.h"
#include "kernels/KernelChecker.h"
#include "moxcore/debug/Assert.h"
#include "support/TestFrames.h"

using namespace ZelDownscale;
using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
Olm::InterfaceRef<Kw::IVideoFrame> NewFrame(mt::PixelFormat f, uint32_t w, uint32_t h,
                                            uint32_t field = 0) {
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  EXPECT_EQ(Jd::CreateVideoFrame(&out, f, w, h, {1, 1}, false, false), 0);
  out->SetFieldType(field);
  return out;
}

// Every packed sample of row y set to value(y).
void FillRows(const Olm::InterfaceRef<Kw::IVideoFrame>& f, uint8_t (*value)(int)) {
  Jd::FrameMemory m = Memory(f);
  // The size of a one-row image is the number of bytes in a row without padding, so memset stays
  // clear of the pitch gap.
  const size_t row = size_t(Gx_PixelFormatSize(m.gxCode, m.width, 1));
  for (int y = 0; y < m.height; ++y)
    std::memset(m.pixels + ptrdiff_t(y) * m.rowBytes, value(y), row);
}
// FillRows gives a row one value throughout, so a single byte speaks for the whole row. Byte 1
// holds a real sample in both VUYX and UYVY, unlike the fourth byte of VUYX.
uint8_t RowByte(const Olm::InterfaceRef<Kw::IVideoFrame>& f, int y) {
  Jd::FrameMemory m = Memory(f);
  return m.pixels[ptrdiff_t(y) * m.rowBytes + 1];
}

}  // namespace

TEST(DownscaleKernels, HandComputedSums) {
  auto forms = [](Filter f) {
    // Each returned form has a function and a level; the loops below hold them all to the same
    // results and print the level on failure.
    return zelkernels::Forms(BuildRowKernels,
                             [f](const RowKernels& t) { return t.At(Layout::Planar, f); });
  };
  for (const auto& v : forms(Filter::Box2)) {
    std::vector<uint8_t> src(2 * 64, 255);
    // Each 2x2 block sums to 255 + 255 + 255 + 254 = 1019. Truncation gives 254 where rounding
    // would give 255, so this input tells the two apart.
    for (int x = 0; x < 32; ++x) src[64 + 2 * x + 1] = 254;  // b1 = 254
    const int32_t off[2] = {0, 64};
    uint8_t out[32];
    v.fn(src.data(), off, out, 32);
    for (uint8_t o : out) ASSERT_EQ(o, 254) << v.level;  // 1019 >> 2
  }
  for (const auto& v : forms(Filter::Field2)) {
    std::vector<uint8_t> src(2 * 64);
    std::memset(src.data(), 100, 64);
    std::memset(src.data() + 64, 20, 64);
    uint8_t out[32];
    // The row listed first has weight 3, whatever its place in memory. The pair sums are 200 and
    // 40, so the first order gives 640 >> 3 = 80 and the swapped one 320 >> 3 = 40.
    const int32_t first[2] = {0, 64}, second[2] = {64, 0};
    v.fn(src.data(), first, out, 32);
    for (uint8_t o : out) ASSERT_EQ(o, (3 * 200 + 40) >> 3) << v.level;
    v.fn(src.data(), second, out, 32);
    for (uint8_t o : out) ASSERT_EQ(o, (3 * 40 + 200) >> 3) << v.level;
  }
}

TEST(Downscale, FieldFilterWeighsTheUpperRowThenTheLower) {
  auto src = NewFrame(mt::kPixelFormat_VUYX_4444_8u, 32, 8, 1);
  // Steps of 8 keep the weighted sums divisible by 4, so rounding plays no part. The four output
  // rows come to 4, 20, 36 and 52.
  FillRows(src, [](int y) { return uint8_t(8 * y); });
  auto out = NewFrame(mt::kPixelFormat_VUYX_4444_8u, 16, 4, 1);
  ASSERT_EQ(Downscale(src, out), 0);
  // Field 1: source rows 0 and 2 at 3:1, then 4 and 6. Field 2: rows 1 and 3 at 1:3, then 5 and 7.
  EXPECT_EQ(RowByte(out, 0), (3 * 0 + 16) / 4);
  EXPECT_EQ(RowByte(out, 1), (8 + 3 * 24) / 4);
  EXPECT_EQ(RowByte(out, 2), (3 * 32 + 48) / 4);
  EXPECT_EQ(RowByte(out, 3), (40 + 3 * 56) / 4);
}

TEST(Downscale, QuarterFieldRowsFollowTheirPattern) {
  for (auto fmt : {mt::kPixelFormat_VUYX_4444_8u, mt::kPixelFormat_UYVY_422_8u}) {
    auto src = NewFrame(fmt, 64, 64, 2);
    // The largest value is 3 * 63 = 189, so no row wraps around in a byte.
    FillRows(src, [](int y) { return uint8_t(3 * y); });
    auto out = NewFrame(fmt, 16, 16, 2);
    ASSERT_EQ(Downscale(src, out), 0);
    // Turns a row within a field into a frame row: row 3 of field 2 is frame row 7.
    auto frameRow = [](int field, int f) { return 2 * f + (field - 1); };
    for (int field = 1; field <= 2; ++field)
      for (int y = 0; y < 8; ++y) {
        int rows[4];
        for (int k = 0; k < 4; ++k) {
          // Both fields would reach one row outside the source at one end, so field 1 repeats its
          // row 0 at the top and field 2 its row 31 at the bottom. For field 1 and y = 1 the field
          // rows are 3 to 6, which are frame rows 6, 8, 10 and 12.
          if (field == 1)
            rows[k] = y == 0 ? (k == 0 ? 0 : k - 1) : 4 * y - 1 + k;
          else
            rows[k] = (y == 7 && k == 3) ? 4 * y + 3 : 4 * y + 1 + k;
        }
        int sum = 0;
        // Four equal samples across, each with the row's value of 3 * row. Frame rows 6, 8, 10 and
        // 12 add up to 12 * 36 = 432, and 432 >> 4 = 27.
        for (int r : rows) sum += 4 * 3 * frameRow(field, r);
        EXPECT_EQ(RowByte(out, 2 * y + field - 1), sum >> 4) << "field " << field << " row " << y;
      }
  }
}

TEST(Downscale, CreatingFormCases) {
  // Same object when no reduction is needed.
  auto big = NewFrame(mt::kPixelFormat_UYVY_422_8u, 64, 32);
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  // The target is as wide as the source and taller than it, so the source itself comes back
  // without a copy.
  ASSERT_EQ(Downscale(big, &out, 64, 100, mt::kRenderQuality_Max), 0);
  EXPECT_EQ(out.Get(), big.Get());

  // Box path: exact truncated 2x2 and 4x4 sums of a noise frame.
  for (uint32_t div : {2u, 4u}) {
    auto src = NewFrame(mt::kPixelFormat_VUYA_4444_8u, 1920, 1080);
    FillNoiseBytes(src, 11);
    ASSERT_EQ(Downscale(src, &out, 1920 / div, 1080 / div, mt::kRenderQuality_Max), 0);
    ASSERT_EQ(out->GetBounds(), (Kw::Rect{0, 0, int32_t(1920 / div), int32_t(1080 / div)}));
    Jd::FrameMemory s = Memory(src), o = Memory(out);
    // Row 269 and column 479 are the last ones of the 480x270 output, so the 4:1 pass is checked
    // up to its far corner.
    for (int y : {0, 7, 269}) {
      for (int x : {0, 5, 479}) {
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (uint32_t dy = 0; dy < div; ++dy)
            for (uint32_t dx = 0; dx < div; ++dx)
              sum += s.pixels[ptrdiff_t(div * y + dy) * s.rowBytes + 4 * (div * x + dx) + c];
          ASSERT_EQ(o.pixels[ptrdiff_t(y) * o.rowBytes + 4 * x + c], sum / int(div * div));
        }
      }
    }
  }

  // Any other ratio goes through the copier.
  {
    auto src = NewFrame(mt::kPixelFormat_UYVY_422_8u, 1920, 1080, 1);
    FillPattern(src, Pattern::ZonePlate);
    ASSERT_EQ(Downscale(src, &out, 1280, 720, mt::kRenderQuality_Max), 0);
    // The comparison frame stays at field type 0, yet its samples must match; only the field type
    // of the source is carried over to the result.
    auto expect = NewFrame(mt::kPixelFormat_UYVY_422_8u, 1280, 720);
    ASSERT_EQ(Jd::VideoFrameManipulators::CopyFrame(src, expect, mt::kRenderQuality_Max), 0);
    EXPECT_EQ(Samples(out), Samples(expect));
    EXPECT_EQ(out->GetFieldType(), 1u);
  }

  // Planar to an odd target becomes VUYX (709 kept), then is reduced.
  for (auto fmt : {mt::kPixelFormat_YUV420P_V11_8u, mt::kPixelFormat_YUV420P_V12_8u_F709}) {
    // Half of 90 is 45 columns, which 4:2:0 chroma cannot cover in whole pairs.
    auto src = NewFrame(fmt, 90, 64);
    ASSERT_EQ(Downscale(src, &out, 45, 32, mt::kRenderQuality_Max), 0);
    EXPECT_EQ(out->GetPixelFormat(), fmt.properties & 0x20 ? mt::kPixelFormat_VUYX_4444_8u_709
                                                           : mt::kPixelFormat_VUYX_4444_8u);
    EXPECT_EQ(out->GetBounds(), (Kw::Rect{0, 0, 45, 32}));
  }
  // Interlaced planar needs a target height that is a multiple of 4.
  {
    // 18 rows are 9 per field, an odd number that 4:2:0 chroma cannot halve. The 20 rows further
    // down are 10 per field, so that output stays planar.
    auto src = NewFrame(mt::kPixelFormat_YUV420P_V9_8u, 64, 36, 2);
    ASSERT_EQ(Downscale(src, &out, 32, 18, mt::kRenderQuality_Max), 0);
    EXPECT_EQ(out->GetPixelFormat(), mt::kPixelFormat_VUYX_4444_8u);
    EXPECT_EQ(out->GetFieldType(), 2u);
    auto even = NewFrame(mt::kPixelFormat_YUV420P_V9_8u, 64, 40, 2);
    ASSERT_EQ(Downscale(even, &out, 32, 20, mt::kRenderQuality_Max), 0);
    EXPECT_EQ(out->GetPixelFormat(), mt::kPixelFormat_YUV420P_V9_8u);
    EXPECT_EQ(out->GetFieldType(), 2u);
  }
  // A packed interlaced output of odd height is refused by the box path and copied.
  {
    auto src = NewFrame(mt::kPixelFormat_UYVY_422_8u, 720, 486, 1);
    FillPattern(src, Pattern::Comb);
    // 243 rows cannot be shared equally between two fields. The form that fills a given frame
    // reports failure, and the creating form goes on to the copier.
    auto half = NewFrame(mt::kPixelFormat_UYVY_422_8u, 360, 243, 1);
    EXPECT_EQ(Downscale(src, half), Olm::kResultFailure);
    ASSERT_EQ(Downscale(src, &out, 360, 243, mt::kRenderQuality_Max), 0);
    auto expect = NewFrame(mt::kPixelFormat_UYVY_422_8u, 360, 243);
    ASSERT_EQ(Jd::VideoFrameManipulators::CopyFrame(src, expect, mt::kRenderQuality_Max), 0);
    EXPECT_EQ(Samples(out), Samples(expect));
  }
  // A frame without the pixel-memory interface: one assertion, then the copier.
  {
    TestFrame::Options o;
    o.pixelInterface = false;
    auto src = TestFrame::Make(mt::kPixelFormat_VUYA_4444_8u, 64, 64, o);
    FillNoiseBytes(src, 5);
    std::vector<std::string> messages;
    // The handler refers to the local message list, so it has to be removed before that list goes
    // out of scope.
    moxcore::debug::SetAssertionHandler([&](const moxcore::debug::AssertionReport& r) {
      messages.push_back(r.message);
      EXPECT_EQ(r.file, "..\\..\\Src\\Downscale");
      EXPECT_EQ(r.function, "ZelDownscale::Downscale");
    });
    ASSERT_EQ(Downscale(src, &out, 32, 32, mt::kRenderQuality_Max), 0);
    moxcore::debug::SetAssertionHandler(nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Check videoFrame implementation");
    EXPECT_EQ(out->GetBounds(), (Kw::Rect{0, 0, 32, 32}));
  }
}

// A 4:2:2 row stores pixels in pairs, so 21 pixels take 11 pairs, or 44 bytes. The half of the
// last pair that lies outside the picture must be filled too.
TEST(Downscale, OddWidth422KeepsEveryByteWritten) {
  for (auto fmt : {mt::kPixelFormat_UYVY_422_8u, mt::kPixelFormat_YUYV_422_8u})
    for (uint32_t div : {2u, 4u}) {
      auto odd = NewFrame(fmt, 21, 8);
      auto wide = NewFrame(fmt, 21 * div, 8 * div);
      FillRows(wide, [](int) { return uint8_t(200); });
      Jd::FrameMemory om = Memory(odd);
      // Zeroing first makes a byte that Downscale skips differ from the expected 200.
      for (int y = 0; y < 8; ++y) std::memset(om.pixels + ptrdiff_t(y) * om.rowBytes, 0, 44);
      ASSERT_EQ(Downscale(wide, odd), 0);
      for (int y = 0; y < 8; ++y)
        for (int i = 0; i < 44; ++i) ASSERT_EQ(om.pixels[ptrdiff_t(y) * om.rowBytes + i], 200);
    }
}

namespace {

// The source frame rows one output row combines, straight from the rules:
// 2:1 rows 2y and 2y + 1 of the field (or frame); 4:1 progressive rows 4y to
// 4y + 3; 4:1 first field 0, 0, 1, 2 then 4y - 1 to 4y + 2; second field
// 4y + 1 to 4y + 4, the last row ending on 4y + 3 twice.
std::vector<int> SourceRows(int outRow, int outRows, int div, bool interlaced) {
  if (!interlaced) {
    std::vector<int> r;
    for (int k = 0; k < div; ++k) r.push_back(div * outRow + k);
    return r;
  }
  // Output rows alternate between the fields, so parity gives the field and half the index gives
  // the row within it.
  const int field = outRow % 2, y = outRow / 2, fieldRows = outRows / 2;
  std::vector<int> f;
  if (div == 2) {
    f = {2 * y, 2 * y + 1};
  } else if (field == 0) {
    f = y == 0 ? std::vector<int>{0, 0, 1, 2}
               : std::vector<int>{4 * y - 1, 4 * y, 4 * y + 1, 4 * y + 2};
  } else {
    f = {4 * y + 1, 4 * y + 2, 4 * y + 3, y == fieldRows - 1 ? 4 * y + 3 : 4 * y + 4};
  }
  // Field rows become frame rows here. For output row 3 at 2:1, field 1 and y = 1 select field
  // rows 2 and 3, which are frame rows 5 and 7.
  for (int& r : f) r = 2 * r + field;
  return f;
}

// At 2:1 an interlaced row favours one source row 3 to 1: the upper in the first field, the lower
// in the second. The shift is 3 because each weighted value is already a sum of two samples. With
// pair sums 200 and 40 the first field gives 80 and the second 40. At 4:1 the 16 samples count
// equally in every mode, and a row listed twice counts twice.
int Expected(const uint8_t* plane, int32_t pitch, int x, const std::vector<int>& rows, int div,
             bool interlaced, int field) {
  if (div == 2) {
    int a =
        plane[ptrdiff_t(rows[0]) * pitch + 2 * x] + plane[ptrdiff_t(rows[0]) * pitch + 2 * x + 1];
    int b =
        plane[ptrdiff_t(rows[1]) * pitch + 2 * x] + plane[ptrdiff_t(rows[1]) * pitch + 2 * x + 1];
    if (!interlaced) return (a + b) >> 2;
    return field == 0 ? (3 * a + b) >> 3 : (a + 3 * b) >> 3;
  }
  int sum = 0;
  for (int r : rows)
    for (int k = 0; k < 4; ++k) sum += plane[ptrdiff_t(r) * pitch + 4 * x + k];
  return sum >> 4;
}

}  // namespace

TEST(Downscale, PlanarPlanesMatchTheRowRulesInEveryMode) {
  for (int div : {2, 4})
    for (uint32_t fieldType : {0u, 1u, 2u}) {
      SCOPED_TRACE("1/" + std::to_string(div) + " field " + std::to_string(fieldType));
      const int ow = 48, oh = 24;
      auto src = NewFrame(mt::kPixelFormat_YUV420P_V10_8u_F, ow * div, oh * div, fieldType);
      FillNoiseBytes(src, 100 + div + fieldType);
      auto out = NewFrame(mt::kPixelFormat_YUV420P_V10_8u_F, ow, oh, fieldType);
      ASSERT_EQ(Downscale(src, out), 0);
      Jd::FrameMemory s = Memory(src), o = Memory(out);
      uint8_t *sp[3], *op[3];
      int32_t ss[3], os[3];
      Gx_GetPlanarBuffers(s.pixels, s.gxCode, s.width, s.height, sp, ss);
      Gx_GetPlanarBuffers(o.pixels, o.gxCode, o.width, o.height, op, os);
      for (int c = 0; c < 3; ++c) {
        const int w = c ? ow / 2 : ow, h = c ? oh / 2 : oh;
        for (int y = 0; y < h; ++y) {
          // The row count is that of the plane, not the frame, so the repeated last row falls at
          // the end of each chroma plane as well.
          const auto rows = SourceRows(y, h, div, fieldType != 0);
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(op[c][ptrdiff_t(y) * os[c] + x],
                      Expected(sp[c], ss[c], x, rows, div, fieldType != 0, y % 2))
                << "plane " << c << " row " << y << " x " << x;
        }
      }
    }
}
