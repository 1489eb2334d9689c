#pragma once
#include <cstdint>

#include "Export.h"
#include "codec/h264/H264StreamHeader.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

// The header readers of the hardware encoder's payloads (same header, no
// truncation test).
class Codec {
 public:
  ZELMEDIA_EXPORT static Olm::Result ValidateHeader(const void* data, int32_t size);
  ZELMEDIA_EXPORT static Olm::Result GetHeaderInfo(H264HeaderInfo* out, const void* data,
                                                   uint32_t size);
};

}  // namespace NVidiaH264Codec
