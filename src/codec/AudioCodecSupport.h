#pragma once
#include <climits>
#include <cstdint>

#include "codec/ZelCodec.h"

namespace ZelCodec {

// The channels a compress call codes: all without settings or in mode 0, at
// most the first two in mode 1; any other mode is refused (false).
inline bool ChannelsToCode(uint32_t channelCount, const AudioBlockCompressionSettings* settings,
                           uint32_t* toCode) {
  if (!settings || settings->channelMode == 0) {
    *toCode = channelCount;
    return true;
  }
  if (settings->channelMode == 1) {
    *toCode = channelCount < 3 ? channelCount : 2;
    return true;
  }
  return false;
}

// The engines count bytes in 32-bit signed sizes; a larger buffer is used in part.
inline int32_t ClampSize(uint32_t size) {
  return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

}  // namespace ZelCodec
