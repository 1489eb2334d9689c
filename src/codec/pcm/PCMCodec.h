#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/ZelCodecResults.h"
#include "codec/pcm/PCMBitStream.h"

namespace ZelCodec {
struct AudioBlockInfo;
}

namespace PCMCodec {

// Size and bounds, tag, version; the worker step's status when no block is left.
constexpr Olm::Result kResultPCMSize = ZelCodec::kPCMResult_InvalidSize;
constexpr Olm::Result kResultPCMTag = ZelCodec::kPCMResult_InvalidTag;
constexpr Olm::Result kResultPCMVersion = ZelCodec::kPCMResult_UnsupportedVersion;
constexpr Olm::Result kStatusPCMNoMoreBlocks = ZelCodec::kPCMStatus_NoMoreBlocks;

constexpr uint32_t kPCMVersion = 0x00020000u;

// The 24 bytes in front of every payload; multi-byte fields little-endian.
struct PCMBlockHeader {
  uint8_t tag[4];  // "PCMx"
  uint32_t version;
  uint32_t totalSize;  // header included
  uint16_t channelCount;
  uint16_t reserved;
  uint32_t sampleRate;
  uint32_t samplesPerChannel;
};
static_assert(sizeof(PCMBlockHeader) == 24);

// Lossless coder of float channels on the 1/32768 grid. One state serves one
// encode or one decode at a time; up to four workers (indexes 0 to 3) call
// EncodeNextBlock or DecodeNextBlock on it at once.
class Codec {
 public:
  static constexpr int kBlockSamples = 4096;
  static constexpr int kGroupSamples = 16;
  static constexpr int kMaxWorkers = 4;
  // Block indexes are 16 bits and readers in the field hold 512 offsets.
  static constexpr int kMaxEncodeBlocks = 512;
  static constexpr int kBlockHeaderBytes = 4;

  Codec();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  Olm::Result SetEncodeThreadCount(int32_t* count);
  Olm::Result EncodeStart(const float* const* channels, uint32_t samplesPerChannel, uint8_t* output,
                          int32_t capacity, uint32_t sampleRate, int32_t channelCount);
  Olm::Result EncodeNextBlock(int worker);
  Olm::Result EncodeFinish();

  Olm::Result SetDecodeThreadCount(int32_t* count);
  static Olm::Result GetHeaderInfo(const uint8_t* payload, int32_t size,
                                   ZelCodec::AudioBlockInfo* info);
  // Writes only channels [0, wantedChannels) and samples [0, wantedSamples)
  // of the caller's arrays; the wanted counts may not exceed the header's.
  Olm::Result DecodeStart(float* const* channels, uint32_t wantedChannels, uint32_t wantedSamples,
                          const uint8_t* payload, int32_t size);
  Olm::Result DecodeNextBlock(int worker);
  Olm::Result TraceStatistics();

  // One block of one channel, count 1 to kBlockSamples.
  static Olm::Result EncodeBlock(const float* samples, BitStream& writer, int count);
  static Olm::Result DecodeBlock(float* samples, BitStream& reader, int count);

  // Process-wide totals behind the statistics line.
  static uint64_t StatisticsBytes();
  static uint64_t StatisticsSamples();

 private:
  // One cache line apart: each worker's bit stream is rewritten constantly.
  struct alignas(64) EncodeSlot {
    BitStream writer;
    std::unique_ptr<uint8_t[]> scratch;
    int32_t scratchCapacity = 0;
    uint16_t blockIndex = 0;
    uint16_t blockLength = 0;
  };
  struct alignas(64) DecodeSlot {
    BitStream reader;
    std::vector<float> scratch;
  };

  Olm::Result StoreBlock(EncodeSlot& slot);
  static Olm::Result EncodeGroups(const float* samples, BitStream& writer, int count);
  static Olm::Result DecodeGroups(float* samples, BitStream& reader, int count);

  // Each counter that every worker bumps per block on a line of its own, so
  // the bumps do not evict the fields the workers only read.
  int32_t mBlockCount = 0;
  alignas(64) std::atomic<int32_t> mNextBlock{0};
  alignas(64) std::atomic<int32_t> mOutputUsed{0};
  alignas(64) uint8_t* mEncodeHeader = nullptr;
  std::vector<const float*> mInputs;
  int32_t mEncodeThreadCount = 1;
  int32_t mScratchSize = 0;
  std::unique_ptr<EncodeSlot[]> mEncodeSlots;
  uint8_t* mOutput = nullptr;
  int32_t mOutputCapacity = 0;
  uint32_t mEncodeChannels = 0;
  uint32_t mEncodeSamples = 0;

  const uint8_t* mDecodeHeader = nullptr;
  std::vector<float*> mOutputs;
  std::vector<int32_t> mBlockOffsets;
  int32_t mDecodeThreadCount = 1;
  std::unique_ptr<DecodeSlot[]> mDecodeSlots;
  const uint8_t* mInput = nullptr;
  int32_t mInputSize = 0;
  uint32_t mDecodeChannels = 0;
  uint32_t mDecodeSamples = 0;
  uint32_t mWantedChannels = 0;
  uint32_t mWantedSamples = 0;
};

}  // namespace PCMCodec
