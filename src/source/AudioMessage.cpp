/*
 * Parses an audio message, checks its blocks and then either repackages or decodes one of them.
 * Reading comes first: it records the header and where the payload begins, and the other two
 * functions compute addresses from those without checking the ranges again. They must therefore be
 * given the same bytes that were read successfully.
 */
#include "source/AudioMessage.h"

#include <limits>

#include "codec/ZelCodec.h"
#include "moxcore/debug/Assert.h"
#include "source/AudioPrefetchRequest.h"

namespace ZelMedia {

namespace {

constexpr const char* kFunction = "ZelMedia::ZelMediaSource::OnReceiveAudioMessageBuffer";

// Returns false so that a check can store its reason and fail in a single return statement.
bool Refuse(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

// Stops at the first mismatch, so why describes one problem only. The header's own limits are
// tested before the blocks, and an empty block list passes once those hold.
bool BlocksFit(const ZelMediaProtocol::ZelMediaPrefetchAudioResponseHeader& audio,
               uint64_t payloadLength, uint32_t channels, uint32_t blockCount, std::string& why) {
  if (audio.size > kAudioBlockSamples)
    return Refuse(why, "audioHeader.size " + std::to_string(audio.size) + " is more than a block");
  if (audio.channels != channels)
    return Refuse(why, "audioHeader.channels " + std::to_string(audio.channels) +
                           ", the source has " + std::to_string(channels));
  for (size_t i = 0; i < audio.mAudioBlocks.size(); ++i) {
    const auto& b = audio.mAudioBlocks[i];
    const std::string name = "audioHeader.blocks[" + std::to_string(i) + "]";
    // Both terms are widened before adding: in 32 bits, 4294967295 + 2 would wrap to 1 and pass. A
    // block ending exactly at the payload's end is accepted.
    if (uint64_t(b.offset) + uint64_t(b.size) > payloadLength)
      return Refuse(why, name + " (offset " + std::to_string(b.offset) + ", size " +
                             std::to_string(b.size) + ") lies outside the payload of " +
                             std::to_string(payloadLength) + " bytes");
    if (b.block >= blockCount)
      return Refuse(why, name + " names block " + std::to_string(b.block) + " of " +
                             std::to_string(blockCount));
  }
  return true;
}

}  // namespace

Olm::Result ReadAudioMessage(const uint8_t* bytes, uint64_t size, uint32_t channels,
                             uint32_t blockCount, AudioMessage& out, std::string& outWhy) {
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader audioBinaryTransferResponseHeader;
  uint64_t payloadOffset = 0;
  const bool result = ::ZelCluster::ReadAudioBinaryTransferResponseHeader(
      bytes, size, payloadOffset, audioBinaryTransferResponseHeader, outWhy);
  if (!MOX_ASSERT(result,
                  "ZelMediaSource::OnReceiveAudioMessage: Failed to read audio binary transfer "
                  "response header.",
                  kFunction))
    return Olm::kResultFailure;
  if (!MOX_ASSERT(audioBinaryTransferResponseHeader.mBinaryTransferResponseHeader.mType ==
                      ZelMediaProtocol::kBinaryTransferSessionType_Audio,
                  "", kFunction)) {
    outWhy = "header.type " +
             std::to_string(audioBinaryTransferResponseHeader.mBinaryTransferResponseHeader.mType) +
             " is not audio";
    return Olm::kResultFailure;
  }
  // Offsets count from the payload, not from the message. With 1000 bytes and a payload at 200, a
  // block may end at 800 at the latest.
  if (!BlocksFit(audioBinaryTransferResponseHeader.mPrefetchAudioResponseHeader,
                 size - payloadOffset, channels, blockCount, outWhy))
    return Olm::kResultFailure;
  // out is assigned only after every check has passed, so a refused message leaves it as it was.
  out.header = std::move(audioBinaryTransferResponseHeader);
  out.payloadOffset = payloadOffset;
  return Olm::kSuccess;
}

std::vector<uint8_t> MakeSingleBlockAudioMessage(const AudioMessage& message, const uint8_t* bytes,
                                                 size_t i) {
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader single = message.header;
  auto& blocks = single.mPrefetchAudioResponseHeader.mAudioBlocks;
  // A copy, because assign below replaces the list this entry lives in. An index out of range
  // makes at() throw std::out_of_range.
  ZelMediaProtocol::ZelMediaAudioBlockInfo block = blocks.at(i);
  // The address has to be taken before the offset is reset. With the payload at 200 and a block at
  // 300, the data starts at byte 500 of the old message and at offset 0 of the new payload.
  const uint8_t* data = bytes + message.payloadOffset + block.offset;
  block.offset = 0;
  blocks.assign(1, block);
  const std::string text = ZelMediaProtocol::ToSerializerWrappedJSON(
      single, &ZelMediaProtocol::SerializeAudioBinaryTransferResponseHeader);
  return ZelMediaProtocol::MakeBinaryTransferMessage(text, data, block.size);
}

std::shared_ptr<Pk::AudioBuffer> DecodeAudioBlock(const AudioMessage& message, const uint8_t* bytes,
                                                  size_t i) {
  const auto& audio = message.header.mPrefetchAudioResponseHeader;
  const auto& block = audio.mAudioBlocks.at(i);
  // The codec factory takes a signed size.
  if (block.size > static_cast<uint32_t>(std::numeric_limits<int>::max())) return nullptr;
  // The offset is used unchecked here; ReadAudioMessage has established that the block lies inside
  // the payload.
  auto* data = const_cast<uint8_t*>(bytes + message.payloadOffset + block.offset);
  auto codec = ZelCodec::CreateAudioBlockCodec(data, static_cast<int>(block.size));
  if (!codec) return nullptr;
  auto buffer = std::make_shared<Pk::AudioBuffer>(kAudioBlockSamples, true);
  // audio.size is a count of samples per channel, which reading has limited to 65536, the count
  // the buffer was created with. The compressed length is block.size, a separate number.
  buffer->Init(audio.channels, audio.size);
  // On failure the buffer is dropped, so partly decoded samples never reach the caller.
  if (codec->DecompressAudioBlock(data, block.size, buffer->GetChannelPointers(), audio.size,
                                  audio.channels) != Olm::kSuccess)
    return nullptr;
  return buffer;
}

}  // namespace ZelMedia
