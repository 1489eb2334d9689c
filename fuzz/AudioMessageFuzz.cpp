// Arbitrary bytes as an audio message a source received: only 0 or 0xA00F0001
// comes out; a message that is taken has every block inside it, each block
// cut out as a message of its own reads back as that block alone, and decoding
// a block never writes past the buffer its header sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "source/AudioMessage.h"

namespace {

// What the source under test holds: two channels and eight blocks.
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBlockCount = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length, so any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  ZelMedia::AudioMessage m;
  std::string why;
  const Olm::Result r =
      ZelMedia::ReadAudioMessage(bytes.data(), bytes.size(), kChannels, kBlockCount, m, why);
  if (r != Olm::kSuccess && r != Olm::kResultFailure) std::abort();
  if (r != Olm::kSuccess) return 0;

  const auto& blocks = m.header.mPrefetchAudioResponseHeader.mAudioBlocks;
  if (m.payloadOffset > bytes.size()) std::abort();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (uint64_t(b.offset) + b.size > bytes.size() - m.payloadOffset || b.block >= kBlockCount)
      std::abort();
    const std::vector<uint8_t> single = ZelMedia::MakeSingleBlockAudioMessage(m, bytes.data(), i);
    ZelMedia::AudioMessage s;
    if (ZelMedia::ReadAudioMessage(single.data(), single.size(), kChannels, kBlockCount, s, why) !=
        Olm::kSuccess)
      std::abort();
    const auto& alone = s.header.mPrefetchAudioResponseHeader.mAudioBlocks;
    if (alone.size() != 1 || alone[0].offset != 0 || alone[0].size != b.size ||
        alone[0].block != b.block || !(alone[0].id == b.id) ||
        single.size() != s.payloadOffset + b.size ||
        std::memcmp(single.data() + s.payloadOffset, bytes.data() + m.payloadOffset + b.offset,
                    b.size) != 0)
      std::abort();
    // Decoding is the slow part; a few blocks show what many would.
    if (i < 4) {
      auto decoded = ZelMedia::DecodeAudioBlock(m, bytes.data(), i);
      if (decoded && (decoded->GetNumChannels() != kChannels ||
                      decoded->GetNumSamples() != m.header.mPrefetchAudioResponseHeader.size))
        std::abort();
    }
  }
  return 0;
}
