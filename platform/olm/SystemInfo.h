#pragma once

namespace Olm {

// Processor features as the host reports them, within the SIMD cap of
// olm/CpuFeatures.h, which holds the one feature set behind these.
struct SystemInfo {
  static bool ProcessorSupportsSSE2();
  static bool ProcessorSupportsMNI();  // SSSE3
  static bool ProcessorSupportsAVX();
  // Tests switch the reporting at run time.
  static void ForceNoSIMD(bool none);
};

}  // namespace Olm
