/*
 * Makes two passes over the frame: luma is copied line by line from the odd source bytes, then
 * each chroma line is the rounded average of two source lines picked by the frame or field layout.
 */
#include "mcsdk/encoder/UyvyToI420.h"

#include <cstddef>

namespace mcsdk {

void UyvyToI420(const uint8_t* src, int srcStride, int width, int height, bool interlaced,
                uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(r) * srcStride;
    uint8_t* d = y + static_cast<ptrdiff_t>(r) * yStride;
    for (int x = 0; x < width; ++x) d[x] = s[2 * x + 1];
  }
  const int pairs = width / 2;
  for (int c = 0; c < height / 2; ++c) {
    // Field f's chroma line j comes from its field lines 2j and 2j+1, which are
    // frame lines 4j+f and 4j+f+2.
    int top = interlaced ? 4 * (c / 2) + (c % 2) : 2 * c;
    // When interlaced, c = 0, 1, 2, 3 average the line pairs 0/2, 1/3, 4/6 and 5/7.
    int bottom = interlaced ? top + 2 : top + 1;
    const uint8_t* a = src + static_cast<ptrdiff_t>(top) * srcStride;
    const uint8_t* b = src + static_cast<ptrdiff_t>(bottom) * srcStride;
    uint8_t* du = u + static_cast<ptrdiff_t>(c) * uStride;
    uint8_t* dv = v + static_cast<ptrdiff_t>(c) * vStride;
    for (int k = 0; k < pairs; ++k) {
      // The bytes widen to int before adding, so 255 + 255 + 1 cannot wrap; halves round up.
      du[k] = static_cast<uint8_t>((a[4 * k] + b[4 * k] + 1) >> 1);
      dv[k] = static_cast<uint8_t>((a[4 * k + 2] + b[4 * k + 2] + 1) >> 1);
    }
  }
}

}  // namespace mcsdk
