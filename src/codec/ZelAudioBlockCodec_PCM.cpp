#include "codec/ZelAudioBlockCodec_PCM.h"

#include "codec/CodecSettings.h"

namespace ZelCodec {

const Olm::ClassID& ZelAudioBlockCodec_PCM::ClassID() {
  static const Olm::ClassID id("D457F7B4-FA63-4785-92B6-997E4916B3A9");
  return id;
}

ZelAudioBlockCodec_PCM::ZelAudioBlockCodec_PCM() : CodecObject(ClassID()) {
  CodecSettings::Refresh();
  SetUpWorkers(CodecSettings::PCMMaxThread(), &mWorkerCount, &mExecutor);
}

ZelAudioBlockCodec_PCM::~ZelAudioBlockCodec_PCM() = default;

Olm::Result ZelAudioBlockCodec_PCM::CompressAudioBlock(uint8_t*, uint32_t*, const float* const*,
                                                       uint32_t, uint32_t, uint32_t,
                                                       const AudioBlockCompressionSettings*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_PCM::DecompressAudioBlock(const uint8_t*, uint32_t, float**,
                                                         uint32_t, uint32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_PCM::GetRawStream(uint8_t**, int32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_PCM::GetBlockInfo(const uint8_t*, uint32_t, AudioBlockInfo*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_PCM::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 0};
  return Olm::kSuccess;
}

Olm::Result ZelAudioBlockCodec_PCM::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelAudioBlockCodec_PCM", "Lossless audio codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

}  // namespace ZelCodec
