#pragma once
// The host's waveform buffers: per-channel arrays of 32-bit peak entries.
#include <cstdint>

#include "olm/OlmUnknown.h"

namespace Pk {

class IAudioWaveformBuffer : public Olm::OlmUnknown {
 public:
  // Gives every channel `entries` entries, all 0. A size that cannot be held
  // leaves the buffer empty and answers 0xA00F0006 instead of throwing.
  virtual Olm::Result Resize(uint32_t channels, uint64_t entries) = 0;
  virtual uint32_t GetNumChannels() const = 0;
  virtual uint64_t GetNumEntries() const = 0;
  // Null for a channel past the count.
  virtual uint32_t* GetChannel(uint32_t channel) = 0;
  virtual const uint32_t* GetChannel(uint32_t channel) const = 0;
  static const Olm::InterfaceID& IID();
};

class AudioWaveformQueue {
 public:
  // An empty buffer (no channels), holding the only reference.
  static Olm::InterfaceRef<IAudioWaveformBuffer> CreateAudioWaveformBuffer();
};

}  // namespace Pk
