/*
 * Lets a test of the copier decide when, where and how often an answer comes. Each double notes a
 * call under its lock, lets go of the lock, runs the test's hook and then answers directly or
 * through its LaterThread. A held request keeps its completion until the test calls AnswerHeld.
 * One EndOrder can serve a source and a sink together to show which ended first; the doubles keep
 * a plain pointer to it, so it must outlive them.
 */
#pragma once
// A scripted source and sink for the binary copier: each answers at once on the
// caller's thread or later on a thread of its own, following a script, and
// records what was called, on which thread and in what order.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "moxcore/utility/BinaryCopier.h"

namespace zeltest {

using moxcore::utility::IBinarySink;
using moxcore::utility::IBinarySource;
using moxcore::utility::RecycledMemory;

// kAtOnce calls the completion inside the request, so the copier is entered again from its own
// call; kLater brings the answer from a different thread.
enum class Answer { kAtOnce, kLater };

// Runs tasks on one thread of its own, in order.
class LaterThread {
 public:
  LaterThread() : mThread([this] { Run(); }) {}
  // Tasks already posted still run before the join returns. A task must not destroy its own
  // LaterThread, as the thread would then wait for itself.
  ~LaterThread() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mCond.notify_all();
    mThread.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTasks.push_back(std::move(task));
    }
    mCond.notify_all();
  }
  std::thread::id Id() const { return mThread.get_id(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      mCond.wait(lock, [&] { return mStop || !mTasks.empty(); });
      // Reached with an empty queue only after a stop, so a stop never drops a waiting task.
      if (mTasks.empty()) return;
      auto task = std::move(mTasks.front());
      mTasks.pop_front();
      // The task runs without the lock, so it may post another task, and other threads can post
      // meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mMutex;
  std::condition_variable mCond;
  std::deque<std::function<void()>> mTasks;
  bool mStop = false;
  // Declared last because the thread starts in the constructor and uses the lock, the queue and
  // the flag at once.
  std::thread mThread;
};

// The order in which Finished and the finished function were reached.
struct EndOrder {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

struct SourceStep {
  // kTwice breaks the rule of one answer for each request on purpose. kNever leaves the request
  // open. The defaults make an empty step a data step of 0 bytes, not an end.
  enum Kind { kData, kEnd, kFail, kNever, kTwice } kind = kData;
  size_t bytes = 0;  // kData: a non-null buffer of this many bytes (0 allowed)
};

class ScriptedSource : public IBinarySource {
 public:
  ScriptedSource(std::vector<SourceStep> script, Answer answer, EndOrder* order,
                 std::optional<uint64_t> size = std::nullopt)
      : mScript(std::move(script)), mAnswer(answer), mOrder(order), mSize(size) {}

  // Runs inside each completion call, before the answer is given.
  std::function<void()> onRequest;

  void GetBufferAsync(const GetBufferCompletion& completion) override {
    SourceStep step;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      callThreads.insert(std::this_thread::get_id());
      ++calls;
      // Past the script each request gets the end: after a script of two data steps the third
      // call, with mNext at 2, is answered with null.
      step = mNext < mScript.size() ? mScript[mNext] : SourceStep{SourceStep::kEnd};
      ++mNext;
      // There is one place for a held request, so a second kNever replaces the first if that was
      // not answered yet.
      if (step.kind == SourceStep::kNever) mHeld = completion;
    }
    // Called without the lock, so the hook may use Calls() or AnswerHeld(). It also runs for a
    // request that stays open.
    if (onRequest) onRequest();
    if (step.kind == SourceStep::kNever) return;
    // Copies the completion and the step, since a posted answer runs after this call has returned.
    auto answer = [completion, step] {
      switch (step.kind) {
        case SourceStep::kData:
          completion(kSourceState_OK, RecycledMemory::Create(step.bytes));
          break;
        case SourceStep::kEnd:
          completion(kSourceState_OK, nullptr);
          break;
        case SourceStep::kTwice:
          completion(kSourceState_OK, RecycledMemory::Create(1));
          completion(kSourceState_OK, RecycledMemory::Create(1));
          break;
        default:
          completion(kSourceState_Failed, nullptr);
      }
    };
    if (mAnswer == Answer::kAtOnce)
      answer();
    else
      mLater.Post(answer);
  }
  std::optional<uint64_t> GetSize() override { return mSize; }
  // A held completion is kept, so a test can still send a late answer after the end.
  void Finished(FinishedSourceState) override {
    finishedCalls++;
    if (mOrder) mOrder->Add("source");
  }
  // Answers a held (kNever) request now.
  void AnswerHeld() {
    GetBufferCompletion c;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Taken out under the lock but called outside it: the completion may ask for the next buffer
      // at once, which needs the same lock.
      c = std::move(mHeld);
    }
    if (c) c(kSourceState_OK, RecycledMemory::Create(1));
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return calls;
  }

  std::atomic<int> finishedCalls{0};
  // Filled under the lock but open to direct reads, so look at it only when no more calls can
  // come.
  std::set<std::thread::id> callThreads;
  int calls = 0;
  std::thread::id LaterId() const { return mLater.Id(); }

 private:
  std::mutex mMutex;
  std::vector<SourceStep> mScript;
  size_t mNext = 0;
  Answer mAnswer;
  EndOrder* mOrder;
  std::optional<uint64_t> mSize;
  GetBufferCompletion mHeld;
  // Declared last and so destroyed first: answers still waiting run while the other members are
  // alive.
  LaterThread mLater;
};

class ScriptedSink : public IBinarySink {
 public:
  // failAt: the 1-based put that fails (0: none); holdAt: the put left unanswered.
  ScriptedSink(Answer answer, EndOrder* order, int failAt = 0, int holdAt = 0)
      : mAnswer(answer), mOrder(order), mFailAt(failAt), mHoldAt(holdAt) {}

  std::function<void()> onPut;

  void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Puts are numbered from 1, so 0 for mFailAt or mHoldAt matches none of them. The local copy
      // stays right when another put comes in after the lock is released.
      n = ++puts;
      sizes.push_back(buffer ? int64_t(buffer->GetSize()) : -1);
      if (n == mHoldAt) mHeld = completion;
    }
    if (onPut) onPut();
    if (n == mHoldAt) return;
    // Only the put with that number fails; later ones would succeed again, so a copier that goes
    // on after a failure shows up in the count of puts.
    SinkState state = n == mFailAt ? kSinkState_Failed : kSinkState_OK;
    if (mAnswer == Answer::kAtOnce)
      completion(state);
    else
      mLater.Post([completion, state] { completion(state); });
  }
  void SetSize(uint64_t) override {}
  void Finished(FinishedSinkState) override {
    finishedCalls++;
    if (mOrder) mOrder->Add("sink");
  }
  // A held put is answered with OK, even when its number is also the one set to fail.
  void AnswerHeld() {
    PutBufferCompletion c;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      c = std::move(mHeld);
    }
    if (c) c(kSinkState_OK);
  }
  std::vector<int64_t> Sizes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return sizes;
  }
  int Puts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return puts;
  }

  std::atomic<int> finishedCalls{0};
  int puts = 0;
  std::vector<int64_t> sizes;  // -1: the end

 private:
  std::mutex mMutex;
  Answer mAnswer;
  EndOrder* mOrder;
  int mFailAt, mHoldAt;
  PutBufferCompletion mHeld;
  // Last for the same reason as in the source: its destructor still runs the answers that wait.
  LaterThread mLater;
};

}  // namespace zeltest
