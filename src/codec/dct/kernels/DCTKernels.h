#pragma once
// Pixel, transform and quantisation kernels of the DCT codec. Every kernel has
// a plain reference and may have SIMD variants with the same results to the
// bit; the process-wide table is built once at load from Olm::KernelFeatures.
#include <cstdint>

namespace DCTCodec {

// The row classes of the inverse row-pair instances (first row, second row).
// The whole inverse transform pairs rows (0, 1), (2, 3), (4, 5) and (7, 6).
enum class InverseRowClasses { C4C1 = 0, C2C3 = 1, C4C3 = 2, C1C2 = 3 };
// The output rows of the forward row-pair instances; both rows of a pair
// share one class.
enum class ForwardRows { R0R4 = 0, R2R6 = 1, R1R7 = 2, R3R5 = 3 };

// The table of every kernel that has variants. Blocks are 64 int16 values,
// row-major; MCU layouts as in MCULayout.h.
struct KernelSet {
  // Transform and quantisation.
  void (*forwardDCTQuantize)(int16_t* block, const int16_t* reciprocals);
  void (*dequantizeInverseDCT)(int16_t* block, const int16_t* quantisers);
  void (*quantize)(int16_t* block, const int16_t* reciprocals);
  void (*quantizeFieldBlock)(int16_t* block, const int16_t* reciprocals);
  void (*dequantizeFieldBlock)(int16_t* block, const int16_t* quantisers);
  void (*requantize)(int16_t* block, const int16_t* quantisers, const int16_t* reciprocals);
  uint32_t (*fieldBlockMask)(const int16_t* lumaBlocks);
  // Row stages on their own, indexed by InverseRowClasses and ForwardRows.
  void (*inverseDCTRowPair[4])(int16_t* outA, int16_t* outB, int16_t* inA, int16_t* inB);
  void (*forwardDCTRowPairQuantize[4])(int16_t* block, const int16_t* reciprocals, int16_t* inA,
                                       int16_t* inB);

  // Loaders: frame to MCU.
  void (*loadMCU420FromVUYA)(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                             const int32_t* stride, int rows);
  void (*loadMCU4420FromVUYA)(int16_t* mcu, int16_t* chromaBase, const uint8_t* const* frame,
                              const int32_t* stride, int rows);
  void (*loadMCU444FromVUYA)(int16_t* mcu, int16_t* unused, const uint8_t* const* frame,
                             const int32_t* stride, int rows);
  void (*loadMCU422FromPacked422)(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                                  const int32_t* stride, int rows);
  void (*loadMCU420FromPacked422)(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                                  const int32_t* stride, int rows);
  void (*loadMCU420FromBGRA)(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                             const int32_t* stride, int rows);
  void (*loadMCU420FromPlanar)(int16_t* luma, int16_t* chromaBase, const uint8_t* const* planes,
                               const int32_t* strides, int rows);

  // Stores: MCU to frame.
  void (*storeMCU420ToPlanarRows)(int rows, const int16_t* luma, const int16_t* chroma,
                                  uint8_t* const* planes, const int32_t* strides, bool lastChroma);
  void (*storeMCU422ToPacked422)(int rows, const int16_t* luma, const int16_t* chromaBase,
                                 uint8_t* frame, int32_t stride);
  void (*storeMCU444ToVUYA)(int rows, const int16_t* mcu, uint8_t* frame, int32_t stride);
  void (*storeMCU420ToVUYA)(int rows, const int16_t* alpha, const int16_t* luma,
                            const int16_t* chroma, uint8_t* const* frame, const int32_t* stride);
  void (*storeMCU4420ToVUYA)(int rows, const int16_t* alpha, const int16_t* luma,
                             const int16_t* chroma, uint8_t* const* frame, const int32_t* stride);
  void (*storeMCU420ToVUYASmooth)(int rows, const int16_t* alpha, const int16_t* luma,
                                  const int16_t* chroma, uint8_t* const* frame,
                                  const int32_t* stride);
  void (*storeMCU4420ToVUYASmooth)(int rows, const int16_t* alpha, const int16_t* luma,
                                   const int16_t* chroma, uint8_t* const* frame,
                                   const int32_t* stride);

  // The horizontal stage of the smooth chroma upsampling.
  void (*interpolateChromaRows)(const int16_t* a, const int16_t* b, int16_t* out);

  // Edges.
  void (*smoothChromaSeamRows)(int count, uint8_t* below, int32_t stride);
  void (*smoothChromaSeamColumns)(int lines, uint8_t* right, int32_t stride);
  void (*rotateMCUColumns)(int16_t* dst, const int16_t* src, int shift);
};

// The process-wide table, filled at load time and read-only afterwards.
const KernelSet& Kernels();
// The Olm::CpuFeature bits the process table was built from.
uint32_t ActiveKernelFeatures();
// The plain forms, overridden by every form `features` (Olm::CpuFeature bits)
// allows; the checker builds one per level.
KernelSet BuildKernelSet(uint32_t features);

// The forms of one instruction set, each over what the lower sets installed.
void InstallPlainKernels(KernelSet& set);
void InstallSSE2Kernels(KernelSet& set);
void InstallSSSE3Kernels(KernelSet& set);

// ---- Transform and quantisation entry points ----
void ForwardDCTQuantize(int16_t* block, const int16_t* reciprocals);
void ForwardDCTQuantizeBlocks(int16_t* first, const int16_t* reciprocals, int count);
void DequantizeInverseDCT(int16_t* block, const int16_t* quantisers);
void DequantizeInverseDCTBlocks(int16_t* first, const int16_t* quantisers, int count);
void Quantize(int16_t* block, const int16_t* reciprocals);
void QuantizeBlocks(int16_t* first, const int16_t* reciprocals, int count);
void QuantizeFieldBlock(int16_t* block, const int16_t* reciprocals);
void QuantizeFieldBlocks(int16_t* first, const int16_t* reciprocals, int count);
void DequantizeFieldBlock(int16_t* block, const int16_t* quantisers);
void DequantizeFieldBlocks(int16_t* first, const int16_t* quantisers, int count);
void Requantize(int16_t* block, const int16_t* quantisers, const int16_t* reciprocals);
void RequantizeBlocks(int16_t* first, const int16_t* quantisers, const int16_t* reciprocals,
                      int count);
uint32_t FieldBlockMask(const int16_t* lumaBlocks);
// The row stage of the inverse transform on two dequantised rows: outA and
// outB receive the row results of inA and inB. The inputs are left holding
// their values in multiply-add order (x0 x2 x4 x6 x1 x3 x5 x7); the outputs
// are written last, so they may be the input rows themselves.
void InverseDCTRowPair(InverseRowClasses classes, int16_t* outA, int16_t* outB, int16_t* inA,
                       int16_t* inB);
// The row stage of the forward transform with quantisation on two rows of
// column results: inA becomes the first row of `rows` in `block`, inB the
// second, quantised with the reciprocals of those rows; no other row of
// `block` is touched. The inputs are left holding their sums and differences
// (s0 s1 s2 s3 d0 d1 d2 d3); the outputs are written last.
void ForwardDCTRowPairQuantize(ForwardRows rows, int16_t* block, const int16_t* reciprocals,
                               int16_t* inA, int16_t* inB);

// ---- Macroblock transfer ----
void LoadMCU420FromVUYA(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                        const int32_t* stride, int rows);
void LoadMCU4420FromVUYA(int16_t* mcu, int16_t* chromaBase, const uint8_t* const* frame,
                         const int32_t* stride, int rows);
void LoadMCU444FromVUYA(int16_t* mcu, int16_t* unused, const uint8_t* const* frame,
                        const int32_t* stride, int rows);
void LoadMCU422FromPacked422(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                             const int32_t* stride, int rows);
void LoadMCU420FromPacked422(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                             const int32_t* stride, int rows);
void LoadMCU420FromBGRA(int16_t* luma, int16_t* chromaBase, const uint8_t* const* frame,
                        const int32_t* stride, int rows);
void LoadMCU420FromPlanar(int16_t* luma, int16_t* chromaBase, const uint8_t* const* planes,
                          const int32_t* strides, int rows);
void LoadMCU420FromPlanar(int16_t* luma, int16_t* chromaBase, const uint8_t* const* planes,
                          const int32_t* strides);
void LoadMCU420PlanarRowPair(int16_t** luma, int16_t** chroma, const uint8_t** planes,
                             const int32_t* strides);

void StoreMCU420ToPlanar(const int16_t* mcu, uint8_t* const* planes, const int32_t* strides);
void StoreMCU420ToPlanarRows(int rows, const int16_t* luma, const int16_t* chroma,
                             uint8_t* const* planes, const int32_t* strides, bool lastChroma);
void StoreMCU422ToPacked422(int rows, const int16_t* luma, const int16_t* chromaBase,
                            uint8_t* frame, int32_t stride);
void StoreMCU444ToVUYA(int rows, const int16_t* mcu, uint8_t* frame, int32_t stride);
void StoreMCU420ToVUYA(int rows, const int16_t* unused, const int16_t* luma, const int16_t* chroma,
                       uint8_t* const* frame, const int32_t* stride);
void StoreMCU4420ToVUYA(int rows, const int16_t* alpha, const int16_t* luma, const int16_t* chroma,
                        uint8_t* const* frame, const int32_t* stride);
void StoreMCU420ToVUYASmooth(int rows, const int16_t* unused, const int16_t* luma,
                             const int16_t* chroma, uint8_t* const* frame, const int32_t* stride);
void StoreMCU4420ToVUYASmooth(int rows, const int16_t* alpha, const int16_t* luma,
                              const int16_t* chroma, uint8_t* const* frame, const int32_t* stride);

// Two chroma rows of 8 into four rows of 8: out rows 0 and 1 are the even
// output columns of a and b (3c[i] + c[i-1]), rows 2 and 3 the odd ones
// (3c[i] + c[i+1]), the edge values repeated, 16-bit wrapping.
void InterpolateChromaRows(const int16_t* a, const int16_t* b, int16_t* out);

// `below` is the first line under the seam; the line above it is at below - stride.
void SmoothChromaSeamRows(int count, uint8_t* below, int32_t stride);
// `right` is the first pixel right of the seam; lines follow `stride` apart.
void SmoothChromaSeamColumns(int lines, uint8_t* right, int32_t stride);
void RotateMCU(int16_t* mcu420, int columnShift, int rowShift);
void RotateMCUColumns(int16_t* dst, const int16_t* src, int shift);

}  // namespace DCTCodec
