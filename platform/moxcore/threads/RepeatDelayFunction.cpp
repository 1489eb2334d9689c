/*
 * Runs a timer thread that waits out the period on a condition variable, then posts a task to the
 * executor. Thread and tasks meet in State, which is reference-counted apart from the object. The
 * timer sets the running flag and the task clears it, so a tick that finds it set posts nothing.
 */
#include "moxcore/threads/RepeatDelayFunction.h"

#include <atomic>

namespace moxcore::threads {

struct RepeatDelayFunction::State {
  std::mutex mutex;
  std::condition_variable cond;
  bool stop = false;
  std::atomic<bool> running{false};
  AsyncExecutorPtr executor;
  int64_t period;
  std::function<void()> fn;
};

RepeatDelayFunction::RepeatDelayFunction(AsyncExecutorPtr executor, int64_t periodMs,
                                         std::function<void()> fn)
    : mState(std::make_shared<State>()) {
  mState->executor = std::move(executor);
  mState->period = periodMs > 0 ? periodMs : 1;
  mState->fn = std::move(fn);
  auto st = mState;
  mThread = std::thread([st] {
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
      if (st->cond.wait_for(lock, std::chrono::milliseconds(st->period), [&] { return st->stop; }))
        return;
      if (st->running.exchange(true)) continue;
      // A strong reference here would make a cycle: State holds the executor, and its queue would
      // hold State.
      std::weak_ptr<State> weak = st;
      bool posted = st->executor->Post([weak] {
        auto s = weak.lock();
        if (!s) return;
        {
          // Stop may have come while the task was queued.
          std::lock_guard<std::mutex> l(s->mutex);
          if (s->stop) {
            s->running = false;
            return;
          }
        }
        s->fn();
        s->running = false;
      });
      if (!posted) st->running = false;
    }
  });
}

void RepeatDelayFunction::Stop() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stop = true;
    mState->cond.notify_all();
  }
  if (mThread.joinable()) {
    // A thread cannot join itself.
    if (mThread.get_id() == std::this_thread::get_id())
      mThread.detach();
    else
      mThread.join();
  }
}

RepeatDelayFunction::~RepeatDelayFunction() { Stop(); }

}  // namespace moxcore::threads
