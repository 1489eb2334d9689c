/*
 * Compresses float audio into independently coded blocks of 16-bit samples and restores it.
 * EncodeStart writes the header and resets the shared counters, workers call EncodeNextBlock until
 * it reports no more blocks, and EncodeFinish then fills in the total size. DecodeStart checks the
 * header and all blocks before DecodeNextBlock hands them out the same way. Each worker keeps its
 * stream and scratch in its own slot. Encoding and decoding share one block counter, so an object
 * does one job at a time.
 */
#include "codec/pcm/PCMCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/ZelCodec.h"
#include "moxcore/trace/Trace.h"

namespace PCMCodec {

namespace {

constexpr int kHeaderBytes = 24;
// Smallest block: the 4-byte block header and one word of bitstream.
constexpr int kMinBlockBytes = 8;

std::atomic<uint64_t> gStatBytes{0};
std::atomic<uint64_t> gStatSamples{0};

uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void WriteLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void WriteLE32(uint8_t* p, uint32_t v) {
  WriteLE16(p, v);
  WriteLE16(p + 2, v >> 16);
}

// The 16-bit grid. Full-scale positive and anything beyond clips, so that every
// integer the stream carries fits its 16-bit fields; NaN has no value and is 0.
inline int32_t ToInteger(float sample) {
  float x = sample * 32768.0f;
  // NaN must go before the clamps: it fails both comparisons and would reach the integer cast,
  // which is undefined for it.
  x = x == x ? x : 0.0f;
  x = x < -32768.0f ? -32768.0f : x;
  x = x > 32767.0f ? 32767.0f : x;
  return static_cast<int32_t>(x);
}

constexpr float kScale = 1.0f / 32768.0f;

int32_t LimitThreads(int32_t count) {
  if (count == 0 || count > Codec::kMaxWorkers) return Codec::kMaxWorkers;
  return count < 1 ? 1 : count;
}

// Rounds up, so a short tail gets its own block and 0 samples give 0 blocks. The sum is 64-bit, as
// a count near the 32-bit limit would wrap.
uint64_t BlocksPerChannel(uint32_t samplesPerChannel) {
  return (static_cast<uint64_t>(samplesPerChannel) + Codec::kBlockSamples - 1) /
         Codec::kBlockSamples;
}

}  // namespace

Codec::Codec() = default;
Codec::~Codec() = default;

uint64_t Codec::StatisticsBytes() { return gStatBytes.load(); }
uint64_t Codec::StatisticsSamples() { return gStatSamples.load(); }

Olm::Result Codec::SetEncodeThreadCount(int32_t* count) {
  if (!count) return Olm::kResultFailure;
  *count = mEncodeThreadCount = LimitThreads(*count);
  return Olm::kSuccess;
}

Olm::Result Codec::SetDecodeThreadCount(int32_t* count) {
  if (!count) return Olm::kResultFailure;
  *count = mDecodeThreadCount = LimitThreads(*count);
  return Olm::kSuccess;
}

// Copies the pointer array but not the samples, so the sample and output buffers must stay valid
// until EncodeFinish has run. With no channels or no samples the result is a bare header, and
// channels may be null.
Olm::Result Codec::EncodeStart(const float* const* channels, uint32_t samplesPerChannel,
                               uint8_t* output, int32_t capacity, uint32_t sampleRate,
                               int32_t channelCount) {
  if (!output || capacity < kHeaderBytes) return kResultPCMSize;
  if (channelCount < 0 || channelCount > 0xFFFF) return kResultPCMSize;
  const uint64_t blocks = static_cast<uint64_t>(channelCount) * BlocksPerChannel(samplesPerChannel);
  if (blocks > kMaxEncodeBlocks) return kResultPCMSize;
  if (blocks > 0 && !channels) return Olm::kResultFailure;
  for (uint64_t c = 0; blocks > 0 && c < static_cast<uint64_t>(channelCount); ++c)
    if (!channels[c]) return Olm::kResultFailure;

  std::memcpy(output, "PCMx", 4);
  WriteLE32(output + 4, kPCMVersion);
  WriteLE32(output + 8, kHeaderBytes);
  WriteLE16(output + 12, static_cast<uint32_t>(channelCount));
  WriteLE32(output + 16, sampleRate);
  WriteLE32(output + 20, samplesPerChannel);

  mEncodeHeader = output;
  mOutput = output;
  mOutputCapacity = capacity;
  mOutputUsed.store(kHeaderBytes);
  mBlockCount = static_cast<int32_t>(blocks);
  mNextBlock.store(0);
  mEncodeChannels = static_cast<uint32_t>(channelCount);
  mEncodeSamples = samplesPerChannel;
  mScratchSize = channelCount * 8192 + 1024;
  try {
    mInputs.assign(channels, channels + (blocks > 0 ? channelCount : 0));
    // Fresh writers; scratch buffers survive from earlier encodes and only grow.
    if (!mEncodeSlots) mEncodeSlots.reset(new EncodeSlot[kMaxWorkers]);
  } catch (const std::bad_alloc&) {
    return Olm::kResultFailure;
  }
  for (int w = 0; w < kMaxWorkers; ++w) mEncodeSlots[w].writer = BitStream();
  return Olm::kSuccess;
}

// Claims the next block with an atomic increment, so threads may call this together if each passes
// its own worker index. The block is coded into scratch first, because its size is unknown until
// then.
Olm::Result Codec::EncodeNextBlock(int worker) {
  if (worker < 0 || worker >= kMaxWorkers || !mEncodeSlots) return Olm::kResultFailure;
  const int32_t k = mNextBlock.fetch_add(1) + 1;
  if (k > mBlockCount) return kStatusPCMNoMoreBlocks;
  const uint32_t index = static_cast<uint32_t>(k - 1);
  const uint32_t channel = index % mEncodeChannels;
  const uint32_t first = (index / mEncodeChannels) * kBlockSamples;
  const int count = static_cast<int>(std::min<uint32_t>(mEncodeSamples - first, kBlockSamples));

  EncodeSlot& slot = mEncodeSlots[worker];
  slot.blockIndex = static_cast<uint16_t>(index);
  slot.blockLength = 0;
  if (slot.scratchCapacity < mScratchSize) {
    slot.scratch.reset();
    // Zero until the allocation succeeds, so that after a failure the next call tries again
    // instead of using a null buffer.
    slot.scratchCapacity = 0;
    slot.scratch.reset(new (std::nothrow) uint8_t[static_cast<size_t>(mScratchSize)]);
    if (!slot.scratch) return Olm::kResultFailure;
    slot.scratchCapacity = mScratchSize;
  }
  slot.writer.InitWriter(slot.scratch.get(), slot.scratchCapacity);
  if (EncodeBlock(mInputs[channel] + first, slot.writer, count) != Olm::kSuccess)
    return Olm::kResultFailure;
  return StoreBlock(slot);
}

// Reserves the block's range in the output with one atomic add, so workers write to separate
// ranges without a lock. Blocks land in the order they finish; the stored index tells the decoder
// where each belongs.
Olm::Result Codec::StoreBlock(EncodeSlot& slot) {
  const int32_t payload = slot.writer.BytesUsed();
  slot.writer.Flush();
  if (slot.writer.Overrun()) return Olm::kResultFailure;
  const int32_t length = payload + kBlockHeaderBytes;
  const int32_t at = mOutputUsed.fetch_add(length);
  // Comparing against the difference avoids overflow in at + length. A failed reservation is not
  // taken back: mOutputUsed stays above the capacity, so later blocks and EncodeFinish fail too.
  if (at > mOutputCapacity - length) return kResultPCMSize;
  slot.blockLength = static_cast<uint16_t>(length);
  uint8_t* dst = mOutput + at;
  WriteLE16(dst, slot.blockIndex);
  WriteLE16(dst + 2, slot.blockLength);
  std::memcpy(dst + kBlockHeaderBytes, slot.scratch.get(), static_cast<size_t>(payload));
  return Olm::kSuccess;
}

// Call after all workers are done: the total written to the header is whatever has been reserved
// by now.
Olm::Result Codec::EncodeFinish() {
  if (!mEncodeHeader) return Olm::kResultFailure;
  const int32_t used = mOutputUsed.load();
  if (used > mOutputCapacity) return kResultPCMSize;
  WriteLE32(mEncodeHeader + 8, static_cast<uint32_t>(used));
  return Olm::kSuccess;
}

Olm::Result Codec::EncodeBlock(const float* samples, BitStream& stream, int count) {
  if (!samples || count < 1 || count > kBlockSamples) return Olm::kResultFailure;
  BitStream writer = stream;
  const Olm::Result r = EncodeGroups(samples, writer, count);
  stream = writer;
  return r;
}

// Block layout: the first sample in 16 bits, then a flag bit, 0 for a constant block that ends
// there, 1 when groups follow. A group opens with a 2-bit predictor order. Order 0 is followed by
// plain 16-bit samples, the others by a 4-bit field width and, unless that is 0, a 16-bit sign
// mask and the error magnitudes. DecodeGroups must follow the same layout.
[[gnu::always_inline]] inline Olm::Result Codec::EncodeGroups(const float* samples,
                                                              BitStream& writer, int count) {
  // The block's integers behind three history entries: before the first group
  // the history is the first sample, after it the group's own last samples.
  alignas(32) int32_t ints[3 + kBlockSamples];
  int32_t* v = ints + 3;
  int done = 0;
  for (; done + kGroupSamples <= count; done += kGroupSamples)
    for (int i = 0; i < kGroupSamples; ++i) v[done + i] = ToInteger(samples[done + i]);
  for (; done < count; ++done) v[done] = ToInteger(samples[done]);
  const int32_t firstSample = v[0];
  ints[0] = ints[1] = ints[2] = firstSample;
  writer.PutBits(static_cast<uint32_t>(firstSample), 16);
  // The checkpoint lies before the flag bit, so a block that proves constant can go back and write
  // 0 in its place.
  writer.SaveState();
  writer.PutBits(1, 1);
  bool coded = false;
  alignas(32) int32_t res[3][kGroupSamples];
  for (int start = 0; start < count; start += kGroupSamples) {
    const int n = std::min(kGroupSamples, count - start);
    const int32_t* h = v + start;
    int32_t m1 = 0, m2 = 0, m3 = 0;
    if (n == kGroupSamples) {
      // Differences of order 1 to 3. For a ramp 100, 110, 120, 130 the last sample gives 10, then
      // 130 - 240 + 110 = 0, then 130 - 360 + 330 - 100 = 0.
      for (int i = 0; i < kGroupSamples; ++i) {
        res[0][i] = h[i] - h[i - 1];
        res[1][i] = h[i] - 2 * h[i - 1] + h[i - 2];
        res[2][i] = h[i] - 3 * h[i - 1] + 3 * h[i - 2] - h[i - 3];
      }
      for (int i = 0; i < kGroupSamples; ++i) {
        m1 = std::max(m1, std::abs(res[0][i]));
        m2 = std::max(m2, std::abs(res[1][i]));
        m3 = std::max(m3, std::abs(res[2][i]));
      }
    } else {
      for (int i = 0; i < n; ++i) {
        res[0][i] = h[i] - h[i - 1];
        res[1][i] = h[i] - 2 * h[i - 1] + h[i - 2];
        res[2][i] = h[i] - 3 * h[i - 1] + 3 * h[i - 2] - h[i - 3];
        m1 = std::max(m1, std::abs(res[0][i]));
        m2 = std::max(m2, std::abs(res[1][i]));
        m3 = std::max(m3, std::abs(res[2][i]));
      }
    }
    int p = 0;
    // An order qualifies if its largest error is under 16384 and so fits 14 bits; if none does,
    // the group is stored plain. Ties go to the lower order. Maxima of 900, 40 and 75 select order
    // 2 with 6-bit fields.
    int32_t best = 16384;
    if (m1 < best) p = 1, best = m1;
    if (m2 < best) p = 2, best = m2;
    if (m3 < best) p = 3, best = m3;
    if (p == 0) {
      writer.PutBits(0, 2);
      for (int i = 0; i < n; ++i) writer.PutBits(static_cast<uint32_t>(h[i]), 16);
      coded = true;
      continue;
    }
    const int w = std::min(BitLength16(static_cast<uint32_t>(best)), 14);
    writer.PutBits((static_cast<uint32_t>(p) << 4) | static_cast<uint32_t>(w), 6);
    if (w == 0) continue;
    coded = true;
    const int32_t* r = res[p - 1];
    uint32_t mask = 0;
    uint32_t mag[kGroupSamples];
    for (int i = 0; i < kGroupSamples; ++i) {
      // Fields past a short group's count are padding; they carry 0.
      const int32_t x = i < n ? r[i] : 0;
      mask |= static_cast<uint32_t>(x < 0) << i;
      mag[i] = static_cast<uint32_t>(std::abs(x));
    }
    writer.PutBits(mask, 16);
    // As many fields per write as fit in 32 bits.
    const int per = 32 / w;
    // The earliest field ends up in the highest bits, so the stream equals one write per field.
    // With w = 5, per is 6 and a write carries at most 30 bits; PutWideBits takes no more than 32.
    for (int i = 0; i < kGroupSamples;) {
      const int k = std::min(per, kGroupSamples - i);
      uint64_t packed = 0;
      for (int j = 0; j < k; ++j) packed = (packed << w) | mag[i + j];
      writer.PutWideBits(static_cast<uint32_t>(packed), k * w);
      i += k;
    }
  }
  // No group stored samples or errors. As the history starts as three equal values, zero errors of
  // whichever order keep the signal at the first sample, so the block is constant. Rewinding
  // leaves 17 bits, which flush to one word: 8 bytes with the block header, the smallest
  // DecodeStart accepts.
  if (!coded) {
    writer.RestoreState();
    writer.PutBits(0, 1);
  }
  return writer.Overrun() ? Olm::kResultFailure : Olm::kSuccess;
}

Olm::Result Codec::DecodeBlock(float* samples, BitStream& stream, int count) {
  if (!samples || count < 1 || count > kBlockSamples) return Olm::kResultFailure;
  // A local copy stays in registers; the sample stores would otherwise make
  // the compiler reload and store the reader's state around every field.
  BitStream reader = stream;
  const Olm::Result r = DecodeGroups(samples, reader, count);
  stream = reader;
  return r;
}

[[gnu::always_inline]] inline Olm::Result Codec::DecodeGroups(float* samples, BitStream& reader,
                                                              int count) {
  // Unsigned: a damaged stream may drive the prediction anywhere; it wraps.
  uint32_t s[3 + kGroupSamples];
  const uint32_t firstSample = static_cast<uint32_t>(reader.GetSignedBits(16));
  if (reader.GetBits(1) == 0) {
    const float v = static_cast<float>(static_cast<int32_t>(firstSample)) * kScale;
    std::fill(samples, samples + count, v);
    return reader.Overrun() ? Olm::kResultFailure : Olm::kSuccess;
  }
  s[0] = s[1] = s[2] = firstSample;
  for (int start = 0; start < count; start += kGroupSamples) {
    const int n = std::min(kGroupSamples, count - start);
    const uint32_t p = reader.GetBits(2);
    if (p == 0) {
      for (int i = 0; i < n; ++i) s[3 + i] = static_cast<uint32_t>(reader.GetSignedBits(16));
    } else {
      int32_t res[kGroupSamples] = {};
      const int w = static_cast<int>(reader.GetBits(4));
      if (w > 0) {
        const uint32_t mask = reader.GetBits(16);
        // A short group is the block's last, so its padding fields can stay unread.
        for (int i = 0; i < n; ++i) {
          const int32_t m = static_cast<int32_t>(reader.GetBits(w));
          res[i] = (mask >> i) & 1u ? -m : m;
        }
      }
      uint32_t* h = s + 3;
      // Adds each error back to the prediction from samples already restored, so the loops must
      // run forward. Order 2 after 110 and 120 with error 0 gives 240 - 110 = 130.
      switch (p) {
        case 1:
          for (int i = 0; i < n; ++i) h[i] = h[i - 1] + static_cast<uint32_t>(res[i]);
          break;
        case 2:
          for (int i = 0; i < n; ++i)
            h[i] = 2u * h[i - 1] - h[i - 2] + static_cast<uint32_t>(res[i]);
          break;
        default:
          for (int i = 0; i < n; ++i)
            h[i] = 3u * h[i - 1] - 3u * h[i - 2] + h[i - 3] + static_cast<uint32_t>(res[i]);
          break;
      }
    }
    // A fixed count lets the compiler convert whole vectors at once.
    if (n == kGroupSamples)
      for (int i = 0; i < kGroupSamples; ++i)
        samples[start + i] = static_cast<float>(static_cast<int32_t>(s[3 + i])) * kScale;
    else
      for (int i = 0; i < n; ++i)
        samples[start + i] = static_cast<float>(static_cast<int32_t>(s[3 + i])) * kScale;
    // Checked after each group, so a truncated block stops early; by then the samples up to and
    // including this group have been written.
    if (reader.Overrun()) return Olm::kResultFailure;
    s[0] = s[3 + kGroupSamples - 3];
    s[1] = s[3 + kGroupSamples - 2];
    s[2] = s[3 + kGroupSamples - 1];
  }
  return Olm::kSuccess;
}

Olm::Result Codec::GetHeaderInfo(const uint8_t* payload, int32_t size,
                                 ZelCodec::AudioBlockInfo* info) {
  if (!payload || size < kHeaderBytes) return kResultPCMSize;
  if (std::memcmp(payload, "PCMx", 4) != 0) return kResultPCMTag;
  if (ReadLE32(payload + 4) != kPCMVersion) return kResultPCMVersion;
  if (info) {
    info->totalSize = ReadLE32(payload + 8);
    info->samplesPerChannel = ReadLE32(payload + 20);
    info->sampleRate = ReadLE32(payload + 16);
    info->channelCount = ReadLE16(payload + 12);
  }
  return Olm::kSuccess;
}

// The payload is not copied and must stay valid for DecodeNextBlock and TraceStatistics, the
// output buffers for DecodeNextBlock. The caller may ask for fewer channels or samples than are
// stored, not more.
Olm::Result Codec::DecodeStart(float* const* channels, uint32_t wantedChannels,
                               uint32_t wantedSamples, const uint8_t* payload, int32_t size) {
  // Nothing is handed out until the payload has been checked.
  mBlockCount = 0;
  mNextBlock.store(0);
  ZelCodec::AudioBlockInfo info{};
  Olm::Result r = GetHeaderInfo(payload, size, &info);
  if (r != Olm::kSuccess) return r;
  if (wantedChannels > info.channelCount || wantedSamples > info.samplesPerChannel)
    return kResultPCMSize;
  if (wantedChannels > 0 && wantedSamples > 0) {
    if (!channels) return Olm::kResultFailure;
    for (uint32_t c = 0; c < wantedChannels; ++c)
      if (!channels[c]) return Olm::kResultFailure;
  }
  const uint64_t blocks = info.channelCount * BlocksPerChannel(info.samplesPerChannel);
  // Bounds the header's counts by what the payload can hold before allocating from them: 1024
  // bytes leave 1000 after the header, room for 125 blocks. It also keeps the count within int32.
  if (blocks > static_cast<uint64_t>(size - kHeaderBytes) / kMinBlockBytes) return kResultPCMSize;
  const int32_t blockCount = static_cast<int32_t>(blocks);
  std::vector<uint8_t> seen;
  try {
    mBlockOffsets.resize(static_cast<size_t>(blockCount));
    seen.assign(static_cast<size_t>(blockCount), 0);
    mOutputs.assign(channels, channels + (channels ? wantedChannels : 0));
    if (!mDecodeSlots) mDecodeSlots.reset(new DecodeSlot[kMaxWorkers]);
  } catch (const std::bad_alloc&) {
    return Olm::kResultFailure;
  }
  int32_t offset = kHeaderBytes;
  for (int32_t b = 0; b < blockCount; ++b) {
    if (offset > size - kMinBlockBytes) return kResultPCMSize;
    const uint32_t index = ReadLE16(payload + offset);
    const int32_t length = ReadLE16(payload + offset + 2);
    if (length < kMinBlockBytes || length > size - offset) return kResultPCMSize;
    // blockCount distinct indices below blockCount cover each position exactly once, so no two
    // workers write the same samples and no block of the audio is absent.
    if (index >= static_cast<uint32_t>(blockCount) || seen[index]) return kResultPCMSize;
    seen[index] = 1;
    mBlockOffsets[static_cast<size_t>(b)] = offset;
    offset += length;
  }
  for (int w = 0; w < kMaxWorkers; ++w) mDecodeSlots[w].reader = BitStream();
  mDecodeHeader = payload;
  mInput = payload;
  mInputSize = size;
  mDecodeChannels = info.channelCount;
  mDecodeSamples = info.samplesPerChannel;
  mWantedChannels = wantedChannels;
  mWantedSamples = wantedSamples;
  // Set last: after an earlier return it is still 0, and DecodeNextBlock finds no blocks.
  mBlockCount = blockCount;
  return Olm::kSuccess;
}

// Takes blocks in payload order and relies on the offsets, lengths and indices DecodeStart
// checked, so the payload must not change meanwhile.
Olm::Result Codec::DecodeNextBlock(int worker) {
  if (worker < 0 || worker >= kMaxWorkers || !mDecodeSlots) return Olm::kResultFailure;
  const int32_t k = mNextBlock.fetch_add(1) + 1;
  if (k > mBlockCount) return kStatusPCMNoMoreBlocks;
  const int32_t offset = mBlockOffsets[static_cast<size_t>(k - 1)];
  const uint32_t index = ReadLE16(mInput + offset);
  const int32_t length = ReadLE16(mInput + offset + 2);
  const uint32_t channel = index % mDecodeChannels;
  const uint32_t first = (index / mDecodeChannels) * kBlockSamples;
  const int count = static_cast<int>(std::min<uint32_t>(mDecodeSamples - first, kBlockSamples));
  // An unwanted block counts as done, not as an error. The test also keeps mWantedSamples - first
  // below from wrapping and mOutputs from being indexed past its end.
  if (channel >= mWantedChannels || first >= mWantedSamples) return Olm::kSuccess;

  DecodeSlot& slot = mDecodeSlots[worker];
  slot.reader.InitReader(mInput + offset + kBlockHeaderBytes, length - kBlockHeaderBytes);
  float* dst = mOutputs[channel] + first;
  const uint32_t wanted = std::min<uint32_t>(mWantedSamples - first, static_cast<uint32_t>(count));
  if (wanted == static_cast<uint32_t>(count))
    return DecodeBlock(dst, slot.reader, count) == Olm::kSuccess ? Olm::kSuccess
                                                                 : Olm::kResultFailure;
  // The block runs past what the caller holds: decode aside, keep the head.
  try {
    if (slot.scratch.size() < static_cast<size_t>(kBlockSamples))
      slot.scratch.resize(kBlockSamples);
  } catch (const std::bad_alloc&) {
    return Olm::kResultFailure;
  }
  if (DecodeBlock(slot.scratch.data(), slot.reader, count) != Olm::kSuccess)
    return Olm::kResultFailure;
  std::copy(slot.scratch.begin(), slot.scratch.begin() + wanted, dst);
  return Olm::kSuccess;
}

// Adds the header's total size and samples per channel to the process-wide totals, so each call
// counts the payload again. Needs an earlier DecodeStart that succeeded. The ratio is against 2
// bytes per sample: 2 channels of 1000 samples in 1000 bytes give 4000/1000, or 4:1.
Olm::Result Codec::TraceStatistics() {
  if (!mDecodeHeader) return Olm::kResultFailure;
  const uint32_t total = ReadLE32(mDecodeHeader + 8);
  const uint32_t channels = ReadLE16(mDecodeHeader + 12);
  const uint32_t samples = ReadLE32(mDecodeHeader + 20);
  const uint64_t bytes = gStatBytes.fetch_add(total) + total;
  const uint64_t frames = gStatSamples.fetch_add(samples) + samples;
  MOX_TRACE("ZelMediaSource", 0,
            "PCM comp Ratio : " << static_cast<float>(channels * samples) * 2.0f /
                                       static_cast<float>(total)
                                << ":1 = " << static_cast<uint32_t>(channels * samples * 2) << "/"
                                << static_cast<int32_t>(total) << " Bps "
                                << static_cast<double>(bytes) / static_cast<double>(frames));
  return Olm::kSuccess;
}

}  // namespace PCMCodec
