/*
 * Wraps the standard recursive mutex so that Clang's lock analysis can follow it, and adds a
 * scoped holder that carries the caller's label along with the lock.
 */
#pragma once
#include <mutex>

#include "moxcore/threads/ThreadAnnotations.h"

namespace moxcore::threads {

// A recursive mutex locked with a label (the locking method's qualified name).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mMutex.lock(); }
  void unlock() RELEASE() { mMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }
  std::recursive_mutex& Native() { return mMutex; }

 private:
  std::recursive_mutex mMutex;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  RecursiveMutexLock(RecursiveMutex& m, const char* label = nullptr) ACQUIRE(m)
      : mLock(m), mLabel(label) {}
  ~RecursiveMutexLock() RELEASE() {}
  // Gives back one level only: a thread that locked the mutex twice still holds it after this.
  void Unlock() RELEASE() { mLock.unlock(); }
  void Lock() ACQUIRE() { mLock.lock(); }
  bool OwnsLock() const { return mLock.owns_lock(); }
  const char* Label() const { return mLabel; }

 private:
  std::unique_lock<RecursiveMutex> mLock;
  const char* mLabel;
};

}  // namespace moxcore::threads
