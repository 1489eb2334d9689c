#pragma once
// Blocks of quantised coefficients written and read by the JPEG library as a
// one-scan baseline file whose components stand for predictor chains.
#include <setjmp.h>

#include <cstdint>
#include <cstdio>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace JpegOracle {

// The library's errors jump back to the caller's setjmp(jump); its messages are dropped.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
jpeg_error_mgr* SilentErrors(ErrorManager* err);

struct Block {
  int16_t v[64];  // natural order
};

// blocks[c] holds the blocks of component c in coding order; every component
// has the same count. tables[c]: 0 luminance, 1 chrominance (Annex K).
struct Scan {
  std::vector<std::vector<Block>> blocks;
  std::vector<int> tables;
};

// The whole file, and the entropy-coded bytes between SOS and EOI.
std::vector<uint8_t> WriteFile(const Scan& scan);
std::vector<uint8_t> EntropyBytes(const std::vector<uint8_t>& file);
// The file with its entropy-coded bytes replaced.
std::vector<uint8_t> ReplaceEntropyBytes(const std::vector<uint8_t>& file,
                                         const std::vector<uint8_t>& bytes);
// Coefficients of every component, in the order written; false when the
// library refuses the file.
bool ReadCoefficients(const std::vector<uint8_t>& file, int components, int blocksPerComponent,
                      std::vector<std::vector<Block>>* out);

}  // namespace JpegOracle
