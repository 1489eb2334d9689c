/*
 * Hands out 64-byte aligned buffers and reports which processor types can run. The type query
 * reads the capped feature set, selection reads the processor's own, and one process-wide atomic
 * mode can override either answer.
 */
#include "ipp/IppCore.h"

#include <atomic>
#include <cstdlib>

#include "olm/CpuFeatures.h"

namespace {
std::atomic<int> gInitMode{0};
}

Ipp8u* ippsMalloc_8u(int len) {
  if (len < 1) return nullptr;
  // std::aligned_alloc wants a multiple of the alignment, so the size is rounded up: 65 becomes
  // 128.
  size_t bytes = (static_cast<size_t>(len) + 63) & ~size_t(63);
  return static_cast<Ipp8u*>(std::aligned_alloc(64, bytes));
}

Ipp16u* ippsMalloc_16u(int len) {
  if (len < 1 || len > (1 << 30)) return nullptr;
  return reinterpret_cast<Ipp16u*>(ippsMalloc_8u(len * 2));
}

void ippsFree(void* ptr) { std::free(ptr); }

IppCpuType ippGetCpuType() {
  if (gInitMode.load() == 3) return ippCpuUnknown;
  const uint32_t f = Olm::KernelFeatures();
  // Tested from the best type down; AES counts only together with AVX.
  if (f & Olm::kCpuAVX) return (f & Olm::kCpuAES) ? ippCpuAES : ippCpuAVX;
  if ((f & Olm::kCpuSSSE3) && (f & Olm::kCpuSSE42)) return ippCpuSSE42;
  return ippCpuEM64T;
}

// What the processor can run, whatever the SIMD cap lets kernels use.
IppStatus ippInitCpu(IppCpuType type) {
  int mode = gInitMode.load();
  if (mode == 1) return ippStsCpuNotSupportedErr;
  const uint32_t f = Olm::ProcessorFeatures();
  bool ok = false;
  switch (type) {
    case ippCpuEM64T:
      ok = true;
      break;
    case ippCpuSSE42:
      ok = f & Olm::kCpuSSE42;
      break;
    case ippCpuAVX:
      ok = f & Olm::kCpuAVX;
      break;
    case ippCpuAES:
      ok = (f & Olm::kCpuAVX) && (f & Olm::kCpuAES);
      break;
    default:
      ok = false;
  }
  if (!ok) return ippStsCpuNotSupportedErr;
  // Mode 2 changes the status only of a type that passed the check; an unsupported one has already
  // failed above.
  return mode == 2 ? ippStsNonIntelCpu : ippStsNoErr;
}

void ippTestSetInitMode(int mode) { gInitMode.store(mode); }
