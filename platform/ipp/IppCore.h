#pragma once
// Aligned allocation and processor selection.
#include <cstddef>

#include "ipp/IppTypes.h"

// 64-byte aligned; null on failure or for a length below 1.
Ipp8u* ippsMalloc_8u(int len);
Ipp16u* ippsMalloc_16u(int len);
void ippsFree(void* ptr);

// Processor types of the selection.
enum IppCpuType : int {
  ippCpuUnknown = 0x00,
  ippCpuEM64T = 0x20,  // generic 64-bit code
  ippCpuSSE42 = 0x45,
  ippCpuAVX = 0x46,
  ippCpuAES = 0x47,  // AVX with AES
};

// The best type the processor offers, as far as Olm::KernelFeatures (the SIMD cap) allows.
IppCpuType ippGetCpuType();
// Selects the code path for `type`: ippStsNoErr, or a failure for a type this
// processor cannot run.
IppStatus ippInitCpu(IppCpuType type);

// Test hook for the callers' process-wide status: 0 normal, 1 every init fails,
// 2 every init reports ippStsNonIntelCpu, 3 the type query reports 0.
void ippTestSetInitMode(int mode);
