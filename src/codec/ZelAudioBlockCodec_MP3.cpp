#include "codec/ZelAudioBlockCodec_MP3.h"

namespace ZelCodec {

const Olm::ClassID& ZelAudioBlockCodec_MP3::ClassID() {
  static const Olm::ClassID id("5FF3FBC6-BC7F-4A79-845F-79CE1788D969");
  return id;
}

ZelAudioBlockCodec_MP3::ZelAudioBlockCodec_MP3() : CodecObject(ClassID()) {}

ZelAudioBlockCodec_MP3::~ZelAudioBlockCodec_MP3() = default;

Olm::Result ZelAudioBlockCodec_MP3::CompressAudioBlock(uint8_t*, uint32_t*, const float* const*,
                                                       uint32_t, uint32_t, uint32_t,
                                                       const AudioBlockCompressionSettings*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_MP3::DecompressAudioBlock(const uint8_t*, uint32_t, float**,
                                                         uint32_t, uint32_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_MP3::GetRawStream(uint8_t**, int32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_MP3::GetBlockInfo(const uint8_t*, uint32_t, AudioBlockInfo*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_MP3::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {32, 16};
  return Olm::kSuccess;
}

Olm::Result ZelAudioBlockCodec_MP3::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelAudioBlockCodec_MP3", "MP3 based audio block codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

}  // namespace ZelCodec
