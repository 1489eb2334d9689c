#pragma once
#include <cstddef>
#include <cstdint>

#include "moxcore/utility/Guid.h"

namespace Olm {

// 16 bytes seen as four u32 words w0..w3 in memory order.
struct HashValue {
  uint32_t w[4] = {0, 0, 0, 0};
};

// A stable 128-bit incremental mix: the same state and bytes give the same
// state on every run and machine. Disk-cache keys depend on it; never change it.
struct MixHash {
  static void MixInData(HashValue& state, const void* data, size_t size);
};

// The Guid of a state: Data1 = w0, Data2 = w1 >> 16, Data3 = w1 & 0xFFFF,
// Data4 = the bytes of w2 and then of w3, each most significant first. Every
// hash Guid of the system is made this way; stored cache keys depend on it.
moxcore::utility::Guid HashValueToGuid(const HashValue& state);

}  // namespace Olm
