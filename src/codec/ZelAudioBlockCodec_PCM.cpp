/*
 * Compresses and decompresses audio blocks by splitting the work of one PCM engine over several
 * workers. Each operation starts the engine with the buffers, lets RunEnginePieces call the
 * next-block step until no blocks remain, and then closes with a finish or statistics step. The
 * engine is a member and holds the job between these steps, so operations on one object must not
 * overlap. Compression learns its output size by reading back the header it has just written.
 */
#include "codec/ZelAudioBlockCodec_PCM.h"

#include <climits>

#include "codec/AudioCodecSupport.h"
#include "codec/CodecSettings.h"

namespace ZelCodec {

const Olm::ClassID& ZelAudioBlockCodec_PCM::ClassID() {
  static const Olm::ClassID id("D457F7B4-FA63-4785-92B6-997E4916B3A9");
  return id;
}

ZelAudioBlockCodec_PCM::ZelAudioBlockCodec_PCM() : CodecObject(ClassID()) {
  // Comes before PCMMaxThread so that the worker limit is taken from refreshed settings.
  CodecSettings::Refresh();
  SetUpWorkers(CodecSettings::PCMMaxThread(), &mWorkerCount, &mExecutor);
}

ZelAudioBlockCodec_PCM::~ZelAudioBlockCodec_PCM() = default;

Olm::Result ZelAudioBlockCodec_PCM::CompressAudioBlock(
    uint8_t* output, uint32_t* ioSize, const float* const* channels, uint32_t sampleRate,
    uint32_t samplesPerChannel, uint32_t channelCount,
    const AudioBlockCompressionSettings* settings) {
  uint32_t toCode = 0;
  if (!ChannelsToCode(channelCount, settings, &toCode)) return Olm::kResultUnsupported;
  // The engine takes the channel count as a signed value, and a larger count would turn negative
  // in the cast below.
  if (!ioSize || toCode > static_cast<uint32_t>(INT32_MAX)) return Olm::kResultFailure;
  mEngine.SetEncodeThreadCount(&mWorkerCount);
  const int32_t capacity = ClampSize(*ioSize);
  if (mEngine.EncodeStart(channels, samplesPerChannel, output, capacity, sampleRate,
                          static_cast<int32_t>(toCode)) != Olm::kSuccess)
    return Olm::kResultFailure;
  // The lambda gets a worker number and nothing else, because EncodeStart has already given the
  // engine its buffers. NoMoreBlocks is the status that marks the end of the work rather than an
  // error.
  if (RunEnginePieces(
          mWorkerCount, [this](int32_t w) { return mEngine.EncodeNextBlock(w); },
          kPCMStatus_NoMoreBlocks) != Olm::kSuccess)
    return Olm::kResultFailure;
  AudioBlockInfo info{};
  // The order matters: the header is read only after EncodeFinish has succeeded, and its total
  // size is what the caller receives. On failure *ioSize still holds the capacity.
  if (mEngine.EncodeFinish() != Olm::kSuccess ||
      PCMCodec::Codec::GetHeaderInfo(output, capacity, &info) != Olm::kSuccess)
    return Olm::kResultFailure;
  *ioSize = info.totalSize;
  return Olm::kSuccess;
}

Olm::Result ZelAudioBlockCodec_PCM::DecompressAudioBlock(const uint8_t* payload, uint32_t size,
                                                         float** channels,
                                                         uint32_t samplesPerChannel,
                                                         uint32_t channelCount) {
  mEngine.SetDecodeThreadCount(&mWorkerCount);
  const int32_t bounded = ClampSize(size);
  AudioBlockInfo info{};
  // The header is read before DecodeStart so that a request for more samples or channels than the
  // block states is refused before any decoding.
  if (PCMCodec::Codec::GetHeaderInfo(payload, bounded, &info) != Olm::kSuccess)
    return Olm::kResultFailure;
  // Unsigned: counts from a peer's header may be anything.
  if (samplesPerChannel > info.samplesPerChannel || channelCount > info.channelCount)
    return Olm::kResultFailure;
  // The engine takes the channel count before the sample count, the reverse of this method's
  // parameters. Both are uint32_t, so a swap would compile unnoticed.
  if (mEngine.DecodeStart(channels, channelCount, samplesPerChannel, payload, bounded) !=
      Olm::kSuccess)
    return Olm::kResultFailure;
  if (RunEnginePieces(
          mWorkerCount, [this](int32_t w) { return mEngine.DecodeNextBlock(w); },
          kPCMStatus_NoMoreBlocks) != Olm::kSuccess)
    return Olm::kResultFailure;
  // The result of the statistics step decides the return value, so a decode whose blocks all
  // succeeded can still report failure here.
  return mEngine.TraceStatistics() == Olm::kSuccess ? Olm::kSuccess : Olm::kResultFailure;
}

Olm::Result ZelAudioBlockCodec_PCM::GetRawStream(uint8_t**, int32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelAudioBlockCodec_PCM::GetBlockInfo(const uint8_t* payload, uint32_t size,
                                                 AudioBlockInfo* out) {
  if (!out) return Olm::kResultFailure;
  // The total size comes from the payload's own header, unlike the MP3 codec, which reports the
  // size handed in.
  return PCMCodec::Codec::GetHeaderInfo(payload, ClampSize(size), out) == Olm::kSuccess
             ? Olm::kSuccess
             : Olm::kResultFailure;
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
