#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "moxcore/threads/Executor.h"

namespace moxcore::threads {

// Posts fn to the executor every periodMs until stopped or destroyed. A tick
// is skipped while the previous one still runs.
class RepeatDelayFunction {
 public:
  RepeatDelayFunction(AsyncExecutorPtr executor, int64_t periodMs, std::function<void()> fn);
  ~RepeatDelayFunction();
  RepeatDelayFunction(const RepeatDelayFunction&) = delete;
  RepeatDelayFunction& operator=(const RepeatDelayFunction&) = delete;
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> mState;
  std::thread mThread;
};

}  // namespace moxcore::threads
