#include "moxcore/threads/Executor.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "moxcore/trace/Trace.h"

namespace moxcore::threads {

namespace {

void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    MOX_TRACE("Executor", 5, "Exception escaped a task: " << e.what());
  } catch (...) {
    MOX_TRACE("Executor", 5, "Unknown exception escaped a task");
  }
}

// Set while a task's last act is posting (a serial queue handing on its next
// task), so a pool can leave that task to the posting thread.
thread_local bool tPostingAtTaskEnd = false;

// Thread pool with a shared queue. A growing pool adds a thread whenever a task
// is posted and every thread is busy, up to its limit.
//
// With spinMicros > 0, one idle thread at a time polls the queue that long
// before it sleeps: a task posted meanwhile costs its poster no wake-up call
// and starts without the sleeper's scheduling delay, which dominates the
// short hand-offs (message delivery and dispatch) the pools run.
class ThreadPool : public AsyncExecutor {
 public:
  ThreadPool(int threads, int maxThreads, int spinMicros = 0)
      : mMax(maxThreads), mSpin(std::chrono::microseconds(spinMicros)) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (int i = 0; i < threads; ++i) SpawnLocked();
  }
  bool Post(std::function<void()> task, int) override {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQueue.push_back(std::move(task));
      mQueued.store(mQueue.size(), std::memory_order_release);
      if (mIdle < static_cast<int>(mQueue.size()) && mThreads < mMax) SpawnLocked();
      // The spinner takes one task, and so does a pool thread posting as its
      // task ends; only more need a sleeper. A spinner that gives up rechecks
      // the queue under the lock, so nothing is stranded; one that has not
      // looked lately was likely descheduled, so wake another.
      int takers = mSpinning + (tInsidePool == this && tPostingAtTaskEnd ? 1 : 0);
      wake = static_cast<int>(mQueue.size()) > takers ||
             (mSpinning > 0 && Now() - mSpinSeen.load(std::memory_order_relaxed) > kStaleSpin);
    }
    // Outside the lock, so the woken thread does not block on it at once.
    if (wake) mCond.notify_one();
    return true;
  }
  // The process pools live for the process.
  void Shutdown() override {}
  bool IsShutdown() const override { return false; }
  bool WaitForIdle(int64_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(mMutex);
    auto pred = [&] { return mQueue.empty() && mBusy <= (tInsidePool == this ? 1 : 0); };
    if (timeoutMs < 0) {
      mIdleCond.wait(lock, pred);
      return true;
    }
    return mIdleCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  int GetThreadCount() const override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMax == mThreads ? mThreads : mMax;
  }

 private:
  void SpawnLocked() {
    ++mThreads;
    std::thread([this] { Loop(); }).detach();
  }
  // Called with the lock held and the queue empty; returns with the lock held.
  void SpinLocked(std::unique_lock<std::mutex>& lock) {
    ++mSpinning;
    ++mIdle;
    lock.unlock();
    int64_t now = Now();
    const int64_t until = now + mSpin.count() * 1000;
    mSpinSeen.store(now, std::memory_order_relaxed);
    bool preempted = false;
    // Yielding lets a thread just woken onto this processor (often by the
    // task that ran here) go first; a yield that returns late means the
    // processor is contended, and a spinner held up meanwhile stops looking
    // fresh, so Post wakes a sleeper instead of waiting for it.
    while (mQueued.load(std::memory_order_acquire) == 0) {
      std::this_thread::yield();
      int64_t last = now;
      now = Now();
      if (now - last > kPreempted) preempted = true;
      if (preempted || now >= until) break;
      mSpinSeen.store(now, std::memory_order_relaxed);
    }
    lock.lock();
    // The processors are oversubscribed: spinning would only delay the
    // threads that have work, and a sleeper is scheduled sooner on waking.
    if (preempted) mSpinPausedUntil = now + kSpinPause;
    --mIdle;
    --mSpinning;
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // In nanoseconds.
  static constexpr int64_t kStaleSpin = 10'000;
  static constexpr int64_t kPreempted = 30'000;
  static constexpr int64_t kSpinPause = 20'000'000;
  void Loop() {
    tInsidePool = this;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      if (mQueue.empty() && mSpin.count() > 0 && mSpinning == 0 && Now() >= mSpinPausedUntil)
        SpinLocked(lock);
      ++mIdle;
      mCond.wait(lock, [&] { return !mQueue.empty(); });
      --mIdle;
      auto task = std::move(mQueue.front());
      mQueue.pop_front();
      mQueued.store(mQueue.size(), std::memory_order_release);
      ++mBusy;
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
      --mBusy;
      if (mQueue.empty()) mIdleCond.notify_all();
    }
  }

  static thread_local ThreadPool* tInsidePool;
  mutable std::mutex mMutex;
  std::condition_variable mCond, mIdleCond;
  std::deque<std::function<void()>> mQueue;
  std::atomic<size_t> mQueued{0};     // mQueue.size(), for the spinner to read without the lock
  std::atomic<int64_t> mSpinSeen{0};  // when the spinner last looked
  int mThreads = 0, mIdle = 0, mBusy = 0, mSpinning = 0;
  int64_t mSpinPausedUntil = 0;
  const int mMax;
  const std::chrono::microseconds mSpin;
};
thread_local ThreadPool* ThreadPool::tInsidePool = nullptr;

// Executors whose tasks the current thread is running, innermost first: a
// chain of frames on the thread's stack, so the thread-local is a plain
// pointer and a pool thread owns no heap block or exit-time destructor that
// a leak check could catch half set up while the thread starts.
struct RunningFrame {
  const void* executor;
  const RunningFrame* outer;
};
thread_local const RunningFrame* tRunning = nullptr;

class SubExecutor : public AsyncExecutor, public std::enable_shared_from_this<SubExecutor> {
 public:
  SubExecutor(AsyncExecutorPtr parent, int concurrency, int threadCount)
      : mParent(std::move(parent)), mConcurrency(concurrency), mThreadCount(threadCount) {}

  bool Post(std::function<void()> task, int) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShutdown) return false;
    mQueue.push_back(std::move(task));
    PumpLocked();
    return true;
  }
  void Shutdown() override {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mShutdown = true;
      dropped.swap(mQueue);
      mIdleCond.notify_all();
    }
    // Dropped tasks are destroyed outside the lock: they may hold the last
    // reference to an object whose destructor calls back here.
  }
  bool IsShutdown() const override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mShutdown;
  }
  bool WaitForIdle(int64_t timeoutMs) override {
    int self = 0;
    for (const RunningFrame* f = tRunning; f; f = f->outer)
      if (f->executor == this) ++self;
    std::unique_lock<std::mutex> lock(mMutex);
    auto pred = [&] { return mQueue.empty() && mRunning <= self; };
    if (timeoutMs < 0) {
      mIdleCond.wait(lock, pred);
      return true;
    }
    return mIdleCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  int GetThreadCount() const override { return mThreadCount; }

 private:
  void PumpLocked() {
    while (!mQueue.empty() && (mConcurrency < 0 || mRunning < mConcurrency)) {
      auto task = std::move(mQueue.front());
      mQueue.pop_front();
      ++mRunning;
      auto self = shared_from_this();
      auto run = [self, task = std::move(task)]() mutable { self->RunOne(task); };
      if (!mParent->Post(std::move(run), 0)) {
        --mRunning;
      }
    }
  }
  void RunOne(std::function<void()>& task) {
    const RunningFrame frame{this, tRunning};
    tRunning = &frame;
    RunGuarded(task);
    task = nullptr;
    tRunning = frame.outer;
    std::lock_guard<std::mutex> lock(mMutex);
    --mRunning;
    if (!mShutdown) {
      // This thread goes back to its pool next and can take the task itself.
      tPostingAtTaskEnd = true;
      PumpLocked();
      tPostingAtTaskEnd = false;
    }
    if (mQueue.empty() && mRunning == 0) mIdleCond.notify_all();
    mIdleCond.notify_all();
  }

  AsyncExecutorPtr mParent;
  const int mConcurrency;
  const int mThreadCount;
  mutable std::mutex mMutex;
  std::condition_variable mIdleCond;
  std::deque<std::function<void()>> mQueue;
  int mRunning = 0;
  bool mShutdown = false;
};

int CPUThreadCount() {
  if (const char* env = std::getenv("ZELMEDIA_CPU_THREADS")) {
    int n = std::atoi(env);
    if (n > 0 && n <= 256) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 4;
}

// Long enough to bridge the hand-offs of a call and its reply on loopback
// (message delivery runs on either pool); a longer wait sleeps as before.
constexpr int kIdleSpinMicros = 50;

std::shared_ptr<ThreadPool> CPUPool() {
  static auto* pool = new std::shared_ptr<ThreadPool>(
      std::make_shared<ThreadPool>(CPUThreadCount(), CPUThreadCount(), kIdleSpinMicros));
  return *pool;
}

}  // namespace

AsyncExecutorPtr GetCPUBoundExecutor() { return CPUPool(); }

AsyncExecutorPtr GetIOBoundExecutor() {
  static auto* pool = new AsyncExecutorPtr(std::make_shared<ThreadPool>(2, 256, kIdleSpinMicros));
  return *pool;
}

AsyncExecutorPtr CreateCPUBoundExecutor() {
  int n = CPUPool()->GetThreadCount();
  return std::make_shared<SubExecutor>(CPUPool(), -1, n);
}

AsyncExecutorPtr CreateSubExecutor(const AsyncExecutorPtr& parent, int concurrency) {
  int parentCount = parent ? parent->GetThreadCount() : 1;
  int count = concurrency < 0
                  ? parentCount
                  : (parentCount < 0 ? concurrency : std::min(concurrency, parentCount));
  return std::make_shared<SubExecutor>(parent ? parent : GetCPUBoundExecutor(),
                                       concurrency == 0 ? 1 : concurrency, count);
}

void ExecuteCPUBoundTaskOnAllProcessors(const std::function<void(int)>& fn, int n) {
  if (n <= 0) return;
  struct State {
    std::function<void(int)> fn;
    std::atomic<int> next{0};
    int total = 0;
    std::mutex mutex;
    std::condition_variable cond;
    int done = 0;
  };
  auto st = std::make_shared<State>();
  st->fn = fn;
  st->total = n;
  auto work = [](const std::shared_ptr<State>& s) {
    for (;;) {
      int i = s->next.fetch_add(1);
      if (i >= s->total) return;
      try {
        s->fn(i);
      } catch (const std::exception& e) {
        MOX_TRACE("Executor", 5, "Exception escaped a processor task: " << e.what());
      } catch (...) {
        MOX_TRACE("Executor", 5, "Unknown exception escaped a processor task");
      }
      std::lock_guard<std::mutex> lock(s->mutex);
      if (++s->done == s->total) s->cond.notify_all();
    }
  };
  int helpers = std::min(n - 1, CPUPool()->GetThreadCount());
  for (int k = 0; k < helpers; ++k) CPUPool()->Post([st, work] { work(st); }, 0);
  work(st);
  std::unique_lock<std::mutex> lock(st->mutex);
  st->cond.wait(lock, [&] { return st->done == st->total; });
}

int GetCurrentProcessID() { return static_cast<int>(::getpid()); }

}  // namespace moxcore::threads
