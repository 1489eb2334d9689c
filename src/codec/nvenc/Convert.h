#pragma once
#include <cstdint>

#include "Export.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

// A CPU frame into an NV12 staging picture: luma rows at luma, interleaved
// chroma rows at chroma, both at pitch. Kinds 0 and 1 take planar 4:2:0
// planes; kinds 2 and 3 packed V, U, Y, x pixels in plane 0, whose chroma is
// the average of averages of each 2 x 2 block. Source strides may be negative.
// 0xA00F0001 for any other kind.
using ConvertFunction = Olm::Result (*)(uint32_t kind, uint32_t width, uint32_t height,
                                        const uint8_t* const planes[3], const int32_t strides[3],
                                        uint8_t* luma, uint8_t* chroma, uint32_t pitch);

// The plain reference and the processor's best form (identical bytes).
ZELMEDIA_EXPORT Olm::Result ConvertPlain(uint32_t kind, uint32_t width, uint32_t height,
                                         const uint8_t* const planes[3], const int32_t strides[3],
                                         uint8_t* luma, uint8_t* chroma, uint32_t pitch);
ZELMEDIA_EXPORT Olm::Result ConvertSIMD(uint32_t kind, uint32_t width, uint32_t height,
                                        const uint8_t* const planes[3], const int32_t strides[3],
                                        uint8_t* luma, uint8_t* chroma, uint32_t pitch);
// The plain form, overridden by the one `features` (Olm::CpuFeature bits) allow.
ZELMEDIA_EXPORT ConvertFunction BuildConvert(uint32_t features);
// The form the encoder uses, built once from Olm::KernelFeatures.
ZELMEDIA_EXPORT ConvertFunction SelectConvert();

}  // namespace NVidiaH264Codec
