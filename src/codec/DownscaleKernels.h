#pragma once
#include <cstdint>

namespace ZelDownscale {

// One output row from 2 (2:1) or 4 (4:1) source rows at base + offsets[i].
// width counts output samples of a plane, or pixels of a packed row.
using RowKernel = void (*)(const uint8_t* base, const int32_t* offsets, uint8_t* out,
                           int32_t width);

enum class Layout { Planar, Packed4, LumaFirst422, LumaSecond422 };
// Box2: (a0 + a1 + b0 + b1) >> 2; Field2: (3 (a0 + a1) + b0 + b1) >> 3; Box4: 4 x 4 >> 4.
enum class Filter { Box2, Field2, Box4 };

// One kernel per layout and filter.
struct RowKernels {
  RowKernel kernel[4][3];
  RowKernel At(Layout layout, Filter filter) const { return kernel[int(layout)][int(filter)]; }
};
// The plain forms, overridden by every form `features` (Olm::CpuFeature bits)
// allows.
RowKernels BuildRowKernels(uint32_t features);
// The kernel Olm::KernelFeatures allows at the time of the call.
RowKernel SelectRowKernel(Layout layout, Filter filter);

}  // namespace ZelDownscale
