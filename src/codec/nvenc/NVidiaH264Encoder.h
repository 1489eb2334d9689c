#pragma once
#include <cstdint>

#include "Export.h"
#include "codec/h264/H264StreamHeader.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

class Session;

// Encodes one GOP on a session borrowed from the process-wide service.
class ZELMEDIA_EXPORT Encoder {
 public:
  Encoder() = default;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Starts the service when needed and borrows a session.
  Olm::Result Initialize(uint32_t* outDeviceIndex, bool noWait);
  Olm::Result EncodeStart(uint8_t* output, uint32_t capacity, const H264EncoderSettings* settings);
  // Kinds 0 and 1 planar 4:2:0, 2 and 3 packed V, U, Y, x.
  Olm::Result EncodeFrame(uint8_t* const planes[3], const int32_t strides[3], uint32_t kind);
  // GPU frames of float samples: nothing is encoded, 0xA00F0001.
  Olm::Result EncodeGPUFrame(void* memory, int32_t pitch);
  Olm::Result EncodeFinish(uint32_t* outTotalSize);

 private:
  Session* mSession = nullptr;
  uint64_t mStartTick = 0;
};

}  // namespace NVidiaH264Codec
