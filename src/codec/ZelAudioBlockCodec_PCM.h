/*
 * Declares the audio block codec that drives a PCM engine with several workers. Compression and
 * decompression share the one engine member, so an object handles one operation at a time. The
 * worker settings are set up in the constructor and used by both directions.
 */
#pragma once
#include <cstdint>

#include "codec/CodecObject.h"
#include "codec/ZelCodec.h"
#include "codec/pcm/PCMCodec.h"
#include "moxcore/threads/Executor.h"

namespace ZelCodec {

class ZelAudioBlockCodec_PCM final : public CodecObject<IZelAudioBlockCodec> {
 public:
  static const Olm::ClassID& ClassID();
  ZelAudioBlockCodec_PCM();

  Olm::Result CompressAudioBlock(uint8_t* output, uint32_t* ioSize, const float* const* channels,
                                 uint32_t sampleRate, uint32_t samplesPerChannel,
                                 uint32_t channelCount,
                                 const AudioBlockCompressionSettings* settings) override;
  Olm::Result DecompressAudioBlock(const uint8_t* payload, uint32_t size, float** channels,
                                   uint32_t samplesPerChannel, uint32_t channelCount) override;
  Olm::Result GetRawStream(uint8_t** ioBuffer, int32_t* ioSize) override;
  Olm::Result GetBlockInfo(const uint8_t* payload, uint32_t size, AudioBlockInfo* out) override;
  Olm::Result GetQualityInfo(const uint8_t* payload, uint32_t size, QualityInfo* out) override;
  Olm::Result GetCodecInfo(CodecInfo* out) override;

  // Workers this object runs its engine's pieces on.
  int32_t GetWorkerCount() const { return mWorkerCount; }
  bool HasExecutor() const { return mExecutor != nullptr; }

 private:
  // Private, so outside code can neither delete an object directly nor place one on the stack.
  ~ZelAudioBlockCodec_PCM() override;

  PCMCodec::Codec mEngine;
  // The engine is given the address of this field, not its value. It is declared after mEngine and
  // before mExecutor, and members are destroyed in reverse order, so the executor goes first.
  int32_t mWorkerCount = 1;
  moxcore::threads::AsyncExecutorPtr mExecutor;
};

}  // namespace ZelCodec
