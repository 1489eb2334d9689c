// An MP3x payload from a render node or the disk cache, decoded into exactly
// the arrays the caller asked for.
#include "AudioFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codec = ZelCodec::CreateAudioBlockCodec_MP3();
  return DecodeAudioBlock(codec, data, size);
}
