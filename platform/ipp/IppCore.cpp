#include "ipp/IppCore.h"

#include <atomic>
#include <cstdlib>

#include "olm/SystemInfo.h"

namespace {
std::atomic<int> gInitMode{0};
}

Ipp8u* ippsMalloc_8u(int len) {
  if (len < 1) return nullptr;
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
  if (Olm::SystemInfo::ProcessorSupportsAVX())
    return __builtin_cpu_supports("aes") ? ippCpuAES : ippCpuAVX;
  if (Olm::SystemInfo::ProcessorSupportsMNI() && __builtin_cpu_supports("sse4.2"))
    return ippCpuSSE42;
  return ippCpuEM64T;
}

IppStatus ippInitCpu(IppCpuType type) {
  int mode = gInitMode.load();
  if (mode == 1) return ippStsCpuNotSupportedErr;
  bool ok = false;
  switch (type) {
    case ippCpuEM64T:
      ok = true;
      break;
    case ippCpuSSE42:
      ok = __builtin_cpu_supports("sse4.2");
      break;
    case ippCpuAVX:
      ok = __builtin_cpu_supports("avx");
      break;
    case ippCpuAES:
      ok = __builtin_cpu_supports("avx") && __builtin_cpu_supports("aes");
      break;
    default:
      ok = false;
  }
  if (!ok) return ippStsCpuNotSupportedErr;
  return mode == 2 ? ippStsNonIntelCpu : ippStsNoErr;
}

void ippTestSetInitMode(int mode) { gInitMode.store(mode); }
