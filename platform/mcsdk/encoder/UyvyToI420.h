#pragma once
#include <cstdint>

namespace mcsdk {

// Packed 4:2:2 (U Y0 V Y1) to planar 4:2:0. Chroma lines are averaged in
// pairs; for interlaced frames only with lines of the same field, so one
// field's colour never reaches the other. Height must be even (a multiple of
// four when interlaced), width even.
void UyvyToI420(const uint8_t* src, int srcStride, int width, int height, bool interlaced,
                uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride);

}  // namespace mcsdk
