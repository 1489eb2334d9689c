#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "moxcore/threads/Executor.h"
#include "moxcore/utility/RecycledMemory.h"

namespace moxcore::utility {

// Gives bytes one buffer at a time. Each GetBufferAsync is answered once, at
// once or later on any thread: state 0 with a buffer, state 0 with an empty
// pointer (the end of the data), or state 1 (failure).
class IBinarySource {
 public:
  enum SourceState : int32_t { kSourceState_OK = 0, kSourceState_Failed = 1 };
  enum FinishedSourceState : int32_t {
    kFinishedSourceState_Completed = 0,
    kFinishedSourceState_Failed = 1,
    kFinishedSourceState_Cancelled = 2,
  };
  using GetBufferCompletion = std::function<void(SourceState, const RecycledMemory::Ptr&)>;

  IBinarySource() = default;
  IBinarySource(const IBinarySource&) = delete;
  IBinarySource& operator=(const IBinarySource&) = delete;
  virtual ~IBinarySource() = default;

  virtual void GetBufferAsync(const GetBufferCompletion& completion) = 0;
  virtual std::optional<uint64_t> GetSize() = 0;
  virtual void Finished(FinishedSourceState state) = 0;
};

// Takes bytes one buffer at a time; an empty pointer is the end of the data.
// Each PutBufferAsync is answered once with 0 or 1.
class IBinarySink {
 public:
  enum SinkState : int32_t { kSinkState_OK = 0, kSinkState_Failed = 1 };
  enum FinishedSinkState : int32_t {
    kFinishedSinkState_Completed = 0,
    kFinishedSinkState_Failed = 1,
    kFinishedSinkState_Cancelled = 2,
  };
  using PutBufferCompletion = std::function<void(SinkState)>;

  IBinarySink() = default;
  IBinarySink(const IBinarySink&) = delete;
  IBinarySink& operator=(const IBinarySink&) = delete;
  virtual ~IBinarySink() = default;

  virtual void PutBufferAsync(const RecycledMemory::Ptr& buffer,
                              const PutBufferCompletion& completion) = 0;
  virtual void SetSize(uint64_t size) = 0;
  virtual void Finished(FinishedSinkState state) = 0;
};

// Pumps a source into a sink, one call outstanding at a time. Every step runs
// as a task on the copier's own serial executor, so answers that come at once
// on the caller's thread never nest, and the copier holds no lock of its own
// while it calls out.
class BinaryCopier : public std::enable_shared_from_this<BinaryCopier> {
 public:
  enum State : int32_t {
    kState_NotStarted = 0,
    kState_Running = 1,
    kState_Paused = 2,
    kState_Finished = 3,
    kState_FinishedWithErrorInSource = 4,
    kState_FinishedWithErrorInSink = 5,
    kState_FinishedWithCancel = 6,
  };
  using FinishedFunction = std::function<void(State)>;
  // Bytes the sink has taken so far, and the source's size when it knows it.
  using ProgressFunction = std::function<void(uint64_t, std::optional<uint64_t>)>;

  // None of these blocks or calls back on the caller's thread.
  void Start();
  // Stops asking the source once the step in hand is done.
  void Pause();
  void Resume();
  // Ends with kState_FinishedWithCancel without waiting for an outstanding
  // answer; one that comes later is dropped.
  void Cancel();
  State GetState() const;

  BinaryCopier(std::shared_ptr<IBinarySource> source, std::shared_ptr<IBinarySink> sink,
               FinishedFunction finished, ProgressFunction progress);
  ~BinaryCopier();

 private:
  enum class Phase { kIdle, kAsking, kPutting, kParked, kEnded };
  struct Call;

  void AskSource();
  void OnSourceAnswer(uint64_t serial, IBinarySource::SourceState state,
                      const RecycledMemory::Ptr& buffer);
  void PutToSink(const RecycledMemory::Ptr& buffer);
  void OnSinkAnswer(uint64_t serial, IBinarySink::SinkState state);
  void End(State state);
  void PostStep(std::function<void()> step);
  std::shared_ptr<Call> NewCallLocked();

  moxcore::threads::AsyncExecutorPtr mExecutor;
  mutable std::mutex mMutex;
  State mState = kState_NotStarted;
  Phase mPhase = Phase::kIdle;
  bool mEndPosted = false;
  uint64_t mSerial = 0;
  uint64_t mBytes = 0;
  RecycledMemory::Ptr mInHand;
  std::shared_ptr<IBinarySource> mSource;
  std::shared_ptr<IBinarySink> mSink;
  FinishedFunction mFinished;
  ProgressFunction mProgress;
};

std::shared_ptr<BinaryCopier> CreateBinaryCopier(std::shared_ptr<IBinarySource> source,
                                                 std::shared_ptr<IBinarySink> sink,
                                                 BinaryCopier::FinishedFunction finished,
                                                 BinaryCopier::ProgressFunction progress);

}  // namespace moxcore::utility
