#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace moxcore::threads {

// An event: open lets every waiter through until it is closed again.
class Gate {
 public:
  explicit Gate(bool open = false) : mOpen(open) {}
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mCond.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
  }
  bool IsOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
  }
  // timeoutMs < 0 waits without bound. Returns whether the gate was open.
  bool Wait(int64_t timeoutMs = -1) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (timeoutMs < 0) {
      mCond.wait(lock, [&] { return mOpen; });
      return true;
    }
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mOpen; });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mCond;
  bool mOpen;
};

// Starts closed and is opened at most once; a wait after the opening passes at once.
class OpenOnceGate {
 public:
  OpenOnceGate() : mGate(std::make_shared<Gate>(false)) {}
  // Returns true for the call that opened it.
  bool Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOpened) return false;
    mOpened = true;
    mGate->Open();
    return true;
  }
  bool IsOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpened;
  }
  bool Wait(int64_t timeoutMs = -1) { return mGate->Wait(timeoutMs); }

 private:
  mutable std::mutex mMutex;
  std::shared_ptr<Gate> mGate;
  bool mOpened = false;
};

}  // namespace moxcore::threads
