#pragma once
// Test pictures and the JPEG library as decoder and reference encoder.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace JPEGTest {

// B, G, R, A pixels, tightly packed: gradients, fine texture, edges and noise.
std::vector<uint8_t> MakePicture(int width, int height, uint32_t seed = 1);

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // From the stream's headers, natural order.
  uint16_t quant[2][64] = {};
  uint8_t densityUnit = 0;
  uint16_t xDensity = 0, yDensity = 0;
};
Decoded Decode(const uint8_t* data, size_t size);

// Quantised coefficients as the library reads them: per component, blocks of
// 64 (natural order) row by row over the MCU-padded block grid.
struct Coefficients {
  bool ok = false;
  int blocksWide[3] = {}, blocksHigh[3] = {};
  std::vector<int16_t> blocks[3];
};
Coefficients ReadCoefficients(const uint8_t* data, size_t size);

// The library's own baseline 4:2:0 encode of the same B, G, R, A picture.
std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& bgra, int width, int height,
                                     int quality);
// The library's quality tables (natural order) for a quality.
void ReferenceQuantTables(int quality, uint16_t out[2][64]);

// PSNR of decoded R, G, B against the B, G, R, A source over columns [x0, x1).
double PSNR(const std::vector<uint8_t>& bgra, const Decoded& d, int x0 = 0, int x1 = -1);

}  // namespace JPEGTest
