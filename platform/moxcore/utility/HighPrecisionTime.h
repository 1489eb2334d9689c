#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace moxcore::utility {

// Monotonic time in microsecond ticks. Tests can stand a settable clock in for
// the real one, so that time-based throttles are shown without waiting.
struct HighPrecisionTime {
  static constexpr uint64_t kTicksPerSecond = 1000000;

  static uint64_t GetTickCount() {
    if (TestClockSet().load(std::memory_order_acquire))
      return TestTicks().load(std::memory_order_acquire);
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  static uint64_t ConvertToNanos(uint64_t ticks) { return ticks * (1000000000 / kTicksPerSecond); }

  // From here on GetTickCount answers ticks until the clock is cleared.
  static void SetTestClock(uint64_t ticks) {
    TestTicks().store(ticks, std::memory_order_release);
    TestClockSet().store(true, std::memory_order_release);
  }
  static void AdvanceTestClock(uint64_t ticks) {
    TestTicks().fetch_add(ticks, std::memory_order_acq_rel);
  }
  static void ClearTestClock() { TestClockSet().store(false, std::memory_order_release); }

 private:
  static std::atomic<bool>& TestClockSet() {
    static std::atomic<bool> set{false};
    return set;
  }
  static std::atomic<uint64_t>& TestTicks() {
    static std::atomic<uint64_t> ticks{0};
    return ticks;
  }
};

}  // namespace moxcore::utility
