#include "codec/ZelVideoGOPCodec_nvH264.h"

namespace ZelCodec {

const Olm::ClassID& ZelVideoGOPCodec_nvH264::ClassID() {
  static const Olm::ClassID id("F51E3AA5-1173-45B8-B375-C7EDDFF73013");
  return id;
}

ZelVideoGOPCodec_nvH264::ZelVideoGOPCodec_nvH264() : CodecObject(ClassID()) {}

ZelVideoGOPCodec_nvH264::~ZelVideoGOPCodec_nvH264() {
  // An unfinished encode leaves its engine here; it is freed with the object.
}

Olm::Result ZelVideoGOPCodec_nvH264::ValidateSettings(GOPSettings*, bool) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressStart(uint8_t*, uint32_t, const GOPSettings*,
                                                   uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressFinish(uint32_t*) { return Olm::kResultUnsupported; }

Olm::Result ZelVideoGOPCodec_nvH264::DecompressStart(const uint8_t*, uint32_t, uint32_t*, uint32_t*,
                                                     uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::DecompressFinish() { return Olm::kResultUnsupported; }

Olm::Result ZelVideoGOPCodec_nvH264::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoGOPCodec_nvH264",
                       "HW Accelerated H264 based GOP codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoGOPCodec_nvH264::MP4Mux(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::GetRawH264Stream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
