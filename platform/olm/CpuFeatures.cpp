/*
 * Detects the processor's SIMD and AES support once and masks it with a cap from the environment,
 * giving kernels one set of feature bits.
 */
#include "olm/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Olm {

namespace {
std::atomic<bool> gForcedNone{false};

uint32_t Detect() {
  // Tables are built while the library loads, possibly before the runtime's
  // own processor query has run.
  __builtin_cpu_init();
  uint32_t f = 0;
  if (__builtin_cpu_supports("sse2")) f |= kCpuSSE2;
  if (__builtin_cpu_supports("ssse3")) f |= kCpuSSSE3;
  if (__builtin_cpu_supports("sse4.2")) f |= kCpuSSE42;
  if (__builtin_cpu_supports("avx")) f |= kCpuAVX;
  if (__builtin_cpu_supports("aes")) f |= kCpuAES;
  return f;
}
}  // namespace

// noSimdText wins over the cap, but an empty text or "0" counts as unset: "sse2" with "1" gives 0,
// while "sse2" with "0" gives kCpuSSE2.
uint32_t CapFeatures(const char* capText, const char* noSimdText) {
  if (noSimdText && *noSimdText && std::strcmp(noSimdText, "0") != 0) return 0;
  if (!capText || !*capText) return ~0u;
  for (const CpuCap& c : kCpuCaps)
    if (std::strcmp(capText, c.name) == 0) return c.features;
  return ~0u;
}

uint32_t ProcessorFeatures() {
  static const uint32_t features = Detect();
  return features;
}

uint32_t KernelFeatures() {
  static const uint32_t capped = ProcessorFeatures() & CapFeatures(std::getenv("ZELMEDIA_SIMD_CAP"),
                                                                   std::getenv("ZELMEDIA_NO_SIMD"));
  // Read on each call, unlike the capped set, so ForceNoSIMD can be switched on and off again.
  return gForcedNone.load(std::memory_order_relaxed) ? 0 : capped;
}

void ForceNoSIMD(bool none) { gForcedNone.store(none, std::memory_order_relaxed); }

}  // namespace Olm
