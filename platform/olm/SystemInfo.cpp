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

// 0 none, 1 SSE2, 2 SSSE3, 3 AVX and above.
int Cap() {
  static const int cap = [] {
    const char* e = std::getenv("ZELMEDIA_SIMD_CAP");
    if (!e || !*e) return 3;
    if (std::strcmp(e, "none") == 0) return 0;
    if (std::strcmp(e, "sse2") == 0) return 1;
    if (std::strcmp(e, "ssse3") == 0) return 2;
    return 3;
  }();
  return cap;
}

bool Allowed(int level) { return !Forced().load(std::memory_order_relaxed) && Cap() >= level; }
}  // namespace

bool SystemInfo::ProcessorSupportsSSE2() { return Allowed(1) && __builtin_cpu_supports("sse2"); }
bool SystemInfo::ProcessorSupportsMNI() { return Allowed(2) && __builtin_cpu_supports("ssse3"); }
bool SystemInfo::ProcessorSupportsAVX() { return Allowed(3) && __builtin_cpu_supports("avx"); }
void SystemInfo::ForceNoSIMD(bool none) { Forced().store(none ? 1 : 0); }

}  // namespace Olm
