// The colour-space conversion four pixels at a time. Every step is the plain
// form's own float operation in the plain form's order (no reciprocals, no
// fused multiply-adds), so the bytes match it exactly.
#include <cstring>

#include "gx/GxPlanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace Gx {
namespace {

struct Matrix {
  float kr, kb;
};
Matrix MatrixOf(Space s) {
  return s == Space::YCC709 ? Matrix{0.2126f, 0.0722f} : Matrix{0.299f, 0.114f};
}

inline __m128 Load4(const uint8_t* p) {
  int32_t t;
  std::memcpy(&t, p, 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(t), zero);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero));
}

// The plain form's rounding: +0.5, nothing above 0 gives 0, 255 and above give
// 255, else truncation.
inline __m128i Round(__m128 v) {
  v = _mm_add_ps(v, _mm_set1_ps(0.5f));
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.f));
  return _mm_cvttps_epi32(v);
}

inline void Store4(uint8_t* p, __m128 v) {
  __m128i i = Round(v);
  i = _mm_packs_epi32(i, i);
  i = _mm_packus_epi16(i, i);
  const int32_t t = _mm_cvtsi128_si32(i);
  std::memcpy(p, &t, 4);
}

// The plain form's constants, computed in float as it computes them.
struct Constants {
  Constants(Space from, Space to) {
    const Matrix mf = MatrixOf(from), mt = MatrixOf(to);
    fkr = _mm_set1_ps(mf.kr), fkb = _mm_set1_ps(mf.kb);
    toR = _mm_set1_ps(2.f * (1.f - mf.kr)), toB = _mm_set1_ps(2.f * (1.f - mf.kb));
    gDiv = _mm_set1_ps(1.f - mf.kr - mf.kb);
    tkr = _mm_set1_ps(mt.kr), tkb = _mm_set1_ps(mt.kb), tkg = _mm_set1_ps(1.f - mt.kr - mt.kb);
    cbDiv = _mm_set1_ps(2.f * (1.f - mt.kb)), crDiv = _mm_set1_ps(2.f * (1.f - mt.kr));
    fromRGB = from == Space::RGB, toRGB = to == Space::RGB;
  }
  __m128 fkr, fkb, toR, toB, gDiv, tkr, tkb, tkg, cbDiv, crDiv;
  bool fromRGB, toRGB;
};

// Four pixels' components, as floats of their byte values, converted in place
// to the rounded-to-be values the plain form stores (before its +0.5).
inline void Convert4(const Constants& k, __m128& a, __m128& b1, __m128& b2) {
  const __m128 k255 = _mm_set1_ps(255.f), k219 = _mm_set1_ps(219.f), k224 = _mm_set1_ps(224.f);
  const __m128 k16 = _mm_set1_ps(16.f), k128 = _mm_set1_ps(128.f);
  __m128 r, g, b;
  if (k.fromRGB) {
    r = _mm_div_ps(a, k255);
    g = _mm_div_ps(b1, k255);
    b = _mm_div_ps(b2, k255);
  } else {
    // The integer differences are exact in float, as the plain form's are.
    const __m128 ey = _mm_div_ps(_mm_sub_ps(a, k16), k219);
    const __m128 pb = _mm_div_ps(_mm_sub_ps(b1, k128), k224);
    const __m128 pr = _mm_div_ps(_mm_sub_ps(b2, k128), k224);
    r = _mm_add_ps(ey, _mm_mul_ps(k.toR, pr));
    b = _mm_add_ps(ey, _mm_mul_ps(k.toB, pb));
    g = _mm_div_ps(_mm_sub_ps(_mm_sub_ps(ey, _mm_mul_ps(k.fkr, r)), _mm_mul_ps(k.fkb, b)), k.gDiv);
  }
  if (k.toRGB) {
    a = _mm_mul_ps(r, k255);
    b1 = _mm_mul_ps(g, k255);
    b2 = _mm_mul_ps(b, k255);
  } else {
    const __m128 ey =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(k.tkr, r), _mm_mul_ps(k.tkg, g)), _mm_mul_ps(k.tkb, b));
    a = _mm_add_ps(k16, _mm_mul_ps(k219, ey));
    b1 = _mm_add_ps(k128, _mm_div_ps(_mm_mul_ps(k224, _mm_sub_ps(b, ey)), k.cbDiv));
    b2 = _mm_add_ps(k128, _mm_div_ps(_mm_mul_ps(k224, _mm_sub_ps(r, ey)), k.crDiv));
  }
}

void ToSpaceSSE2(uint8_t* c0, uint8_t* c1, uint8_t* c2, size_t n, Space from, Space to) {
  const size_t blocks = n / 4 * 4;
  const Constants k(from, to);
  for (size_t i = 0; i < blocks; i += 4) {
    __m128 a = Load4(c0 + i), b1 = Load4(c1 + i), b2 = Load4(c2 + i);
    Convert4(k, a, b1, b2);
    Store4(c0 + i, a);
    Store4(c1 + i, b1);
    Store4(c2 + i, b2);
  }
  ToSpacePlain(c0 + blocks, c1 + blocks, c2 + blocks, n - blocks, from, to);
}

// Four pixels of a packed code: the first component at byte 2, the last at 0.
void ConvertPacked4SSE2(const uint8_t* src, uint8_t* dst, size_t n, Space from, Space to,
                        bool keepAlpha) {
  const size_t blocks = n / 4 * 4;
  const Constants k(from, to);
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  for (size_t i = 0; i < blocks; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    __m128 a = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(x, 16), low));
    __m128 b1 = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(x, 8), low));
    __m128 b2 = _mm_cvtepi32_ps(_mm_and_si128(x, low));
    Convert4(k, a, b1, b2);
    const __m128i alpha = keepAlpha ? _mm_andnot_si128(_mm_set1_epi32(0xFFFFFF), x) : opaque;
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_slli_epi32(Round(a), 16), _mm_slli_epi32(Round(b1), 8)),
                     _mm_or_si128(Round(b2), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), out);
  }
  ConvertPacked4Plain(src + 4 * blocks, dst + 4 * blocks, n - blocks, from, to, keepAlpha);
}

}  // namespace

SpaceKernel SSE2SpaceKernel() { return &ToSpaceSSE2; }
PackedSpaceKernel SSE2PackedSpaceKernel() { return &ConvertPacked4SSE2; }

}  // namespace Gx

#else

namespace Gx {
SpaceKernel SSE2SpaceKernel() { return nullptr; }
PackedSpaceKernel SSE2PackedSpaceKernel() { return nullptr; }
}  // namespace Gx

#endif
