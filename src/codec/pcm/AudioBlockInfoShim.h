#pragma once
// Stand-in until the codec records land.
#include <cstdint>
namespace ZelCodec {
struct AudioBlockInfo {
  uint32_t totalSize;
  uint32_t samplesPerChannel;
  uint32_t sampleRate;
  uint32_t channelCount;
};
}  // namespace ZelCodec
