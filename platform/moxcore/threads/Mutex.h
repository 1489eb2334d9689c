#pragma once
#include <mutex>

#include "moxcore/threads/ThreadAnnotations.h"

namespace moxcore::threads {

// A plain mutex the lock analysis can see (the standard one carries no
// annotations in libstdc++).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mMutex.lock(); }
  void unlock() RELEASE() { mMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }

 private:
  std::mutex mMutex;
};

// Holds a Mutex for its scope; Unlock and Lock let a function step out of the
// lock to call out and come back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : mLock(m) {}
  ~MutexLock() RELEASE() {}
  void Unlock() RELEASE() { mLock.unlock(); }
  void Lock() ACQUIRE() { mLock.lock(); }

 private:
  std::unique_lock<Mutex> mLock;
};

}  // namespace moxcore::threads
