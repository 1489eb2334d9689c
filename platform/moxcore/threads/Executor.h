#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace moxcore::threads {

// An executor runs posted tasks. Post never blocks; after Shutdown nothing is
// accepted and queued work is dropped. Whatever escapes a task is caught and
// traced on "Executor" at level 5.
class AsyncExecutor {
 public:
  virtual ~AsyncExecutor() = default;
  // Returns false when the task was refused (executor shut down).
  virtual bool Post(std::function<void()> task, int priority = 0) = 0;
  virtual void Shutdown() = 0;
  virtual bool IsShutdown() const = 0;
  // Waits until nothing is queued or running, not counting the calling task
  // when called from inside one of this executor's tasks. timeoutMs < 0 waits
  // without bound. Returns false on time-out.
  virtual bool WaitForIdle(int64_t timeoutMs = -1) = 0;
  // Threads that may run this executor's tasks at once (-1 unbounded).
  virtual int GetThreadCount() const = 0;
};
using AsyncExecutorPtr = std::shared_ptr<AsyncExecutor>;

// The process-wide pools. The CPU pool has ZELMEDIA_CPU_THREADS threads (read
// when the pool starts), else one per processor; the IO pool grows as tasks block.
AsyncExecutorPtr GetCPUBoundExecutor();
AsyncExecutorPtr GetIOBoundExecutor();
// An executor of its own over the CPU pool, with the pool's thread count.
AsyncExecutorPtr CreateCPUBoundExecutor();
// concurrency 1: serial, in posting order; -1: unlimited; n: at most n at once.
AsyncExecutorPtr CreateSubExecutor(const AsyncExecutorPtr& parent, int concurrency);

// Calls fn(i) once for each i in [0, n) on the CPU pool and returns when all
// have returned. The caller runs pieces itself, so a pool thread may call it.
void ExecuteCPUBoundTaskOnAllProcessors(const std::function<void(int)>& fn, int n);

int GetCurrentProcessID();

}  // namespace moxcore::threads
