// SSE2 variants: the column-seam smoother and the field-block decision.
#include <emmintrin.h>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/KernelMath.h"

namespace DCTCodec {
namespace {

// Bytes 0 and 1 of each 4-byte pixel.
inline __m128i ChromaByteMask() { return _mm_set1_epi32(0x0000FFFF); }

void SeamColumnsSSE2(int lines, uint8_t* right, int32_t stride) {
  const __m128i zero = _mm_setzero_si128(), mask = ChromaByteMask();
  for (int l = 0; l < lines; ++l) {
    // Starting one pixel before the seam lets a single 8-byte load cover both pixels.
    uint8_t* p = right + int64_t(l) * stride - 4;
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    __m128i w = _mm_unpacklo_epi8(v, zero);  // left pixel, then right pixel
    // Swapping the halves puts each pixel opposite its neighbour, so one 3w + sw yields both
    // results. The sum is at most 1020 and fits 16 bits.
    __m128i sw = _mm_shuffle_epi32(w, 0x4E);
    __m128i n = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(w, _mm_add_epi16(w, w)), sw), 2);
    __m128i b = _mm_packus_epi16(n, zero);
    // Bytes 2 and 3 of both pixels are taken from the original.
    __m128i out = _mm_or_si128(_mm_and_si128(mask, b), _mm_andnot_si128(mask, v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), out);
  }
}

inline uint32_t HorizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

inline __m128i Ssd(__m128i a, __m128i b) {
  // The difference is taken in 16 bits, then squares are added in pairs, leaving four 32-bit
  // partial sums.
  __m128i d = _mm_sub_epi16(a, b);
  return _mm_madd_epi16(d, d);
}

// Compares squared differences of adjacent rows with those of rows two apart, separately for even
// and odd rows. A block that qualifies sets its whole byte in the mask: block 2 sets bits 16 to
// 23.
uint32_t FieldBlockMaskSSE2(const int16_t* blocks) {
  uint32_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 * k + 8 * i));
    __m128i f = _mm_setzero_si128();
    for (int i = 0; i < 7; ++i) f = _mm_add_epi32(f, Ssd(r[i], r[i + 1]));
    __m128i e = _mm_add_epi32(_mm_add_epi32(Ssd(r[0], r[2]), Ssd(r[2], r[4])), Ssd(r[4], r[6]));
    __m128i o = _mm_add_epi32(_mm_add_epi32(Ssd(r[1], r[3]), Ssd(r[3], r[5])), Ssd(r[5], r[7]));
    using KernelMath::Sat16;
    int16_t fv = Sat16((HorizontalSum(f) + 32u) >> 6);
    int16_t ev = Sat16((HorizontalSum(e) + 32u) >> 6);
    int16_t ov = Sat16((HorizontalSum(o) + 32u) >> 6);
    // Scales by 23873/65536, about 0.364. With fv = 100 this gives 36, so both field values must
    // be below 36.
    int32_t fm = int32_t((uint32_t(uint16_t(fv)) * 23873u) >> 16);
    if (fv > 4 && fm > (ev > ov ? ev : ov)) mask |= 0xFFu << (8 * k);
  }
  return mask;
}
}  // namespace

void InstallSSE2TransferKernels(KernelSet& s) {
  s.smoothChromaSeamColumns = SeamColumnsSSE2;
  s.fieldBlockMask = FieldBlockMaskSSE2;
}

}  // namespace DCTCodec
