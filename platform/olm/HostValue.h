#pragma once
// A value the host hands through an operation whose meaning only it knows.
// The library passes it on unchanged, so a copyable word serves every such slot.
#include <cstdint>

namespace Olm {

struct HostValue {
  uint64_t word = 0;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

}  // namespace Olm
