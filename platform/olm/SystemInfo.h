#pragma once

namespace Olm {

// Processor features that choose kernel variants. ZELMEDIA_NO_SIMD=1 (read
// once) reports none, so the plain kernels can be forced. ZELMEDIA_SIMD_CAP
// ("none", "sse2", "ssse3", "avx") caps what is reported, so the variant
// chosen on a large processor can be tested as on a small one.
struct SystemInfo {
  static bool ProcessorSupportsSSE2();
  static bool ProcessorSupportsMNI();  // SSSE3
  static bool ProcessorSupportsAVX();
  // Tests switch the reporting at run time.
  static void ForceNoSIMD(bool none);
};

}  // namespace Olm
