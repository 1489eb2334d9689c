#include "codec/nvenc/NVidiaH264Encoder.h"

#include "codec/ZelCodecResults.h"
#include "codec/nvenc/NVidiaH264Service.h"

namespace NVidiaH264Codec {

Encoder::~Encoder() = default;

Olm::Result Encoder::Initialize(uint32_t* outDeviceIndex, bool) {
  Olm::Result r = Service::Instance().Start();
  if (r != Olm::kSuccess) return r;
  (void)outDeviceIndex;
  // A started service offers no session until the session steps exist.
  return ZelCodec::kNVENCResult_NoSession;
}

Olm::Result Encoder::EncodeStart(uint8_t*, uint32_t, const H264EncoderSettings*) {
  return Olm::kResultFailure;
}

Olm::Result Encoder::EncodeFrame(uint8_t* const*, const int32_t*, uint32_t) {
  return Olm::kResultFailure;
}

Olm::Result Encoder::EncodeGPUFrame(void*, int32_t) { return Olm::kResultFailure; }

Olm::Result Encoder::EncodeFinish(uint32_t*) { return Olm::kResultFailure; }

}  // namespace NVidiaH264Codec
