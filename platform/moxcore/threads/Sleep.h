#pragma once
#include <chrono>
#include <cstdint>
#include <thread>

namespace moxcore::threads {

// Gives up the processor for at least ms milliseconds.
inline void SleepMilliseconds(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace moxcore::threads
