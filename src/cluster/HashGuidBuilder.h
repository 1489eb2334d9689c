#pragma once
// The one way the library turns a seed and pieces into a hash Guid: w3 counts
// every byte mixed, starting with the seed's. Identifier hashes, configuration
// identities and frame hashes key disk items across runs, so neither the
// layout nor the order of mixing may change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "moxcore/utility/Guid.h"
#include "olm/MixHash.h"

namespace ZelMedia {

class HashGuidBuilder {
 public:
  explicit HashGuidBuilder(std::string_view seed) {
    mState.w[3] = static_cast<uint32_t>(seed.size());
    Olm::MixHash::MixInData(mState, seed.data(), seed.size());
  }
  void Mix(const void* data, size_t size) {
    mState.w[3] += static_cast<uint32_t>(size);
    Olm::MixHash::MixInData(mState, data, size);
  }
  void MixUTF8(std::string_view text) { Mix(text.data(), text.size()); }
  // UTF-16 as little-endian code units, whatever the host's order.
  void MixUTF16(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    Mix(bytes.data(), bytes.size());
  }
  // An integer as its little-endian bytes.
  template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
  void MixLE(T value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    Mix(b, sizeof b);
  }
  void MixGuid(const moxcore::utility::Guid& g) {
    uint8_t b[16];
    g.GuidToBytes(b);
    Mix(b, sizeof b);
  }
  moxcore::utility::Guid ToGuid() const { return Olm::HashValueToGuid(mState); }

 private:
  Olm::HashValue mState;
};

}  // namespace ZelMedia
