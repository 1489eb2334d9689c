#include "codec/ZelVideoFrameCodec_JPEG.h"

namespace ZelCodec {

const Olm::ClassID& ZelVideoFrameCodec_JPEG::ClassID() {
  static const Olm::ClassID id("15C65CD1-799F-4996-ADCF-FE912F5EA324");
  return id;
}

ZelVideoFrameCodec_JPEG::ZelVideoFrameCodec_JPEG() : CodecObject(ClassID()) {}

ZelVideoFrameCodec_JPEG::~ZelVideoFrameCodec_JPEG() = default;

Olm::Result ZelVideoFrameCodec_JPEG::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>,
                                                        uint8_t*, uint32_t*,
                                                        const VideoFrameCompressionSettings*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>*,
                                                          uint8_t*, uint32_t, bool) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                                          uint32_t, uint32_t, uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::EstimateCompressionSettings(VideoFrameCompressionSettings*,
                                                                 uint32_t, int32_t, int32_t,
                                                                 moxmediatypes::PixelFormat,
                                                                 int32_t, int32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 32};
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JPEG::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_JPEG", "JPEG based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_JPEG::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
