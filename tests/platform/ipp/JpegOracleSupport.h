#pragma once
// Blocks of quantised coefficients written and read by the JPEG library as a
// one-scan baseline file whose components stand for predictor chains.
#include <cstdint>
#include <vector>

namespace JpegOracle {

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
