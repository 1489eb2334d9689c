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

// Sixteen pixels are handled per line with results meant to equal those of the plain kernels,
// including rounding and the treatment of an unpaired last line. Loaders split a line into byte
// planes, widen them and subtract 128; stores pack with saturation, flip the top bit and
// interleave the planes again. The smooth stores first filter whole chroma planes into byte rows,
// then interleave them with luma. Nothing is kept between calls, and memory is accessed without
// alignment requirements. The install function at the end replaces the table entries that have a
// variant here.
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 16 V-U-Y-A pixels of one line split into their four byte planes.
struct Split {
  // Each vector holds one channel of the line, in pixel order from byte 0 to byte 15.
  __m128i v, u, y, a;
};
inline Split SplitVUYA(const uint8_t* p) {
  // Gathers equal channels of four pixels into one 32-bit group. The unpacks below then act as a
  // 4x4 transpose of these groups, joining the four parts of each channel. The function reads 64
  // bytes.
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
  // The two halves of a row lie 128 values apart, so the low and high 8 bytes go to separate
  // places instead of one run of 16 values.
  const __m128i zero = _mm_setzero_si128(), off = _mm_set1_epi16(128);
  Store(plane + 8 * y, _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), off));
  Store(plane + kRightHalf + 8 * y, _mm_sub_epi16(_mm_unpackhi_epi8(bytes, zero), off));
}

// avg(avg(top, bottom) of each column, across the column pair) - 128, 8 values.
inline __m128i Chroma420(__m128i top, __m128i bottom) {
  // The byte average rounds up just as Avg does, and it runs vertically first, so results match
  // Chroma2x2 bit for bit.
  __m128i a = _mm_avg_epu8(top, bottom);
  // Neighbouring columns sit in the low and high byte of a 16-bit lane; separating them lets the
  // second rounding average work on whole lanes.
  __m128i even = _mm_and_si128(a, _mm_set1_epi16(0x00FF));
  __m128i odd = _mm_srli_epi16(a, 8);
  return _mm_sub_epi16(_mm_avg_epu16(even, odd), _mm_set1_epi16(128));
}

// `kAlpha` is fixed at compile time. With false, `alpha` is never dereferenced and may be null.
template <bool kAlpha>
void LoadVUYA420(int16_t* alpha, int16_t* luma, int16_t* c0, int16_t* c1, const uint8_t* f,
                 int32_t stride, int rows) {
  int y = 0;
  // Lines are taken in pairs because one chroma row needs both of them.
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
  // An unpaired last line supplies luma, and alpha if wanted, but leaves its chroma row untouched.
  if (y < rows) {
    Split s = SplitVUYA(f + int64_t(y) * stride);
    StoreRow16(luma, y, s.y);
    if (kAlpha) StoreRow16(alpha, y, s.a);
  }
}

void Load420FromVUYA(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                     const int32_t* stride, int rows) {
  // Null stands in for the alpha plane, which this instantiation does not use.
  LoadVUYA420<false>(nullptr, luma, base + k420Chroma0, base + k420Chroma1, *frame, *stride, rows);
}
void Load4420FromVUYA(int16_t* mcu, int16_t* base, const uint8_t* const* frame,
                      const int32_t* stride, int rows) {
  // Alpha goes to the start of `mcu` and luma one plane later, while chroma is addressed from
  // `base`.
  LoadVUYA420<true>(mcu, mcu + k4420Luma, base + k4420Chroma0, base + k4420Chroma1, *frame, *stride,
                    rows);
}
// `base` is ignored, since all three planes are addressed from `mcu`.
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
  // Loads 16 bytes per luma line, exactly the width of the macroblock.
  for (int y = 0; y < rows; ++y) StoreRow16(luma, y, Load(planes[0] + int64_t(y) * strides[0]));
  for (int j = 0; j < rows / 2; ++j) {
    // An 8-byte load reads no further than the eight chroma samples of the row.
    __m128i u =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[1] + int64_t(j) * strides[1]));
    __m128i v =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[2] + int64_t(j) * strides[2]));
    Store(base + k420Chroma0 + 8 * j, _mm_sub_epi16(_mm_unpacklo_epi8(u, zero), off));
    Store(base + k420Chroma1 + 8 * j, _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), off));
  }
}

inline __m128i ToBytes(__m128i lo, __m128i hi) {
  // Packing saturates to -128..127 and flipping the top bit adds 128, which equals ClampToByte.
  // For example 130 saturates to 127 and becomes 255, and -5 becomes 123.
  return _mm_xor_si128(_mm_packs_epi16(lo, hi), _mm_set1_epi8(char(0x80)));
}

void Store420ToPlanarRows(int rows, const int16_t* luma, const int16_t* chroma,
                          uint8_t* const* planes, const int32_t* strides, bool lastChroma) {
  for (int y = 0; y < rows; ++y)
    Store(planes[0] + int64_t(y) * strides[0],
          ToBytes(Load(luma + 8 * y), Load(luma + kRightHalf + 8 * y)));
  // The half-covered chroma row is written only on request: 5 rows give 3 chroma rows with
  // `lastChroma` and 2 without.
  int chromaRows = rows / 2 + ((rows & 1) && lastChroma ? 1 : 0);
  for (int j = 0; j < chromaRows; ++j) {
    // One pack converts a row of both chroma planes: the first plane ends up in the low 8 bytes,
    // the second in the high 8.
    __m128i b = ToBytes(Load(chroma + 8 * j), Load(chroma + 64 + 8 * j));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[1] + int64_t(j) * strides[1]), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[2] + int64_t(j) * strides[2]),
                     _mm_srli_si128(b, 8));
  }
}

// (3a + b) >> 2 and (a + 3b) >> 2 on bytes 0 and 1 of four pixel pairs.
inline void Blend(__m128i& a, __m128i& b) {
  // In memory order the byte weights are 3, 1 and 1, 3, matching the a, b byte pairs made by the
  // unpacks. The sums reach at most 1020, so the signed saturation of the multiply-add never
  // applies.
  const __m128i w31 = _mm_set1_epi16(0x0103), w13 = _mm_set1_epi16(0x0301);
  const __m128i mask = _mm_set1_epi32(0x0000FFFF);
  __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
  __m128i na = _mm_packus_epi16(_mm_srli_epi16(_mm_maddubs_epi16(lo, w31), 2),
                                _mm_srli_epi16(_mm_maddubs_epi16(hi, w31), 2));
  __m128i nb = _mm_packus_epi16(_mm_srli_epi16(_mm_maddubs_epi16(lo, w13), 2),
                                _mm_srli_epi16(_mm_maddubs_epi16(hi, w13), 2));
  // The blend ran on all four bytes of each pixel; the mask puts back the original bytes 2 and 3.
  // `na` and `nb` are both finished before `a` and `b` change.
  a = _mm_or_si128(_mm_and_si128(mask, na), _mm_andnot_si128(mask, a));
  b = _mm_or_si128(_mm_and_si128(mask, nb), _mm_andnot_si128(mask, b));
}

// Handles the pixels left over by the vector loops, with the same truncating shift so that the
// switch leaves no visible step.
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
  // Four pixels are processed only while four remain, so neither line is read or written past
  // `count`.
  for (; i + 4 <= count; i += 4) {
    __m128i a = Load(above + 4 * i), b = Load(below + 4 * i);
    Blend(a, b);
    Store(above + 4 * i, a);
    Store(below + 4 * i, b);
  }
  // Up to three remaining pixels are blended singly.
  for (; i < count; ++i) BlendScalar(above + 4 * i, below + 4 * i);
}

void SeamColumnsSSSE3(int lines, uint8_t* right, int32_t stride) {
  int l = 0;
  // Two lines are combined so that Blend can treat a vertical seam like a horizontal one.
  for (; l + 1 < lines; l += 2) {
    uint8_t* p0 = right + int64_t(l) * stride - 4;
    uint8_t* p1 = p0 + stride;
    __m128i v0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
    __m128i v1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1));
    // a: left pixels of both lines, b: right pixels.
    __m128i a = _mm_unpacklo_epi32(v0, v1),
            b = _mm_unpacklo_epi32(_mm_srli_si128(v0, 4), _mm_srli_si128(v1, 4));
    Blend(a, b);
    // Only the low half of `a` and `b` matters here; the upper lanes hold leftovers of the unpacks
    // and are dropped by this interleave.
    __m128i o = _mm_unpacklo_epi32(a, b);  // left0 right0 left1 right1
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), o);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p1), _mm_srli_si128(o, 8));
  }
  // The last line of an odd count has no partner and takes the scalar path.
  if (l < lines) {
    uint8_t* p = right + int64_t(l) * stride;
    BlendScalar(p - 4, p);
  }
}

// ---- Stores ----

// Four-byte pixels from four byte planes of 16 pixels.
inline void StorePixels(uint8_t* p, __m128i b0, __m128i b1, __m128i b2, __m128i b3) {
  // Bytes are interleaved first and 16-bit pairs second, so b0 to b3 become bytes 0 to 3 of each
  // pixel. The function writes 64 bytes.
  __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
  __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
  Store(p, _mm_unpacklo_epi16(lo01, lo23));
  Store(p + 16, _mm_unpackhi_epi16(lo01, lo23));
  Store(p + 32, _mm_unpacklo_epi16(hi01, hi23));
  Store(p + 48, _mm_unpackhi_epi16(hi01, hi23));
}

// Rejoins the two halves of a plane row that StoreRow16 keeps apart, converting them to unsigned
// bytes.
inline __m128i PlaneRowBytes(const int16_t* plane, int y) {
  return ToBytes(Load(plane + 8 * y), Load(plane + kRightHalf + 8 * y));
}

// Eight chroma values, each byte repeated for two pixels.
inline __m128i RepeatedChroma(const int16_t* row) {
  // The row is packed into both halves, but only the low one is used; unpacking it with itself
  // turns c0, c1 into c0, c0, c1, c1.
  __m128i b = _mm_packs_epi16(Load(row), Load(row));
  b = _mm_xor_si128(b, _mm_set1_epi8(char(0x80)));
  return _mm_unpacklo_epi8(b, b);
}

// First chroma, second chroma, luma and zero form bytes 0 to 3, the same order as in the plain
// store.
void Store444ToVUYA(int rows, const int16_t* mcu, uint8_t* frame, int32_t stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < rows; ++y)
    StorePixels(frame + int64_t(y) * stride, PlaneRowBytes(mcu + k444Chroma0, y),
                PlaneRowBytes(mcu + k444Chroma1, y), PlaneRowBytes(mcu, y), zero);
}

// A null plane means opaque, giving 255 in the fourth byte.
inline __m128i AlphaBytes(const int16_t* alpha, int y) {
  return alpha ? PlaneRowBytes(alpha, y) : _mm_set1_epi8(char(0xFF));
}

void StoreVUYARepeat(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* frame, int32_t stride) {
  // Two lines share chroma row y / 2, and an unpaired last line uses the row that its missing
  // partner would have shared.
  for (int y = 0; y < rows; ++y)
    StorePixels(frame + int64_t(y) * stride, RepeatedChroma(chroma + 8 * (y / 2)),
                RepeatedChroma(chroma + 64 + 8 * (y / 2)), PlaneRowBytes(luma, y),
                AlphaBytes(alpha, y));
}
void Store420ToVUYA(int rows, const int16_t*, const int16_t* luma, const int16_t* chroma,
                    uint8_t* const* frame, const int32_t* stride) {
  // Discards the alpha argument, so the fourth byte becomes 255.
  StoreVUYARepeat(rows, nullptr, luma, chroma, *frame, *stride);
}
void Store4420ToVUYA(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* const* frame, const int32_t* stride) {
  StoreVUYARepeat(rows, alpha, luma, chroma, *frame, *stride);
}

// The horizontal stage of the smooth filter on one chroma row: the even and
// the odd output columns, 16-bit wrapping.
inline void EvenOdd(__m128i c, __m128i* even, __m128i* odd) {
  // These shuffles fill a vector with the first and the last sample, providing the repeated
  // neighbour at either edge.
  __m128i first = _mm_shuffle_epi8(c, _mm_set1_epi16(0x0100));
  __m128i last = _mm_shuffle_epi8(c, _mm_set1_epi16(0x0F0E));
  // Joining `c` to the filled vectors shifts it by one sample: `prev` is c0, c0 to c6 and `next`
  // is c1 to c7, c7.
  __m128i prev = _mm_alignr_epi8(c, first, 14);
  __m128i next = _mm_alignr_epi8(last, c, 2);
  __m128i three = _mm_add_epi16(_mm_add_epi16(c, c), c);
  *even = _mm_add_epi16(three, prev);
  *odd = _mm_add_epi16(three, next);
}

// One chroma row as 16 output values in two vectors (columns 0-7 and 8-15).
inline void Horizontal(const int16_t* row, __m128i* lo, __m128i* hi) {
  __m128i even, odd;
  // The results keep the scale of 4, which the vertical stage or the final shift removes.
  EvenOdd(Load(row), &even, &odd);
  *lo = _mm_unpacklo_epi16(even, odd);
  *hi = _mm_unpackhi_epi16(even, odd);
}

void InterpolateRows(const int16_t* a, const int16_t* b, int16_t* out) {
  __m128i evenA, oddA, evenB, oddB;
  // Both rows are loaded before the first store, so `out` may overlap them. The output order is
  // even columns of a and b, then odd columns of a and b.
  EvenOdd(Load(a), &evenA, &oddA);
  EvenOdd(Load(b), &evenB, &oddB);
  Store(out, evenA);
  Store(out + 8, evenB);
  Store(out + 16, oddA);
  Store(out + 24, oddB);
}

// Chroma bytes of every output row of one plane, smooth-upsampled.
inline void SmoothPlane(const int16_t* c, int rows, __m128i out[16]) {
  __m128i hl[8], hh[8];
  // Only the chroma rows that are needed get filtered: 5 lines use 3 rows. The lookahead to `next`
  // stays within them.
  int used = (rows + 1) / 2;
  for (int j = 0; j < used; ++j) Horizontal(c + 8 * j, &hl[j], &hh[j]);
  auto mix = [](__m128i a, __m128i b) {  // (3a + b) >> 4
    // The arithmetic shift keeps negative samples negative and rounds down. The additions wrap at
    // 16 bits, like Wrap16 in the plain filter.
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), a), b), 4);
  };
  for (int j = 0; j < rows / 2; ++j) {
    int prev = j == 0 ? 0 : j - 1;
    // With an even count the last chroma row is its own neighbour; with an odd one the blend still
    // reaches the row used by the final line.
    int next = 2 * j < rows - 2 ? j + 1 : j;
    out[2 * j] = ToBytes(mix(hl[j], hl[prev]), mix(hh[j], hh[prev]));
    out[2 * j + 1] = ToBytes(mix(hl[j], hl[next]), mix(hh[j], hh[next]));
  }
  // The final unpaired line gets no vertical blend, so just the horizontal factor of 4 is shifted
  // out.
  if (rows & 1) {
    int k = (rows - 1) / 2;
    out[rows - 1] = ToBytes(_mm_srai_epi16(hl[k], 2), _mm_srai_epi16(hh[k], 2));
  }
}

void StoreVUYASmooth(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                     uint8_t* frame, int32_t stride) {
  // Sixteen entries set the upper limit for `rows`. Both planes are completely upsampled before
  // the first pixel is written.
  __m128i v[16], u[16];
  SmoothPlane(chroma, rows, v);
  SmoothPlane(chroma + 64, rows, u);
  for (int y = 0; y < rows; ++y)
    StorePixels(frame + int64_t(y) * stride, v[y], u[y], PlaneRowBytes(luma, y),
                AlphaBytes(alpha, y));
}
void Store420ToVUYASmooth(int rows, const int16_t*, const int16_t* luma, const int16_t* chroma,
                          uint8_t* const* frame, const int32_t* stride) {
  StoreVUYASmooth(rows, nullptr, luma, chroma, *frame, *stride);
}
void Store4420ToVUYASmooth(int rows, const int16_t* alpha, const int16_t* luma,
                           const int16_t* chroma, uint8_t* const* frame, const int32_t* stride) {
  StoreVUYASmooth(rows, alpha, luma, chroma, *frame, *stride);
}

void Store422ToPacked(int rows, const int16_t* luma, const int16_t* base, uint8_t* frame,
                      int32_t stride) {
  for (int y = 0; y < rows; ++y) {
    // The first chroma plane fills the low 8 bytes and the second the high 8, ready for pairing
    // sample by sample.
    __m128i c = ToBytes(Load(base + k422Chroma0 + 8 * y), Load(base + k422Chroma1 + 8 * y));
    __m128i cc = _mm_unpacklo_epi8(c, _mm_srli_si128(c, 8));  // C0 C1 of each group
    __m128i yb = PlaneRowBytes(luma, y);
    uint8_t* p = frame + int64_t(y) * stride;
    // Chroma pairs meet luma bytes here, giving C0, Y, C1, Y for each two-pixel group.
    Store(p, _mm_unpacklo_epi8(cc, yb));
    Store(p + 16, _mm_unpackhi_epi8(cc, yb));
  }
}

// ---- Packed 4:2:2 and B-G-R-A loaders ----

// One line of 16 packed 4:2:2 pixels: C0 and C1 (8 bytes each, in one
// vector) and the 16 luma bytes.
inline void SplitPacked(const uint8_t* p, __m128i* chroma, __m128i* y) {
  // Sorts four groups into 4 bytes of C0, 4 of C1 and 8 of luma, so two unpacks are enough to join
  // both halves of the line. The function reads 32 bytes.
  const __m128i t = _mm_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  __m128i t0 = _mm_shuffle_epi8(Load(p), t), t1 = _mm_shuffle_epi8(Load(p + 16), t);
  *chroma = _mm_unpacklo_epi32(t0, t1);  // C0 of groups 0-7, then C1
  *y = _mm_unpackhi_epi64(t0, t1);
}

// Uses only the low 8 bytes; callers shift the upper half down first when they want it.
inline __m128i Minus128(__m128i bytes8) {
  return _mm_sub_epi16(_mm_unpacklo_epi8(bytes8, _mm_setzero_si128()), _mm_set1_epi16(128));
}

void Load422FromPacked(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                       const int32_t* stride, int rows) {
  for (int y = 0; y < rows; ++y) {
    __m128i c, yb;
    SplitPacked(*frame + int64_t(y) * *stride, &c, &yb);
    StoreRow16(luma, y, yb);
    // Chroma keeps its full vertical resolution, so every line writes its own row in both planes.
    Store(base + k422Chroma0 + 8 * y, Minus128(c));
    Store(base + k422Chroma1 + 8 * y, Minus128(_mm_srli_si128(c, 8)));
  }
}

void Load420FromPacked(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                       const int32_t* stride, int rows) {
  int y = 0;
  for (; y + 1 < rows; y += 2) {
    __m128i c0, y0, c1, y1;
    SplitPacked(*frame + int64_t(y) * *stride, &c0, &y0);
    SplitPacked(*frame + int64_t(y + 1) * *stride, &c1, &y1);
    StoreRow16(luma, y, y0);
    StoreRow16(luma, y + 1, y1);
    // One rounding average covers C0 and C1 together, as they share a vector.
    __m128i a = _mm_avg_epu8(c0, c1);
    // The upper half, C1, goes to the first chroma plane and C0 to the second, the reverse of
    // Load422FromPacked and the same as the plain version.
    Store(base + k420Chroma0 + 4 * y, Minus128(_mm_srli_si128(a, 8)));
    Store(base + k420Chroma1 + 4 * y, Minus128(a));
  }
  // Without a second line there is nothing to average, so only luma is stored.
  if (y < rows) {
    __m128i c, yb;
    SplitPacked(*frame + int64_t(y) * *stride, &c, &yb);
    StoreRow16(luma, y, yb);
  }
}

// Luma of 4 pixels and their blue and red differences, 32-bit.
struct BGRA4 {
  // `y` is still unrounded and scaled by 32768; `cb` and `cr` are per-pixel terms awaiting the 2x2
  // sum.
  __m128i y, cb, cr;
};
inline BGRA4 Convert4(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  // The zero in every fourth place removes the A byte from the sums.
  const __m128i ky = _mm_setr_epi16(3736, 19235, 9798, 0, 3736, 19235, 9798, 0);
  // Even and odd pixels use slightly different weights, each set summing to zero so that grey
  // gives no chroma. The alternation has to match the plain loader.
  const __m128i kb = _mm_setr_epi16(16384, -10856, -5528, 0, 16384, -10855, -5529, 0);
  const __m128i kr = _mm_setr_epi16(-2664, -13720, 16384, 0, -2664, -13720, 16384, 0);
  __m128i v = Load(p);
  __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  // The multiply-add yields B plus G and R plus nothing; the horizontal add joins them into one
  // 32-bit value per pixel, in pixel order.
  return BGRA4{_mm_hadd_epi32(_mm_madd_epi16(lo, ky), _mm_madd_epi16(hi, ky)),
               _mm_hadd_epi32(_mm_madd_epi16(lo, kb), _mm_madd_epi16(hi, kb)),
               _mm_hadd_epi32(_mm_madd_epi16(lo, kr), _mm_madd_epi16(hi, kr))};
}

void Load420FromBGRA(int16_t* luma, int16_t* base, const uint8_t* const* frame,
                     const int32_t* stride, int rows) {
  const __m128i round = _mm_set1_epi32(16384), off = _mm_set1_epi32(128);
  // Keeps the horizontal pair sums of the first line until the second line arrives.
  __m128i cbPairs[2][2], crPairs[2][2];  // [line of the pair][columns 0-7, 8-15]
  for (int y = 0; y < rows; ++y) {
    const uint8_t* line = *frame + int64_t(y) * *stride;
    BGRA4 q[4];
    for (int i = 0; i < 4; ++i) q[i] = Convert4(line + 16 * i);
    __m128i l[4];
    for (int i = 0; i < 4; ++i)
      l[i] = _mm_sub_epi32(_mm_srai_epi32(_mm_add_epi32(q[i].y, round), 15), off);
    // Packing to 16 bits saturates like Sat16, and the two stores fill the left and right half of
    // the row.
    Store(luma + 8 * y, _mm_packs_epi32(l[0], l[1]));
    Store(luma + kRightHalf + 8 * y, _mm_packs_epi32(l[2], l[3]));
    int k = y & 1;
    // Adds pixels 0 and 1, 2 and 3 and so on, giving four chroma columns per vector without any
    // rounding yet.
    cbPairs[k][0] = _mm_hadd_epi32(q[0].cb, q[1].cb);
    cbPairs[k][1] = _mm_hadd_epi32(q[2].cb, q[3].cb);
    crPairs[k][0] = _mm_hadd_epi32(q[0].cr, q[1].cr);
    crPairs[k][1] = _mm_hadd_epi32(q[2].cr, q[3].cr);
    // Chroma is written once the second line is done, so an unpaired last line leaves its row
    // untouched.
    if (k == 1) {
      int j = y / 2;
      // The exact sum of four pixels is shifted once, by 15 fraction bits and 2 for the count,
      // which gives the same value as the plain loop.
      __m128i b0 = _mm_srai_epi32(_mm_add_epi32(cbPairs[0][0], cbPairs[1][0]), 17);
      __m128i b1 = _mm_srai_epi32(_mm_add_epi32(cbPairs[0][1], cbPairs[1][1]), 17);
      __m128i r0 = _mm_srai_epi32(_mm_add_epi32(crPairs[0][0], crPairs[1][0]), 17);
      __m128i r1 = _mm_srai_epi32(_mm_add_epi32(crPairs[0][1], crPairs[1][1]), 17);
      Store(base + k420Chroma0 + 8 * j, _mm_packs_epi32(b0, b1));
      Store(base + k420Chroma1 + 8 * j, _mm_packs_epi32(r0, r1));
    }
  }
}
}  // namespace

// Should run last: it replaces entries set by the plain installer and also the SSE2 column seam.
// It leaves `fieldBlockMask` and `rotateMCUColumns` as they are, so those need to come from the
// other installers.
void InstallSSSE3TransferKernels(KernelSet& s) {
  s.loadMCU422FromPacked422 = Load422FromPacked;
  s.loadMCU420FromPacked422 = Load420FromPacked;
  s.loadMCU420FromBGRA = Load420FromBGRA;
  s.storeMCU422ToPacked422 = Store422ToPacked;
  s.storeMCU444ToVUYA = Store444ToVUYA;
  s.storeMCU420ToVUYA = Store420ToVUYA;
  s.storeMCU4420ToVUYA = Store4420ToVUYA;
  s.storeMCU420ToVUYASmooth = Store420ToVUYASmooth;
  s.storeMCU4420ToVUYASmooth = Store4420ToVUYASmooth;
  s.interpolateChromaRows = InterpolateRows;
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
