// The defining edge cases of the transform, quantisation and transfer
// kernels, on every level's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/dct/kernels/DCTKernels.h"
#include "codec/dct/kernels/MCULayout.h"
#include "kernels/KernelChecker.h"

namespace DCTCodec {
namespace {
using namespace MCULayout;

// Every level's table the cap allows, plain first.
std::vector<KernelSet> AllTables() { return zelkernels::Tables<KernelSet>(BuildKernelSet); }

// The 16-byte alignment lets SIMD kernels use aligned loads and stores on a block. Of fills all 64
// places with one value, which serves for flat sample blocks and for constant tables alike.
struct alignas(16) Block {
  int16_t v[64];
  static Block Of(int16_t x) {
    Block b;
    for (auto& e : b.v) e = x;
    return b;
  }
};

TEST(DCTKernelsCasesTransform, BlockCases) {
  // A reciprocal acts as (y x 32767 + 16384) >> 15, which gives back y for -16383 to 16384, so
  // this table leaves the coefficients used here as they are. With multipliers of one on the way
  // back, a round trip shows the transform alone.
  const Block recip = Block::Of(32767), ones = Block::Of(1);
  for (const KernelSet& k : AllTables()) {
    // Zeros stay zeros everywhere.
    Block z = Block::Of(0);
    k.forwardDCTQuantize(z.v, recip.v);
    k.dequantizeInverseDCT(z.v, ones.v);
    k.quantizeFieldBlock(z.v, recip.v);
    k.dequantizeFieldBlock(z.v, ones.v);
    k.requantize(z.v, ones.v, recip.v);
    EXPECT_EQ(0, std::memcmp(z.v, Block::Of(0).v, sizeof z.v));

    // A flat block puts all its energy in the first coefficient at eight times the sample value,
    // so 77 gives 616 and the other 63 places must be exactly zero. The inverse has to return the
    // sample without any rounding error, at both ends of the range too.
    for (int v : {-128, -1, 1, 77, 127}) {
      Block b = Block::Of(int16_t(v));
      k.forwardDCTQuantize(b.v, recip.v);
      EXPECT_EQ(8 * v, b.v[0]);
      for (int i = 1; i < 64; ++i) ASSERT_EQ(0, b.v[i]) << v << " at " << i;
      k.dequantizeInverseDCT(b.v, ones.v);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(v, b.v[i]);
    }

    Block ramp;
    for (int i = 0; i < 64; ++i) ramp.v[i] = int16_t(-128 + 16 * (i % 8));
    // All eight lines are the same, so only the first coefficient row can be non-zero. The mean of
    // a line is -128 + 16 x 3.5 = -72, which gives the leading -576.
    Block c = ramp;
    k.forwardDCTQuantize(c.v, recip.v);
    const int16_t firstRow[8] = {-576, -292, 0, -30, 0, -9, 0, -2};
    for (int i = 0; i < 64; ++i) ASSERT_EQ(i < 8 ? firstRow[i] : 0, c.v[i]) << i;
    k.dequantizeInverseDCT(c.v, ones.v);
    EXPECT_EQ(0, std::memcmp(c.v, ramp.v, sizeof c.v));

    // A lone first coefficient is divided by eight with halves rounded upwards, as (dc + 4) >> 3.
    // So 4 gives 1, 3 gives 0, -4 gives 0 and not -1, and -7 gives -3 >> 3 = -1.
    for (auto [dc, expected] : {std::pair{4, 1}, {3, 0}, {-4, 0}, {-7, -1}}) {
      Block lone = Block::Of(0);
      lone.v[0] = int16_t(dc);
      k.dequantizeInverseDCT(lone.v, ones.v);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(expected, lone.v[i]) << dc;
    }

    // Dequantisation wraps: 2047 x 100 enters as the low 16 bits of 204700.
    Block w = Block::Of(0);
    w.v[0] = 2047;
    k.dequantizeFieldBlock(w.v, Block::Of(100).v);
    EXPECT_EQ(8092, w.v[0]);
    // The product inside requantize must wrap the same way, 204700 - 3 x 65536 = 8092, and the
    // reciprocal of 32767 then leaves that value alone.
    w = Block::Of(0);
    w.v[0] = 2047;
    k.requantize(w.v, Block::Of(100).v, recip.v);
    EXPECT_EQ(8092, w.v[0]);

    // This is the one product that overflows the rounding multiply: 2^30 + 2^14 shifted right by
    // 15 is 32768, which wraps to -32768 in 16 bits. A kernel that saturated would give 32767
    // instead.
    Block m = Block::Of(-32768);
    k.quantize(m.v, Block::Of(-32768).v);
    EXPECT_EQ(-32768, m.v[0]);
  }
}

TEST(DCTKernelsCasesTransform, FieldBlockInterleaving) {
  Block in, recip;
  for (int i = 0; i < 64; ++i) {
    in.v[i] = int16_t(100 * (i / 8) + i % 8);
    // A reciprocal of 1 turns a coefficient such as 407 into (407 + 16384) >> 15 = 0, so a kernel
    // that read an odd table row would fail the comparison below.
    recip.v[i] = int16_t(i / 8 % 2 ? 1 : 32767);  // odd rows must stay unused
  }
  for (const KernelSet& k : AllTables()) {
    Block q = in;
    k.quantizeFieldBlock(q.v, recip.v);
    // Input rows 0 to 3 go to output rows 0, 2, 4 and 6, and rows 4 to 7 to rows 1, 3, 5 and 7, so
    // input row 5 lands in row 3. Dequantising must undo this order as well as the scaling.
    for (int kk = 0; kk < 4; ++kk)
      for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(in.v[8 * kk + c], q.v[8 * (2 * kk) + c]);
        EXPECT_EQ(in.v[8 * (kk + 4) + c], q.v[8 * (2 * kk + 1) + c]);
      }
    k.dequantizeFieldBlock(q.v, Block::Of(1).v);
    EXPECT_EQ(0, std::memcmp(q.v, in.v, sizeof q.v));
  }
}

TEST(DCTKernelsCasesTransform, FieldBlockMask) {
  alignas(16) int16_t blocks[256];
  for (const KernelSet& k : AllTables()) {
    // The patterns are functions of line and column without captures, so they convert to plain
    // function pointers. The faint comb alternates by a single step and must still answer no,
    // which shows that alternation alone does not set the mask.
    struct Case {
      const char* name;
      int (*value)(int row, int col);
      bool field;
    };
    const Case cases[] = {
        {"comb", [](int r, int) { return r & 1 ? 60 : -60; }, true},
        {"gradient", [](int r, int) { return -100 + 25 * r; }, false},
        {"flat", [](int, int) { return 37; }, false},
        {"faint comb", [](int r, int) { return r & 1 ? 1 : 0; }, false},
    };
    for (const Case& c : cases) {
      for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 64; ++i) blocks[64 * b + i] = int16_t(c.value(i / 8, i % 8));
      // A block answers with a whole byte of the mask, 0xFF or 0, so four combed blocks set all 32
      // bits.
      EXPECT_EQ(c.field ? 0xFFFFFFFFu : 0u, k.fieldBlockMask(blocks)) << c.name;
    }
    // Only block 2 is combed.
    for (int i = 0; i < 256; ++i) blocks[i] = int16_t(i / 64 == 2 && (i / 8) % 2 ? 60 : -60);
    // Block b owns bits 8b to 8b + 7, so block 2 sets bits 16 to 23 while its flat neighbours
    // leave theirs clear.
    EXPECT_EQ(0x00FF0000u, k.fieldBlockMask(blocks));
  }
}

// The row stages on their own, against the defining arithmetic written out
// here with constants computed from their definition, not the kernels' tables.
int64_t W(int m, int j) {
  // Weights carry 15 fractional bits and already include the factor of the row class m. For m = j
  // = 4 both cosines are the square root of one half, giving 32768 x 0.5 = 16384.
  return std::llround(32768.0 * std::cos(m * M_PI / 16) * std::cos(j * M_PI / 16));
}
// Sat clamps to 16 bits where the kernels saturate, and Wrap below keeps the low 32 bits where
// their additions overflow. The references sum in 64 bits first, so that no signed overflow occurs
// before Wrap is applied.
int16_t Sat(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }
int32_t Wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

std::array<int16_t, 8> InverseRowReference(int m, const int16_t* x) {
  auto w = [m](int j) { return W(m, j); };
  // The four even inputs make a and the four odd ones make b, and the outputs are their sums and
  // differences. The rounding term 2048 is half of 2^12 and sits in a alone, so it enters both the
  // sum and the difference once.
  int64_t a[4] = {w(4) * x[0] + w(2) * x[2] + w(4) * x[4] + w(6) * x[6] + 2048,
                  w(4) * x[0] + w(6) * x[2] - w(4) * x[4] - w(2) * x[6] + 2048,
                  w(4) * x[0] - w(6) * x[2] - w(4) * x[4] + w(2) * x[6] + 2048,
                  w(4) * x[0] - w(2) * x[2] + w(4) * x[4] - w(6) * x[6] + 2048};
  int64_t b[4] = {w(1) * x[1] + w(3) * x[3] + w(5) * x[5] + w(7) * x[7],
                  w(3) * x[1] - w(7) * x[3] - w(1) * x[5] - w(5) * x[7],
                  w(5) * x[1] - w(1) * x[3] + w(7) * x[5] + w(3) * x[7],
                  w(7) * x[1] - w(5) * x[3] + w(3) * x[5] - w(1) * x[7]};
  std::array<int16_t, 8> out;
  for (int k = 0; k < 4; ++k) {
    // The order matters here: the 32-bit sum wraps, is then shifted and saturates to 16 bits last.
    // Saturating before the shift would give other values for the extreme rows.
    out[k] = Sat(Wrap(a[k] + b[k]) >> 12);
    out[7 - k] = Sat(Wrap(a[k] - b[k]) >> 12);
  }
  return out;
}

std::array<int16_t, 8> ForwardRowReference(int m, const int16_t* z, const int16_t* recip) {
  int64_t s[4], d[4];
  for (int k = 0; k < 4; ++k) {
    // Sums and differences saturate at 16 bits before they are weighted, so 32767 + 32767 stays
    // 32767. Even coefficients are then built from s and odd ones from d.
    s[k] = Sat(int64_t(z[k]) + z[7 - k]);
    d[k] = Sat(int64_t(z[k]) - z[7 - k]);
  }
  auto w = [m](int j) { return W(m, j); };
  int64_t Y[8] = {w(4) * (s[0] + s[1] + s[2] + s[3]),
                  w(1) * d[0] + w(3) * d[1] + w(5) * d[2] + w(7) * d[3],
                  w(2) * s[0] + w(6) * s[1] - w(6) * s[2] - w(2) * s[3],
                  w(3) * d[0] - w(7) * d[1] - w(1) * d[2] - w(5) * d[3],
                  w(4) * (s[0] - s[1] - s[2] + s[3]),
                  w(5) * d[0] - w(1) * d[1] + w(7) * d[2] + w(3) * d[3],
                  w(6) * s[0] - w(2) * s[1] + w(2) * s[2] - w(6) * s[3],
                  w(7) * d[0] - w(5) * d[1] + w(3) * d[2] - w(1) * d[3]};
  std::array<int16_t, 8> out;
  for (int j = 0; j < 8; ++j) {
    // Adding 524288, half of 2^20, rounds to nearest. A 32-bit value shifted right by 20 lies in
    // -2048 to 2047, so a reciprocal of 32767 passes it through unchanged.
    int16_t y = Sat(Wrap(int64_t(Wrap(Y[j])) + 524288) >> 20);
    out[j] = int16_t(uint16_t(uint32_t((int32_t(y) * recip[j] + 16384) >> 15)));
  }
  return out;
}

// Rows that reach the saturation and 32-bit wrap-around points.
std::vector<std::array<int16_t, 8>> ExtremeRows() {
  return {{32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
          {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
          {32767, 32767, 32767, 32767, -32768, -32768, -32768, -32768},
          {32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768},
          {-32768, 32767, 32767, -32768, 32767, -32768, -32768, 32767},
          {32767, 0, 0, 0, 0, 0, 0, 0},
          {-32768, 0, 0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0, 0, 0}};
}

// The eight extreme rows come first, followed by 300 random ones from a fixed seed, so a failing
// row index names the same data on the next run.
std::vector<std::array<int16_t, 8>> TestRows() {
  std::vector<std::array<int16_t, 8>> rows = ExtremeRows();
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> full(-32768, 32767), small(-2048, 2047);
  for (int i = 0; i < 300; ++i) {
    std::array<int16_t, 8> r;
    // Even rounds stay within -2048 to 2047, where ordinary rounding decides the result, while odd
    // rounds use the full range to reach saturation and wrap-around.
    for (auto& v : r) v = int16_t(i % 2 ? full(rng) : small(rng));
    rows.push_back(r);
  }
  return rows;
}

TEST(DCTKernelsCasesRowPairs, InverseRowPairIsTheRowStageOfEachClass) {
  // The id picks the kernel from the table, and classA and classB tell which weights it applies to
  // its first and second row.
  struct Instance {
    InverseRowClasses id;
    int classA, classB;
  };
  const Instance instances[] = {{InverseRowClasses::C4C1, 4, 1},
                                {InverseRowClasses::C2C3, 2, 3},
                                {InverseRowClasses::C4C3, 4, 3},
                                {InverseRowClasses::C1C2, 1, 2}};
  const auto rows = TestRows();
  for (const KernelSet& k : AllTables())
    for (const Instance& in : instances)
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& x = rows[i];
        // With 308 rows, i and 7i + 3 never meet modulo the size, because 6i + 3 is odd and 308 is
        // even. The two rows thus come from different entries, and a kernel that swapped them
        // would be noticed.
        const auto& y = rows[(i * 7 + 3) % rows.size()];
        alignas(16) int16_t a[8], b[8], outA[8], outB[8];
        std::memcpy(a, x.data(), 16);
        std::memcpy(b, y.data(), 16);
        k.inverseDCTRowPair[int(in.id)](outA, outB, a, b);
        ASSERT_EQ(InverseRowReference(in.classA, x.data()), std::to_array(outA))
            << "classes " << in.classA << in.classB << " row " << i;
        ASSERT_EQ(InverseRowReference(in.classB, y.data()), std::to_array(outB))
            << "classes " << in.classA << in.classB << " row " << i;
        // The kernel also rewrites its first input, with the even positions in front and the odd
        // ones behind. Callers that need the row again after the call must keep a copy.
        const std::array<int16_t, 8> ordered = {x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]};
        ASSERT_EQ(ordered, std::to_array(a));
        // In place: the outputs overlay the inputs.
        std::memcpy(a, x.data(), 16);
        std::memcpy(b, y.data(), 16);
        // When the storage is shared, the results must be what remains, so a kernel has to write
        // the reordered inputs before it writes its outputs.
        k.inverseDCTRowPair[int(in.id)](a, b, a, b);
        ASSERT_EQ(std::to_array(outA), std::to_array(a));
        ASSERT_EQ(std::to_array(outB), std::to_array(b));
      }
}

TEST(DCTKernelsCasesRowPairs, InverseRowSaturates) {
  for (const KernelSet& k : AllTables())
    for (int id = 0; id < 4; ++id) {
      // With only the first input set, all eight outputs share one value. The smallest weight,
      // 16384 for class 4, already gives (16384 x 32767 + 2048) >> 12 = 131068, far outside 16
      // bits, so the clamp must act for all the classes.
      alignas(16) int16_t a[8] = {32767}, b[8] = {-32768}, outA[8], outB[8];
      k.inverseDCTRowPair[id](outA, outB, a, b);
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(32767, outA[i]) << id;
        ASSERT_EQ(-32768, outB[i]) << id;
      }
    }
}

TEST(DCTKernelsCasesRowPairs, ForwardRowPairWritesItsRowsQuantised) {
  // The two rows of a pair share one weight class but take their reciprocals from different rows
  // of the table.
  struct Instance {
    ForwardRows id;
    int rowA, rowB, rowClass;
  };
  const Instance instances[] = {{ForwardRows::R0R4, 0, 4, 4},
                                {ForwardRows::R2R6, 2, 6, 2},
                                {ForwardRows::R1R7, 1, 7, 1},
                                {ForwardRows::R3R5, 3, 5, 3}};
  std::mt19937 rng(32);
  std::uniform_int_distribution<int> full(-32768, 32767);
  Block recip;
  for (auto& r : recip.v) r = int16_t(full(rng));
  recip.v[0] = recip.v[8] = 32767;
  const auto rows = TestRows();
  for (const KernelSet& k : AllTables())
    for (const Instance& in : instances)
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& x = rows[i];
        const auto& y = rows[(i * 5 + 1) % rows.size()];
        alignas(16) int16_t a[8], b[8];
        std::memcpy(a, x.data(), 16);
        std::memcpy(b, y.data(), 16);
        // The fill value marks places nobody has written. Rows outside the pair must still hold it
        // afterwards, so the four pair kernels can fill one block without disturbing each other's
        // rows.
        Block out = Block::Of(0x5A5A);
        k.forwardDCTRowPairQuantize[int(in.id)](out.v, recip.v, a, b);
        for (int r = 0; r < 8; ++r) {
          std::array<int16_t, 8> got;
          std::memcpy(got.data(), out.v + 8 * r, 16);
          std::array<int16_t, 8> want;
          want.fill(0x5A5A);
          if (r == in.rowA) want = ForwardRowReference(in.rowClass, x.data(), recip.v + 8 * r);
          if (r == in.rowB) want = ForwardRowReference(in.rowClass, y.data(), recip.v + 8 * r);
          ASSERT_EQ(want, got) << "rows " << in.rowA << in.rowB << " out row " << r << " case "
                               << i;
        }
        // The first input ends up holding the four saturated sums followed by the four saturated
        // differences, which destroys the samples it held before.
        std::array<int16_t, 8> sums;
        for (int j = 0; j < 4; ++j) {
          sums[j] = Sat(int64_t(x[j]) + x[7 - j]);
          sums[4 + j] = Sat(int64_t(x[j]) - x[7 - j]);
        }
        ASSERT_EQ(sums, std::to_array(a));
      }
  // The 32-bit wrap of the odd sums: with the differences saturated at 32767,
  // class 1 gives Y1 = 32767 x 82368, past 2^31, so the coefficient is
  // (Y1 - 2^32 + 2^19) >> 20 = -1522 rather than a saturated 32767.
  for (const KernelSet& k : AllTables()) {
    alignas(16) int16_t a[8] = {32767, 32767, 32767, 32767, -32768, -32768, -32768, -32768};
    alignas(16) int16_t b[8] = {};
    Block out = Block::Of(0);
    k.forwardDCTRowPairQuantize[int(ForwardRows::R1R7)](out.v, Block::Of(32767).v, a, b);
    EXPECT_EQ(-1522, out.v[8 + 1]);
  }
}

TEST(DCTKernelsCasesRowPairs, InterpolateChromaRows) {
  const auto rows = TestRows();
  for (const KernelSet& k : AllTables())
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const int16_t* c[2] = {rows[i].data(), rows[i + 1].data()};
      alignas(16) int16_t out[32];
      k.interpolateChromaRows(c[0], c[1], out);
      for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 8; ++x) {
          // At either end the sample serves as its own neighbour, so an edge value becomes 3c + c
          // = 4c.
          int left = c[r][std::max(x - 1, 0)], right = c[r][std::min(x + 1, 7)];
          // The values that lean left fill out[0] to out[15] for both rows, and those that lean
          // right fill out[16] to out[31]. Sums wrap to 16 bits and do not saturate.
          ASSERT_EQ(int16_t(uint16_t(3 * c[r][x] + left)), out[8 * r + x]) << i;
          ASSERT_EQ(int16_t(uint16_t(3 * c[r][x] + right)), out[16 + 8 * r + x]) << i;
        }
    }
  // It is the horizontal stage of the smooth store: a one-line store shows
  // H(0) >> 2 of the first chroma plane.
  alignas(16) int16_t mcu[384] = {};
  const int16_t row0[8] = {-30, 30, 7, -7, 0, 29, -29, 13};
  std::memcpy(mcu + k420Chroma0, row0, sizeof row0);
  for (const KernelSet& k : AllTables()) {
    alignas(16) int16_t h[32];
    k.interpolateChromaRows(row0, row0, h);
    std::vector<uint8_t> f(64);
    uint8_t* const frame = f.data();
    int32_t stride = 64;
    // Even pixels take the value that leans left and odd pixels the one that leans right; the
    // shift removes the weight of 4 and 128 moves the result into byte range. Pixel 0 is -120 >> 2
    // = -30, stored as 98, and pixel 1 is (-90 + 30) >> 2 = -15, stored as 113.
    k.storeMCU420ToVUYASmooth(1, nullptr, mcu, mcu + k420Chroma0, &frame, &stride);
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(((x & 1 ? h[16 + x / 2] : h[x / 2]) >> 2) + 128, f[4 * x]) << x;
  }
}

// Frames and MCUs for the transfer cases.
std::vector<uint8_t> Pixels(int w, int h, int bpp, const std::vector<uint8_t>& pixel) {
  std::vector<uint8_t> f(size_t(w) * h * bpp);
  // The pattern repeats by bytes, not by pixels, so a four-byte group of packed 4:2:2 covers two
  // pixels when bpp is 2.
  for (size_t i = 0; i < f.size(); ++i) f[i] = pixel[i % pixel.size()];
  return f;
}

TEST(DCTKernelsCasesTransfer, LoadersConvert) {
  for (const KernelSet& k : AllTables()) {
    alignas(16) int16_t mcu[640];
    int32_t stride = 64;
    // Grey input must give its level less 128 as luma, with both chroma planes at exactly zero, so
    // the conversion weights may leave no rounding residue on black, white or middle grey.
    for (auto [bgr, luma] : {std::pair{255, 127}, {0, -128}, {128, 0}}) {
      auto f = Pixels(16, 16, 4, {uint8_t(bgr), uint8_t(bgr), uint8_t(bgr), 255});
      const uint8_t* p = f.data();
      k.loadMCU420FromBGRA(mcu, mcu, &p, &stride, 16);
      EXPECT_EQ(luma, mcu[0]);
      EXPECT_EQ(luma, mcu[Plane16(15, 15)]);
      EXPECT_EQ(0, mcu[k420Chroma0]) << bgr;
      EXPECT_EQ(0, mcu[k420Chroma1 + 63]) << bgr;
    }
    // V bytes 0, 0 over 1, 0 average to -127, not -128.
    auto f = Pixels(16, 16, 4, {0, 50, 200, 255});
    f[64] = 1;  // bottom-left V of the first 2x2 group
    const uint8_t* p = f.data();
    k.loadMCU420FromVUYA(mcu, mcu, &p, &stride, 16);
    // Averaging in two steps that both round up gives 1 here, in either order of the steps. A
    // single sum over the four samples, (1 + 2) >> 2, would give 0 and so -128.
    EXPECT_EQ(-127, mcu[k420Chroma0]);
    EXPECT_EQ(50 - 128, mcu[k420Chroma1]);
    EXPECT_EQ(200 - 128, mcu[Plane16(3, 4)]);
    k.loadMCU4420FromVUYA(mcu, mcu, &p, &stride, 16);
    // This layout puts the fourth byte first, so 255 appears as 127 at the start and luma follows
    // at its own offset.
    EXPECT_EQ(127, mcu[0]);
    EXPECT_EQ(72, mcu[k4420Luma]);
    EXPECT_EQ(-127, mcu[k4420Chroma0]);

    // Packed 4:2:2 into 4:2:0 swaps the chroma routing.
    auto q = Pixels(16, 16, 2, {10, 20, 30, 40});
    int32_t qs = 32;
    p = q.data();
    k.loadMCU420FromPacked422(mcu, mcu, &p, &qs, 16);
    EXPECT_EQ(30 - 128, mcu[k420Chroma0]);
    EXPECT_EQ(10 - 128, mcu[k420Chroma1]);
    EXPECT_EQ(20 - 128, mcu[Plane16(0, 0)]);
    EXPECT_EQ(40 - 128, mcu[Plane16(1, 0)]);
    // The 4:2:2 layout takes byte 0 of a group as its first chroma plane, the reverse of the 4:2:0
    // result above, and has a chroma row for each of the 16 lines, which is why row 15 can be
    // checked.
    k.loadMCU422FromPacked422(mcu, mcu, &p, &qs, 16);
    EXPECT_EQ(10 - 128, mcu[k422Chroma0 + 8 * 15]);
    EXPECT_EQ(30 - 128, mcu[k422Chroma1 + 8 * 15]);
  }
}

TEST(DCTKernelsCasesTransfer, StoresClampAndStopAtTheirLines) {
  for (const KernelSet& k : AllTables()) {
    alignas(16) int16_t mcu[768];
    for (auto [v, byte] : {std::pair{200, 255}, {-300, 0}, {0, 128}}) {
      for (auto& x : mcu) x = int16_t(v);
      std::vector<uint8_t> f(64 * 17, 0xEE);
      k.storeMCU444ToVUYA(16, mcu, f.data(), 64);
      EXPECT_EQ(byte, f[0]);
      // The 4:4:4 store writes 0 to the fourth byte whatever the samples are, while the smooth
      // 4:2:0 stores tested below write 255.
      EXPECT_EQ(0, f[3]);
      EXPECT_EQ(byte, f[64 * 15 + 62]);
      EXPECT_EQ(0xEE, f[64 * 16]);  // guard line
    }
    // Planar rows: 15 lines write 8 chroma lines with the flag, 7 without.
    for (bool flag : {true, false}) {
      for (auto& x : mcu) x = 5;
      // The buffers have one line more than their plane, so a store that runs past its last line
      // changes an 0xEE byte.
      std::vector<uint8_t> y(16 * 17, 0xEE), u(8 * 9, 0xEE), w(8 * 9, 0xEE);
      uint8_t* planes[3] = {y.data(), u.data(), w.data()};
      int32_t strides[3] = {16, 8, 8};
      k.storeMCU420ToPlanarRows(15, mcu, mcu + k420Chroma0, planes, strides, flag);
      EXPECT_EQ(133, y[16 * 14]);
      EXPECT_EQ(0xEE, y[16 * 15]);
      int lines = flag ? 8 : 7;
      EXPECT_EQ(133, u[8 * (lines - 1)]);
      EXPECT_EQ(0xEE, u[8 * lines]);
      EXPECT_EQ(0xEE, w[8 * lines]);
    }
  }
}

TEST(DCTKernelsCasesTransfer, SmoothStores) {
  // Chroma row j of the first plane is 8j (constant along the row), so the
  // horizontal stage gives 32j and the vertical filter is visible directly.
  alignas(16) int16_t mcu[384] = {};
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) mcu[k420Chroma0 + 8 * j + i] = int16_t(8 * j);
  for (const KernelSet& k : AllTables()) {
    for (int rows : {16, 15, 1}) {
      std::vector<uint8_t> f(64 * 17, 0xEE);
      uint8_t* const frame = f.data();
      int32_t stride = 64;
      k.storeMCU420ToVUYASmooth(rows, nullptr, mcu, mcu + k420Chroma0, &frame, &stride);
      auto v = [&](int y) { return int(f[64 * y]) - 128; };
      if (rows == 16) {
        EXPECT_EQ(0, v(0));                            // (3 H0 + H0) >> 4: the first row repeated
        EXPECT_EQ((3 * 32 * 7 + 32 * 7) >> 4, v(15));  // the last row repeated
        EXPECT_EQ((3 * 32 + 0) >> 4, v(2));
      } else if (rows == 15) {
        // With 15 lines the last one takes its chroma row without the vertical filter, 224 >> 2 =
        // 56. Blending with row 6 would give (672 + 192) >> 4 = 54.
        EXPECT_EQ((32 * 7) >> 2, v(14));  // H(7) >> 2
      } else {
        EXPECT_EQ(0, v(0));  // H(0) >> 2
      }
      EXPECT_EQ(255, f[64 * (rows - 1) + 3]);
      EXPECT_EQ(0xEE, f[64 * rows]);
    }
  }
}

TEST(DCTKernelsCasesTransfer, Seams) {
  for (const KernelSet& k : AllTables()) {
    // Counts such as 5 and 7 do not divide into groups of four pixels, so the ends of the run are
    // tested as well as whole 16-byte steps.
    for (int count : {1, 5, 7, 16}) {
      std::vector<uint8_t> f(4 * 20 * 2);
      for (int i = 0; i < 20; ++i) {
        uint8_t* a = &f[4 * i];
        uint8_t* b = &f[80 + 4 * i];
        a[0] = a[1] = 0;
        b[0] = b[1] = 100;
        a[2] = a[3] = 9;
        b[2] = b[3] = 9;
      }
      // The pointer names the row below the seam, and the kernel also changes the row one stride
      // above it. Both sides move a quarter of the way towards each other, so 0 and 100 become 25
      // and 75, in the two chroma bytes only.
      k.smoothChromaSeamRows(count, f.data() + 80, 80);
      for (int i = 0; i < 20; ++i) {
        bool in = i < count;
        EXPECT_EQ(in ? 25 : 0, f[4 * i + 1]);
        EXPECT_EQ(in ? 75 : 100, f[80 + 4 * i]);
        EXPECT_EQ(9, f[4 * i + 2]);
        EXPECT_EQ(9, f[80 + 4 * i + 3]);
      }
    }
    for (int lines : {1, 3, 5, 16}) {
      std::vector<uint8_t> f(8 * 17);
      for (int l = 0; l < 17; ++l) {
        uint8_t* p = &f[8 * l];
        p[0] = p[1] = 0;
        p[4] = p[5] = 100;
        p[2] = p[3] = p[6] = p[7] = 9;
      }
      // Here the pointer names the pixel to the right of the seam, and the one four bytes before
      // it changes too, so a caller needs a valid pixel on the left.
      k.smoothChromaSeamColumns(lines, f.data() + 4, 8);
      for (int l = 0; l < 17; ++l) {
        bool in = l < lines;
        EXPECT_EQ(in ? 25 : 0, f[8 * l]);
        EXPECT_EQ(in ? 75 : 100, f[8 * l + 5]);
        EXPECT_EQ(9, f[8 * l + 6]);
      }
    }
  }
}

TEST(DCTKernelsCasesTransfer, RotateMCU) {
  alignas(16) int16_t mcu[384];
  auto fill = [&] {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) mcu[Plane16(x, y)] = int16_t(100 * y + x);
    for (int i = 0; i < 128; ++i) mcu[k420Chroma0 + i] = int16_t(1000 + i);
  };
  fill();
  // Column x now shows what stood at column (x + 3) mod 16, so column 13 wraps round to 0. The
  // rotation works in place, hence the fresh fill before each case.
  RotateMCU(mcu, 3, 0);
  EXPECT_EQ(3, mcu[Plane16(0, 0)]);
  EXPECT_EQ(0, mcu[Plane16(13, 0)]);
  EXPECT_EQ(2, mcu[Plane16(15, 0)]);
  EXPECT_EQ(1001, mcu[k420Chroma0]);  // chroma by one column
  EXPECT_EQ(1000, mcu[k420Chroma0 + 7]);
  fill();
  RotateMCU(mcu, 9, 0);
  EXPECT_EQ(9, mcu[Plane16(0, 0)]);
  EXPECT_EQ(8, mcu[Plane16(15, 0)]);
  fill();
  RotateMCU(mcu, 9, 5);
  EXPECT_EQ(100 * 5 + 9, mcu[Plane16(0, 0)]);
  // The last sample comes from column (15 + 9) mod 16 = 8 and line (15 + 5) mod 16 = 4, so both
  // directions wrap at once.
  EXPECT_EQ(100 * 4 + 8, mcu[Plane16(15, 15)]);
  EXPECT_EQ(1000 + 8 * 2 + 4, mcu[k420Chroma0]);  // chroma by 4 columns and 2 rows
}

}  // namespace
}  // namespace DCTCodec

namespace DCTCodec {
namespace {
TEST(DCTKernelsCasesTransfer, PlanarRowPairsMakeTheWholeLoad) {
  std::vector<uint8_t> y(24 * 16), u(12 * 8), v(12 * 8);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 5 + 1), v[i] = uint8_t(i * 3 + 2);
  // The strides are wider than the 16 luma and 8 chroma samples of a line, so a loader that
  // ignored them would read the wrong bytes from the second line on.
  int32_t strides[3] = {24, 12, 12};
  const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  alignas(16) int16_t whole[384], pairs[384];
  LoadMCU420FromPlanar(whole, whole, planes, strides);
  int16_t* l = pairs;
  int16_t* c = pairs + 256;
  const uint8_t* moving[3] = {y.data(), u.data(), v.data()};
  // A call takes two luma lines and one chroma line and moves the output and plane pointers on by
  // itself, so eight calls in a row make one macroblock. The plane pointers must end just below
  // it, ready for the next.
  for (int k = 0; k < 8; ++k) LoadMCU420PlanarRowPair(&l, &c, moving, strides);
  EXPECT_EQ(0, std::memcmp(whole, pairs, sizeof whole));
  EXPECT_EQ(y.data() + 16 * 24, moving[0]);
  EXPECT_EQ(u.data() + 8 * 12, moving[1]);
  // The aligned whole-macroblock store puts the same bytes back.
  std::vector<uint8_t> y2(y.size(), 0), u2(u.size(), 0), v2(v.size(), 0);
  uint8_t* out[3] = {y2.data(), u2.data(), v2.data()};
  StoreMCU420ToPlanar(whole, out, strides);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(0, std::memcmp(&y[24 * r], &y2[24 * r], 16));
  for (int r = 0; r < 8; ++r) EXPECT_EQ(0, std::memcmp(&v[12 * r], &v2[12 * r], 8));
  EXPECT_EQ(0, y2[16]);  // nothing right of the macroblock
}
}  // namespace
}  // namespace DCTCodec
