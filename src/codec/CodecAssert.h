#pragma once
#include <atomic>
#include <string>

#include "moxcore/debug/Assert.h"

namespace ZelCodec {

// Reports a failing site once per process for each flag; the caller still
// returns its code every time.
inline void AssertOnce(std::atomic<bool>& shown, const std::string& message, const char* function,
                       int line = __builtin_LINE()) {
  if (shown.exchange(true)) return;
  moxcore::debug::ReportAssertion({"false", message, "ZelCodec", line, function});
}

// A site with a flag of its own.
#define ZEL_CODEC_ASSERT_ONCE(message, function)                     \
  do {                                                               \
    static std::atomic<bool> shown_{false};                          \
    ::ZelCodec::AssertOnce(shown_, (message), (function), __LINE__); \
  } while (0)

}  // namespace ZelCodec
