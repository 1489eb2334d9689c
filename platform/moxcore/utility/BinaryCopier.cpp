/*
 * Copies buffers from a source to a sink as a chain of tasks: AskSource requests a buffer,
 * OnSourceAnswer takes it, PutToSink offers it, and OnSinkAnswer counts it and asks again. The
 * empty pointer that marks the end of the data goes to the sink too, and the copy finishes once
 * the sink has accepted it. Each outstanding call has a serial number, and its answer counts only
 * while that number is still mSerial. Errors, cancelling and normal completion all go through End,
 * whose work is done once.
 */
#include "moxcore/utility/BinaryCopier.h"

#include <atomic>
#include <exception>
#include <string>

#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"

namespace moxcore::utility {

namespace {
constexpr const char* kFunction = "moxcore::utility::BinaryCopier";

// Turns an exception from a callback into a reported assertion and a false result, so the step
// goes on in a known way. A false from asking or putting ends the copy; a false from the size,
// progress or finished calls is ignored.
template <class F>
bool CallGuarded(const char* what, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    moxcore::debug::ReportAssertion(
        {"false", std::string(what) + " threw: " + e.what(), __FILE__, __LINE__, kFunction});
  } catch (...) {
    moxcore::debug::ReportAssertion(
        {"false", std::string(what) + " threw", __FILE__, __LINE__, kFunction});
  }
  return false;
}

// Both error states map to Failed, so the source hears Failed even when it was the sink that
// broke.
IBinarySource::FinishedSourceState SourceEnd(BinaryCopier::State s) {
  return s == BinaryCopier::kState_Finished            ? IBinarySource::kFinishedSourceState_Completed
         : s == BinaryCopier::kState_FinishedWithCancel ? IBinarySource::kFinishedSourceState_Cancelled
                                                        : IBinarySource::kFinishedSourceState_Failed;
}
IBinarySink::FinishedSinkState SinkEnd(BinaryCopier::State s) {
  return s == BinaryCopier::kState_Finished            ? IBinarySink::kFinishedSinkState_Completed
         : s == BinaryCopier::kState_FinishedWithCancel ? IBinarySink::kFinishedSinkState_Cancelled
                                                        : IBinarySink::kFinishedSinkState_Failed;
}
}  // namespace

// One outstanding source or sink call: answered at most once.
struct BinaryCopier::Call {
  uint64_t serial = 0;
  std::atomic<bool> answered{false};
  // The atomic exchange lets one of several racing answers through, whichever threads they come
  // from.
  bool FirstAnswer(const char* what) {
    if (!answered.exchange(true)) return true;
    moxcore::debug::ReportAssertion({"!answered", std::string(what) + " called twice; ignored",
                                     __FILE__, __LINE__, kFunction});
    return false;
  }
};

BinaryCopier::BinaryCopier(std::shared_ptr<IBinarySource> source,
                           std::shared_ptr<IBinarySink> sink, FinishedFunction finished,
                           ProgressFunction progress)
    : mExecutor(moxcore::threads::CreateSubExecutor(moxcore::threads::GetIOBoundExecutor(), 1)),
      mSource(std::move(source)),
      mSink(std::move(sink)),
      mFinished(std::move(finished)),
      mProgress(std::move(progress)) {}

BinaryCopier::~BinaryCopier() = default;

std::shared_ptr<BinaryCopier> CreateBinaryCopier(std::shared_ptr<IBinarySource> source,
                                                 std::shared_ptr<IBinarySink> sink,
                                                 BinaryCopier::FinishedFunction finished,
                                                 BinaryCopier::ProgressFunction progress) {
  // The steps use shared_from_this, which needs a shared pointer that already owns the copier.
  return std::make_shared<BinaryCopier>(std::move(source), std::move(sink), std::move(finished),
                                        std::move(progress));
}

void BinaryCopier::PostStep(std::function<void()> step) {
  if (!mExecutor->Post(std::move(step)))
    MOX_TRACE("BinaryCopier", 5, "The copier's executor refused a step");
}

// Call with mMutex held. Raising mSerial also makes the answer to any earlier call stale: the
// first request is 1, the put that follows it is 2, the next request is 3.
std::shared_ptr<BinaryCopier::Call> BinaryCopier::NewCallLocked() {
  auto call = std::make_shared<Call>();
  call->serial = ++mSerial;
  return call;
}

BinaryCopier::State BinaryCopier::GetState() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState;
}

void BinaryCopier::Start() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // After a Cancel that came before Start, the end is already posted and the copy must not
    // begin.
    if (mState != kState_NotStarted || mEndPosted) return;
    mState = kState_Running;
  }
  auto self = shared_from_this();
  PostStep([self] { self->AskSource(); });
}

void BinaryCopier::Pause() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Only marks the state. A buffer on its way still reaches the sink, and the next AskSource sees
  // the mark and parks.
  if (mState == kState_Running) mState = kState_Paused;
}

void BinaryCopier::Resume() {
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != kState_Paused) return;
    mState = kState_Running;
    // Only a parked chain needs a new request. If Resume comes before the chain has reached
    // AskSource, the chain simply carries on, and a second request would set two going at once.
    if (mPhase == Phase::kParked) {
      mPhase = Phase::kIdle;
      ask = true;
    }
  }
  if (ask) {
    auto self = shared_from_this();
    PostStep([self] { self->AskSource(); });
  }
}

void BinaryCopier::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded || mEndPosted) return;
    // Keeps a second Cancel from posting again. GetState shows the cancelled state only once the
    // posted End has run.
    mEndPosted = true;
  }
  auto self = shared_from_this();
  PostStep([self] { self->End(kState_FinishedWithCancel); });
}

void BinaryCopier::AskSource() {
  std::shared_ptr<Call> call;
  std::shared_ptr<IBinarySource> source;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded) return;
    if (mState == kState_Paused) {
      mPhase = Phase::kParked;
      return;
    }
    mPhase = Phase::kAsking;
    call = NewCallLocked();
    source = mSource;
  }
  auto self = shared_from_this();
  // The completion holds a reference to the copier, which keeps it alive for as long as the source
  // keeps the completion. The posted step captures the buffer by value, because the reference
  // parameter need not outlast the callback.
  auto completion = [self, call](IBinarySource::SourceState state,
                                 const RecycledMemory::Ptr& buffer) {
    if (!call->FirstAnswer("GetBufferAsync completion")) return;
    self->PostStep([self, serial = call->serial, state, buffer] {
      self->OnSourceAnswer(serial, state, buffer);
    });
  };
  // If the source answered first and threw afterwards, End makes that queued answer stale, so it
  // is ignored.
  if (!CallGuarded("GetBufferAsync", [&] { source->GetBufferAsync(completion); }))
    End(kState_FinishedWithErrorInSource);
}

void BinaryCopier::OnSourceAnswer(uint64_t serial, IBinarySource::SourceState state,
                                  const RecycledMemory::Ptr& buffer) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded || serial != mSerial) return;
    // Kept until the sink answers: OnSinkAnswer needs its size for the count, and an empty pointer
    // there tells it the data is over.
    mInHand = buffer;
  }
  if (state != IBinarySource::kSourceState_OK) {
    End(kState_FinishedWithErrorInSource);
    return;
  }
  PutToSink(buffer);
}

void BinaryCopier::PutToSink(const RecycledMemory::Ptr& buffer) {
  std::shared_ptr<Call> call;
  std::shared_ptr<IBinarySink> sink;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded) return;
    mPhase = Phase::kPutting;
    call = NewCallLocked();
    sink = mSink;
  }
  auto self = shared_from_this();
  auto completion = [self, call](IBinarySink::SinkState state) {
    if (!call->FirstAnswer("PutBufferAsync completion")) return;
    self->PostStep([self, serial = call->serial, state] { self->OnSinkAnswer(serial, state); });
  };
  if (!CallGuarded("PutBufferAsync", [&] { sink->PutBufferAsync(buffer, completion); }))
    End(kState_FinishedWithErrorInSink);
}

void BinaryCopier::OnSinkAnswer(uint64_t serial, IBinarySink::SinkState state) {
  RecycledMemory::Ptr buffer;
  uint64_t bytes;
  ProgressFunction progress;
  std::shared_ptr<IBinarySource> source;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded || serial != mSerial) return;
    buffer = std::move(mInHand);
    mInHand.reset();
    mPhase = Phase::kIdle;
    // Bytes count once the sink has accepted them. Buffers of 4096 and 1000 bytes report 4096,
    // then 5096; the empty one after them ends the copy with no further progress call.
    if (state == IBinarySink::kSinkState_OK && buffer) mBytes += buffer->GetSize();
    bytes = mBytes;
    progress = mProgress;
    source = mSource;
  }
  if (state != IBinarySink::kSinkState_OK) {
    End(kState_FinishedWithErrorInSink);
    return;
  }
  if (!buffer) {
    End(kState_Finished);
    return;
  }
  if (progress) {
    std::optional<uint64_t> total;
    // If GetSize throws, total stays empty and progress is still reported.
    CallGuarded("GetSize", [&] { total = source->GetSize(); });
    CallGuarded("The progress function", [&] { progress(bytes, total); });
  }
  // A Cancel made inside the progress function is only queued behind this step, so the source may
  // be asked once more before the end runs.
  AskSource();
}

// The first reason to end wins, as later calls return at the kEnded check. Moving the source, sink
// and functions out lets them be called without the lock and releases them on return, which also
// breaks a cycle if one of them holds the copier.
void BinaryCopier::End(State state) {
  std::shared_ptr<IBinarySource> source;
  std::shared_ptr<IBinarySink> sink;
  FinishedFunction finished;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::kEnded) return;
    mPhase = Phase::kEnded;
    mState = state;
    ++mSerial;  // an answer still outstanding is dropped when it comes
    mInHand.reset();
    source = std::move(mSource);
    sink = std::move(mSink);
    finished = std::move(mFinished);
    mProgress = nullptr;
  }
  MOX_TRACE("BinaryCopier", 6, "Copy ended with state " << int(state));
  if (source) CallGuarded("Finished (source)", [&] { source->Finished(SourceEnd(state)); });
  if (sink) CallGuarded("Finished (sink)", [&] { sink->Finished(SinkEnd(state)); });
  // Comes last, so both ends have had their Finished call before the owner hears of the result,
  // even if one of them threw.
  if (finished) CallGuarded("The finished function", [&] { finished(state); });
}

}  // namespace moxcore::utility
