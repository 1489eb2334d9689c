// Compiled by scripts/test with Clang's lock analysis: case 0 must compile
// cleanly, every other case must be refused, so a macro or wrapper that lost
// its annotation cannot let the library's lock rules pass unchecked.
#include "moxcore/threads/Mutex.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/threads/ThreadAnnotations.h"

namespace {

using moxcore::threads::Mutex;
using moxcore::threads::MutexLock;
using moxcore::threads::RecursiveMutex;
using moxcore::threads::RecursiveMutexLock;

class Guarded {
 public:
  void Correct() {
    RecursiveMutexLock lock(mRecursive, "Guarded::Correct");
    mCount += 1;
    lock.Unlock();
    lock.Lock();
    mCount += 1;
    MutexLock plain(mPlain);
    BumpLocked();
    plain.Unlock();
    TakesThePlainLock();
    if (mPlain.try_lock()) {
      mValue += 1;
      mPlain.unlock();
    }
  }
#if LOCK_RULE_CASE == 1
  void WritesWithoutTheLock() { mCount += 1; }
#elif LOCK_RULE_CASE == 2
  int ReadsAfterLettingGo() {
    RecursiveMutexLock lock(mRecursive, "Guarded::ReadsAfterLettingGo");
    lock.Unlock();
    return mCount;
  }
#elif LOCK_RULE_CASE == 3
  void CallsWithoutTheLock() { BumpLocked(); }
#elif LOCK_RULE_CASE == 4
  void TakesItTwice() {
    MutexLock plain(mPlain);
    TakesThePlainLock();
  }
#endif

 private:
  void BumpLocked() REQUIRES(mPlain) { mValue += 1; }
  void TakesThePlainLock() EXCLUDES(mPlain) {
    MutexLock plain(mPlain);
    mValue += 1;
  }

  RecursiveMutex mRecursive;
  int mCount GUARDED_BY(mRecursive) = 0;
  Mutex mPlain;
  int mValue GUARDED_BY(mPlain) = 0;
};

}  // namespace

void LockRulesFixture() { Guarded().Correct(); }
