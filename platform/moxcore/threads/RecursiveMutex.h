#pragma once
#include <mutex>

namespace moxcore::threads {

// A recursive mutex locked with a label (the locking method's qualified name).
class RecursiveMutex {
 public:
  void lock() { mMutex.lock(); }
  void unlock() { mMutex.unlock(); }
  bool try_lock() { return mMutex.try_lock(); }
  std::recursive_mutex& Native() { return mMutex; }

 private:
  std::recursive_mutex mMutex;
};

class RecursiveMutexLock {
 public:
  RecursiveMutexLock(RecursiveMutex& m, const char* label = nullptr) : mLock(m), mLabel(label) {}
  void Unlock() { mLock.unlock(); }
  void Lock() { mLock.lock(); }
  bool OwnsLock() const { return mLock.owns_lock(); }
  const char* Label() const { return mLabel; }

 private:
  std::unique_lock<RecursiveMutex> mLock;
  const char* mLabel;
};

}  // namespace moxcore::threads
