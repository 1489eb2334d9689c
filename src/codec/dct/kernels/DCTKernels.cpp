/*
 * Chooses one implementation per kernel for the running CPU and routes the public kernel functions
 * to it. A table is filled with the plain forms, then overlaid by the SSE2 and SSSE3 forms the
 * feature bits allow, and kept in a function-local static shared by the whole process. Most entry
 * points only forward through that table; the block loops, the planar row-pair loader and the row
 * part of the MCU rotation are written out here on top of it.
 */
#include "codec/dct/kernels/DCTKernels.h"

#include "codec/dct/kernels/MCULayout.h"
#include "olm/CpuFeatures.h"

namespace DCTCodec {

void InstallPlainTransformKernels(KernelSet& s);
void InstallPlainTransferKernels(KernelSet& s);
void InstallSSE2TransferKernels(KernelSet& s);
void InstallSSSE3TransformKernels(KernelSet& s);
void InstallSSSE3TransferKernels(KernelSet& s);

void InstallPlainKernels(KernelSet& s) {
  InstallPlainTransformKernels(s);
  InstallPlainTransferKernels(s);
}
// Only transfer kernels have an SSE2 step, so with SSE2 but no SSSE3 the transform entries keep
// their plain forms.
void InstallSSE2Kernels(KernelSet& s) { InstallSSE2TransferKernels(s); }
void InstallSSSE3Kernels(KernelSet& s) {
  InstallSSSE3TransformKernels(s);
  InstallSSSE3TransferKernels(s);
}

// The order matters: each installer writes over entries of the one before, so the plain forms must
// go first and the highest set last. The levels are nested too: feature bits with SSSE3 but
// without SSE2 give the plain table.
KernelSet BuildKernelSet(uint32_t features) {
  // Zeroed first, so an entry that no installer fills is a null pointer and a call through it
  // fails.
  KernelSet s{};
  InstallPlainKernels(s);
  if (!(features & Olm::kCpuSSE2)) return s;
  InstallSSE2Kernels(s);
  if (!(features & Olm::kCpuSSSE3)) return s;
  InstallSSSE3Kernels(s);
  return s;
}

namespace {
// Keeps the feature bits beside the table built from them, so what is reported cannot differ from
// what is installed.
struct ProcessTable {
  uint32_t features;
  KernelSet set;
};
// The local static is built on the first call, once even if threads race. A static initialiser
// elsewhere that calls a kernel before this unit's own initialisers run therefore still gets a
// complete table.
const ProcessTable& Table() {
  static const ProcessTable table = [] {
    const uint32_t f = Olm::KernelFeatures();
    return ProcessTable{f, BuildKernelSet(f)};
  }();
  return table;
}
// Filled while the library loads, before any codec exists.
[[maybe_unused]] const ProcessTable& gLoadTimeTable = Table();
}  // namespace

const KernelSet& Kernels() { return Table().set; }
uint32_t ActiveKernelFeatures() { return Table().features; }

void ForwardDCTQuantize(int16_t* b, const int16_t* r) { Kernels().forwardDCTQuantize(b, r); }
// Blocks lie back to back, 64 values each, so block i starts at b + 64 * i. The pointer is looked
// up once for the run, and a count of zero or less does nothing. The other block loops work the
// same way.
void ForwardDCTQuantizeBlocks(int16_t* b, const int16_t* r, int n) {
  auto f = Kernels().forwardDCTQuantize;
  for (int i = 0; i < n; ++i) f(b + 64 * i, r);
}
void DequantizeInverseDCT(int16_t* b, const int16_t* q) { Kernels().dequantizeInverseDCT(b, q); }
void DequantizeInverseDCTBlocks(int16_t* b, const int16_t* q, int n) {
  auto f = Kernels().dequantizeInverseDCT;
  for (int i = 0; i < n; ++i) f(b + 64 * i, q);
}
void Quantize(int16_t* b, const int16_t* r) { Kernels().quantize(b, r); }
void QuantizeBlocks(int16_t* b, const int16_t* r, int n) {
  auto f = Kernels().quantize;
  for (int i = 0; i < n; ++i) f(b + 64 * i, r);
}
void QuantizeFieldBlock(int16_t* b, const int16_t* r) { Kernels().quantizeFieldBlock(b, r); }
void QuantizeFieldBlocks(int16_t* b, const int16_t* r, int n) {
  auto f = Kernels().quantizeFieldBlock;
  for (int i = 0; i < n; ++i) f(b + 64 * i, r);
}
void DequantizeFieldBlock(int16_t* b, const int16_t* q) { Kernels().dequantizeFieldBlock(b, q); }
void DequantizeFieldBlocks(int16_t* b, const int16_t* q, int n) {
  auto f = Kernels().dequantizeFieldBlock;
  for (int i = 0; i < n; ++i) f(b + 64 * i, q);
}
void Requantize(int16_t* b, const int16_t* q, const int16_t* r) { Kernels().requantize(b, q, r); }
void RequantizeBlocks(int16_t* b, const int16_t* q, const int16_t* r, int n) {
  auto f = Kernels().requantize;
  for (int i = 0; i < n; ++i) f(b + 64 * i, q, r);
}
uint32_t FieldBlockMask(const int16_t* luma) { return Kernels().fieldBlockMask(luma); }
void InverseDCTRowPair(InverseRowClasses c, int16_t* outA, int16_t* outB, int16_t* inA,
                       int16_t* inB) {
  // The mask keeps the index inside the four-entry array whatever value was cast to the enum.
  Kernels().inverseDCTRowPair[int(c) & 3](outA, outB, inA, inB);
}
void ForwardDCTRowPairQuantize(ForwardRows rows, int16_t* block, const int16_t* r, int16_t* inA,
                               int16_t* inB) {
  Kernels().forwardDCTRowPairQuantize[int(rows) & 3](block, r, inA, inB);
}

void LoadMCU420FromVUYA(int16_t* l, int16_t* c, const uint8_t* const* f, const int32_t* s,
                        int rows) {
  Kernels().loadMCU420FromVUYA(l, c, f, s, rows);
}
void LoadMCU4420FromVUYA(int16_t* m, int16_t* c, const uint8_t* const* f, const int32_t* s,
                         int rows) {
  Kernels().loadMCU4420FromVUYA(m, c, f, s, rows);
}
void LoadMCU444FromVUYA(int16_t* m, int16_t* c, const uint8_t* const* f, const int32_t* s,
                        int rows) {
  Kernels().loadMCU444FromVUYA(m, c, f, s, rows);
}
void LoadMCU422FromPacked422(int16_t* l, int16_t* c, const uint8_t* const* f, const int32_t* s,
                             int rows) {
  Kernels().loadMCU422FromPacked422(l, c, f, s, rows);
}
void LoadMCU420FromPacked422(int16_t* l, int16_t* c, const uint8_t* const* f, const int32_t* s,
                             int rows) {
  Kernels().loadMCU420FromPacked422(l, c, f, s, rows);
}
void LoadMCU420FromBGRA(int16_t* l, int16_t* c, const uint8_t* const* f, const int32_t* s,
                        int rows) {
  Kernels().loadMCU420FromBGRA(l, c, f, s, rows);
}
void LoadMCU420FromPlanar(int16_t* l, int16_t* c, const uint8_t* const* p, const int32_t* s,
                          int rows) {
  Kernels().loadMCU420FromPlanar(l, c, p, s, rows);
}
// Full-height form: all 16 luma rows of the macroblock.
void LoadMCU420FromPlanar(int16_t* l, int16_t* c, const uint8_t* const* p, const int32_t* s) {
  Kernels().loadMCU420FromPlanar(l, c, p, s, 16);
}
// Loads two luma rows and the one chroma row they share, then moves the caller's pointers on, so
// eight calls in a row fill a 4:2:0 MCU. The left luma blocks are contiguous, so stepping 16
// values per call runs from the upper block into the lower one after four calls. The plane
// pointers in the caller's array are changed; the strides are not.
void LoadMCU420PlanarRowPair(int16_t** luma, int16_t** chroma, const uint8_t** planes,
                             const int32_t* strides) {
  using namespace MCULayout;
  int16_t* l = *luma;
  int16_t* c = *chroma;
  for (int dy = 0; dy < 2; ++dy) {
    const uint8_t* p = planes[0] + int64_t(dy) * strides[0];
    for (int x = 0; x < 8; ++x) {
      // Centres the samples on zero for the transform: 0 becomes -128 and 255 becomes 127.
      l[8 * dy + x] = int16_t(p[x] - 128);
      l[kRightHalf + 8 * dy + x] = int16_t(p[8 + x] - 128);
    }
  }
  for (int x = 0; x < 8; ++x) {
    c[x] = int16_t(planes[1][x] - 128);
    // The second chroma block follows the first, 64 values on.
    c[64 + x] = int16_t(planes[2][x] - 128);
  }
  // Widened before doubling, so a large stride cannot overflow 32 bits.
  planes[0] += 2 * int64_t(strides[0]);
  planes[1] += strides[1];
  planes[2] += strides[2];
  *luma += 16;
  *chroma += 8;
}

void StoreMCU420ToPlanar(const int16_t* mcu, uint8_t* const* p, const int32_t* s) {
  Kernels().storeMCU420ToPlanarRows(16, mcu, mcu + MCULayout::k420Chroma0, p, s, false);
}
void StoreMCU420ToPlanarRows(int rows, const int16_t* l, const int16_t* c, uint8_t* const* p,
                             const int32_t* s, bool last) {
  Kernels().storeMCU420ToPlanarRows(rows, l, c, p, s, last);
}
void StoreMCU422ToPacked422(int rows, const int16_t* l, const int16_t* c, uint8_t* f, int32_t s) {
  Kernels().storeMCU422ToPacked422(rows, l, c, f, s);
}
void StoreMCU444ToVUYA(int rows, const int16_t* m, uint8_t* f, int32_t s) {
  Kernels().storeMCU444ToVUYA(rows, m, f, s);
}
void StoreMCU420ToVUYA(int rows, const int16_t* a, const int16_t* l, const int16_t* c,
                       uint8_t* const* f, const int32_t* s) {
  Kernels().storeMCU420ToVUYA(rows, a, l, c, f, s);
}
void StoreMCU4420ToVUYA(int rows, const int16_t* a, const int16_t* l, const int16_t* c,
                        uint8_t* const* f, const int32_t* s) {
  Kernels().storeMCU4420ToVUYA(rows, a, l, c, f, s);
}
void StoreMCU420ToVUYASmooth(int rows, const int16_t* a, const int16_t* l, const int16_t* c,
                             uint8_t* const* f, const int32_t* s) {
  Kernels().storeMCU420ToVUYASmooth(rows, a, l, c, f, s);
}
void StoreMCU4420ToVUYASmooth(int rows, const int16_t* a, const int16_t* l, const int16_t* c,
                              uint8_t* const* f, const int32_t* s) {
  Kernels().storeMCU4420ToVUYASmooth(rows, a, l, c, f, s);
}

void InterpolateChromaRows(const int16_t* a, const int16_t* b, int16_t* out) {
  Kernels().interpolateChromaRows(a, b, out);
}

void SmoothChromaSeamRows(int count, uint8_t* below, int32_t stride) {
  // An empty seam never reaches the kernel, so its variants need not handle a count of zero or
  // less.
  if (count > 0) Kernels().smoothChromaSeamRows(count, below, stride);
}
void SmoothChromaSeamColumns(int lines, uint8_t* right, int32_t stride) {
  if (lines > 0) Kernels().smoothChromaSeamColumns(lines, right, stride);
}
void RotateMCUColumns(int16_t* dst, const int16_t* src, int shift) {
  // Shifts wrap at the 16-pixel width: -1 becomes 15 and 16 becomes 0.
  Kernels().rotateMCUColumns(dst, src, shift & 15);
}

// Rotates a 4:2:0 MCU cyclically by s columns and t rows, both taken modulo 16. The column kernel
// handles luma and chroma together; the rows are moved here.
void RotateMCU(int16_t* mcu, int s, int t) {
  using namespace MCULayout;
  s &= 15;
  t &= 15;
  if (t == 0) {
    // Source and destination are the same buffer here, so each variant of the column kernel must
    // work in place.
    if (s != 0) RotateMCUColumns(mcu, mcu, s);
    return;
  }
  alignas(16) int16_t scratch[k420Values];
  // Called even when s is 0, because it also makes the copy that the row moves read from; moving
  // rows within mcu would overwrite rows not yet read.
  RotateMCUColumns(scratch, mcu, s);
  for (int y = 0; y < 16; ++y) {
    // Row t moves to the top and the rows above it wrap to the bottom: with t = 3, row 3 goes to 0
    // and row 0 to 13.
    int d = (y - t + 16) & 15;
    for (int h = 0; h < 2; ++h)
      for (int x = 0; x < 8; ++x)
        mcu[h * kRightHalf + 8 * d + x] = scratch[h * kRightHalf + 8 * y + x];
  }
  // Chroma has half the rows, so an odd shift rounds down: t = 3 moves luma by 3 rows and chroma
  // by 1.
  int tc = t / 2;
  for (int p = 0; p < 2; ++p)
    for (int y = 0; y < 8; ++y) {
      int d = (y - tc + 8) & 7;
      for (int x = 0; x < 8; ++x)
        mcu[k420Chroma0 + 64 * p + 8 * d + x] = scratch[k420Chroma0 + 64 * p + 8 * y + x];
    }
}

}  // namespace DCTCodec
