#pragma once
// The host's audio buffers: one float array per channel, and views into them.
#include <cstdint>
#include <vector>

namespace Pk {

class AudioBuffer {
 public:
  // capacity: samples per channel kept ready, so that sizing up to it does not
  // reallocate. zeroOnInit: Init leaves every sample at 0, so a writer that
  // stops early never exposes what an earlier use left behind.
  AudioBuffer(uint32_t capacity, bool zeroOnInit);
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  // The order of the first three is the host's: callers reach the notification
  // as the third virtual method.
  virtual void Init(uint32_t channels, uint32_t samples);
  // Zeroes every sample this buffer or view covers.
  virtual void Zero();
  // Told once the samples of a request are written; we only count the calls.
  virtual void NotifySamplesWritten();

  // Copies min(n, both sample counts) samples of every channel both hold from
  // source; answers the samples copied. Never reads or writes outside either.
  virtual uint32_t CopyFrom(const AudioBuffer& source, uint32_t n);

  virtual uint32_t GetNumChannels() const;
  virtual uint32_t GetNumSamples() const;
  // Null for a channel past the count.
  virtual float* GetChannel(uint32_t channel);
  virtual const float* GetChannel(uint32_t channel) const;
  virtual ~AudioBuffer();

  // The channel arrays as the codecs take them; valid until the next Init.
  float** GetChannelPointers() { return mPointers.data(); }
  uint32_t GetNotificationCount() const { return mNotifications; }

 private:
  bool mZeroOnInit;
  uint32_t mCapacity;
  uint32_t mSamples = 0;
  std::vector<std::vector<float>> mChannels;
  std::vector<float*> mPointers;
  uint32_t mNotifications = 0;
};

// A window onto another buffer from an offset to its end. It follows the
// buffer's current size, so it never reaches outside it; the buffer must
// outlive the view.
class AudioSubBuffer : public AudioBuffer {
 public:
  AudioSubBuffer() : AudioBuffer(0, false) {}

  // The channels the view shows at most.
  void Init(uint32_t channels);
  // A view cannot size what it looks at: only the channel count is taken.
  void Init(uint32_t channels, uint32_t samples) override;
  void Assign(AudioBuffer& buffer, uint32_t offset);
  // Moves the window on by n samples (no further than the buffer's end).
  void ShiftOffset(uint32_t n);
  uint32_t GetOffset() const { return mOffset; }

  uint32_t GetNumChannels() const override;
  uint32_t GetNumSamples() const override;
  float* GetChannel(uint32_t channel) override;
  const float* GetChannel(uint32_t channel) const override;

 private:
  AudioBuffer* mBuffer = nullptr;
  uint32_t mChannels = 0;
  uint32_t mOffset = 0;
};

}  // namespace Pk
