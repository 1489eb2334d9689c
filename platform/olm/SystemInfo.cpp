/*
 * Answers processor queries by testing one bit of what KernelFeatures returns.
 */
#include "olm/SystemInfo.h"

#include "olm/CpuFeatures.h"

namespace Olm {

bool SystemInfo::ProcessorSupportsSSE2() { return KernelFeatures() & kCpuSSE2; }
bool SystemInfo::ProcessorSupportsMNI() { return KernelFeatures() & kCpuSSSE3; }
bool SystemInfo::ProcessorSupportsAVX() { return KernelFeatures() & kCpuAVX; }
// The qualifier reaches the free function; without it the member would call itself.
void SystemInfo::ForceNoSIMD(bool none) { Olm::ForceNoSIMD(none); }

}  // namespace Olm
