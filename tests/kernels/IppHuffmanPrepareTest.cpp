// The Huffman encoder's block preparation under the kernel checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ipp/IppHuffmanPrepare.h"
#include "kernels/KernelChecker.h"

using namespace zelkernels;

namespace {

// BuildPrepare yields the function itself, not a table, so the pick step hands it back unchanged.
auto PrepareForms() {
  return Forms(IppHuffmanKernels::BuildPrepare, [](IppHuffmanKernels::PrepareFn f) { return f; });
}

TEST(IppHuffmanPrepare, EveryFormMatchesPlain) {
  std::mt19937 rng(Seed());
  const auto forms = PrepareForms();
  // A coefficient is non-zero at most one time in four, and is shifted right by i % 16. Block 0
  // keeps the full range, while block 15 can hold just 0 and -1.
  std::uniform_int_distribution<int> full(-32768, 32767), coin(0, 3);
  for (int i = 0; i < 5000; ++i) {
    ExactInput<int16_t> block(64, 0);
    // Sparse blocks of every magnitude range, as quantisation leaves them.
    for (size_t k = 0; k < 64; ++k)
      block.data()[k] = int16_t(coin(rng) == 0 ? full(rng) >> (i % 16) : 0);
    // The first three blocks are overwritten with extremes. -32768 matters because its magnitude,
    // 32768, does not fit in int16_t.
    if (i == 0) std::fill(block.data(), block.data() + 64, int16_t(-32768));
    if (i == 1) std::fill(block.data(), block.data() + 64, int16_t(0));
    if (i == 2) std::fill(block.data(), block.data() + 64, int16_t(32767));
    GuardedOutput<uint64_t> ref(1);
    // A form answers twice, through its return value and the 64-bit word it writes; both must
    // equal the plain form's.
    const int maxRef = forms[0].fn(block.data(), ref.data());
    for (size_t f = 1; f < forms.size(); ++f) {
      GuardedOutput<uint64_t> got(1);
      const int maxGot = forms[f].fn(block.data(), got.data());
      ASSERT_TRUE(got.GuardsIntact()) << forms[f].level;
      ASSERT_EQ(maxRef, maxGot) << forms[f].level << " block " << i << " " << SeedText();
      ASSERT_EQ(ref.Payload(), got.Payload())
          << forms[f].level << " block " << i << " " << SeedText();
    }
  }
}

TEST(IppHuffmanPrepare, Bench) {
  if (!BenchMode()) GTEST_SKIP() << "run with --bench";
  std::mt19937 rng(4);
  std::vector<int16_t> blocks(64 * 64);
  // About a quarter of the values are non-zero, between -100 and 100.
  for (auto& v : blocks) v = int16_t(rng() % 4 == 0 ? int(rng() % 201) - 100 : 0);
  uint64_t mask = 0;
  size_t i = 0;
  BenchForms(
      "Huffman block preparation", PrepareForms(),
      [&](IppHuffmanKernels::PrepareFn f) { (void)f(blocks.data() + 64 * (i++ % 64), &mask); },
      100000);
}

}  // namespace
