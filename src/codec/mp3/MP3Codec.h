#pragma once
#include <cstdint>
#include <vector>

#include "codec/ZelCodecResults.h"

namespace ZelCodec {
struct AudioBlockInfo;
}

// One block of float channels as an "MP3x" payload: one MP3 stream per stereo
// pair (exactly two channels) or per mono channel, each padded with mirrored
// samples so that the block's edges are coded like its middle.
namespace MP3Codec {

// The raw-stream reader's size, tag and version codes.
constexpr Olm::Result kResultMP3Size = ZelCodec::kMP3Result_InvalidSize;
constexpr Olm::Result kResultMP3Tag = ZelCodec::kMP3Result_InvalidTag;
constexpr Olm::Result kResultMP3Version = ZelCodec::kMP3Result_UnsupportedVersion;

constexpr uint32_t kMP3Version = 0x00010000u;
constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kStereoBitRate = 128000;
constexpr uint32_t kMonoBitRate = 96000;
constexpr int kHeaderBytes = 28;
constexpr int kFrameSamples = 1152;

// The 28 bytes in front of the stream records, little-endian.
struct MP3BlockHeader {
  uint8_t tag[4];  // "MP3x"
  uint32_t version;
  uint8_t streamCount;
  uint8_t channelCount;
  uint8_t channelsPerStream;
  uint8_t reserved;
  uint32_t leadingDrop;  // decoded samples per stream a reader drops: 2 x the delay
  uint32_t bitRate;      // of every stream, bit/s
  uint32_t sampleRate;
  uint32_t samplesPerChannel;
};
static_assert(sizeof(MP3BlockHeader) == kHeaderBytes);

// Frame buffers of one call: channels per stream x kFrameSamples floats,
// interleaved for stereo, allocated on first use.
struct WorkBuffers {
  std::vector<float> encoderFrame;
  int32_t encoderFrameSize = 0;
  std::vector<float> decoderFrame;
  int32_t decoderFrameSize = 0;
};

Olm::Result EncodeBlock(WorkBuffers& buffers, const float* const* channels,
                        uint32_t samplesPerChannel, uint8_t* output, int32_t capacity,
                        uint32_t* size, uint32_t sampleRate, uint32_t channelCount);
// streamSize includes the stream's 4-byte size word.
Olm::Result EncodeStream(WorkBuffers& buffers, const float* const* streamChannels,
                         uint32_t samplesPerChannel, uint8_t* streamStart, int32_t bytesLeft,
                         int32_t* streamSize, MP3BlockHeader& header);
// Writes channels [0, channelsWanted) and samples [0, samplesWanted) only.
Olm::Result DecodeBlock(WorkBuffers& buffers, float* const* channels, uint32_t samplesWanted,
                        uint32_t channelsWanted, const uint8_t* payload, int32_t size);
// streamChannels holds channelsPerStream entries; a null entry is not written.
Olm::Result DecodeStream(WorkBuffers& buffers, float* const* streamChannels, uint32_t samplesWanted,
                         const uint8_t* streamStart, int32_t bytesLeft, int32_t* bytesUsed,
                         const MP3BlockHeader& header);
// Samples per channel, sample rate and channel count; the payload carries no
// total size, so that field is left alone.
Olm::Result ReadHeader(const uint8_t* payload, int32_t size, ZelCodec::AudioBlockInfo* info);
// Moves *payload to the first stream's MP3 bytes and sets *size to their length.
Olm::Result GetRawStream(uint8_t** payload, int32_t* size);

void InterleaveStereo(const float* left, const float* right, float* pairs, int count);
// Reads left[0], left[-1], ... and right[0], right[-1], ...
void InterleaveStereoReversed(const float* left, const float* right, float* pairs, int count);
// A null channel is skipped.
void DeinterleaveStereo(const float* pairs, float* left, float* right, int count);

}  // namespace MP3Codec
