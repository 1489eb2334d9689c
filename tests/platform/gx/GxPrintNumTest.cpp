/*
 * Checks Gx_PrintNum, which draws a decimal number into a raw frame, by reading back the bytes it
 * leaves. Position and size are fractions of the frame, so the expected pixels follow from its
 * width and height. MarkedBGRA supplies a frame inside a larger marked buffer for the drawing
 * tests, and turns the bytes into answers about lit pixels and stray writes. The last test takes a
 * BGRA drawing as the mask of stroke pixels for the other codes, so it leans on the earlier tests
 * for the shape of the digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gx/Gx.h"

namespace {

// The ten digits at the smallest size, 3 x 5 pixels, '#' lit.
const char* const kGlyphs[10][5] = {
    {"###", "#.#", "#.#", "#.#", "###"}, {"..#", "..#", "..#", "..#", "..#"},
    {"###", "..#", "###", "#..", "###"}, {"###", "..#", "###", "..#", "###"},
    {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"},
    {"###", "#..", "###", "#.#", "###"}, {"###", "..#", "..#", "..#", "..#"},
    {"###", "#.#", "###", "#.#", "###"}, {"###", "#.#", "###", "..#", "###"},
};

// A BGRA buffer with rows of margin above and below and pitch to spare on the
// right, all of it filled with a mark, so a stroke off the frame shows.
struct MarkedBGRA {
  // A lit pixel holds 255 in its four bytes, so a byte still at this value shows that no stroke
  // wrote it.
  static constexpr uint8_t kMark = 0x5A;
  static constexpr int kMarginRows = 3, kSpareBytes = 12;
  MarkedBGRA(int32_t w, int32_t h)
      : width(w),
        height(h),
        pitch(w * 4 + kSpareBytes),
        bytes(size_t(pitch) * (h + 2 * kMarginRows), kMark) {}
  // Skips the top margin. For a frame 16 pixels wide, pitch is 16 * 4 + 12 = 76, so pixel (0, 0)
  // sits at byte 3 * 76 = 228.
  uint8_t* Frame() { return bytes.data() + size_t(pitch) * kMarginRows; }
  const uint8_t* Pixel(int x, int y) const {
    return bytes.data() + size_t(pitch) * (kMarginRows + y) + 4 * x;
  }
  bool Lit(int x, int y) const {
    const uint8_t* p = Pixel(x, y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
  }
  // Every byte outside the frame's pixels still holds the mark.
  bool MarginsUntouched() const {
    // Turns the flat index back into a row and a byte column. With a pitch of 76, byte 227 is in
    // row -1 and counts as margin, byte 228 opens row 0, and bytes 64 to 75 of a row are the spare
    // ones. The row must be signed for the top margin to come out negative.
    for (size_t i = 0; i < bytes.size(); ++i) {
      const ptrdiff_t row = ptrdiff_t(i / pitch) - kMarginRows;
      const size_t col = i % pitch;
      const bool inside = row >= 0 && row < height && col < size_t(width) * 4;
      if (!inside && bytes[i] != kMark) return false;
    }
    return true;
  }
  // Members are initialised in this order, and bytes takes its size from pitch, so pitch has to
  // stay declared ahead of it.
  int32_t width, height, pitch;
  std::vector<uint8_t> bytes;
};

TEST(GxPrintNum, DrawsEveryDigitAsItsSevenSegmentGlyph) {
  // Ten digits of 3 x 5 pixels, one pixel apart, starting at (1, 1).
  MarkedBGRA buf(42, 7);
  // The size 5.0 / 7 of a height of 7 gives 5 pixels. Ten digits and their gaps fill columns 1 to
  // 39, which leaves column 0 and the last two dark.
  ASSERT_EQ(Gx_PrintNum(buf.Frame(), buf.pitch, kGx_BGRA, buf.width, buf.height, 1234567890,
                        5.0 / 7, {1.0 / 42, 1.0 / 7}),
            0);
  const std::string order = "1234567890";
  for (int y = 0; y < buf.height; ++y)
    for (int x = 0; x < buf.width; ++x) {
      bool expected = false;
      // Cells are 4 wide, three glyph columns and a gap. At x = 0 the division still gives cell 0
      // but cx is -1, and at x = 41 the cell is 10, past the last digit, so both ends need the
      // guards below before the glyph table is indexed.
      const int cell = (x - 1) / 4, cx = (x - 1) % 4, cy = y - 1;
      if (x >= 1 && cell < 10 && cx < 3 && cy >= 0 && cy < 5)
        expected = kGlyphs[order[cell] - '0'][cy][cx] == '#';
      EXPECT_EQ(buf.Lit(x, y), expected)
          << "digit " << (cell < 10 ? order[cell] : '-') << " at (" << x << ", " << y << ")";
      // Being unlit is not enough: a pixel written in some other colour would also fail Lit, so
      // its first byte must still be the mark.
      if (!expected) {
        EXPECT_EQ(buf.Pixel(x, y)[0], MarkedBGRA::kMark);
      }
    }
  EXPECT_TRUE(buf.MarginsUntouched());
}

TEST(GxPrintNum, ScalesWithTheFrameHeight) {
  // An 8 of 40 pixels: its strokes span 20 x 40, its two holes stay dark.
  MarkedBGRA buf(64, 64);
  ASSERT_EQ(Gx_PrintNum(buf.Frame(), buf.pitch, kGx_BGRA, 64, 64, 8, 40.0 / 64, {4.0 / 64, 0.125}),
            0);
  // The box starts inside out, so a drawing with no lit pixel leaves x0 at 64 and x1 at -1 and
  // fails the checks below.
  int x0 = 64, y0 = 64, x1 = -1, y1 = -1;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (buf.Lit(x, y)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  EXPECT_EQ(x0, 4);
  EXPECT_EQ(y0, 8);
  EXPECT_EQ(x1, 4 + 20 - 1);
  EXPECT_EQ(y1, 8 + 40 - 1);
  // Column 14 is the middle of the 20-pixel digit that starts at 4, so it crosses the three
  // horizontal strokes and misses the vertical ones.
  EXPECT_FALSE(buf.Lit(14, 16));     // upper hole
  EXPECT_FALSE(buf.Lit(14, 38));     // lower hole
  EXPECT_TRUE(buf.Lit(14, 8 + 20));  // middle stroke
}

TEST(GxPrintNum, ClipsToTheFrame) {
  const struct {
    const char* what;
    uint64_t number;
    Gx_Point at;
    double size;
  } cases[] = {
      {"off the top left", 88, {-0.1, -0.1}, 0.5},
      {"off the bottom right", 88, {0.9, 0.9}, 0.5},
      {"far away", 8, {1e12, -1e12}, 0.5},
      {"longest number across", std::numeric_limits<uint64_t>::max(), {-0.5, 0.2}, 0.6},
      {"taller than the frame", 8, {0.0, -0.5}, 3.0},
  };
  // Drawing partly or wholly outside still returns 0. The far case puts x at 1e12 * 16, well
  // beyond a 32-bit integer, and the longest number has 20 digits. Only the margins are checked
  // here, not what appears in the frame.
  for (const auto& c : cases) {
    MarkedBGRA buf(16, 10);
    EXPECT_EQ(Gx_PrintNum(buf.Frame(), buf.pitch, kGx_BGRA, 16, 10, c.number, c.size, c.at), 0)
        << c.what;
    EXPECT_TRUE(buf.MarginsUntouched()) << c.what;
  }
}

TEST(GxPrintNum, RefusesWhatItCannotDraw) {
  std::vector<uint8_t> buf(16 * 16 * 4, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    void* buffer;
    uint32_t code;
    int32_t w;
    double size;
    Gx_Point at;
  } cases[] = {
      {"no buffer", nullptr, kGx_BGRA, 16, 0.5, {}},
      {"unknown code", buf.data(), 0x7, 16, 0.5, {}},
      {"no width", buf.data(), kGx_BGRA, 0, 0.5, {}},
      {"zero size", buf.data(), kGx_BGRA, 16, 0, {}},
      {"nan size", buf.data(), kGx_BGRA, 16, nan, {}},
      {"nan x", buf.data(), kGx_BGRA, 16, 0.5, {nan, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Gx_PrintNum(c.buffer, 64, c.code, c.w, 16, 5, c.size, c.at), -1) << c.what;
  // The cases share this buffer, so one look at the end shows that no refused call wrote to it.
  for (uint8_t b : buf) ASSERT_EQ(b, 0);
}

// In luma-and-chroma codes the strokes are video white; only stroke pixels
// change, and subsampled chroma not at all.
TEST(GxPrintNum, WritesOnlyStrokePixelsInEveryCode) {
  constexpr int32_t W = 21, H = 12;  // odd width: a half chroma pair at the end
  const double size = 5.0 / H;
  // Puts the number at pixel (1, 3). The odd start column makes strokes begin in the second half
  // of a chroma pair.
  const Gx_Point at{0.5 / W * 2, 0.25};
  // Where the strokes lie, from the BGRA drawing.
  MarkedBGRA ref(W, H);
  ASSERT_EQ(Gx_PrintNum(ref.Frame(), ref.pitch, kGx_BGRA, W, H, 808, size, at), 0);

  const struct {
    const char* name;
    uint32_t code;
  } codes[] = {{"VUYA", kGx_VUYA},
               {"VUYX 709", kGx_VUYX_709},
               {"UYVY", kGx_UYVY},
               {"YUYV", kGx_YUYV},
               {"4:2:0", Gx_PlanarCode(9, 0x831)}};
  for (const auto& c : codes) {
    const uint64_t size420 = Gx_PixelFormatSize(c.code, W, H);
    const int32_t pitch = int32_t(Gx_PixelFormatSize(c.code, W, 1));
    // The planar code needs room for its chroma planes as well, while the packed ones take pitch *
    // H. The fill 0x33 differs from the values a stroke writes, so a write shows as a change.
    std::vector<uint8_t> frame(size_t(Gx_IsPlanar420(c.code) ? size420 : uint64_t(pitch) * H),
                               0x33);
    const std::vector<uint8_t> before = frame;
    ASSERT_EQ(Gx_PrintNum(frame.data(), pitch, c.code, W, H, 808, size, at), 0) << c.name;
    // The byte index of each pixel's luma, and of its chroma where it has its own.
    uint8_t* planes[3] = {frame.data(), nullptr, nullptr};
    int32_t pitches[3] = {pitch, 0, 0};
    // Luma rows of the planar code are located with the pitch returned here, not with the one-row
    // size passed to the drawing call.
    if (Gx_IsPlanar420(c.code)) Gx_GetPlanarBuffers(frame.data(), c.code, W, H, planes, pitches);
    std::vector<bool> mayChange(frame.size(), false);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (!ref.Lit(x, y)) continue;
        size_t row = size_t(planes[0] - frame.data()) + size_t(y) * pitches[0];
        if (c.code == kGx_UYVY) {
          // Luma is the second and fourth byte of a four-byte pair: x = 3 gives 4 * 1 + 1 + 2 = 7.
          // In the YUYV branch it comes first and third, so the same pixel is at byte 6.
          size_t luma = row + 4 * (x / 2) + 1 + 2 * (x % 2);
          EXPECT_EQ(frame[luma], 235) << c.name << " (" << x << ", " << y << ")";
          mayChange[luma] = true;
        } else if (c.code == kGx_YUYV) {
          size_t luma = row + 4 * (x / 2) + 2 * (x % 2);
          EXPECT_EQ(frame[luma], 235) << c.name;
          mayChange[luma] = true;
        } else if (Gx_IsPlanar420(c.code)) {
          EXPECT_EQ(frame[row + x], 235) << c.name;
          mayChange[row + x] = true;
        } else {
          const uint8_t* p = &frame[row + 4 * x];
          EXPECT_EQ(p[0], 128) << c.name;
          EXPECT_EQ(p[1], 128) << c.name;
          EXPECT_EQ(p[2], 235) << c.name;
          EXPECT_EQ(p[3], 255) << c.name;
          for (int k = 0; k < 4; ++k) mayChange[row + 4 * x + k] = true;
        }
      }
    size_t changed = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
      if (frame[i] != before[i]) ++changed;
      if (!mayChange[i]) {
        ASSERT_EQ(frame[i], before[i]) << c.name << " byte " << i;
      }
    }
    // Guards against an empty pass: if neither drawing had a stroke, the checks above would have
    // nothing to compare.
    EXPECT_GT(changed, 0u) << c.name;
  }
}

}  // namespace
