#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/dct/DCTOverlay.h"
#include "codec/dct/kernels/MCULayout.h"

namespace DCTCodec {
namespace {
using MCULayout::Plane16;

// The glyph as it lands in an 8x8 block, back to bytes.
std::string BlockBytes(const int16_t* block) {
  std::string s;
  for (int y = 0; y < 8; ++y) {
    uint8_t b = 0;
    for (int x = 0; x < 8; ++x) {
      int16_t v = block[8 * y + x];
      EXPECT_TRUE(v == kGlyphInk || v == kGlyphBackground);
      if (v == kGlyphInk) b |= uint8_t(0x80 >> x);
    }
    s += char(b);
  }
  return s;
}

TEST(DCTOverlayFont, GlyphsOfZeroAndA) {
  int16_t block[64];
  DrawGlyphBlock(block, '0');
  EXPECT_EQ(std::string("\x3C\x42\x46\x4A\x52\x62\x3C\x00", 8), BlockBytes(block));
  DrawGlyphBlock(block, 'A');
  EXPECT_EQ(std::string("\x18\x24\x42\x42\x7E\x42\x42\x00", 8), BlockBytes(block));
  for (char c : {char(31), char(127), char(-56), char(0)}) {
    DrawGlyphBlock(block, c);
    EXPECT_EQ(std::string(8, '\0'), BlockBytes(block)) << int(c);
  }
  // Descenders only where they belong; every other glyph leaves row 7 blank.
  for (int c = 32; c < 127; ++c) {
    bool descender = std::string(",;_gjpqy").find(char(c)) != std::string::npos;
    EXPECT_EQ(descender, Glyph(char(c))[7] != 0) << char(c);
  }
}

TEST(DCTOverlayFont, LargeGlyphIsDoubled) {
  int16_t luma[256];
  DrawGlyphMCU(luma, 'A');
  const uint8_t* g = Glyph('A');
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ((g[y / 2] & (0x80 >> (x / 2))) ? kGlyphInk : kGlyphBackground, luma[Plane16(x, y)])
          << x << "," << y;
}

// Draws a row of `mbs` macroblocks the way the decoder does; 'P' marks the picture.
std::vector<std::array<int16_t, 256>> DrawRow(int mode, const char* l0, const char* l1, int mbs) {
  std::vector<std::array<int16_t, 256>> row(static_cast<size_t>(mbs));
  TextCursor cursor{{l0, l1}};
  bool drawing = true;
  for (auto& mb : row) {
    mb.fill(-1);
    if (drawing) drawing = DrawOverlayText(nullptr, mb.data(), mode, &cursor) != 0;
  }
  return row;
}

TEST(DCTOverlayText, SmallGlyphStepping) {
  auto row = DrawRow(2, "ABC", "xy", 3);
  int16_t expect[64];
  DrawGlyphBlock(expect, 'A');
  EXPECT_EQ(0, std::memcmp(expect, row[0].data(), sizeof expect));  // top left
  DrawGlyphBlock(expect, 'B');
  EXPECT_EQ(0, std::memcmp(expect, row[0].data() + 128, sizeof expect));  // top right
  DrawGlyphBlock(expect, 'x');
  EXPECT_EQ(0, std::memcmp(expect, row[0].data() + 64, sizeof expect));  // bottom left
  DrawGlyphBlock(expect, 'C');
  EXPECT_EQ(0, std::memcmp(expect, row[1].data(), sizeof expect));
  // Odd length: the right block of the last macroblock keeps the picture.
  EXPECT_EQ(-1, row[1][128]);
  EXPECT_EQ(-1, row[1][64]);  // line 1 ended after two characters
  EXPECT_EQ(-1, row[2][0]);
}

TEST(DCTOverlayText, LargeGlyphSteppingAndCut) {
  auto row = DrawRow(1, "0A0A", "ignored", 2);
  int16_t expect[256];
  DrawGlyphMCU(expect, '0');
  EXPECT_EQ(0, std::memcmp(expect, row[0].data(), sizeof expect));
  DrawGlyphMCU(expect, 'A');
  EXPECT_EQ(0, std::memcmp(expect, row[1].data(), sizeof expect));
  // The cursor of a row does not continue into the next one.
  TextCursor cursor{{"AB", nullptr}};
  int16_t mb[256];
  EXPECT_EQ(1, DrawOverlayText(nullptr, mb, 1, &cursor));
  EXPECT_EQ(1, DrawOverlayText(nullptr, mb, 1, &cursor));
  EXPECT_EQ(0, DrawOverlayText(nullptr, mb, 1, &cursor));
  // Characters outside 32..126 draw blank boxes.
  auto blank = DrawRow(1, "\x7F", nullptr, 1);
  for (int16_t v : blank[0]) ASSERT_EQ(kGlyphBackground, v);
}

}  // namespace
}  // namespace DCTCodec
