/*
 * Turns float audio into packed maximum and minimum peaks, one entry for each group of
 * kPeakGroupSamples samples, and moves them between buffers and bytes. ReducePeaks fills a scratch
 * buffer for one block, EncodePeakItem and DecodePeakItem convert such a buffer to and from a
 * fixed byte layout, and CopyPeaksFromBlocks joins a range out of several blocks through the same
 * kind of scratch. AudioStopwatch stands apart and measures time with two clocks that check each
 * other.
 */
#include "source/PeakAudio.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "olm/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ZelMedia {

int16_t PeakValue(float sample) {
  // Tested first because clamp passes NaN through, and rounding it gives no defined value.
  if (std::isnan(sample)) return 0;
  const float v = std::clamp(sample, -1.0f, 1.0f);
  // The range is symmetric: -1 gives -32767, not -32768, and 0.5 gives 16383.5, which rounds to
  // 16384.
  return static_cast<int16_t>(std::lround(double(v) * 32767.0));
}

namespace {

// Comparisons with NaN are false, so a NaN in a group's first sample would otherwise stay as both
// its maximum and minimum.
float Ordered(float v) { return std::isnan(v) ? 0.0f : v; }

}  // namespace

// A last group that is short still gets an entry, so entries needs room for count divided by the
// group size, rounded up.
void ReducePeakGroupsPlain(const float* samples, uint32_t count, uint32_t* entries) {
  for (uint32_t start = 0, g = 0; start < count; start += kPeakGroupSamples, ++g) {
    const uint32_t end = std::min(count, start + kPeakGroupSamples);
    float max = Ordered(samples[start]), min = max;
    for (uint32_t i = start + 1; i < end; ++i) {
      const float v = Ordered(samples[i]);
      max = v > max ? v : max;
      min = v < min ? v : min;
    }
    entries[g] = MakePeakEntry(PeakValue(max), PeakValue(min));
  }
}

void ReducePeakGroupsSSE2(const float* samples, uint32_t count, uint32_t* entries) {
#if defined(__SSE2__)
  const uint32_t whole = count / kPeakGroupSamples;
  for (uint32_t g = 0; g < whole; ++g) {
    const float* p = samples + g * kPeakGroupSamples;
    // NaN lanes become 0 before they meet max and min, which would pass them on.
    __m128 v = _mm_loadu_ps(p);
    // The ordered comparison yields all ones for a number and all zeros for NaN, so the AND clears
    // just the NaN lanes.
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    __m128 max0 = v, min0 = v, max1 = v, min1 = v;
    for (uint32_t i = 4; i < kPeakGroupSamples; i += 8) {
      __m128 a = _mm_loadu_ps(p + i);
      // The second load is held back to the group's last four samples. In a group of 16, i = 12
      // reads samples 12 to 15 twice, which does not change a maximum or minimum. The group size
      // must be a multiple of 4 for the first load to stay inside the group.
      __m128 b = _mm_loadu_ps(p + std::min(i + 4, kPeakGroupSamples - 4));
      a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
      b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
      max0 = _mm_max_ps(max0, a);
      min0 = _mm_min_ps(min0, a);
      max1 = _mm_max_ps(max1, b);
      min1 = _mm_min_ps(min1, b);
    }
    __m128 mx = _mm_max_ps(max0, max1), mn = _mm_min_ps(min0, min1);
    // Folds four lanes into lane 0, halves first and then neighbours: 1, 5, 3, 2 becomes 3, 5, 3,
    // 5, and then lane 0 holds 5.
    mx = _mm_max_ps(mx, _mm_shuffle_ps(mx, mx, _MM_SHUFFLE(1, 0, 3, 2)));
    mx = _mm_max_ps(mx, _mm_shuffle_ps(mx, mx, _MM_SHUFFLE(2, 3, 0, 1)));
    mn = _mm_min_ps(mn, _mm_shuffle_ps(mn, mn, _MM_SHUFFLE(1, 0, 3, 2)));
    mn = _mm_min_ps(mn, _mm_shuffle_ps(mn, mn, _MM_SHUFFLE(2, 3, 0, 1)));
    entries[g] = MakePeakEntry(PeakValue(_mm_cvtss_f32(mx)), PeakValue(_mm_cvtss_f32(mn)));
  }
  if (whole * kPeakGroupSamples < count)
    ReducePeakGroupsPlain(samples + whole * kPeakGroupSamples, count - whole * kPeakGroupSamples,
                          entries + whole);
#else
  ReducePeakGroupsPlain(samples, count, entries);
#endif
}

void ReducePeaks(const Pk::AudioBuffer& block, Pk::IAudioWaveformBuffer& scratch) {
  const uint32_t channels = std::min(block.GetNumChannels(), scratch.GetNumChannels());
  const uint64_t room = std::min<uint64_t>(scratch.GetNumEntries(), kPeaksPerBlock);
  // The whole scratch is cleared first, so channels the block lacks and groups past its end read
  // as silence instead of an earlier block's peaks.
  for (uint32_t c = 0; c < scratch.GetNumChannels(); ++c)
    std::fill_n(scratch.GetChannel(c), scratch.GetNumEntries(), 0u);
  // Limits the samples to what the scratch and one block can hold, so the reducers do not write
  // past a channel's entries.
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(block.GetNumSamples(), room * kPeakGroupSamples));
  if (count == 0) return;
  const bool sse2 = (Olm::KernelFeatures() & Olm::kCpuSSE2) != 0;
  for (uint32_t c = 0; c < channels; ++c) {
    if (sse2)
      ReducePeakGroupsSSE2(block.GetChannel(c), count, scratch.GetChannel(c));
    else
      ReducePeakGroupsPlain(block.GetChannel(c), count, scratch.GetChannel(c));
  }
}

std::vector<uint8_t> EncodePeakItem(const Pk::IAudioWaveformBuffer& scratch, uint32_t channels) {
  // The size depends on the channel count alone. Channels or entries that the scratch lacks stay
  // zero.
  std::vector<uint8_t> out(kPeakItemBytesPerChannel * channels, 0);
  const uint64_t have = std::min<uint64_t>(scratch.GetNumEntries(), kPeaksPerBlock);
  for (uint32_t c = 0; c < channels && c < scratch.GetNumChannels(); ++c) {
    const uint32_t* entries = scratch.GetChannel(c);
    uint8_t* p = out.data() + c * kPeakItemBytesPerChannel;
    for (uint64_t g = 0; g < have; ++g, p += 4) {
      const uint32_t e = entries[g];
      // Lowest byte first on every machine: 0x11223344 is stored as 44 33 22 11.
      p[0] = uint8_t(e);
      p[1] = uint8_t(e >> 8);
      p[2] = uint8_t(e >> 16);
      p[3] = uint8_t(e >> 24);
    }
  }
  return out;
}

bool DecodePeakItem(const uint8_t* bytes, size_t size, uint32_t channels,
                    Pk::IAudioWaveformBuffer& scratch) {
  // All checks come before the first write, so a rejected item leaves the scratch as it was. The
  // size must match exactly.
  if (!bytes || channels == 0 || size != kPeakItemBytesPerChannel * channels ||
      scratch.GetNumChannels() < channels || scratch.GetNumEntries() < kPeaksPerBlock)
    return false;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint8_t* p = bytes + c * kPeakItemBytesPerChannel;
    uint32_t* entries = scratch.GetChannel(c);
    for (uint32_t g = 0; g < kPeaksPerBlock; ++g, p += 4)
      entries[g] =
          uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  return true;
}

PeakCopyResult CopyPeaksFromBlocks(Pk::IAudioWaveformBuffer& result, uint32_t startBlock,
                                   uint32_t startEntry, uint64_t count, uint32_t blockCount,
                                   Pk::IAudioWaveformBuffer& scratch,
                                   const PeakBlockSource& blockPeaks) {
  PeakCopyResult r;
  r.firstBlock = r.lastBlock = startBlock;
  const uint32_t channels = std::min(result.GetNumChannels(), scratch.GetNumChannels());
  const uint64_t room = result.GetNumEntries();
  // Only an offset within startBlock; a larger startEntry wraps and does not move on to a later
  // block.
  uint32_t o = startEntry % kPeaksPerBlock;
  uint64_t out = 0;
  for (uint32_t b = startBlock; b < blockCount && count > 0 && out < room; ++b, o = 0) {
    // The first block gives what follows the offset, later ones start at 0. With 100 peaks per
    // block, offset 90 and count 130, the blocks give 10, 100 and 20.
    const uint64_t n = std::min<uint64_t>(kPeaksPerBlock - o, count);
    r.lastBlock = b;
    r.any = true;
    // A block that cannot be had is copied as zeros; otherwise the scratch could still hold the
    // previous block's peaks.
    if (!blockPeaks(b, scratch))
      for (uint32_t c = 0; c < scratch.GetNumChannels(); ++c)
        std::fill_n(scratch.GetChannel(c), scratch.GetNumEntries(), 0u);
    const uint64_t copy = std::min<uint64_t>(n, room - out);
    // With a scratch too small for a block nothing is copied, and the result keeps its old entries
    // there.
    if (scratch.GetNumEntries() >= kPeaksPerBlock)
      for (uint32_t c = 0; c < channels; ++c)
        std::copy_n(scratch.GetChannel(c) + o, copy, result.GetChannel(c) + out);
    count -= n;
    out += n;
  }
  return r;
}

namespace {

bool ReadMonotonic(int64_t& ns) {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return false;
  ns = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  return true;
}

int64_t ReadCoarseMilliseconds() {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return 0;
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

AudioStopwatch::AudioStopwatch() : AudioStopwatch(&ReadMonotonic, &ReadCoarseMilliseconds) {}
AudioStopwatch::AudioStopwatch(FineClock fine, CoarseClock coarse) : mFine(fine), mCoarse(coarse) {}

double AudioStopwatch::Frequency() const {
  // Zero means not probed yet. If the probe fails, 1.0 only keeps the division defined, since
  // ElapsedSeconds then uses the coarse clock.
  if (mFrequency == 0) {
    int64_t probe = 0;
    mFrequencyValid = mFine(probe);
    mFrequency = mFrequencyValid ? 1e9 : 1.0;
  }
  return mFrequency;
}

void AudioStopwatch::Start() {
  mStopped = false;
  mCounterUsable = mFine(mCounterStart);
  mTickStart = mCoarse();
}

void AudioStopwatch::Stop() {
  // The fine clock is read first, so the stop value is taken even after a failed start; one failed
  // reading makes the pair unusable.
  mCounterUsable = mFine(mCounterStop) && mCounterUsable;
  mTickStop = mCoarse();
  mStopped = true;
}

double AudioStopwatch::ElapsedSeconds() const {
  int64_t counterStop = mCounterStop, tickStop = mTickStop;
  bool usable = mCounterUsable;
  // While running, both clocks are read into locals, so asking for the time does not stop the
  // watch.
  if (!mStopped) {
    usable = mFine(counterStop) && usable;
    tickStop = mCoarse();
  }
  // Must come before mFrequencyValid is read below, because the first call sets it.
  const double frequency = Frequency();
  const double ticks = double(tickStop - mTickStart) / 1000.0;
  double seconds = double(counterStop - mCounterStart) / frequency;
  // The coarse clock wins when the two differ by more than half a second: 3.2 s fine against 2.5 s
  // coarse gives 2.5.
  if (!usable || !mFrequencyValid || std::fabs(seconds - ticks) > 0.5) seconds = ticks;
  return seconds < 0 ? 0.0 : seconds;
}

}  // namespace ZelMedia
