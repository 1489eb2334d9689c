#pragma once
// Block preparation of the Huffman encoder: the zig-zag bitmap of non-zero
// AC coefficients and their largest magnitude, with a plain reference and
// SSE2 and SSSE3 variants of the same results.
#include <cstdint>

namespace IppHuffmanKernels {

// Bit k (1..63) of *mask is set for a non-zero natural[zig-zag k]; returns
// the largest magnitude of the AC coefficients (32768 for -32768).
using PrepareFn = int (*)(const int16_t* natural, uint64_t* mask);
int PreparePlain(const int16_t* natural, uint64_t* mask);
int PrepareSSE2(const int16_t* natural, uint64_t* mask);
int PrepareSSSE3(const int16_t* natural, uint64_t* mask);
// The plain form, overridden by those `features` (Olm::CpuFeature bits) allow.
PrepareFn BuildPrepare(uint32_t features);
// The form the encoder uses, built once from Olm::KernelFeatures.
PrepareFn Prepare();

}  // namespace IppHuffmanKernels
