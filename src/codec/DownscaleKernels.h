#pragma once
#include <cstdint>
#include <vector>

namespace ZelDownscale {

// One output row from 2 (2:1) or 4 (4:1) source rows at base + offsets[i].
// width counts output samples of a plane, or pixels of a packed row.
using RowKernel = void (*)(const uint8_t* base, const int32_t* offsets, uint8_t* out,
                           int32_t width);

enum class Layout { Planar, Packed4, LumaFirst422, LumaSecond422 };
// Box2: (a0 + a1 + b0 + b1) >> 2; Field2: (3 (a0 + a1) + b0 + b1) >> 3; Box4: 4 x 4 >> 4.
enum class Filter { Box2, Field2, Box4 };
enum class Feature { None, SSE2, SSSE3 };

struct KernelVariant {
  const char* name;
  Feature feature;
  RowKernel kernel;
};

// Every variant of one kernel, the plain reference first.
const std::vector<KernelVariant>& RowKernelVariants(Layout layout, Filter filter);
// The best variant the processor and the SIMD cap allow.
RowKernel SelectRowKernel(Layout layout, Filter filter);
// Whether a feature is usable now (processor and cap).
bool FeatureAvailable(Feature feature);

}  // namespace ZelDownscale
