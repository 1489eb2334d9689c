/*
 * Runs the transform and its inverse as two 8x8 integer matrix products, one down the columns and
 * one along the rows, with transposes so that one stage routine serves both directions. The entry
 * points check the pointer and call through a table, chosen on first use, of plain or SSE2 forms.
 * Both forms share matrices, shifts, rounding and saturation and so give the same bits; a change
 * to one form's arithmetic must be made in the other.
 */
#include "ipp/IppDCT248.h"

#include <emmintrin.h>

#include "olm/CpuFeatures.h"

namespace IppDCT248 {
namespace {

// V[u][line]: rows 0-3 the 4-point DCT of line-pair sums, rows 4-7 of their
// differences, each with the 1/sqrt(2) of the pair; Q14.
constexpr int16_t kV[8][8] = {{5793, 5793, 5793, 5793, 5793, 5793, 5793, 5793},
                              {7568, 7568, 3135, 3135, -3135, -3135, -7568, -7568},
                              {5793, 5793, -5793, -5793, -5793, -5793, 5793, 5793},
                              {3135, 3135, -7568, -7568, 7568, 7568, -3135, -3135},
                              {5793, -5793, 5793, -5793, 5793, -5793, 5793, -5793},
                              {7568, -7568, 3135, -3135, -3135, 3135, -7568, 7568},
                              {5793, -5793, -5793, 5793, -5793, 5793, 5793, -5793},
                              {3135, -3135, -7568, 7568, 7568, -7568, -3135, 3135}};
// B[h][x]: the orthonormal 8-point DCT; Q14.
constexpr int16_t kB[8][8] = {{5793, 5793, 5793, 5793, 5793, 5793, 5793, 5793},
                              {8035, 6811, 4551, 1598, -1598, -4551, -6811, -8035},
                              {7568, 3135, -3135, -7568, -7568, -3135, 3135, 7568},
                              {6811, -1598, -8035, -4551, 4551, 8035, 1598, -6811},
                              {5793, -5793, -5793, 5793, 5793, -5793, -5793, 5793},
                              {4551, -8035, 1598, 6811, -6811, -1598, 8035, -4551},
                              {3135, -7568, 7568, -3135, -3135, 7568, -7568, 3135},
                              {1598, -4551, 6811, -8035, 8035, -6811, 4551, -1598}};

// The matrices are orthonormal up to rounding, so the transposes vt and bt serve as the inverses
// of v and b.
struct Matrices {
  int16_t v[8][8], b[8][8], vt[8][8], bt[8][8];
};
constexpr Matrices MakeMatrices() {
  Matrices m{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      m.v[i][j] = kV[i][j];
      m.b[i][j] = kB[i][j];
      m.vt[i][j] = kV[j][i];
      m.bt[i][j] = kB[j][i];
    }
  return m;
}
constexpr Matrices kM = MakeMatrices();

// Each direction's shifts add up to 28, removing the 14 fraction bits of both matrices. A first
// shift of 10 leaves 4 extra bits for the second stage to round away.
constexpr int kFwdVertical = 10, kFwdHorizontal = 18, kInvHorizontal = 10, kInvVertical = 18;

// out[u][c] = sat16((sum_l m[u][l] * in[l][c] + round) >> shift), the sum in
// 32-bit wrapping arithmetic (the constants keep it inside 32 bits for every input).
void StagePlain(const int16_t m[8][8], const int16_t* in, int16_t* out, int shift) {
  // Every output row needs all eight input rows, so in and out must not overlap.
  for (int u = 0; u < 8; ++u)
    for (int c = 0; c < 8; ++c) {
      int64_t s = 0;
      for (int l = 0; l < 8; ++l) s += int64_t(m[u][l]) * in[8 * l + c];
      // The largest row sum of absolute constants is 8 * 5793 = 46344; times 32768 that is
      // 1518600192, below 2^31 even with the rounding term.
      int32_t w = static_cast<int32_t>(static_cast<uint32_t>(s + (int64_t(1) << (shift - 1))));
      int32_t v = w >> shift;
      out[8 * u + c] = int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
}

// Not for use in place: writes would overwrite elements still to be read.
void Transpose(const int16_t* in, int16_t* out) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) out[8 * c + r] = in[8 * r + c];
}

// Interleaves 16-, 32- and then 64-bit units: a0 pairs rows 0 and 1, b0 holds columns 0 and 1 of
// rows 0-3, and r[0] ends as column 0 of all eight rows.
inline void TransposeSSE2(__m128i r[8]) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The casts through uint16_t keep a negative a from sign-extending over b: -3135 fills only the
// low half, as 0xF3C1.
inline __m128i PairConstant(int16_t a, int16_t b) {
  return _mm_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

// Interleaving rows 2p and 2p+1 lets one madd form two products and their sum per column, lo for
// columns 0-3 and hi for 4-7. All rows are interleaved before r is overwritten, and the final pack
// saturates as the plain form does.
template <int kShift>
inline void StageSSE2(const int16_t m[8][8], __m128i r[8]) {
  __m128i lo[4], hi[4];
  for (int p = 0; p < 4; ++p) {
    lo[p] = _mm_unpacklo_epi16(r[2 * p], r[2 * p + 1]);
    hi[p] = _mm_unpackhi_epi16(r[2 * p], r[2 * p + 1]);
  }
  const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
  for (int u = 0; u < 8; ++u) {
    __m128i sl = round, sh = round;
    for (int p = 0; p < 4; ++p) {
      __m128i k = PairConstant(m[u][2 * p], m[u][2 * p + 1]);
      sl = _mm_add_epi32(sl, _mm_madd_epi16(lo[p], k));
      sh = _mm_add_epi32(sh, _mm_madd_epi16(hi[p], k));
    }
    r[u] = _mm_packs_epi32(_mm_srai_epi32(sl, kShift), _mm_srai_epi32(sh, kShift));
  }
}

// Unaligned loads, so the block needs no 16-byte alignment.
inline void LoadBlock(const int16_t* b, __m128i r[8]) {
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i));
}
inline void StoreBlock(int16_t* b, const __m128i r[8]) {
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * i), r[i]);
}

}  // namespace

// A flat block of 100 gives (4634400 + 512) >> 10 = 4526 in row 0, then (4526 * 46344 + 131072) >>
// 18 = 800 as DC. The first stage can saturate: a flat 725 would give 32812 and is held at 32767.
void ForwardPlain(Ipp16s* b) {
  int16_t t[64], tt[64], yt[64];
  StagePlain(kM.v, b, t, kFwdVertical);
  Transpose(t, tt);
  StagePlain(kM.b, tt, yt, kFwdHorizontal);
  Transpose(yt, b);
}

// Transposing first puts horizontal frequencies in rows for bt; the second transpose restores the
// row order vt needs, so none follows it.
void InversePlain(Ipp16s* b) {
  int16_t yt[64], tt[64], t[64];
  Transpose(b, yt);
  StagePlain(kM.bt, yt, tt, kInvHorizontal);
  Transpose(tt, t);
  StagePlain(kM.vt, t, b, kInvVertical);
}

void ForwardSSE2(Ipp16s* b) {
  __m128i r[8];
  LoadBlock(b, r);
  StageSSE2<kFwdVertical>(kM.v, r);
  TransposeSSE2(r);
  StageSSE2<kFwdHorizontal>(kM.b, r);
  TransposeSSE2(r);
  StoreBlock(b, r);
}

void InverseSSE2(Ipp16s* b) {
  __m128i r[8];
  LoadBlock(b, r);
  TransposeSSE2(r);
  StageSSE2<kInvHorizontal>(kM.bt, r);
  TransposeSSE2(r);
  StageSSE2<kInvVertical>(kM.vt, r);
  StoreBlock(b, r);
}

Kernels BuildKernels(uint32_t features) {
  Kernels k{ForwardPlain, InversePlain};
  if (!(features & Olm::kCpuSSE2)) return k;
  k.forward = ForwardSSE2;
  k.inverse = InverseSSE2;
  return k;
}

// The static is initialised once, on the first call, even with several threads; later feature
// changes have no effect.
const Kernels& ActiveKernels() {
  static const Kernels k = BuildKernels(Olm::KernelFeatures());
  return k;
}

}  // namespace IppDCT248

IppStatus ippiDCT248Fwd_8x8_16s_C1I(Ipp16s* p) {
  if (!p) return ippStsNullPtrErr;
  IppDCT248::ActiveKernels().forward(p);
  return ippStsNoErr;
}

IppStatus ippiDCT248Inv_8x8_16s_C1I(Ipp16s* p) {
  if (!p) return ippStsNullPtrErr;
  IppDCT248::ActiveKernels().inverse(p);
  return ippStsNoErr;
}
