#include "codec/ZelVideoFrameCodec_DCT.h"

#include "codec/CodecSettings.h"

namespace ZelCodec {

const Olm::ClassID& ZelVideoFrameCodec_DCT::ClassID() {
  static const Olm::ClassID id("2798B524-9758-4465-B557-7B600322E2AD");
  return id;
}

ZelVideoFrameCodec_DCT::ZelVideoFrameCodec_DCT() : CodecObject(ClassID()) {
  CodecSettings::Refresh();
  SetUpWorkers(CodecSettings::DCTMaxThread(), &mWorkerCount, &mExecutor);
}

ZelVideoFrameCodec_DCT::~ZelVideoFrameCodec_DCT() = default;

Olm::Result ZelVideoFrameCodec_DCT::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>, uint8_t*,
                                                       uint32_t*,
                                                       const VideoFrameCompressionSettings*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>*,
                                                         uint8_t*, uint32_t, bool) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                                         uint32_t, uint32_t, uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::EstimateCompressionSettings(VideoFrameCompressionSettings*,
                                                                uint32_t, int32_t, int32_t,
                                                                moxmediatypes::PixelFormat, int32_t,
                                                                int32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_DCT",
                       "DCT/Huffman based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_DCT::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
