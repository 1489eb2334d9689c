#include "olm/SystemInfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Olm {

namespace {
std::atomic<int>& Forced() {
  static std::atomic<int> f{[] {
    const char* e = std::getenv("ZELMEDIA_NO_SIMD");
    return (e && std::strcmp(e, "0") != 0 && *e) ? 1 : 0;
  }()};
  return f;
}
}  // namespace

bool SystemInfo::ProcessorSupportsSSE2() {
  return !Forced().load(std::memory_order_relaxed) && __builtin_cpu_supports("sse2");
}
bool SystemInfo::ProcessorSupportsMNI() {
  return !Forced().load(std::memory_order_relaxed) && __builtin_cpu_supports("ssse3");
}
bool SystemInfo::ProcessorSupportsAVX() {
  return !Forced().load(std::memory_order_relaxed) && __builtin_cpu_supports("avx");
}
void SystemInfo::ForceNoSIMD(bool none) { Forced().store(none ? 1 : 0); }

}  // namespace Olm
