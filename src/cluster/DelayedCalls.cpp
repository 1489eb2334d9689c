/*
 * Runs callbacks at their due times on one worker thread, which sleeps until the earliest entry is
 * due or a notification wakes it.
 */
#include "cluster/DelayedCalls.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ZelMedia {

// Shared with the thread, which may outlive the object when a call stopped it.
struct DelayedCalls::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> calls;
  bool stopped = false;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
      if (calls.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = calls.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        wake.wait_until(lock, first->first);
        continue;
      }
      auto call = std::move(first->second);
      // Erased before unlocking, so the entry cannot run twice and the call itself may use After
      // or Stop.
      calls.erase(first);
      lock.unlock();
      call();
      // Destroys the captures while unlocked: a captured object's destructor may call After or
      // Stop, which take this same non-recursive mutex.
      call = nullptr;
      lock.lock();
    }
  }
};

DelayedCalls::DelayedCalls() : mState(std::make_shared<State>()) {
  mThread = std::thread([state = mState] { state->Run(); });
}

DelayedCalls::~DelayedCalls() { Stop(); }

void DelayedCalls::After(std::chrono::milliseconds delay, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  if (mState->stopped) return;
  mState->calls.emplace(std::chrono::steady_clock::now() + delay, std::move(call));
  mState->wake.notify_one();
}

void DelayedCalls::Stop() {
  // Declared outside the locked block so that the dropped callables, too, are destroyed after the
  // mutex is released.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopped = true;
    dropped.swap(mState->calls);
    mState->wake.notify_one();
  }
  if (!mThread.joinable()) return;
  // A thread cannot join itself; once detached it returns to Run, sees `stopped` and ends.
  if (mThread.get_id() == std::this_thread::get_id())
    mThread.detach();
  else
    mThread.join();
}

}  // namespace ZelMedia
