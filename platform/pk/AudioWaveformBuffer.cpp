/*
 * Implements the waveform buffer behind its interface. The queue's factory hands out an empty one,
 * Resize gives it storage, and entries are then read and written through the channel pointers.
 * Resize replaces the storage, so pointers taken before it must not be used after it. Nothing here
 * locks.
 */
#include "pk/AudioWaveformBuffer.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace Pk {

const Olm::InterfaceID& IAudioWaveformBuffer::IID() {
  static const Olm::InterfaceID id("9B1D54C2-3E07-4F6A-A2C8-5D1E0F7B6A31");
  return id;
}

namespace {

class AudioWaveformBuffer final : public IAudioWaveformBuffer {
 public:
  AudioWaveformBuffer() { mOlmRefs.SetObject(this); }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == IAudioWaveformBuffer::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<IAudioWaveformBuffer*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    return Olm::kResultNoInterface;
  }

  Olm::Result Resize(uint32_t channels, uint64_t entries) override {
    try {
      // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the
      // count short.
      if (entries > SIZE_MAX) throw std::length_error("entries");
      // Built aside and swapped in only when complete, so a throw halfway never leaves channels of
      // unequal length.
      std::vector<std::vector<uint32_t>> fresh(channels);
      for (auto& c : fresh) c.assign(static_cast<size_t>(entries), 0u);
      mChannels.swap(fresh);
      mEntries = entries;
      return Olm::kSuccess;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Both kinds of failure land here and drop the earlier contents too, so the channel and entry
    // counts agree at 0.
    mChannels.clear();
    mEntries = 0;
    return Olm::kResultOutOfMemory;
  }
  uint32_t GetNumChannels() const override { return static_cast<uint32_t>(mChannels.size()); }
  uint64_t GetNumEntries() const override { return mEntries; }
  uint32_t* GetChannel(uint32_t channel) override {
    return channel < mChannels.size() ? mChannels[channel].data() : nullptr;
  }
  const uint32_t* GetChannel(uint32_t channel) const override {
    return channel < mChannels.size() ? mChannels[channel].data() : nullptr;
  }

 private:
  ~AudioWaveformBuffer() override = default;
  Olm::ReferenceCount mOlmRefs;
  std::vector<std::vector<uint32_t>> mChannels;
  // Kept apart from the arrays: after Resize(0, 5) there are no channels, yet the entry count is
  // 5.
  uint64_t mEntries = 0;
};

}  // namespace

Olm::InterfaceRef<IAudioWaveformBuffer> AudioWaveformQueue::CreateAudioWaveformBuffer() {
  return Olm::InterfaceRef<IAudioWaveformBuffer>::Attach(new AudioWaveformBuffer());
}

}  // namespace Pk
