/*
 * Lets a test block until a session has delivered messages or closed. The handlers an Inbox gives
 * out change its fields through its Waiter, which applies the change under a mutex and wakes the
 * waiting test; the wait methods test those fields under the same mutex. The handlers keep a plain
 * pointer to the Inbox, so it must outlive them and must not move.
 */
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "moxtransport/SocketTransport.h"

namespace zeltest {

// Waits on a predicate over shared state with a time-out.
class Waiter {
 public:
  template <class F>
  void Update(F&& f) {
    // Notified under the lock: the waiter may destroy this as soon as it wakes.
    std::lock_guard<std::mutex> lock(mMutex);
    f();
    mCond.notify_all();
  }
  template <class P>
  bool WaitFor(P&& pred, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested before the first sleep and after every wake, so an update made
    // before this call still counts. On time-out the result is the predicate's last value.
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  std::mutex& Mutex() { return mMutex; }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
};

// Collects the messages of a session.
struct Inbox {
  Waiter waiter;
  std::vector<moxtransport::ByteVectorPtr> messages;
  int closed = 0;

  moxtransport::DataHandler Handler() {
    return [this](const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& b) {
      waiter.Update([&] { messages.push_back(b); });
      return moxtransport::kTransportError_None;
    };
  }
  moxtransport::SessionClosedHandler ClosedHandler() {
    return [this](const moxtransport::SessionPtr&) {
      waiter.Update([&] { ++closed; });
      return moxtransport::kTransportError_None;
    };
  }
  bool WaitCount(size_t n, int timeoutMs = 10000) {
    return waiter.WaitFor([&] { return messages.size() >= n; }, timeoutMs);
  }
  bool WaitClosed(int timeoutMs = 10000) {
    return waiter.WaitFor([&] { return closed > 0; }, timeoutMs);
  }
  size_t Count() {
    // The mutex is not recursive: calling this from inside an Update or a predicate would
    // deadlock.
    std::lock_guard<std::mutex> lock(waiter.Mutex());
    return messages.size();
  }
};

inline moxtransport::ByteVectorPtr Bytes(const std::string& s) {
  return std::make_shared<moxtransport::ByteVector>(s.begin(), s.end());
}
inline std::string Text(const moxtransport::ByteVectorPtr& b) {
  return std::string(b->begin(), b->end());
}

}  // namespace zeltest
