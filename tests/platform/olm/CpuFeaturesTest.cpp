/*
 * Checks which SIMD features the kernels may use: the table gives CapFeatures a cap text and a
 * no-SIMD text and compares the resulting bit mask, and the second test compares the live answer
 * with the processor's own.
 */
#include <gtest/gtest.h>

#include "olm/CpuFeatures.h"

namespace {

TEST(CpuFeatures, CapTexts) {
  constexpr uint32_t kAll = ~0u;
  // Each cap keeps the levels below it, so this one includes SSE2.
  const uint32_t ssse3 = Olm::kCpuSSE2 | Olm::kCpuSSSE3 | Olm::kCpuSSE42;
  struct Case {
    const char* cap;
    const char* noSimd;
    uint32_t features;
  } cases[] = {
      {nullptr, nullptr, kAll},
      {"", nullptr, kAll},
      {"none", nullptr, 0},
      {"sse2", nullptr, Olm::kCpuSSE2},
      {"ssse3", nullptr, ssse3},
      {"avx", nullptr, kAll},
      {"avx512", nullptr, kAll},
      {"SSE2", nullptr, kAll},  // unknown texts cap nothing
      {nullptr, "1", 0},
      {"avx", "yes", 0},  // no SIMD wins over any cap
      {"sse2", "0", Olm::kCpuSSE2},
      {nullptr, "", kAll},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.features, Olm::CapFeatures(c.cap, c.noSimd))
        << (c.cap ? c.cap : "(unset)") << " / " << (c.noSimd ? c.noSimd : "(unset)");
}

TEST(CpuFeatures, KernelFeaturesLieWithinTheProcessor) {
  // A bit the processor lacks would survive this mask.
  EXPECT_EQ(0u, Olm::KernelFeatures() & ~Olm::ProcessorFeatures());
  EXPECT_TRUE(Olm::ProcessorFeatures() & Olm::kCpuSSE2);  // every x86-64 has it
  Olm::ForceNoSIMD(true);
  EXPECT_EQ(0u, Olm::KernelFeatures());
  // The switch outlasts the call, so it is set back for later tests.
  Olm::ForceNoSIMD(false);
}

}  // namespace
