#include "olm/MixHash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

namespace Olm {

void MixHash::MixInData(HashValue& state, const void* data, size_t size) {
  XXH3_state_t st;
  XXH3_128bits_reset(&st);
  uint8_t prefix[16];
  for (int i = 0; i < 4; ++i) {  // little-endian words, independent of host order
    prefix[4 * i + 0] = static_cast<uint8_t>(state.w[i]);
    prefix[4 * i + 1] = static_cast<uint8_t>(state.w[i] >> 8);
    prefix[4 * i + 2] = static_cast<uint8_t>(state.w[i] >> 16);
    prefix[4 * i + 3] = static_cast<uint8_t>(state.w[i] >> 24);
  }
  XXH3_128bits_update(&st, prefix, sizeof prefix);
  if (size) XXH3_128bits_update(&st, data, size);
  XXH128_hash_t h = XXH3_128bits_digest(&st);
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
