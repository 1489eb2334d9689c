// Arbitrary bytes decoded block by block with the luminance and the
// chrominance tables until an error or the end of the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ipp/IppHuffman.h"
#include "ipp/IppJpegTables.h"

namespace {
struct Tables {
  IppiDecodeHuffmanSpec* dc[2];
  IppiDecodeHuffmanSpec* ac[2];
  Tables() {
    using namespace IppJpeg;
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcLuminanceBits, kDcLuminanceValues, &dc[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcLuminanceBits, kAcLuminanceValues, &ac[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcChrominanceBits, kDcChrominanceValues, &dc[1]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcChrominanceBits, kAcChrominanceValues, &ac[1]);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tables tables;
  if (size > (1 << 20)) return 0;
  // An exact copy, so a read past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  IppiDecodeHuffmanState* state = nullptr;
  ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&state);
  for (int t = 0; t < 2; ++t) {
    ippiDecodeHuffmanStateInit_JPEG_8u(state);
    int pos = 0;
    Ipp16s dc = 0;
    Ipp16s block[64];
    // Every block consumes bits, so this ends within 8 x size + 1 blocks.
    for (size_t n = 0; n <= 8 * size + 1; ++n)
      if (ippiDecodeHuffman8x8_JPEG_1u16s_C1(copy.get(), int(size), &pos, block, &dc, tables.dc[t],
                                             tables.ac[t], state) != ippStsNoErr)
        break;
  }
  ippiDecodeHuffmanStateFree_JPEG_8u(state);
  return 0;
}
