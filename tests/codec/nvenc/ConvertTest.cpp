/*
 * Checks the plain conversion to a luma plane and an interleaved chroma plane against a rule
 * worked out by hand at chosen pixels. MakeSource builds three planes for kinds 0 and 1 and one
 * plane of 4-byte pixels for the others, in either row order. The test then compares corner and
 * edge blocks, where odd heights matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec/nvenc/Convert.h"

using namespace NVidiaH264Codec;

namespace {

// The pointers refer into bytes. Moving a Source keeps them valid, but a copy would still point at
// the original's buffers.
struct Source {
  std::vector<uint8_t> bytes[3];
  const uint8_t* planes[3] = {};
  int32_t strides[3] = {};
};

// Random-looking bytes; with bottomUp the rows are walked from the last one.
Source MakeSource(uint32_t kind, uint32_t w, uint32_t h, bool bottomUp) {
  Source s;
  uint32_t seed = w * 131 + h * 7 + kind;
  auto fill = [&](int p, uint32_t rowBytes, uint32_t rows) {
    // The 13 spare bytes per row expose code that takes the row width for the stride.
    uint32_t stride = rowBytes + 13;
    s.bytes[p].resize(size_t(stride) * rows);
    for (auto& b : s.bytes[p]) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    // Bottom-up starts at the last row in memory and steps back: with 7 rows the first pointer is
    // 6 strides in.
    s.planes[p] = bottomUp ? s.bytes[p].data() + size_t(stride) * (rows - 1) : s.bytes[p].data();
    s.strides[p] = bottomUp ? -int32_t(stride) : int32_t(stride);
  };
  if (kind <= 1) {
    fill(0, w, h);
    fill(1, (w + 1) / 2, (h + 1) / 2);
    fill(2, (w + 1) / 2, (h + 1) / 2);
  } else {
    fill(0, 4 * w, h);
  }
  return s;
}

// Halves round up, so Avg(1, 2) is 2.
uint8_t Avg(int a, int b) { return uint8_t((a + b + 1) >> 1); }

// The SIMD form's bytes are the kernel checker's (tests/kernels).
TEST(ConvertTest, PlainFormFollowsTheRule) {
  for (uint32_t kind : {0u, 1u, 2u, 3u})
    for (uint32_t w : {1918u, 1920u, 2u, 34u})
      for (uint32_t h : {1u, 7u, 8u})
        for (bool bottomUp : {false, true}) {
          Source s = MakeSource(kind, w, h, bottomUp);
          const uint32_t pitch = w + 64;
          std::vector<uint8_t> plain(size_t(pitch) * (h + (h + 1) / 2), 0x5A);
          uint8_t* chromaPlain = plain.data() + size_t(pitch) * h;
          ASSERT_EQ(ConvertPlain(kind, w, h, s.planes, s.strides, plain.data(), chromaPlain, pitch),
                    0);
          // The rule, spelled out at a few places.
          auto px = [&](uint32_t x, uint32_t y, int byte) {
            return s.planes[0][ptrdiff_t(s.strides[0]) * y + 4 * x + byte];
          };
          if (kind >= 2) {
            // A single row is paired with itself.
            uint32_t y1 = h > 1 ? 1 : 0;
            EXPECT_EQ(plain[0], px(0, 0, 2));
            // Rows are averaged first, then columns, rounding each time. The pairs (0, 1) and (0,
            // 0) give 1 and 0, then 1, where one rounded mean of all four would give 0.
            EXPECT_EQ(chromaPlain[0],
                      Avg(Avg(px(0, 0, 1), px(0, y1, 1)), Avg(px(1, 0, 1), px(1, y1, 1))));
            EXPECT_EQ(chromaPlain[1],
                      Avg(Avg(px(0, 0, 0), px(0, y1, 0)), Avg(px(1, 0, 0), px(1, y1, 0))));
            uint32_t ly = h - 1, bx = w / 2 - 1;  // last block of the last pair of rows
            // With h = 7 the last pair starts at row 6 and repeats it; with h = 8 it is rows 6 and
            // 7.
            uint32_t ty = ly & ~1u, by = ty + 1 < h ? ty + 1 : ty;
            EXPECT_EQ(chromaPlain[size_t(pitch) * (ty / 2) + 2 * bx],
                      Avg(Avg(px(2 * bx, ty, 1), px(2 * bx, by, 1)),
                          Avg(px(2 * bx + 1, ty, 1), px(2 * bx + 1, by, 1))));
          } else if (h >= 2) {
            // Planar chroma is copied unchanged, one byte from each plane in turn.
            EXPECT_EQ(chromaPlain[2 * (w / 2 - 1)], s.planes[1][w / 2 - 1]);
            EXPECT_EQ(chromaPlain[2 * (w / 2 - 1) + 1], s.planes[2][w / 2 - 1]);
          }
        }
}

TEST(ConvertTest, UnsupportedKindIsRefused) {
  uint8_t buffer[64] = {};
  const uint8_t* planes[3] = {buffer, buffer, buffer};
  const int32_t strides[3] = {8, 8, 8};
  EXPECT_EQ(ConvertPlain(4, 2, 2, planes, strides, buffer, buffer + 32, 8), Olm::kResultFailure);
  // The function picked for this machine must refuse unknown kinds just as the plain one does.
  EXPECT_EQ(SelectConvert()(7, 2, 2, planes, strides, buffer, buffer + 32, 8), Olm::kResultFailure);
}

}  // namespace
