#pragma once

namespace Olm {

// Processor features that choose kernel variants. ZELMEDIA_NO_SIMD=1 (read
// once) reports none, so the plain kernels can be forced.
struct SystemInfo {
  static bool ProcessorSupportsSSE2();
  static bool ProcessorSupportsMNI();  // SSSE3
  static bool ProcessorSupportsAVX();
  // Tests switch the reporting at run time.
  static void ForceNoSIMD(bool none);
};

}  // namespace Olm
