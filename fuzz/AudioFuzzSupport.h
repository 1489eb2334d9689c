#pragma once
// Shared by the audio decode targets: the first three input bytes choose the
// wanted channels and samples, the rest is the payload, and the caller's
// arrays are exactly the wanted size, so any write beyond them is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ZelCodec.h"

inline int DecodeAudioBlock(const Olm::InterfaceRef<ZelCodec::IZelAudioBlockCodec>& codec,
                            const uint8_t* data, size_t size) {
  if (size < 3 || !codec) return 0;
  const uint32_t channels = data[0] % 9;
  const uint32_t samples = data[1] | (static_cast<uint32_t>(data[2]) << 8);
  std::vector<uint8_t> payload(data + 3, data + size);
  std::vector<std::vector<float>> out(channels, std::vector<float>(samples));
  std::vector<float*> ptrs;
  for (auto& c : out) ptrs.push_back(c.data());
  const Olm::Result r = codec->DecompressAudioBlock(
      payload.data(), static_cast<uint32_t>(payload.size()), ptrs.data(), samples, channels);
  if (r != Olm::kSuccess && r != Olm::kResultFailure) std::abort();
  return 0;
}
