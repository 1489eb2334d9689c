#pragma once
// The 2-4-8 DCT of field-coded blocks (the interlaced-block DCT of IEC
// 61834-2), in place on one 8x8 block of 16-bit values.
//
// Normalisation: orthonormal, so a constant block of v gives DC 8v, the scale
// of the frame DCT. Output rows 0-3 are vertical frequencies 0-3 of the sums of
// line pairs (2k, 2k+1), rows 4-7 those of their differences.
//
// Rounding is our own, fixed to the bit: a vertical stage with Q14 constants
// into values with 4 fraction bits, then a horizontal stage with Q14
// constants, each rounded half up and saturated to 16 bits (the inverse runs
// the stages in reverse order). Blocks coded by another implementation of this
// transform therefore decode to within about one step, not exactly.
#include <cstdint>

#include "ipp/IppTypes.h"

IppStatus ippiDCT248Fwd_8x8_16s_C1I(Ipp16s* pSrcDst);
IppStatus ippiDCT248Inv_8x8_16s_C1I(Ipp16s* pSrcDst);

namespace IppDCT248 {
void ForwardPlain(Ipp16s* block);
void InversePlain(Ipp16s* block);
void ForwardSSE2(Ipp16s* block);
void InverseSSE2(Ipp16s* block);

struct Kernels {
  void (*forward)(Ipp16s* block);
  void (*inverse)(Ipp16s* block);
};
// The plain forms, overridden by those `features` (Olm::CpuFeature bits) allow.
Kernels BuildKernels(uint32_t features);
// The table behind the two entry points, built once from Olm::KernelFeatures.
const Kernels& ActiveKernels();
}  // namespace IppDCT248
