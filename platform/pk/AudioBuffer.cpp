/*
 * Holds float audio with one vector per channel and offers a movable window onto it. AudioBuffer
 * owns the samples, and its Init sets the channel and sample counts that the other methods work
 * from. AudioSubBuffer only points at a buffer and adds an offset; it reads the buffer's current
 * size on each query, so the buffer must outlive its use.
 */
#include "pk/AudioBuffer.h"

#include <algorithm>
#include <cstring>

namespace Pk {

AudioBuffer::AudioBuffer(uint32_t capacity, bool zeroOnInit)
    : mZeroOnInit(zeroOnInit), mCapacity(capacity) {}

AudioBuffer::~AudioBuffer() = default;

void AudioBuffer::Init(uint32_t channels, uint32_t samples) {
  mChannels.resize(channels);
  mPointers.resize(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    std::vector<float>& a = mChannels[c];
    // With mCapacity reserved, later Init calls for up to that many samples reuse a channel's
    // storage.
    if (a.capacity() < mCapacity) a.reserve(mCapacity);
    // Without zeroing, resize clears only the samples it adds: growing from 256 to 512 keeps the
    // first 256 as they were.
    if (mZeroOnInit)
      a.assign(samples, 0.0f);
    else
      a.resize(samples);
    // Taken after the resize, since growth can move the storage and leave an earlier pointer
    // dangling.
    mPointers[c] = a.data();
  }
  mSamples = samples;
}

void AudioBuffer::Zero() {
  const uint32_t n = GetNumSamples();
  for (uint32_t c = 0, channels = GetNumChannels(); c < channels; ++c)
    if (n) std::memset(GetChannel(c), 0, sizeof(float) * n);
}

void AudioBuffer::NotifySamplesWritten() { ++mNotifications; }

uint32_t AudioBuffer::CopyFrom(const AudioBuffer& source, uint32_t n) {
  // The shortest length wins: asking for 512 with 256 here and 300 in the source copies 256.
  // Channels beyond the smaller count stay untouched.
  n = std::min({n, GetNumSamples(), source.GetNumSamples()});
  const uint32_t channels = std::min(GetNumChannels(), source.GetNumChannels());
  if (n == 0) return 0;
  for (uint32_t c = 0; c < channels; ++c)
    std::memcpy(GetChannel(c), source.GetChannel(c), sizeof(float) * n);
  return n;
}

uint32_t AudioBuffer::GetNumChannels() const { return static_cast<uint32_t>(mChannels.size()); }
uint32_t AudioBuffer::GetNumSamples() const { return mSamples; }

float* AudioBuffer::GetChannel(uint32_t channel) {
  return channel < mChannels.size() ? mChannels[channel].data() : nullptr;
}
const float* AudioBuffer::GetChannel(uint32_t channel) const {
  return channel < mChannels.size() ? mChannels[channel].data() : nullptr;
}

void AudioSubBuffer::Init(uint32_t channels) { mChannels = channels; }
void AudioSubBuffer::Init(uint32_t channels, uint32_t) { Init(channels); }

void AudioSubBuffer::Assign(AudioBuffer& buffer, uint32_t offset) {
  mBuffer = &buffer;
  mOffset = offset;
}

void AudioSubBuffer::ShiftOffset(uint32_t n) {
  if (!mBuffer) return;
  const uint32_t size = mBuffer->GetNumSamples();
  // Stops at the buffer's end: size 512, offset 500 and n 100 give 500 + min(100, 12) = 512.
  // Limiting n first also keeps the sum from overflowing.
  mOffset = mOffset >= size ? mOffset : mOffset + std::min(n, size - mOffset);
}

uint32_t AudioSubBuffer::GetNumChannels() const {
  return mBuffer ? std::min(mChannels, mBuffer->GetNumChannels()) : 0;
}

uint32_t AudioSubBuffer::GetNumSamples() const {
  if (!mBuffer) return 0;
  const uint32_t size = mBuffer->GetNumSamples();
  return mOffset < size ? size - mOffset : 0;
}

float* AudioSubBuffer::GetChannel(uint32_t channel) {
  // A window at or past the end has no samples and gives null, so no pointer beyond the data is
  // formed.
  if (channel >= GetNumChannels() || GetNumSamples() == 0) return nullptr;
  return mBuffer->GetChannel(channel) + mOffset;
}
const float* AudioSubBuffer::GetChannel(uint32_t channel) const {
  if (channel >= GetNumChannels() || GetNumSamples() == 0) return nullptr;
  return static_cast<const AudioBuffer*>(mBuffer)->GetChannel(channel) + mOffset;
}

}  // namespace Pk
