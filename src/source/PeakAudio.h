#pragma once
// Peaks of decoded audio blocks: the largest and smallest sample of every 256,
// as 16-bit values, and the form they are kept in on disk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Export.h"
#include "pk/AudioBuffer.h"
#include "pk/AudioWaveformBuffer.h"

namespace ZelMedia {

inline constexpr uint32_t kPeakGroupSamples = 256;
inline constexpr uint32_t kPeaksPerBlock = 256;
// A channel's peaks of one block on disk: 256 entries of 4 bytes.
inline constexpr size_t kPeakItemBytesPerChannel = 4 * kPeaksPerBlock;

// An entry holds the maximum in its low half and the minimum in its high
// half, so that its little-endian bytes are the maximum, then the minimum.
constexpr uint32_t MakePeakEntry(int16_t max, int16_t min) {
  return uint32_t(uint16_t(max)) | (uint32_t(uint16_t(min)) << 16);
}
constexpr int16_t PeakEntryMax(uint32_t e) { return static_cast<int16_t>(e & 0xFFFF); }
constexpr int16_t PeakEntryMin(uint32_t e) { return static_cast<int16_t>(e >> 16); }

// A sample as a peak value: within [-1, 1], times 32767, rounded half away
// from zero. NaN has no size and counts as 0.
ZELMEDIA_EXPORT int16_t PeakValue(float sample);

// The entries of count samples (count <= 65536): one per group of 256, the
// last over the samples it has. Both forms give the same entries.
ZELMEDIA_EXPORT void ReducePeakGroupsPlain(const float* samples, uint32_t count, uint32_t* entries);
ZELMEDIA_EXPORT void ReducePeakGroupsSSE2(const float* samples, uint32_t count, uint32_t* entries);

// Reduces a block into scratch (256 entries per channel). The scratch is
// zeroed first, so a short block leaves no entries of an earlier one behind.
ZELMEDIA_EXPORT void ReducePeaks(const Pk::AudioBuffer& block, Pk::IAudioWaveformBuffer& scratch);

// The "pek" item of a reduced block: every channel's 256 entries in turn.
ZELMEDIA_EXPORT std::vector<uint8_t> EncodePeakItem(const Pk::IAudioWaveformBuffer& scratch,
                                                    uint32_t channels);
// Fills scratch from an item; false, scratch untouched, unless the item is
// exactly 1024 bytes per channel (anything else counts as missing).
ZELMEDIA_EXPORT bool DecodePeakItem(const uint8_t* bytes, size_t size, uint32_t channels,
                                    Pk::IAudioWaveformBuffer& scratch);

// Fills scratch (256 entries per channel) with the peaks of a block; false
// when the block's peaks cannot be had, which leaves its entries 0.
using PeakBlockSource = std::function<bool(uint32_t block, Pk::IAudioWaveformBuffer& scratch)>;

struct PeakCopyResult {
  uint32_t firstBlock = 0, lastBlock = 0;  // the blocks asked of the source
  bool any = false;                        // whether any block was asked
};

// The walk of a peak request: count entries per channel into result (sized
// and zeroed by the caller) from entry `startEntry` of block `startBlock` on,
// block after block while blocks exist. Entries past the last block stay 0,
// and nothing is written past what result holds.
ZELMEDIA_EXPORT PeakCopyResult CopyPeaksFromBlocks(Pk::IAudioWaveformBuffer& result,
                                                   uint32_t startBlock, uint32_t startEntry,
                                                   uint64_t count, uint32_t blockCount,
                                                   Pk::IAudioWaveformBuffer& scratch,
                                                   const PeakBlockSource& blockPeaks);

// Times the peak road when performance measurement is on. Two clocks: a fine
// one, which may be unusable, and a coarse millisecond one, which is trusted
// when the fine one is unusable or the two disagree by more than half a second.
class ZELMEDIA_EXPORT AudioStopwatch {
 public:
  // Each reads now into its out value; false when the clock cannot be read.
  using FineClock = bool (*)(int64_t& nanoseconds);
  using CoarseClock = int64_t (*)();  // milliseconds
  AudioStopwatch();
  AudioStopwatch(FineClock fine, CoarseClock coarse);

  void Start();
  void Stop();
  // Seconds from the start to the stop, or to now while running; never negative.
  double ElapsedSeconds() const;

 private:
  double Frequency() const;

  FineClock mFine;
  CoarseClock mCoarse;
  int64_t mCounterStart = 0, mCounterStop = 0;
  int64_t mTickStart = 0, mTickStop = 0;
  mutable double mFrequency = 0;  // read lazily: counts per second, 1.0 when unavailable
  mutable bool mFrequencyValid = false;
  bool mCounterUsable = false;
  bool mStopped = false;
};

}  // namespace ZelMedia
