#pragma once
// The one processor feature set every kernel table is built from. The
// processor is read once; ZELMEDIA_SIMD_CAP ("none", "sse2", "ssse3", "avx")
// and ZELMEDIA_NO_SIMD=1 cap what kernels may use, read once as well, so the
// forms chosen on a large processor can be run as on a small one. Kernel
// tables install their plain forms first and override them from this set.
#include <cstdint>

namespace Olm {

enum CpuFeature : uint32_t {
  kCpuSSE2 = 1u << 0,
  kCpuSSSE3 = 1u << 1,
  kCpuSSE42 = 1u << 2,
  kCpuAVX = 1u << 3,
  kCpuAES = 1u << 4,
};

// A cap level and the features it keeps. SSE4.2 only names a library code
// path and no kernel of ours needs it, so it stays with SSSE3.
struct CpuCap {
  const char* name;
  uint32_t features;
};
inline constexpr CpuCap kCpuCaps[] = {
    {"none", 0},
    {"sse2", kCpuSSE2},
    {"ssse3", kCpuSSE2 | kCpuSSSE3 | kCpuSSE42},
    {"avx", ~0u},
};

// What the processor itself has, whatever the cap says.
uint32_t ProcessorFeatures();
// What kernels may use: the processor's features within the cap, or none
// while ForceNoSIMD is on.
uint32_t KernelFeatures();
// The features a cap text keeps; an unset or unknown text keeps all.
uint32_t CapFeatures(const char* capText, const char* noSimdText);
// Run-time switch for benchmarks and tests comparing plain with SIMD code in
// one process; it reaches only the choices made after it.
void ForceNoSIMD(bool none);

}  // namespace Olm
