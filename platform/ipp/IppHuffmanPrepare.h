#pragma once
// Block preparation of the Huffman encoder: zig-zag order, the bitmap of
// non-zero AC coefficients and their largest magnitude, with a plain
// reference and SSE2 and SSSE3 variants of the same results.
#include <cstdint>

namespace IppHuffmanKernels {

// zz[k] = natural[zig-zag k]; bit k (1..63) of *mask is set for a non-zero
// zz[k]; returns the largest |zz[k]| for k >= 1 (32768 for -32768).
using PrepareFn = int (*)(const int16_t* natural, int16_t* zz, uint64_t* mask);
int PreparePlain(const int16_t* natural, int16_t* zz, uint64_t* mask);
int PrepareSSE2(const int16_t* natural, int16_t* zz, uint64_t* mask);
int PrepareSSSE3(const int16_t* natural, int16_t* zz, uint64_t* mask);
void GatherSSSE3(const int16_t* natural, int16_t* zz);
// The variant the encoder uses, chosen once at load.
PrepareFn Prepare();

}  // namespace IppHuffmanKernels
