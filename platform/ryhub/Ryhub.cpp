/*
 * Counts nested starts and stops under a mutex and tells an optional observer of the first start
 * and the last stop. The observer is copied under the lock and called after it is released, so it
 * may call back into these functions without deadlock.
 */
#include "ryhub/Ryhub.h"

#include <mutex>

namespace Ryhub {

namespace {
struct State {
  std::mutex mutex;
  int32_t count = 0;
  std::function<void(bool)> observer;
};
State& St() {
  static auto* s = new State;
  return *s;
}
void Tell(const std::function<void(bool)>& observer, bool started) {
  if (observer) observer(started);
}
}  // namespace

void Initialize() {
  std::function<void(bool)> observer;
  {
    std::lock_guard<std::mutex> lock(St().mutex);
    if (St().count++ != 0) return;
    observer = St().observer;
  }
  Tell(observer, true);
}

void Shutdown() {
  std::function<void(bool)> observer;
  {
    std::lock_guard<std::mutex> lock(St().mutex);
    // Testing for 0 first keeps the count from going negative: 2 becomes 1 and returns, 1 becomes
    // 0 and goes on to the observer.
    if (St().count == 0 || --St().count != 0) return;
    observer = St().observer;
  }
  Tell(observer, false);
}

bool IsInitialized() { return GetInitializeCount() > 0; }

int32_t GetInitializeCount() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().count;
}

namespace Testing {
void SetLifecycleObserver(std::function<void(bool started)> observer) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().observer = std::move(observer);
}
}  // namespace Testing

}  // namespace Ryhub
