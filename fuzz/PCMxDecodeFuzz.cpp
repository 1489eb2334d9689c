// A PCMx payload from a render node or the disk cache, decoded into exactly
// the arrays the caller asked for.
#include "AudioFuzzSupport.h"
#include "moxcore/debug/DebugDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codec = [] {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelCodec.PCMCodec.MaxThread", "1");
    return ZelCodec::CreateAudioBlockCodec_PCM();
  }();
  return DecodeAudioBlock(codec, data, size);
}
