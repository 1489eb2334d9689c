#include "codec/ZelVideoFrameCodec_JXR.h"

#include "codec/ZelVideoFrameCodec_Uncompressed.h"

namespace ZelCodec {

// Carries the uncompressed codec's GUID, as peers expect.
const Olm::ClassID& ZelVideoFrameCodec_JXR::ClassID() {
  return ZelVideoFrameCodec_Uncompressed::ClassID();
}

ZelVideoFrameCodec_JXR::ZelVideoFrameCodec_JXR() : CodecObject(ClassID()) {}

ZelVideoFrameCodec_JXR::~ZelVideoFrameCodec_JXR() = default;

Olm::Result ZelVideoFrameCodec_JXR::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>, uint8_t*,
                                                       uint32_t*,
                                                       const VideoFrameCompressionSettings*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>*,
                                                         uint8_t*, uint32_t, bool) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                                         uint32_t, uint32_t, uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::EstimateCompressionSettings(VideoFrameCompressionSettings*,
                                                                uint32_t, int32_t, int32_t,
                                                                moxmediatypes::PixelFormat, int32_t,
                                                                int32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 32};
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JXR::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_JXR", "JPEG-XR based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_JXR::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
