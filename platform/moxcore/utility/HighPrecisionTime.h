#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace moxcore::utility {

// Monotonic time in microsecond ticks. A test may set a clock of its own, which
// every reader then sees until it is cleared, so that expiry can be tested
// without waiting.
struct HighPrecisionTime {
  static constexpr uint64_t kTicksPerSecond = 1000000;

  static uint64_t GetTickCount() {
    if (TestClockSet().load(std::memory_order_acquire))
      return TestClockTicks().load(std::memory_order_acquire);
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // A tick delta in nanoseconds, signed and unsigned.
  static constexpr int64_t HostDeltaToNanos(int64_t deltaTicks) {
    return deltaTicks * (1000000000 / static_cast<int64_t>(kTicksPerSecond));
  }
  static constexpr uint64_t ConvertToNanos(uint64_t ticks) {
    return ticks * (1000000000 / kTicksPerSecond);
  }

  static void SetTestClockForTesting(uint64_t ticks) {
    TestClockTicks().store(ticks, std::memory_order_release);
    TestClockSet().store(true, std::memory_order_release);
  }
  static void AdvanceTestClockForTesting(uint64_t deltaTicks) {
    TestClockTicks().fetch_add(deltaTicks, std::memory_order_acq_rel);
  }
  static void ClearTestClockForTesting() { TestClockSet().store(false, std::memory_order_release); }

 private:
  static std::atomic<bool>& TestClockSet() {
    static std::atomic<bool> set{false};
    return set;
  }
  static std::atomic<uint64_t>& TestClockTicks() {
    static std::atomic<uint64_t> ticks{0};
    return ticks;
  }
};

}  // namespace moxcore::utility
