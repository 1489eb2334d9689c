/*
 * Runs each distinct SIMD form of the row downscalers on the same source and row offsets as the
 * plain form, and requires byte-identical output for twelve pairs of layout and filter. Because
 * the plain form is the reference, a second test runs it alone between guard bytes. RowBytes and
 * OutBytes size the buffers in all three tests, so they must agree with what the kernels read and
 * write.
 */
#include <gtest/gtest.h>

#include "codec/DownscaleKernels.h"
#include "kernels/KernelChecker.h"

using namespace ZelDownscale;
using namespace zelkernels;

namespace {

struct KernelId {
  Layout layout;
  Filter filter;
  const char* name;
};

const KernelId kKernels[] = {
    {Layout::Planar, Filter::Box2, "planar 2:1"},
    {Layout::Planar, Filter::Field2, "planar 2:1 field"},
    {Layout::Planar, Filter::Box4, "planar 4:1"},
    {Layout::Packed4, Filter::Box2, "packed 2:1"},
    {Layout::Packed4, Filter::Field2, "packed 2:1 field"},
    {Layout::Packed4, Filter::Box4, "packed 4:1"},
    {Layout::LumaFirst422, Filter::Box2, "4:2:2 luma first 2:1"},
    {Layout::LumaFirst422, Filter::Field2, "4:2:2 luma first 2:1 field"},
    {Layout::LumaFirst422, Filter::Box4, "4:2:2 luma first 4:1"},
    {Layout::LumaSecond422, Filter::Box2, "4:2:2 luma second 2:1"},
    {Layout::LumaSecond422, Filter::Field2, "4:2:2 luma second 2:1 field"},
    {Layout::LumaSecond422, Filter::Box4, "4:2:2 luma second 4:1"},
};

std::vector<Form<RowKernel>> RowForms(const KernelId& k) {
  return Forms(BuildRowKernels, [&](const RowKernels& t) { return t.At(k.layout, k.filter); });
}

int Taps(Filter f) { return f == Filter::Box4 ? 4 : 2; }

// Source bytes of one row for an output row of width w.
size_t RowBytes(Layout l, Filter f, int32_t w) {
  // The filter takes Taps source pixels across the row for each output pixel. At w = 3, Box2 needs
  // 6 pixels: 6 bytes planar, 24 packed, 12 in 4:2:2.
  const size_t n = size_t(Taps(f)) * size_t(w);
  switch (l) {
    case Layout::Planar:
      return n;
    case Layout::Packed4:
      return 4 * n;
    default:
      return 2 * n;
  }
}
size_t OutBytes(Layout l, int32_t w) {
  switch (l) {
    case Layout::Planar:
      return size_t(w);
    case Layout::Packed4:
      return 4 * size_t(w);
    default:
      // An odd width still writes a whole four-byte pair: w = 3 gives 2 pairs, 8 bytes.
      return 4 * size_t((w + 1) / 2);
  }
}

// The row-offset patterns the plane drivers use, in units of the stride.
std::vector<std::vector<int>> RowPatterns(Filter f) {
  if (f == Filter::Box4) return {{0, 1, 2, 3}, {0, 0, 1, 2}, {0, 1, 2, 2}};
  return {{0, 1}, {1, 0}};
}

}  // namespace

TEST(DownscaleKernelsRows, EveryVariantMatchesPlainByteForByte) {
  std::mt19937 rng(Seed());
  for (const KernelId& k : kKernels) {
    const auto forms = RowForms(k);
    for (size_t vi = 1; vi < forms.size(); ++vi) {
      const Form<RowKernel>& v = forms[vi];
      for (int32_t w = 1; w <= 257; ++w)
        for (const auto& pattern : RowPatterns(k.filter))
          for (size_t misalign : {size_t(0), size_t(1 + w % 15)}) {
            // Widths from 250 up take the fill kind from w % 4: 250 is all 255, 251 alternating,
            // 252 random, 253 zeros. Smaller widths are random.
            const int kind = w < 250 ? 0 : w % 4;
            const size_t row = RowBytes(k.layout, k.filter, w);
            // Without misalignment the stride is rounded up to a multiple of 16, so later rows
            // keep the first row's alignment: a 10-byte row gets 6 bytes of padding, then 0, 16 or
            // 32 more. With misalignment that extra is the whole padding.
            const int32_t stride =
                int32_t(row + (rng() % 3) * 16 + (misalign ? 0 : 16 - row % 16) % 16);
            int maxRow = 0;
            for (int r : pattern) maxRow = std::max(maxRow, r);
            ExactInput in(size_t(maxRow) * stride + row, misalign);
            FillInput(in.data(), in.size(), kind, rng);
            int32_t off[4];
            for (size_t i = 0; i < pattern.size(); ++i) off[i] = pattern[i] * stride;
            GuardedOutput ref(OutBytes(k.layout, w)), got(OutBytes(k.layout, w));
            forms.front().fn(in.data(), off, ref.data(), w);
            v.fn(in.data(), off, got.data(), w);
            ASSERT_TRUE(got.GuardsIntact()) << k.name << " " << v.level << " width " << w;
            ASSERT_EQ(got.Payload(), ref.Payload())
                << k.name << " " << v.level << " width " << w << " misalign " << misalign << " "
                << SeedText();
          }
    }
  }
}

TEST(DownscaleKernelsRows, PlainWritesExactlyItsRow) {
  std::mt19937 rng(Seed());
  for (const KernelId& k : kKernels)
    for (int32_t w : {1, 2, 3, 17, 64}) {
      const size_t row = RowBytes(k.layout, k.filter, w);
      ExactInput in(size_t(Taps(k.filter) - 1) * row + row, 0);
      FillInput(in.data(), in.size(), 0, rng);
      // The input holds Taps rows, so the third and fourth offsets lie inside it for Box4 alone.
      int32_t off[4] = {0, int32_t(row), int32_t(2 * row), int32_t(3 * row)};
      GuardedOutput out(OutBytes(k.layout, w));
      BuildRowKernels(0).At(k.layout, k.filter)(in.data(), off, out.data(), w);
      EXPECT_TRUE(out.GuardsIntact()) << k.name << " width " << w;
    }
}

TEST(DownscaleKernelsRows, Bench) {
  if (!BenchMode()) GTEST_SKIP() << "run with --bench";
  const int32_t w = 960;
  // Sized for the largest case, packed 4:1: four rows of 4 taps x 4 bytes x 960 pixels, 61440
  // bytes, plus 64 spare.
  std::vector<uint8_t> src(4 * 4 * 4 * w + 64, 77);
  std::vector<uint8_t> out(4 * w + 64);
  for (const KernelId& k : kKernels) {
    const int32_t s = int32_t(RowBytes(k.layout, k.filter, w));
    const int32_t off[4] = {0, s, 2 * s, 3 * s};
    BenchForms(
        std::string(k.name) + " (width 960)", RowForms(k),
        [&](RowKernel f) { f(src.data(), off, out.data(), w); }, 2000);
  }
}
