#include "codec/ZelVideoGOPCodec_mcH264.h"

namespace ZelCodec {

const Olm::ClassID& ZelVideoGOPCodec_mcH264::ClassID() {
  static const Olm::ClassID id("3F51766D-CCA5-462E-A9FA-2B01A9A0BF2C");
  return id;
}

ZelVideoGOPCodec_mcH264::ZelVideoGOPCodec_mcH264() : CodecObject(ClassID()) {}

ZelVideoGOPCodec_mcH264::~ZelVideoGOPCodec_mcH264() {
  // An unfinished encode leaves its engine here; it is freed with the object.
}

Olm::Result ZelVideoGOPCodec_mcH264::ValidateSettings(GOPSettings*, bool) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::CompressStart(uint8_t*, uint32_t, const GOPSettings*,
                                                   uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::CompressFinish(uint32_t*) { return Olm::kResultUnsupported; }

Olm::Result ZelVideoGOPCodec_mcH264::DecompressStart(const uint8_t*, uint32_t, uint32_t*, uint32_t*,
                                                     uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::DecompressFinish() { return Olm::kResultUnsupported; }

Olm::Result ZelVideoGOPCodec_mcH264::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoGOPCodec_mcH264",
                       "Mainconcept H264 based GOP codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoGOPCodec_mcH264::MP4Mux(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_mcH264::GetRawH264Stream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
