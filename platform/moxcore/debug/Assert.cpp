/*
 * Counts and traces each failed assertion, then passes it to the handler if one is set. The count
 * is atomic, while the handler is guarded by a mutex.
 */
#include "moxcore/debug/Assert.h"

#include <mutex>

#include "moxcore/trace/Trace.h"

namespace moxcore::debug {

const char* const kInputContractViolationText =
    "$$$/moxcore/utility/Error/Contract/InputContractViolation=An input contract violation has "
    "occurred!";

namespace {
std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}
AssertionHandler& Handler() {
  static AssertionHandler h;
  return h;
}
std::atomic<uint64_t> gCount{0};
}  // namespace

void ReportAssertion(const AssertionReport& r) {
  gCount.fetch_add(1);
  MOX_TRACE("Assert", 0,
            "Assertion failed: " << r.condition << " (" << r.message << ") at " << r.file << ":"
                                 << r.line << " in " << r.function);
  AssertionHandler h;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    // Calls a copy after the lock is released, so a handler may itself call SetAssertionHandler
    // without deadlock.
    h = Handler();
  }
  if (h) h(r);
}

void SetAssertionHandler(AssertionHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

uint64_t AssertionCount() { return gCount.load(); }

}  // namespace moxcore::debug
