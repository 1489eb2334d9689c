#include "moxcore/threads/Executor.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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

// Thread pool with a shared queue. A growing pool adds a thread whenever a task
// is posted and every thread is busy, up to its limit.
class ThreadPool : public AsyncExecutor {
 public:
  ThreadPool(int threads, int maxThreads) : mMax(maxThreads) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (int i = 0; i < threads; ++i) SpawnLocked();
  }
  bool Post(std::function<void()> task, int) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(task));
    if (mIdle < static_cast<int>(mQueue.size()) && mThreads < mMax) SpawnLocked();
    mCond.notify_one();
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
  void Loop() {
    tInsidePool = this;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      ++mIdle;
      mCond.wait(lock, [&] { return !mQueue.empty(); });
      --mIdle;
      auto task = std::move(mQueue.front());
      mQueue.pop_front();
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
  int mThreads = 0, mIdle = 0, mBusy = 0;
  const int mMax;
};
thread_local ThreadPool* ThreadPool::tInsidePool = nullptr;

// Executors whose tasks the current thread is running, innermost last.
thread_local std::vector<const void*> tRunning;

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
    for (const void* p : tRunning)
      if (p == this) ++self;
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
    tRunning.push_back(this);
    RunGuarded(task);
    task = nullptr;
    tRunning.pop_back();
    std::lock_guard<std::mutex> lock(mMutex);
    --mRunning;
    if (!mShutdown) PumpLocked();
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

std::shared_ptr<ThreadPool> CPUPool() {
  static auto* pool = new std::shared_ptr<ThreadPool>(
      std::make_shared<ThreadPool>(CPUThreadCount(), CPUThreadCount()));
  return *pool;
}

}  // namespace

AsyncExecutorPtr GetCPUBoundExecutor() { return CPUPool(); }

AsyncExecutorPtr GetIOBoundExecutor() {
  static auto* pool = new AsyncExecutorPtr(std::make_shared<ThreadPool>(2, 256));
  return *pool;
}

AsyncExecutorPtr CreateCPUBoundExecutor() {
  int n = CPUPool()->GetThreadCount();
  return std::make_shared<SubExecutor>(CPUPool(), -1, n);
}

AsyncExecutorPtr CreateSubExecutor(const AsyncExecutorPtr& parent, int concurrency) {
  int parentCount = parent ? parent->GetThreadCount() : 1;
  int count = concurrency < 0 ? parentCount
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
