#pragma once
// The host's audio-source interfaces, their operations in the host's slot order.
#include <cstdint>
#include <vector>

#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"
#include "pk/AudioBuffer.h"
#include "pk/AudioWaveformBuffer.h"

namespace Pk {

class IAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual moxmediatypes::FrameRate GetAudioFrameRate() = 0;
  virtual int32_t GetAudioChannelLayout() = 0;
  virtual uint32_t GetNumAudioChannels() = 0;
  virtual Olm::Result GetAudioChannelDescriptions(
      std::vector<moxmediatypes::AudioChannelDescription>& out) = 0;
  virtual uint32_t GetAudioSampleType() = 0;
  // Fills all of out from the position; blocks while missing audio is fetched.
  virtual Olm::Result GetAudio(int64_t ignored, AudioBuffer& out,
                               const moxmediatypes::TickTime& position) = 0;
  virtual uint64_t GetEmptyAudioResult(uint64_t& out) = 0;
};

class IAsyncAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual void PrefetchAudio(const moxmediatypes::TickTime& time, uint32_t sampleCount) = 0;
  // From memory only: 0, or 0xA007012F when some of it was not there.
  virtual Olm::Result GetPrefetchedAudioRenderThread(const moxmediatypes::TickTime& position,
                                                     AudioBuffer& out) = 0;
  virtual Olm::Result GetPrefetchedAudio(const moxmediatypes::TickTime& position,
                                         AudioBuffer& out) = 0;
};

class IPeakAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual Olm::InterfaceRef<IAudioWaveformBuffer> GetPeakAudio(
      int64_t ignored, const moxmediatypes::TickTime& position,
      const moxmediatypes::FrameRate& peakRate, uint64_t count) = 0;
};

}  // namespace Pk
