// Plain references of the transform and quantisation kernels: the defining
// steps, literally, one value at a time.
#include <cstring>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/KernelMath.h"
#include "codec/dct/kernels/TransformConstants.h"

namespace DCTCodec {
namespace {
using namespace KernelMath;
using namespace TransformConstants;

// The forward row stage of one row with the constants of its class and the
// reciprocals of its output row; `z` is left holding s0..s3 d0..d3.
void ForwardRowPlain(const RowClass& w, int16_t* z, const int16_t* recip, int16_t* out) {
  // The sums need 64 bits because they can leave the 32-bit range: in kClass1, four differences of
  // 32767 give Y[1] = 82368 * 32767 = 2698952256, past 2147483647. Wrap32 then folds them as a
  // 32-bit lane would.
  int64_t s[4], d[4];
  for (int k = 0; k < 4; ++k) {
    s[k] = AddS(z[k], z[7 - k]);
    d[k] = SubS(z[k], z[7 - k]);
  }
  for (int k = 0; k < 4; ++k) {
    z[k] = int16_t(s[k]);
    z[4 + k] = int16_t(d[k]);
  }
  int64_t Y[8];
  Y[0] = w.w4 * s[0] + w.w4 * s[1] + w.w4 * s[2] + w.w4 * s[3];
  Y[4] = w.w4 * s[0] - w.w4 * s[1] - w.w4 * s[2] + w.w4 * s[3];
  Y[2] = w.w2 * s[0] + w.w6 * s[1] - w.w6 * s[2] - w.w2 * s[3];
  Y[6] = w.w6 * s[0] - w.w2 * s[1] + w.w2 * s[2] - w.w6 * s[3];
  Y[1] = w.w1 * d[0] + w.w3 * d[1] + w.w5 * d[2] + w.w7 * d[3];
  Y[3] = w.w3 * d[0] - w.w7 * d[1] - w.w1 * d[2] - w.w5 * d[3];
  Y[5] = w.w5 * d[0] - w.w1 * d[1] + w.w7 * d[2] + w.w3 * d[3];
  Y[7] = w.w7 * d[0] - w.w5 * d[1] + w.w3 * d[2] - w.w1 * d[3];
  for (int j = 0; j < 8; ++j) {
    // 524288 is half of 2^20, so the shift rounds to nearest. A class 4 row of eight 8s has s = 16
    // each and Y[0] = 16384 * 64 = 2^20, which yields 1 before quantisation.
    int16_t v = Sat16(Wrap32(int64_t(Wrap32(Y[j])) + 524288) >> 20);
    out[j] = QuantizeValue(v, recip[j]);
  }
}

// Both rows are computed before either output row is written, so the
// outputs may overlay the inputs.
template <int RowA, int RowB>
void ForwardRowPairPlain(int16_t* block, const int16_t* recip, int16_t* inA, int16_t* inB) {
  int16_t a[8], b[8];
  // Each call also replaces its input row with sums and differences. The copies come last, so
  // where an output row overlays an input row, the quantised values are what remains.
  ForwardRowPlain(*kRowClass[RowA], inA, recip + 8 * RowA, a);
  ForwardRowPlain(*kRowClass[RowB], inB, recip + 8 * RowB, b);
  std::memcpy(block + 8 * RowA, a, sizeof a);
  std::memcpy(block + 8 * RowB, b, sizeof b);
}

// The inverse row stage of one dequantised row; `v` is left in multiply-add
// order. Forced inline because the whole inverse transform is measurably
// slower with eight calls (the forward row is not: inlining slows it down).
[[gnu::always_inline]] inline void InverseRowPlain(const RowClass& w, int16_t* v, int16_t* out) {
  int64_t a[4], bb[4];
  // Half of 2^12 is added to the even part alone, because it then reaches both a + bb and a - bb
  // and rounds all eight outputs.
  a[0] = int64_t(w.w4) * v[0] + w.w2 * v[2] + w.w4 * v[4] + w.w6 * v[6] + 2048;
  a[1] = int64_t(w.w4) * v[0] + w.w6 * v[2] - w.w4 * v[4] - w.w2 * v[6] + 2048;
  a[2] = int64_t(w.w4) * v[0] - w.w6 * v[2] - w.w4 * v[4] + w.w2 * v[6] + 2048;
  a[3] = int64_t(w.w4) * v[0] - w.w2 * v[2] + w.w4 * v[4] - w.w6 * v[6] + 2048;
  bb[0] = int64_t(w.w1) * v[1] + w.w3 * v[3] + w.w5 * v[5] + w.w7 * v[7];
  bb[1] = int64_t(w.w3) * v[1] - w.w7 * v[3] - w.w1 * v[5] - w.w5 * v[7];
  bb[2] = int64_t(w.w5) * v[1] - w.w1 * v[3] + w.w7 * v[5] + w.w3 * v[7];
  bb[3] = int64_t(w.w7) * v[1] - w.w5 * v[3] + w.w3 * v[5] - w.w1 * v[7];
  const int16_t ordered[8] = {v[0], v[2], v[4], v[6], v[1], v[3], v[5], v[7]};
  // The reordering must follow the sums, which index v in natural order.
  std::memcpy(v, ordered, sizeof ordered);
  for (int k = 0; k < 4; ++k) {
    out[k] = Sat16(Wrap32(a[k] + bb[k]) >> 12);
    out[7 - k] = Sat16(Wrap32(a[k] - bb[k]) >> 12);
  }
}

// The parameters are class numbers, not row numbers as in the forward pair, so one instance serves
// every row of that class. RowOfClass finds a row with the matching constants.
template <int ClassA, int ClassB>
void InverseRowPairPlain(int16_t* outA, int16_t* outB, int16_t* inA, int16_t* inB) {
  int16_t a[8], b[8];
  InverseRowPlain(*kRowClass[RowOfClass(ClassA)], inA, a);
  InverseRowPlain(*kRowClass[RowOfClass(ClassB)], inB, b);
  std::memcpy(outA, a, sizeof a);
  std::memcpy(outB, b, sizeof b);
}

// The columns go into t first, so b is fully read before the row stage overwrites it. Column
// results carry a scale that differs by row and that the row class constants make up for, so
// output row r must use kRowClass[r]. A block of 64 ones gives y[0] = 64 in each column and,
// before quantisation, 8 in the first coefficient and 0 elsewhere.
void ForwardPlain(int16_t* b, const int16_t* recip) {
  int16_t t[64];
  for (int c = 0; c < 8; ++c) {
    int16_t x[8];
    for (int r = 0; r < 8; ++r) x[r] = b[8 * r + c];
    int16_t p07 = Shl(AddS(x[0], x[7]), 3), p16 = Shl(AddS(x[1], x[6]), 3);
    int16_t p25 = Shl(AddS(x[2], x[5]), 3), p34 = Shl(AddS(x[3], x[4]), 3);
    int16_t tp03 = AddS(p07, p34), tm03 = SubS(p07, p34);
    int16_t tp12 = AddS(p16, p25), tm12 = SubS(p16, p25);
    int16_t y[8];
    y[0] = AddS(tp03, tp12);
    y[4] = SubS(tp03, tp12);
    // Setting the low bit lifts even results by one, which on average offsets the downward
    // rounding of Hi. ForwardSSSE3 does this to the same terms, so a change here must be made
    // there too.
    y[2] = static_cast<int16_t>(AddS(Hi(tm12, kT2), tm03) | 1);
    y[6] = static_cast<int16_t>(SubS(Hi(tm03, kT2), tm12) | 1);
    int16_t d07 = Shl(SubS(x[0], x[7]), 3), d16 = Shl(SubS(x[1], x[6]), 4);
    int16_t d25 = Shl(SubS(x[2], x[5]), 4), d34 = Shl(SubS(x[3], x[4]), 3);
    int16_t m = static_cast<int16_t>(Hi(AddS(d16, d25), kH4) | 1);
    int16_t n = Hi(SubS(d16, d25), kH4);
    int16_t e1 = AddS(d34, n), e4 = SubS(d34, n), f3 = AddS(d07, m), f7 = SubS(d07, m);
    y[1] = static_cast<int16_t>(AddS(Hi(e1, kT1), f3) | 1);
    y[7] = SubS(Hi(f3, kT1), e1);
    // The factor is 43790 / 65536, too large for a signed 16-bit multiplier, so kT3 holds 43790 -
    // 65536 and the operand is added back: 1000 gives -332 + 1000 = 668.
    y[3] = SubS(f7, AddS(Hi(e4, kT3), e4));
    y[5] = AddS(AddS(Hi(f7, kT3), f7), e4);
    for (int r = 0; r < 8; ++r) t[8 * r + c] = y[r];
  }
  ForwardRowPairPlain<0, 4>(b, recip, t, t + 32);
  ForwardRowPairPlain<2, 6>(b, recip, t + 16, t + 48);
  ForwardRowPairPlain<1, 7>(b, recip, t + 8, t + 56);
  ForwardRowPairPlain<3, 5>(b, recip, t + 24, t + 40);
}

void InversePlain(int16_t* b, const int16_t* quant) {
  int16_t x[64];
  for (int i = 0; i < 64; ++i) x[i] = DequantizeValue(b[i], quant[i]);
  int16_t R[64];
  InverseRowPairPlain<4, 1>(R, R + 8, x, x + 8);
  InverseRowPairPlain<2, 3>(R + 16, R + 24, x + 16, x + 24);
  InverseRowPairPlain<4, 3>(R + 32, R + 40, x + 32, x + 40);
  // Row 7 goes before row 6 here because this pair takes class 1 first and class 2 second.
  InverseRowPairPlain<1, 2>(R + 56, R + 48, x + 56, x + 48);
  for (int c = 0; c < 8; ++c) {
    int16_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = R[8 * i + c];
    int16_t tp17 = AddW(r[1], Hi(r[7], kT1));
    int16_t tm17 = SubW(Hi(r[1], kT1), r[7]);
    int16_t tp35 = AddW(r[3], AddW(r[5], Hi(r[5], kT3)));
    int16_t u = SubW(r[5], AddW(r[3], Hi(r[3], kT3)));
    int16_t b0 = AddW(tp17, tp35), t1 = SubW(tp17, tp35), t2 = SubW(tm17, u), b3 = AddW(tm17, u);
    int16_t s12 = AddW(t1, t2), d12 = SubW(t1, t2);
    int16_t b1 = AddW(s12, Hi(s12, kK4)), b2 = AddW(d12, Hi(d12, kK4));
    int16_t tp26 = AddW(r[2], Hi(r[6], kT2));
    int16_t tm26 = SubW(Hi(r[2], kT2), r[6]);
    int16_t tp04 = AddW(r[0], r[4]), tm04 = SubW(r[0], r[4]);
    // 16 is half of 32 and rounds the final shift by 5. If the dequantised block holds only a
    // first value of 8, r[0] is 32 in each column, and (32 + 16) >> 5 makes every sample 1.
    int16_t a0 = AddW(AddW(tp04, tp26), 16), a3 = AddW(SubW(tp04, tp26), 16);
    int16_t a1 = AddW(AddW(tm04, tm26), 16), a2 = AddW(SubW(tm04, tm26), 16);
    int16_t out[8];
    out[0] = AddW(a0, b0) >> 5;
    out[7] = SubW(a0, b0) >> 5;
    out[1] = AddW(a1, b1) >> 5;
    out[6] = SubW(a1, b1) >> 5;
    out[2] = AddW(a2, b2) >> 5;
    out[5] = SubW(a2, b2) >> 5;
    out[3] = AddW(a3, b3) >> 5;
    out[4] = SubW(a3, b3) >> 5;
    for (int i = 0; i < 8; ++i) b[8 * i + c] = out[i];
  }
}

void QuantizePlain(int16_t* b, const int16_t* recip) {
  for (int i = 0; i < 64; ++i) b[i] = QuantizeValue(b[i], recip[i]);
}

void QuantizeFieldPlain(int16_t* b, const int16_t* recip) {
  // The rows are interleaved, so a copy is needed: k = 0 writes row 1, which k = 1 still reads.
  // Input rows k and k + 4 become rows 2k and 2k + 1 and share the reciprocals of row 2k. Input
  // row 5, for example, lands in row 3 with the reciprocals of row 2.
  int16_t in[64];
  for (int i = 0; i < 64; ++i) in[i] = b[i];
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 8; ++c) {
      b[8 * (2 * k) + c] = QuantizeValue(in[8 * k + c], recip[8 * (2 * k) + c]);
      b[8 * (2 * k + 1) + c] = QuantizeValue(in[8 * (k + 4) + c], recip[8 * (2 * k) + c]);
    }
}

void DequantizeFieldPlain(int16_t* b, const int16_t* quant) {
  // Undoes the interleaving of QuantizeFieldPlain: rows 2k and 2k + 1 return to k and k + 4. Both
  // use table row 2k, so the odd rows of quant are not read.
  int16_t in[64];
  for (int i = 0; i < 64; ++i) in[i] = b[i];
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 8; ++c) {
      b[8 * k + c] = DequantizeValue(in[8 * (2 * k) + c], quant[8 * (2 * k) + c]);
      b[8 * (k + 4) + c] = DequantizeValue(in[8 * (2 * k + 1) + c], quant[8 * (2 * k) + c]);
    }
}

void RequantizePlain(int16_t* b, const int16_t* quant, const int16_t* recip) {
  for (int i = 0; i < 64; ++i) b[i] = QuantizeValue(DequantizeValue(b[i], quant[i]), recip[i]);
}

uint32_t Ssd(const int16_t* a, const int16_t* b) {
  uint32_t s = 0;
  for (int c = 0; c < 8; ++c) {
    // A 16-bit difference squares to at most 2^30, which fits int32_t. The unsigned total may wrap
    // without undefined behaviour.
    int32_t d = SubW(a[c], b[c]);
    s += uint32_t(d * d);
  }
  return s;
}

// Compares neighbouring rows (F) with rows two apart (E, O). F has seven row differences and E and
// O three each, so equal averages would mean a factor of 3 / 7; 23873 / 65536, about 0.364, is
// lower and demands a margin. Rows alternating between 0 and 10 give f = 88, fm = 32 and e = o =
// 0, so the byte is set. A ramp rising by 10 per row has the same f but e = o = 150, so it is not.
uint32_t FieldBlockMaskPlain(const int16_t* blocks) {
  uint32_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const int16_t* r = blocks + 64 * k;
    uint32_t F = 0, E = 0, O = 0;
    for (int i = 0; i < 7; ++i) F += Ssd(r + 8 * i, r + 8 * (i + 1));
    for (int i = 0; i < 6; i += 2) E += Ssd(r + 8 * i, r + 8 * (i + 2));
    for (int i = 1; i < 7; i += 2) O += Ssd(r + 8 * i, r + 8 * (i + 2));
    int16_t f = Sat16(uint32_t(F + 32u) >> 6);
    int16_t e = Sat16(uint32_t(E + 32u) >> 6);
    int16_t o = Sat16(uint32_t(O + 32u) >> 6);
    int32_t fm = int32_t((uint32_t(uint16_t(f)) * 23873u) >> 16);
    int32_t mx = e > o ? e : o;
    // Blocks with f of 4 or less are too flat to be marked. Block 1 sets 0x0000FF00.
    if (f > 4 && fm > mx) mask |= 0xFFu << (8 * k);
  }
  return mask;
}
}  // namespace

void InstallPlainTransformKernels(KernelSet& s) {
  s.forwardDCTQuantize = ForwardPlain;
  s.dequantizeInverseDCT = InversePlain;
  s.quantize = QuantizePlain;
  s.quantizeFieldBlock = QuantizeFieldPlain;
  s.dequantizeFieldBlock = DequantizeFieldPlain;
  s.requantize = RequantizePlain;
  s.fieldBlockMask = FieldBlockMaskPlain;
  s.inverseDCTRowPair[int(InverseRowClasses::C4C1)] = InverseRowPairPlain<4, 1>;
  s.inverseDCTRowPair[int(InverseRowClasses::C2C3)] = InverseRowPairPlain<2, 3>;
  s.inverseDCTRowPair[int(InverseRowClasses::C4C3)] = InverseRowPairPlain<4, 3>;
  s.inverseDCTRowPair[int(InverseRowClasses::C1C2)] = InverseRowPairPlain<1, 2>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R0R4)] = ForwardRowPairPlain<0, 4>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R2R6)] = ForwardRowPairPlain<2, 6>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R1R7)] = ForwardRowPairPlain<1, 7>;
  s.forwardDCTRowPairQuantize[int(ForwardRows::R3R5)] = ForwardRowPairPlain<3, 5>;
}

}  // namespace DCTCodec
