#include "olm/MixHash.h"

// Compiled in, so that the short one-call mixes of the frame hashes pay no
// call into the shared library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bit>
#include <cstring>

namespace Olm {

namespace {
// XXH3 gives the same digest in one call as streamed, and most mixes are a few
// dozen bytes, for which setting up the streaming state costs several times
// the hashing itself.
constexpr size_t kOneCallLimit = 256;
}  // namespace

void MixHash::MixInData(HashValue& state, const void* data, size_t size) {
  uint8_t buffer[16 + kOneCallLimit];
  uint8_t* prefix = buffer;
  // Little-endian words, independent of host order.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(prefix, state.w, 16);
  } else {
    for (int i = 0; i < 4; ++i) {
      prefix[4 * i + 0] = static_cast<uint8_t>(state.w[i]);
      prefix[4 * i + 1] = static_cast<uint8_t>(state.w[i] >> 8);
      prefix[4 * i + 2] = static_cast<uint8_t>(state.w[i] >> 16);
      prefix[4 * i + 3] = static_cast<uint8_t>(state.w[i] >> 24);
    }
  }
  XXH128_hash_t h;
  if (size <= kOneCallLimit) {
    if (size) std::memcpy(buffer + 16, data, size);
    h = XXH3_128bits(buffer, 16 + size);
  } else {
    XXH3_state_t st;
    XXH3_128bits_reset(&st);
    XXH3_128bits_update(&st, prefix, 16);
    XXH3_128bits_update(&st, data, size);
    h = XXH3_128bits_digest(&st);
  }
  state.w[0] = static_cast<uint32_t>(h.low64);
  state.w[1] = static_cast<uint32_t>(h.low64 >> 32);
  state.w[2] = static_cast<uint32_t>(h.high64);
  state.w[3] = static_cast<uint32_t>(h.high64 >> 32);
}

moxcore::utility::Guid HashValueToGuid(const HashValue& state) {
  const uint32_t* w = state.w;
  const uint8_t d4[8] = {uint8_t(w[2] >> 24), uint8_t(w[2] >> 16), uint8_t(w[2] >> 8),
                         uint8_t(w[2]),       uint8_t(w[3] >> 24), uint8_t(w[3] >> 16),
                         uint8_t(w[3] >> 8),  uint8_t(w[3])};
  return moxcore::utility::Guid(w[0], static_cast<uint16_t>(w[1] >> 16),
                                static_cast<uint16_t>(w[1] & 0xFFFF), d4);
}

}  // namespace Olm
