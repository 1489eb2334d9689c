// SSSE3 variants of the transfer kernels: pixels separated by byte shuffles,
// chroma averaged with rounding byte averages, seams blended with
// multiply-add of byte pairs.
#include <tmmintrin.h>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"

// Everything below is compiled for SSSE3; the table installs it only when the
// processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

namespace DCTCodec {
namespace {
using namespace MCULayout;

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 16 V-U-Y-A pixels of one line split into their four byte planes.
struct Split {
  __m128i v, u, y, a;
};
inline Split SplitVUYA(const uint8_t* p) {
  const __m128i t = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i t0 = _mm_shuffle_epi8(Load(p), t), t1 = _mm_shuffle_epi8(Load(p + 16), t);
  __m128i t2 = _mm_shuffle_epi8(Load(p + 32), t), t3 = _mm_shuffle_epi8(Load(p + 48), t);
  __m128i lo01 = _mm_unpacklo_epi32(t0, t1), hi01 = _mm_unpackhi_epi32(t0, t1);
  __m128i lo23 = _mm_unpacklo_epi32(t2, t3), hi23 = _mm_unpackhi_epi32(t2, t3);
  return Split{_mm_unpacklo_epi64(lo01, lo23), _mm_unpackhi_epi64(lo01, lo23),
               _mm_unpacklo_epi64(hi01, hi23), _mm_unpackhi_epi64(hi01, hi23)};
}

// 16 bytes minus 128 into row y of a 16x16 plane.
inline void StoreRow16(int16_t* plane, int y, __m128i bytes) {
  const __m128i zero = _mm_setzero_si128(), off = _mm_set1_epi16(128);
  Store(plane + 8 * y, _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), off));
  Store(plane + kRightHalf + 8 * y, _mm_sub_epi16(_mm_unpackhi_epi8(bytes, zero), off));
}

// avg(avg(top, bottom) of each column, across the column pair) - 128, 8 values.
inline __m128i Chroma420(__m128i top, __m128i bottom) {
  __m128i a = _mm_avg_epu8(top, bottom);
  __m128i even = _mm_and_si128(a, _mm_set1_epi16(0x00FF));
  __m128i odd = _mm_srli_epi16(a, 8);
  return _mm_sub_epi16(_mm_avg_epu16(even, odd), _mm_set1_epi16(128));
}

template <bool kAlpha>
void LoadVUYA420(int16_t* alpha, int16_t* luma, int16_t* c0, int16_t* c1, const uint8_t* f,
                 int32_t stride, int rows) {
  int y = 0;
  for (; y + 1 < rows; y += 2) {
    Split s0 = SplitVUYA(f + int64_t(y) * stride);
    Split s1 = SplitVUYA(f + int64_t(y + 1) * stride);
    StoreRow16(luma, y, s0.y);
    StoreRow16(luma, y + 1, s1.y);
    if (kAlpha) {
      StoreRow16(alpha, y, s0.a);
      StoreRow16(alpha, y + 1, s1.a);
    }
    Store(c0 + 4 * y, Chroma420(s0.v, s1.v));
    Store(c1 + 4 * y, Chroma420(s0.u, s1.u));
  }
  if (y < rows) {
    Split s = SplitVUYA(f + int64_t(y) * stride);
    StoreRow16(luma, y, s.y);
    if (kAlpha) StoreRow16(alpha, y, s.a);
  }
}

void Load420FromVUYA(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                     const int32_t* stride, int rows) {
  LoadVUYA420<false>(nullptr, luma, base + k420Chroma0, base + k420Chroma1, *frame, *stride, rows);
}
void Load4420FromVUYA(int16_t* mcu, int16_t* base, const uint8_t* const* frame,
                      const int32_t* stride, int rows) {
  LoadVUYA420<true>(mcu, mcu + k4420Luma, base + k4420Chroma0, base + k4420Chroma1, *frame, *stride,
                    rows);
}
void Load444FromVUYA(int16_t* mcu, int16_t*, const uint8_t* const* frame, const int32_t* stride,
                     int rows) {
  for (int y = 0; y < rows; ++y) {
    Split s = SplitVUYA(*frame + int64_t(y) * *stride);
    StoreRow16(mcu, y, s.y);
    StoreRow16(mcu + k444Chroma0, y, s.v);
    StoreRow16(mcu + k444Chroma1, y, s.u);
  }
}

void Load420FromPlanar(int16_t* luma, int16_t* base, const uint8_t* const* planes,
                       const int32_t* strides, int rows) {
  const __m128i zero = _mm_setzero_si128(), off = _mm_set1_epi16(128);
  for (int y = 0; y < rows; ++y) StoreRow16(luma, y, Load(planes[0] + int64_t(y) * strides[0]));
  for (int j = 0; j < rows / 2; ++j) {
    __m128i u =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[1] + int64_t(j) * strides[1]));
    __m128i v =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[2] + int64_t(j) * strides[2]));
    Store(base + k420Chroma0 + 8 * j, _mm_sub_epi16(_mm_unpacklo_epi8(u, zero), off));
    Store(base + k420Chroma1 + 8 * j, _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), off));
  }
}

inline __m128i ToBytes(__m128i lo, __m128i hi) {
  return _mm_xor_si128(_mm_packs_epi16(lo, hi), _mm_set1_epi8(char(0x80)));
}

void Store420ToPlanarRows(int rows, const int16_t* luma, const int16_t* chroma,
                          uint8_t* const* planes, const int32_t* strides, bool lastChroma) {
  for (int y = 0; y < rows; ++y)
    Store(planes[0] + int64_t(y) * strides[0],
          ToBytes(Load(luma + 8 * y), Load(luma + kRightHalf + 8 * y)));
  int chromaRows = rows / 2 + ((rows & 1) && lastChroma ? 1 : 0);
  for (int j = 0; j < chromaRows; ++j) {
    __m128i b = ToBytes(Load(chroma + 8 * j), Load(chroma + 64 + 8 * j));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[1] + int64_t(j) * strides[1]), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[2] + int64_t(j) * strides[2]),
                     _mm_srli_si128(b, 8));
  }
}

// (3a + b) >> 2 and (a + 3b) >> 2 on bytes 0 and 1 of four pixel pairs.
inline void Blend(__m128i& a, __m128i& b) {
  const __m128i w31 = _mm_set1_epi16(0x0103), w13 = _mm_set1_epi16(0x0301);
  const __m128i mask = _mm_set1_epi32(0x0000FFFF);
  __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
  __m128i na = _mm_packus_epi16(_mm_srli_epi16(_mm_maddubs_epi16(lo, w31), 2),
                                _mm_srli_epi16(_mm_maddubs_epi16(hi, w31), 2));
  __m128i nb = _mm_packus_epi16(_mm_srli_epi16(_mm_maddubs_epi16(lo, w13), 2),
                                _mm_srli_epi16(_mm_maddubs_epi16(hi, w13), 2));
  a = _mm_or_si128(_mm_and_si128(mask, na), _mm_andnot_si128(mask, a));
  b = _mm_or_si128(_mm_and_si128(mask, nb), _mm_andnot_si128(mask, b));
}

inline void BlendScalar(uint8_t* a, uint8_t* b) {
  for (int c = 0; c < 2; ++c) {
    int x = a[c], y = b[c];
    a[c] = uint8_t((3 * x + y) >> 2);
    b[c] = uint8_t((x + 3 * y) >> 2);
  }
}

void SeamRowsSSSE3(int count, uint8_t* below, int32_t stride) {
  uint8_t* above = below - stride;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i a = Load(above + 4 * i), b = Load(below + 4 * i);
    Blend(a, b);
    Store(above + 4 * i, a);
    Store(below + 4 * i, b);
  }
  for (; i < count; ++i) BlendScalar(above + 4 * i, below + 4 * i);
}

void SeamColumnsSSSE3(int lines, uint8_t* right, int32_t stride) {
  int l = 0;
  for (; l + 1 < lines; l += 2) {
    uint8_t* p0 = right + int64_t(l) * stride - 4;
    uint8_t* p1 = p0 + stride;
    __m128i v0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
    __m128i v1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1));
    // a: left pixels of both lines, b: right pixels.
    __m128i a = _mm_unpacklo_epi32(v0, v1),
            b = _mm_unpacklo_epi32(_mm_srli_si128(v0, 4), _mm_srli_si128(v1, 4));
    Blend(a, b);
    __m128i o = _mm_unpacklo_epi32(a, b);  // left0 right0 left1 right1
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), o);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p1), _mm_srli_si128(o, 8));
  }
  if (l < lines) {
    uint8_t* p = right + int64_t(l) * stride;
    BlendScalar(p - 4, p);
  }
}
}  // namespace

void InstallSSSE3TransferKernels(KernelSet& s) {
  s.loadMCU420FromVUYA = Load420FromVUYA;
  s.loadMCU4420FromVUYA = Load4420FromVUYA;
  s.loadMCU444FromVUYA = Load444FromVUYA;
  s.loadMCU420FromPlanar = Load420FromPlanar;
  s.storeMCU420ToPlanarRows = Store420ToPlanarRows;
  s.smoothChromaSeamRows = SeamRowsSSSE3;
  s.smoothChromaSeamColumns = SeamColumnsSSSE3;
}

}  // namespace DCTCodec

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
