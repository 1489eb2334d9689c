#pragma once
// What a source does with an audio message before anything of it is used:
// read its header, check every block against the message and the source, cut
// a block out as a message of its own, and decode a block.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/BinaryTransferHeaders.h"
#include "olm/Result.h"
#include "pk/AudioBuffer.h"

namespace ZelMedia {

struct AudioMessage {
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader header;
  uint64_t payloadOffset = 0;  // 4 + N
};

// 0 for a message whose header reads, whose type is audio and whose blocks
// all fit: each block's bytes lie inside the payload (in 64-bit arithmetic),
// "size" is at most a block, "channels" is the source's count and every
// block index is below the source's block count. Otherwise 0xA00F0001 and why
// in outWhy; the whole message is refused, so nothing of it is decoded or kept.
ZELMEDIA_EXPORT Olm::Result ReadAudioMessage(const uint8_t* bytes, uint64_t size, uint32_t channels,
                                             uint32_t blockCount, AudioMessage& out,
                                             std::string& outWhy);

// Block i of a read message as a message of its own: the same header listing
// only that block at offset 0, then the block's bytes.
ZELMEDIA_EXPORT std::vector<uint8_t> MakeSingleBlockAudioMessage(const AudioMessage& message,
                                                                 const uint8_t* bytes, size_t i);

// Block i decoded into a fresh buffer of the header's channels and samples;
// null when no codec takes its bytes or they do not decompress.
ZELMEDIA_EXPORT std::shared_ptr<Pk::AudioBuffer> DecodeAudioBlock(const AudioMessage& message,
                                                                  const uint8_t* bytes, size_t i);

}  // namespace ZelMedia
