#pragma once
#include <chrono>
#include <cstdint>

namespace moxcore::utility {

// Monotonic time in microsecond ticks.
struct HighPrecisionTime {
  static constexpr uint64_t kTicksPerSecond = 1000000;
  static uint64_t GetTickCount() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

}  // namespace moxcore::utility
