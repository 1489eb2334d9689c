/*
 * Checks the still images made for a kind, size and pixel format: each must be one flat colour and
 * carry the requested format, bounds and pixel aspect ratio. Frames are converted back to BGRA
 * before comparison, so one expected colour serves every format. A second test covers the requests
 * that must yield no frame, and the largest width that still does.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxmediatypes/PixelFormats.h"
#include "ry/StaticImageFactory.h"

namespace {

namespace mt = moxmediatypes;
using Ry::StaticImageFactory;

// Fields follow the byte order of a converted pixel, so index i + 0 to i + 3 below pairs with b,
// g, r, a.
struct Colour {
  int b, g, r, a;
};

// Every pixel of the frame, read back through the frame library's conversion
// to BGRA, lies within tolerance of the colour.
void ExpectFlat(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, Colour c, int tolerance,
                const char* what) {
  Jd::FrameMemory m;
  ASSERT_TRUE(Jd::GetFrameMemory(frame.Get(), &m)) << what;
  std::vector<uint8_t> bgra(size_t(m.width) * m.height * 4);
  ASSERT_EQ(Gx_Convert(m.pixels, m.rowBytes, m.gxCode, bgra.data(), m.width * 4, kGx_BGRA, m.width,
                       m.height, 4),
            0)
      << what;
  // Only the largest deviation is kept, which gives one failure per frame instead of one per
  // channel of each pixel.
  int worst = 0;
  for (size_t i = 0; i < bgra.size(); i += 4) {
    worst = std::max({worst, std::abs(bgra[i] - c.b), std::abs(bgra[i + 1] - c.g),
                      std::abs(bgra[i + 2] - c.r), std::abs(bgra[i + 3] - c.a)});
  }
  EXPECT_LE(worst, tolerance) << what;
}

TEST(StaticImageFactory, EachKindIsFlatInItsColourInEveryFormat) {
  struct Format {
    const char* name;
    mt::PixelFormat format;
    // In steps of an 8-bit channel. The BGRA and BGRX rows allow none.
    int tolerance;  // what the luma-and-chroma round trip may cost
  };
  const Format formats[] = {
      {"BGRA", Kw::kPixelFormat_BGRA_4444_8u, 0},
      {"BGRX", mt::kPixelFormat_BGRX_4444_8u, 0},
      {"VUYA", mt::kPixelFormat_VUYA_4444_8u, 2},
      {"VUYA 709", mt::kPixelFormat_VUYA_4444_8u_709, 2},
      {"UYVY", mt::kPixelFormat_UYVY_422_8u, 2},
      {"YUYV", mt::kPixelFormat_YUYV_422_8u, 2},
      {"4:2:0", mt::kPixelFormat_YUV420P_V9_8u_F709, 2},
  };
  const struct {
    uint32_t kind;
    Colour colour;
  } kinds[] = {{StaticImageFactory::kImageKind_Pending, {128, 128, 128, 255}},
               {StaticImageFactory::kImageKind_Offline, {64, 0, 0, 255}}};
  // Odd sizes leave a half chroma pair and a half chroma row to fill.
  const struct { int32_t w, h; } sizes[] = {{64, 36}, {3, 5}, {1, 1}};
  // Deliberately not square, so a frame that ignored the argument and used 1:1 would fail.
  const mt::PixelAspectRatio par(10, 11);
  for (const auto& f : formats)
    for (const auto& k : kinds)
      for (const auto& s : sizes) {
        // The width alone identifies the size in a message, as 64, 3 and 1 all differ.
        std::string what =
            std::string(f.name) + " kind " + std::to_string(k.kind) + " " + std::to_string(s.w);
        auto frame = StaticImageFactory::LoadImageW(k.kind, s.w, s.h, f.format, par, 4);
        ASSERT_TRUE(frame) << what;
        EXPECT_EQ(frame->GetPixelFormat(), f.format) << what;
        EXPECT_EQ(frame->GetBounds(), (Kw::Rect{0, 0, s.w, s.h})) << what;
        EXPECT_EQ(frame->GetPixelAspectRatio(), par) << what;
        ExpectFlat(frame, k.colour, f.tolerance, what.c_str());
      }
}

TEST(StaticImageFactory, RefusesWhatTheFrameLibraryRefuses) {
  const mt::PixelAspectRatio par(1, 1);
  const auto bgra = Kw::kPixelFormat_BGRA_4444_8u;
  // One past the limit. The last expectation uses the limit itself, so the two together pin the
  // boundary exactly.
  const int32_t big = int32_t(Jd::kMaxFrameDimension) + 1;
  const struct {
    const char* what;
    uint32_t kind;
    int32_t w, h;
    mt::PixelFormat format;
  } cases[] = {
      {"zero width", 1, 0, 10, bgra},      {"zero height", 2, 10, 0, bgra},
      {"negative width", 1, -4, 10, bgra}, {"too wide", 1, big, 10, bgra},
      {"too tall", 2, 10, big, bgra},      {"any format", 1, 10, 10, mt::kPixelFormat_Any},
      {"unknown kind 0", 0, 10, 10, bgra}, {"unknown kind 3", 3, 10, 10, bgra},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(StaticImageFactory::LoadImageW(c.kind, c.w, c.h, c.format, par, 4)) << c.what;
  // A height of 2 keeps the frame small while its width sits at the maximum.
  EXPECT_TRUE(StaticImageFactory::LoadImageW(1, int32_t(Jd::kMaxFrameDimension), 2, bgra, par, 4));
}

}  // namespace
