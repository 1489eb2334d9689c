// SSSE3 variants of the transform and quantisation kernels: whole rows as
// eight 16-bit lanes, row stages as multiply-add pairs against the class
// constants, quantisation as one rounding high multiply per row.
#include <tmmintrin.h>

#include <array>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/TransformConstants.h"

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
using namespace TransformConstants;

// Ordinary array storage lets the constants be built at compile time, which the load and set
// intrinsics do not allow. They are loaded into registers where they are used.
struct alignas(16) Vec16 {
  int16_t v[8];
};
// Each vector holds four multiplier pairs, one per 32-bit output sum. A multiply-add with one
// input pair repeated four times gives half of each sum, and the second vector of the group gives
// the other half.
struct RowConstants {
  Vec16 fe1, fe2, fo1, fo2;  // forward: (s0,s1) (s2,s3) (d0,d1) (d2,d3)
  Vec16 ia1, ia2, ib1, ib2;  // inverse: (x0,x2) (x4,x6) (x1,x3) (x5,x7)
};

constexpr Vec16 Pairs(int16_t a0, int16_t b0, int16_t a1, int16_t b1, int16_t a2, int16_t b2,
                      int16_t a3, int16_t b3) {
  return Vec16{{a0, b0, a1, b1, a2, b2, a3, b3}};
}

// Pair j of both vectors in a group spells out one formula. Pair 1 of fe1 and fe2 is (W2, W6) and
// (-W6, -W2), so Y2 = W2*s0 + W6*s1 - W6*s2 - W2*s3, as in ForwardRowPlain.
constexpr RowConstants MakeRow(const RowClass& w) {
  const int16_t W4 = w.w4, W2 = w.w2, W6 = w.w6, W1 = w.w1, W3 = w.w3, W5 = w.w5, W7 = w.w7;
  RowConstants r{};
  // Lanes of the even forward sums: Y0, Y2, Y4, Y6; odd: Y1, Y3, Y5, Y7.
  r.fe1 = Pairs(W4, W4, W2, W6, W4, -W4, W6, -W2);
  r.fe2 = Pairs(W4, W4, -W6, -W2, -W4, W4, W2, -W6);
  r.fo1 = Pairs(W1, W3, W3, -W7, W5, -W1, W7, -W5);
  r.fo2 = Pairs(W5, W7, -W1, -W5, W7, W3, W3, -W1);
  // Lanes of the inverse sums: a0..a3 and b0..b3.
  r.ia1 = Pairs(W4, W2, W4, W6, W4, -W6, W4, -W2);
  r.ia2 = Pairs(W4, W6, -W4, -W2, -W4, W2, W4, -W6);
  // These equal fo1 and fo2, since the odd coefficient matrix is symmetric. The even vectors do
  // differ between the two directions.
  r.ib1 = Pairs(W1, W3, W3, -W7, W5, -W1, W7, -W5);
  r.ib2 = Pairs(W5, W7, -W1, -W5, W7, W3, W3, -W1);
  return r;
}

// Indexed by row number in the same order as kRowClass, and the two lists must agree.
constexpr std::array<RowConstants, 8> kRows = {MakeRow(kClass4), MakeRow(kClass1), MakeRow(kClass2),
                                               MakeRow(kClass3), MakeRow(kClass4), MakeRow(kClass3),
                                               MakeRow(kClass2), MakeRow(kClass1)};

// Loads and stores are unaligned, so block and table pointers carry no alignment requirement.
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i Set1(int16_t v) { return _mm_set1_epi16(v); }

// Byte shuffles, constant data so that no kernel call checks a
// function-local initialisation guard.
struct alignas(16) Shuffle {
  int8_t b[16];
};
constexpr Shuffle kReverseWords{{14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1}};
// [Y0 Y2 Y4 Y6 Y1 Y3 Y5 Y7] -> natural order.
constexpr Shuffle kEvenOddToNatural{{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15}};
// [x0..x7] -> [x0 x2 x4 x6 x1 x3 x5 x7].
constexpr Shuffle kNaturalToEvenOdd{{0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15}};
// [v0 v1 v2 v3 v7 v6 v5 v4] -> natural order.
constexpr Shuffle kMirrorHigh{{0, 1, 2, 3, 4, 5, 6, 7, 14, 15, 12, 13, 10, 11, 8, 9}};
inline __m128i Mask(const Shuffle& s) { return Load(s.b); }

// The forward row stage with quantisation of one row of column results;
// `sd` receives s0..s3 d0..d3.
inline __m128i ForwardRow(__m128i z, const RowConstants& k, const int16_t* recip, __m128i* sd) {
  const __m128i round = _mm_set1_epi32(524288);
  __m128i zr = _mm_shuffle_epi8(z, Mask(kReverseWords));
  // Only the low four lanes matter. The high lanes combine the same input pairs taken from the
  // other end, so the unpack below drops them.
  __m128i s = _mm_adds_epi16(z, zr), d = _mm_subs_epi16(z, zr);
  *sd = _mm_unpacklo_epi64(s, d);
  // 0x00 repeats the pair (s0, s1) and 0x55 the pair (s2, s3). The 32-bit additions wrap, which
  // the plain kernel reproduces with Wrap32.
  __m128i e = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(s, 0x00), Load(k.fe1.v)),
                            _mm_madd_epi16(_mm_shuffle_epi32(s, 0x55), Load(k.fe2.v)));
  __m128i o = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(d, 0x00), Load(k.fo1.v)),
                            _mm_madd_epi16(_mm_shuffle_epi32(d, 0x55), Load(k.fo2.v)));
  e = _mm_srai_epi32(_mm_add_epi32(e, round), 20);
  o = _mm_srai_epi32(_mm_add_epi32(o, round), 20);
  // The pack saturates to 16 bits and leaves the even outputs in the low half and the odd ones in
  // the high half, hence the shuffle.
  __m128i row = _mm_shuffle_epi8(_mm_packs_epi32(e, o), Mask(kEvenOddToNatural));
  // Computes (row * recip + 16384) >> 15, so recip is a fraction of 32768. With 2048, which
  // divides by 16, 100 gives 6. Ties go upwards: 8 gives 1 and -8 gives 0.
  return _mm_mulhrs_epi16(row, Load(recip));
}

// Each register is one row, so the column stage handles eight columns at once without a transpose.
// All rows are loaded before the first store, which lets b be both input and output.
void ForwardSSSE3(int16_t* b, const int16_t* recip) {
  __m128i x0 = Load(b), x1 = Load(b + 8), x2 = Load(b + 16), x3 = Load(b + 24);
  __m128i x4 = Load(b + 32), x5 = Load(b + 40), x6 = Load(b + 48), x7 = Load(b + 56);
  const __m128i t1 = Set1(kT1), t2 = Set1(kT2), t3 = Set1(kT3), h4 = Set1(kH4), one = Set1(1);
  __m128i p07 = _mm_slli_epi16(_mm_adds_epi16(x0, x7), 3);
  __m128i p16 = _mm_slli_epi16(_mm_adds_epi16(x1, x6), 3);
  __m128i p25 = _mm_slli_epi16(_mm_adds_epi16(x2, x5), 3);
  __m128i p34 = _mm_slli_epi16(_mm_adds_epi16(x3, x4), 3);
  __m128i tp03 = _mm_adds_epi16(p07, p34), tm03 = _mm_subs_epi16(p07, p34);
  __m128i tp12 = _mm_adds_epi16(p16, p25), tm12 = _mm_subs_epi16(p16, p25);
  __m128i y[8];
  y[0] = _mm_adds_epi16(tp03, tp12);
  y[4] = _mm_subs_epi16(tp03, tp12);
  y[2] = _mm_or_si128(_mm_adds_epi16(_mm_mulhi_epi16(tm12, t2), tm03), one);
  y[6] = _mm_or_si128(_mm_subs_epi16(_mm_mulhi_epi16(tm03, t2), tm12), one);
  __m128i d07 = _mm_slli_epi16(_mm_subs_epi16(x0, x7), 3);
  // These two differences get one more shift than d07 and d34, because the high multiply by kH4
  // scales by 23170 / 65536, about 0.354, half of the 0.707 needed to match them. A difference of
  // 100 in d16 alone becomes 1600 and then 565, close to 800 * 0.707.
  __m128i d16 = _mm_slli_epi16(_mm_subs_epi16(x1, x6), 4);
  __m128i d25 = _mm_slli_epi16(_mm_subs_epi16(x2, x5), 4);
  __m128i d34 = _mm_slli_epi16(_mm_subs_epi16(x3, x4), 3);
  __m128i m = _mm_or_si128(_mm_mulhi_epi16(_mm_adds_epi16(d16, d25), h4), one);
  __m128i n = _mm_mulhi_epi16(_mm_subs_epi16(d16, d25), h4);
  __m128i e1 = _mm_adds_epi16(d34, n), e4 = _mm_subs_epi16(d34, n);
  __m128i f3 = _mm_adds_epi16(d07, m), f7 = _mm_subs_epi16(d07, m);
  y[1] = _mm_or_si128(_mm_adds_epi16(_mm_mulhi_epi16(e1, t1), f3), one);
  y[7] = _mm_subs_epi16(_mm_mulhi_epi16(f3, t1), e1);
  y[3] = _mm_subs_epi16(f7, _mm_adds_epi16(_mm_mulhi_epi16(e4, t3), e4));
  y[5] = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epi16(f7, t3), f7), e4);

  for (int r = 0; r < 8; ++r) {
    __m128i sd;
    Store(b + 8 * r, ForwardRow(y[r], kRows[r], recip + 8 * r, &sd));
  }
}

// Both rows are computed before either output row is stored, so the outputs
// may overlay the inputs.
template <int RowA, int RowB>
void ForwardRowPairSSSE3(int16_t* block, const int16_t* recip, int16_t* inA, int16_t* inB) {
  __m128i sdA, sdB;
  __m128i a = ForwardRow(Load(inA), kRows[RowA], recip + 8 * RowA, &sdA);
  __m128i b = ForwardRow(Load(inB), kRows[RowB], recip + 8 * RowB, &sdB);
  // Input rows are rewritten first, so that an output row overlaying one of them is stored last
  // and survives.
  Store(inA, sdA);
  Store(inB, sdB);
  Store(block + 8 * RowA, a);
  Store(block + 8 * RowB, b);
}

// The inverse row stage of one dequantised row; `ordered` receives the row
// in multiply-add order.
inline __m128i InverseRow(__m128i x, const RowConstants& k, __m128i* ordered) {
  const __m128i round = _mm_set1_epi32(2048);
  __m128i y = _mm_shuffle_epi8(x, Mask(kNaturalToEvenOdd));
  *ordered = y;
  // After the shuffle the 32-bit pairs are (x0, x2), (x4, x6), (x1, x3) and (x5, x7). 0x00 and
  // 0x55 pick the even two, 0xAA and 0xFF the odd two.
  __m128i a = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(y, 0x00), Load(k.ia1.v)),
                            _mm_madd_epi16(_mm_shuffle_epi32(y, 0x55), Load(k.ia2.v)));
  a = _mm_add_epi32(a, round);
  __m128i bb = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(y, 0xAA), Load(k.ib1.v)),
                             _mm_madd_epi16(_mm_shuffle_epi32(y, 0xFF), Load(k.ib2.v)));
  // sum holds outputs 0..3 and dif holds outputs 7..4 in that order, so the final shuffle reverses
  // only the high half.
  __m128i sum = _mm_srai_epi32(_mm_add_epi32(a, bb), 12);
  __m128i dif = _mm_srai_epi32(_mm_sub_epi32(a, bb), 12);
  return _mm_shuffle_epi8(_mm_packs_epi32(sum, dif), Mask(kMirrorHigh));
}

template <int ClassA, int ClassB>
void InverseRowPairSSSE3(int16_t* outA, int16_t* outB, int16_t* inA, int16_t* inB) {
  __m128i orderedA, orderedB;
  __m128i a = InverseRow(Load(inA), kRows[RowOfClass(ClassA)], &orderedA);
  __m128i b = InverseRow(Load(inB), kRows[RowOfClass(ClassB)], &orderedB);
  Store(inA, orderedA);
  Store(inB, orderedB);
  Store(outA, a);
  Store(outB, b);
}

void InverseSSSE3(int16_t* b, const int16_t* quant) {
  __m128i R[8];
  for (int r = 0; r < 8; ++r) {
    __m128i ordered;
    // The dequantising product keeps only its low 16 bits: 2000 * 40 = 80000 would become 14464.
    // The reordered row is not needed here and is dropped.
    R[r] = InverseRow(_mm_mullo_epi16(Load(b + 8 * r), Load(quant + 8 * r)), kRows[r], &ordered);
  }
  const __m128i t1 = Set1(kT1), t2 = Set1(kT2), t3 = Set1(kT3), k4 = Set1(kK4), r16 = Set1(16);
  __m128i tp17 = _mm_add_epi16(R[1], _mm_mulhi_epi16(R[7], t1));
  __m128i tm17 = _mm_sub_epi16(_mm_mulhi_epi16(R[1], t1), R[7]);
  __m128i tp35 = _mm_add_epi16(R[3], _mm_add_epi16(R[5], _mm_mulhi_epi16(R[5], t3)));
  __m128i u = _mm_sub_epi16(R[5], _mm_add_epi16(R[3], _mm_mulhi_epi16(R[3], t3)));
  __m128i b0 = _mm_add_epi16(tp17, tp35), tt1 = _mm_sub_epi16(tp17, tp35);
  __m128i tt2 = _mm_sub_epi16(tm17, u), b3 = _mm_add_epi16(tm17, u);
  __m128i s12 = _mm_add_epi16(tt1, tt2), d12 = _mm_sub_epi16(tt1, tt2);
  // kK4 is 46341 - 65536, since 46341 does not fit a signed lane. Adding the operand back gives a
  // factor of about 0.707: 1000 becomes -293 + 1000 = 707.
  __m128i b1 = _mm_add_epi16(s12, _mm_mulhi_epi16(s12, k4));
  __m128i b2 = _mm_add_epi16(d12, _mm_mulhi_epi16(d12, k4));
  __m128i tp26 = _mm_add_epi16(R[2], _mm_mulhi_epi16(R[6], t2));
  __m128i tm26 = _mm_sub_epi16(_mm_mulhi_epi16(R[2], t2), R[6]);
  __m128i tp04 = _mm_add_epi16(R[0], R[4]), tm04 = _mm_sub_epi16(R[0], R[4]);
  __m128i a0 = _mm_add_epi16(_mm_add_epi16(tp04, tp26), r16);
  __m128i a3 = _mm_add_epi16(_mm_sub_epi16(tp04, tp26), r16);
  __m128i a1 = _mm_add_epi16(_mm_add_epi16(tm04, tm26), r16);
  __m128i a2 = _mm_add_epi16(_mm_sub_epi16(tm04, tm26), r16);
  // b is first written here, after all eight rows were loaded. Each sum and difference of one a
  // and b pair fills a row and its mirror: 0 with 7, 1 with 6, 2 with 5, 3 with 4.
  Store(b + 0, _mm_srai_epi16(_mm_add_epi16(a0, b0), 5));
  Store(b + 56, _mm_srai_epi16(_mm_sub_epi16(a0, b0), 5));
  Store(b + 8, _mm_srai_epi16(_mm_add_epi16(a1, b1), 5));
  Store(b + 48, _mm_srai_epi16(_mm_sub_epi16(a1, b1), 5));
  Store(b + 16, _mm_srai_epi16(_mm_add_epi16(a2, b2), 5));
  Store(b + 40, _mm_srai_epi16(_mm_sub_epi16(a2, b2), 5));
  Store(b + 24, _mm_srai_epi16(_mm_add_epi16(a3, b3), 5));
  Store(b + 32, _mm_srai_epi16(_mm_sub_epi16(a3, b3), 5));
}

void QuantizeSSSE3(int16_t* b, const int16_t* recip) {
  for (int r = 0; r < 64; r += 8) Store(b + r, _mm_mulhrs_epi16(Load(b + r), Load(recip + r)));
}

void QuantizeFieldSSSE3(int16_t* b, const int16_t* recip) {
  // All rows are held in registers first, because the stores below change the row order. The step
  // of 16 in recip selects table row 2k for both rows of a pair.
  __m128i in[8];
  for (int r = 0; r < 8; ++r) in[r] = Load(b + 8 * r);
  for (int k = 0; k < 4; ++k) {
    __m128i rc = Load(recip + 16 * k);
    Store(b + 16 * k, _mm_mulhrs_epi16(in[k], rc));
    Store(b + 16 * k + 8, _mm_mulhrs_epi16(in[k + 4], rc));
  }
}

void DequantizeFieldSSSE3(int16_t* b, const int16_t* quant) {
  __m128i in[8];
  for (int r = 0; r < 8; ++r) in[r] = Load(b + 8 * r);
  for (int k = 0; k < 4; ++k) {
    __m128i q = Load(quant + 16 * k);
    // For k = 1, input rows 2 and 3 go to rows 1 and 5, both scaled by table row 2.
    Store(b + 8 * k, _mm_mullo_epi16(in[2 * k], q));
    Store(b + 8 * (k + 4), _mm_mullo_epi16(in[2 * k + 1], q));
  }
}

// The value between the two multiplies is held in 16 bits, so level times step must fit there. A
// level of 5 with step 16 gives 80, and a reciprocal of 1024, which divides by 32, turns that into
// 3.
void RequantizeSSSE3(int16_t* b, const int16_t* quant, const int16_t* recip) {
  for (int r = 0; r < 64; r += 8)
    Store(b + r, _mm_mulhrs_epi16(_mm_mullo_epi16(Load(b + r), Load(quant + r)), Load(recip + r)));
}
}  // namespace

// Requires a processor with SSSE3. fieldBlockMask is not set here and keeps its previous entry, so
// this belongs after InstallPlainTransformKernels; the reverse order would put the plain kernels
// back.
void InstallSSSE3TransformKernels(KernelSet& s) {
  s.forwardDCTQuantize = ForwardSSSE3;
  s.dequantizeInverseDCT = InverseSSSE3;
  s.quantize = QuantizeSSSE3;
  s.quantizeFieldBlock = QuantizeFieldSSSE3;
  s.dequantizeFieldBlock = DequantizeFieldSSSE3;
  s.requantize = RequantizeSSSE3;
  // The template arguments must list the same classes in the same order as the enumerator, because
  // the first input row is computed with the first class.
  s.inverseDCTRowPair[int(InverseRowClasses::C4C1)] = InverseRowPairSSSE3<4, 1>;
  s.inverseDCTRowPair[int(InverseRowClasses::C2C3)] = InverseRowPairSSSE3<2, 3>;
  s.inverseDCTRowPair[int(InverseRowClasses::C4C3)] = InverseRowPairSSSE3<4, 3>;
  s.inverseDCTRowPair[int(InverseRowClasses::C1C2)] = InverseRowPairSSSE3<1, 2>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R0R4)] = ForwardRowPairSSSE3<0, 4>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R2R6)] = ForwardRowPairSSSE3<2, 6>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R1R7)] = ForwardRowPairSSSE3<1, 7>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R3R5)] = ForwardRowPairSSSE3<3, 5>;
}

}  // namespace DCTCodec

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
