// The 2-4-8 field DCT against a double-precision model of its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ipp/IppDCT248.h"

namespace {

// Blocks from a fixed generator, the same on every library and processor.
struct Lcg {
  uint32_t s;
  int Next(int lo, int hi) {
    // The product wraps at 32 bits, and Next drops the low 8 bits, the least random ones of such a
    // generator. Both lo and hi can come out.
    s = s * 1664525u + 1013904223u;
    return lo + int((s >> 8) % uint32_t(hi - lo + 1));
  }
};

// Separable transform by direct summation. Rows 0 to 3 of the coefficients come from the sums of
// line pairs, rows 4 to 7 from their differences. V and B are orthonormal, so the inverse uses the
// same matrices with their indices swapped.
void Model(const int16_t* in, double* out, bool inverse) {
  auto c4 = [](int v) { return v == 0 ? 0.5 : std::sqrt(0.5); };
  auto c8 = [](int h) { return h == 0 ? std::sqrt(0.125) : 0.5; };
  double V[8][8], B[8][8];
  for (int u = 0; u < 8; ++u)
    for (int l = 0; l < 8; ++l) {
      int v = u % 4, z = l / 2;
      double sign = u < 4 || l % 2 == 0 ? 1 : -1;
      V[u][l] = std::sqrt(0.5) * c4(v) * std::cos((2 * z + 1) * v * M_PI / 8) * sign;
      B[u][l] = c8(u) * std::cos((2 * l + 1) * u * M_PI / 16);
    }
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      double s = 0;
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          s += inverse ? V[i][r] * B[j][c] * in[8 * i + j] : V[r][i] * B[c][j] * in[8 * i + j];
      out[8 * r + c] = s;
    }
}

TEST(IppDCT248, WithinOneOfTheDefinition) {
  Lcg g{11};
  for (int n = 0; n < 2000; ++n) {
    int16_t b[64], orig[64];
    for (int i = 0; i < 64; ++i) orig[i] = b[i] = int16_t(g.Next(-128, 127));
    double model[64];
    Model(b, model, false);
    ASSERT_EQ(0, ippiDCT248Fwd_8x8_16s_C1I(b));
    for (int i = 0; i < 64; ++i) ASSERT_LE(std::fabs(b[i] - model[i]), 1.0) << i;
    int16_t coef[64];
    std::memcpy(coef, b, sizeof b);
    // The inverse model starts from the rounded coefficients, so the forward error does not count
    // against the inverse.
    Model(coef, model, true);
    ASSERT_EQ(0, ippiDCT248Inv_8x8_16s_C1I(b));
    for (int i = 0; i < 64; ++i) {
      ASSERT_LE(std::fabs(b[i] - model[i]), 1.0) << i;
      ASSERT_LE(std::abs(b[i] - orig[i]), 1) << "round trip at " << i;
    }
  }
}

TEST(IppDCT248, ConstantAndComb) {
  for (int v : {-128, -5, 0, 1, 127}) {
    int16_t b[64];
    for (auto& x : b) x = int16_t(v);
    ippiDCT248Fwd_8x8_16s_C1I(b);
    // The DC weight is 1/8 for each sample, so 64 samples of v give 64 * v / 8 = 8 * v.
    EXPECT_EQ(8 * v, b[0]);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(0, b[i]) << v << " at " << i;
  }
  int16_t comb[64];
  for (int i = 0; i < 64; ++i) comb[i] = int16_t((i / 8) % 2 ? -40 : 100);
  ippiDCT248Fwd_8x8_16s_C1I(comb);
  EXPECT_EQ(8 * 30, comb[0]);      // mean of the sums
  EXPECT_EQ(8 * 70, comb[8 * 4]);  // mean of the differences
  for (int i = 0; i < 64; ++i)
    if (i != 0 && i != 32) {
      ASSERT_EQ(0, comb[i]) << i;
    }
}

// Frozen after the first build: any change here moves interlaced streams.
TEST(IppDCT248, GoldenOutputs) {
  Lcg g{2024};
  uint64_t fwd = 1469598103934665603ull, inv = fwd;
  for (int n = 0; n < 64; ++n) {
    int16_t b[64], c[64];
    for (int i = 0; i < 64; ++i) {
      b[i] = int16_t(g.Next(-128, 127));
      c[i] = int16_t(g.Next(-600, 600));
    }
    ippiDCT248Fwd_8x8_16s_C1I(b);
    ippiDCT248Inv_8x8_16s_C1I(c);
    for (int i = 0; i < 64; ++i) {
      // The cast to 16 bits keeps a negative value's sign from spreading into the upper bits. The
      // hash depends on order, so the draws and both loops must keep theirs.
      fwd = (fwd ^ uint16_t(b[i])) * 1099511628211ull;
      inv = (inv ^ uint16_t(c[i])) * 1099511628211ull;
    }
  }
  EXPECT_EQ(11013931206249263029ull, fwd);
  EXPECT_EQ(17707920446263798239ull, inv);
}

}  // namespace
