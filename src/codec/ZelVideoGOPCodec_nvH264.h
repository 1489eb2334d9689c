#pragma once
#include <cstdint>

#include "codec/CodecObject.h"
#include "codec/GOPCodecSupport.h"
#include "codec/ZelCodec.h"
#include "codec/h264/H264StreamHeader.h"

namespace NVidiaH264Codec {
class Encoder;
}

namespace ZelCodec {

// What the hardware encoder is handed for one frame: the GPU route's memory
// and pitch, or a plane set of the picture kind the encoder converts from.
struct HardwareFrame {
  bool gpuRoute = false;
  void* gpuMemory = nullptr;
  int32_t gpuPitch = 0;
  uint8_t* planes[3] = {};
  int32_t strides[3] = {};
  uint32_t kind = 0;
  // Keep the planes valid: the reduced frame and any converted copy.
  Olm::InterfaceRef<Kw::IVideoFrame> working;
  PreparedFrame prepared;
};

// Brings a frame to what the encoder takes for an encode of width x height;
// separate from the encoder so that it can be checked without a device.
Olm::Result PrepareHardwareFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, int32_t width,
                                 int32_t height, HardwareFrame* out);

class ZelVideoGOPCodec_nvH264 final : public CodecObject<IZelVideoGOPCodec> {
 public:
  static const Olm::ClassID& ClassID();
  ZelVideoGOPCodec_nvH264();

  Olm::Result ValidateSettings(GOPSettings* settings, bool adjust) override;
  Olm::Result CompressStart(uint8_t* output, uint32_t capacity, const GOPSettings* settings,
                            uint32_t* outDeviceIndex) override;
  Olm::Result CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame) override;
  Olm::Result CompressFinish(uint32_t* outPayloadSize) override;
  Olm::Result DecompressStart(const uint8_t* payload, uint32_t size, uint32_t* out1, uint32_t* out2,
                              uint32_t* out3) override;
  Olm::Result DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame) override;
  Olm::Result DecompressFinish() override;
  Olm::Result GetQualityInfo(const uint8_t* payload, uint32_t size, QualityInfo* out) override;
  Olm::Result GetCodecInfo(CodecInfo* out) override;
  Olm::Result MP4Mux(const uint8_t* payload, uint32_t size, uint8_t* output,
                     uint32_t* ioSize) override;
  Olm::Result GetRawH264Stream(uint8_t** ioBuffer, uint32_t* ioSize) override;

 private:
  ~ZelVideoGOPCodec_nvH264() override;

  // The encoder of an encode in progress; null otherwise.
  NVidiaH264Codec::Encoder* mEncoder = nullptr;
  // The record of the running encode; every frame must have its size.
  H264EncoderSettings mSettings;
};

}  // namespace ZelCodec
