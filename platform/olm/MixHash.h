#pragma once
#include <cstddef>
#include <cstdint>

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

}  // namespace Olm
