/*
 * Compresses and decompresses audio blocks by calling the MP3Codec functions. Each compress or
 * decompress call creates its own work buffers, so these methods pass no engine state from one
 * call to the next. Decompression and block queries read the payload header first, and decoding
 * starts only when the requested counts fit what that header states. Engine errors are reduced to
 * a plain failure, except in GetRawStream, which returns the engine's result as it is.
 */
#include "codec/ZelAudioBlockCodec_MP3.h"

#include "codec/AudioCodecSupport.h"
#include "codec/mp3/MP3Codec.h"

namespace ZelCodec {

// The constructor and GetCodecInfo both take the id from here, so the object and its description
// agree.
const Olm::ClassID& ZelAudioBlockCodec_MP3::ClassID() {
  static const Olm::ClassID id("5FF3FBC6-BC7F-4A79-845F-79CE1788D969");
  return id;
}

ZelAudioBlockCodec_MP3::ZelAudioBlockCodec_MP3() : CodecObject(ClassID()) {}

ZelAudioBlockCodec_MP3::~ZelAudioBlockCodec_MP3() = default;

Olm::Result ZelAudioBlockCodec_MP3::CompressAudioBlock(
    uint8_t* output, uint32_t* ioSize, const float* const* channels, uint32_t sampleRate,
    uint32_t samplesPerChannel, uint32_t channelCount,
    const AudioBlockCompressionSettings* settings) {
  uint32_t toCode = 0;
  // A channel layout that cannot be mapped is reported as unsupported, distinct from the general
  // failure used below.
  if (!ChannelsToCode(channelCount, settings, &toCode)) return Olm::kResultUnsupported;
  if (!ioSize) return Olm::kResultFailure;
  MP3Codec::WorkBuffers buffers;
  uint32_t size = 0;
  // *ioSize is the output capacity on entry and becomes the encoded size only on success. The
  // separate size variable keeps it unchanged when encoding fails.
  if (MP3Codec::EncodeBlock(buffers, channels, samplesPerChannel, output, ClampSize(*ioSize), &size,
                            sampleRate, toCode) != Olm::kSuccess)
    return Olm::kResultFailure;
  *ioSize = size;
  return Olm::kSuccess;
}

Olm::Result ZelAudioBlockCodec_MP3::DecompressAudioBlock(const uint8_t* payload, uint32_t size,
                                                         float** channels,
                                                         uint32_t samplesPerChannel,
                                                         uint32_t channelCount) {
  MP3Codec::WorkBuffers buffers;
  const int32_t bounded = ClampSize(size);
  AudioBlockInfo info{};
  if (MP3Codec::ReadHeader(payload, bounded, &info) != Olm::kSuccess) return Olm::kResultFailure;
  // Unsigned: counts from a peer's header may be anything.
  if (samplesPerChannel > info.samplesPerChannel || channelCount > info.channelCount)
    return Olm::kResultFailure;
  return MP3Codec::DecodeBlock(buffers, channels, samplesPerChannel, channelCount, payload,
                               bounded) == Olm::kSuccess
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelAudioBlockCodec_MP3::GetRawStream(uint8_t** ioBuffer, int32_t* ioSize) {
  return MP3Codec::GetRawStream(ioBuffer, ioSize);
}

// The payload names no total size; the size handed in stands for it.
Olm::Result ZelAudioBlockCodec_MP3::GetBlockInfo(const uint8_t* payload, uint32_t size,
                                                 AudioBlockInfo* out) {
  if (!out) return Olm::kResultFailure;
  // Parsed into a local record, so out keeps its old contents when the header is rejected.
  AudioBlockInfo info{};
  if (MP3Codec::ReadHeader(payload, ClampSize(size), &info) != Olm::kSuccess)
    return Olm::kResultFailure;
  info.totalSize = size;
  *out = info;
  return Olm::kSuccess;
}

// The payload is not looked at: each stream gets level 32 and constant 16, whatever its bit rate.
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
