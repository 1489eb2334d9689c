/*
 * Turns messages pushed by a session into chunks that a copier pulls. The session's handlers post
 * each message to an executor, whose task queues it under mMutex, and ServePendingRequest pairs
 * the oldest chunk with the waiting completion, whichever of the two came first. Queued chunks are
 * handed out before any failure or end is reported. A second mutex guards the count of held bytes,
 * which pauses and resumes the session's reads; it may be taken while mMutex is held, so never
 * take them in the opposite order.
 */
#include "transfer/BinaryNetworkSource.h"

#include <exception>

#include "cluster/NetworkUtils.h"
#include "moxcore/trace/Trace.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::RecycledMemory;

std::shared_ptr<BinaryNetworkSource> BinaryNetworkSource::Create(
    const moxtransport::SessionPtr& session, uint64_t expectedBytes) {
  std::shared_ptr<BinaryNetworkSource> source(new BinaryNetworkSource());
  // Kept out of the constructor because weak_from_this works only once a shared_ptr owns the
  // object.
  source->Initialize(session, expectedBytes);
  return source;
}

// OnSessionClosed relies on this executor running tasks in the order they were posted.
BinaryNetworkSource::BinaryNetworkSource()
    : mExecutor(
          moxcore::threads::CreateSubExecutor(moxcore::threads::CreateCPUBoundExecutor(), 1)) {}

BinaryNetworkSource::~BinaryNetworkSource() = default;

void BinaryNetworkSource::Initialize(const moxtransport::SessionPtr& session,
                                     uint64_t expectedBytes) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::Initialize");
  mSession = session;
  mExpectedBytes = expectedBytes;
  mReceivedBytes = 0;
  // Nothing to wait for: the end is the only answer.
  mComplete = expectedBytes == 0;
  if (!mSession) {
    // A missing session counts as closed: requests fail if bytes were expected, while an expected
    // count of zero still ends normally.
    mSessionClosed = true;
    return;
  }
  // The source holds the session, so strong references in its handlers would form a cycle until
  // Finished removes them.
  std::weak_ptr<BinaryNetworkSource> weak = weak_from_this();
  mHandlerID = mSession->AddDataHandler(
      [weak](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& bytes) {
        return WeakRefToStrongRefCall_OnDataReceived(weak, s, bytes);
      });
  mClosedHandlerID = mSession->AddSessionClosedHandler([weak](const moxtransport::SessionPtr& s) {
    return WeakRefToStrongRefCall_OnSessionClosed(weak, s);
  });
}

moxtransport::TransportError BinaryNetworkSource::WeakRefToStrongRefCall_OnDataReceived(
    const std::weak_ptr<BinaryNetworkSource>& weak, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  auto source = weak.lock();
  if (!source) {
    MOX_TRACE("WeakRefToStrongRefCall_OnDataReceived", 5,
              "WeakRefToStrongRefCall_OnDataReceived called after strong reference destroyed.");
    return moxtransport::kTransportError_None;
  }
  return source->OnDataReceived(session, bytes);
}

moxtransport::TransportError BinaryNetworkSource::WeakRefToStrongRefCall_OnSessionClosed(
    const std::weak_ptr<BinaryNetworkSource>& weak, const moxtransport::SessionPtr& session) {
  auto source = weak.lock();
  if (!source) {
    MOX_TRACE("WeakRefToStrongRefCall_OnSessionClosed", 5,
              "WeakRefToStrongRefCall_OnSessionClosed called after strong reference destroyed.");
    return moxtransport::kTransportError_None;
  }
  return source->OnSessionClosed(session);
}

moxtransport::TransportError BinaryNetworkSource::OnDataReceived(
    const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
  auto self = shared_from_this();
  const int64_t size = bytes ? int64_t(bytes->size()) : 0;
  // Counted before posting, so messages waiting in the executor also weigh towards the pause.
  AdjustHeldBytes(size);
  if (!mExecutor->Post(
          [self, session, bytes] { self->OnDataReceivedOnSafeThread(session, bytes); })) {
    AdjustHeldBytes(-size);
    MOX_TRACE("BinaryNetworkSource", 5, "OnDataReceived: the executor refused a message");
  }
  return moxtransport::kTransportError_None;
}

moxtransport::TransportError BinaryNetworkSource::OnSessionClosed(const moxtransport::SessionPtr&) {
  // Behind every message already posted, so what was read is queued first.
  auto self = shared_from_this();
  if (!mExecutor->Post([self] { self->OnSessionClosedOnSafeThread(); }))
    MOX_TRACE("BinaryNetworkSource", 5, "OnSessionClosed: the executor refused the close");
  return moxtransport::kTransportError_None;
}

void BinaryNetworkSource::OnDataReceivedOnSafeThread(const moxtransport::SessionPtr&,
                                                     const moxtransport::ByteVectorPtr& bytes) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::OnDataReceivedOnSafeThread");
  // Tasks posted before Finished can still run after it; their bytes are dropped and taken off the
  // held count.
  if (mFinished) {
    if (bytes) AdjustHeldBytes(-int64_t(bytes->size()));
    return;
  }
  if (!bytes || bytes->empty()) {
    MOX_TRACE("OnDataReceivedOnSafeThread", 5, " no data");
    if (!bytes) return;
  }
  uint64_t size = bytes->size();
  // With 100 bytes expected and 90 received, a message of 25 has room for 10: 15 are cut off, 10
  // are queued, and the copy counts as complete but with a protocol error.
  uint64_t room = mExpectedBytes > mReceivedBytes ? mExpectedBytes - mReceivedBytes : 0;
  if (size > room) {
    // Bytes past the announced count belong to no file: they are cut off, and
    // the copy fails once what belonged to it has been handed out.
    MOX_TRACE("BinaryNetworkSource", 5,
              "The peer sent " << (size - room) << " bytes more than the " << mExpectedBytes
                               << " announced");
    mProtocolError = true;
    AdjustHeldBytes(-int64_t(size - room));
    size = room;
  }
  // An empty message still becomes a zero-byte chunk, whereas one cut down to nothing is left out.
  if (size > 0 || bytes->empty()) {
    mChunkQueue.push_back(WrapReceivedBytes(bytes, bytes->data(), size_t(size)));
    mQueuedBytes += size;
  }
  mReceivedBytes += size;
  mComplete = mReceivedBytes >= mExpectedBytes;
  ServePendingRequest(lock);
}

void BinaryNetworkSource::OnSessionClosedOnSafeThread() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::OnSessionClosedOnSafeThread");
  if (mFinished) return;
  mSessionClosed = true;
  if (!mComplete)
    MOX_TRACE(
        "BinaryNetworkSource", 5,
        "The session closed after " << mReceivedBytes << " of " << mExpectedBytes << " bytes");
  ServePendingRequest(lock);
}

void BinaryNetworkSource::AdjustHeldBytes(int64_t delta) {
  std::lock_guard<std::mutex> guard(mPauseMutex);
  // Signed arithmetic lets a negative delta subtract from the unsigned count.
  mHeldBytes = uint64_t(int64_t(mHeldBytes) + delta);
  bool pause = mReadPaused;
  if (mPauseEnded)
    pause = false;
  else if (!mReadPaused && mHeldBytes >= kPauseReadingBytes)
    pause = true;
  else if (mReadPaused && mHeldBytes < kResumeReadingBytes)
    pause = false;
  if (pause == mReadPaused || !mSession) return;
  mReadPaused = pause;
  mSession->SetReadPaused(pause);
}

void BinaryNetworkSource::GetBufferAsync(const GetBufferCompletion& completion) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::GetBufferAsync");
  // There is one slot for a waiting request, so the next should come only after this one is
  // answered, possibly from inside its completion.
  mPendingCompletion = completion;
  ServePendingRequest(lock);
}

// Runs with mMutex held. Standard exceptions stop here, so they do not unwind into the executor's
// task or the copier's call.
void BinaryNetworkSource::Answer(GetBufferCompletion fn, SourceState state,
                                 const RecycledMemory::Ptr& chunk) {
  try {
    fn(state, chunk);
  } catch (const std::exception& e) {
    MOX_TRACE("BinaryNetworkSource", 5, "A get completion threw: " << e.what());
  }
}

void BinaryNetworkSource::ServePendingRequest(RecursiveMutexLock&) {
  if (mPendingCompletion && ShouldForceError()) {
    GetBufferCompletion fn = std::move(mPendingCompletion);
    mPendingCompletion = nullptr;
    Answer(std::move(fn), kSourceState_Failed, nullptr);
    return;
  }
  if (mPendingCompletion && !mChunkQueue.empty()) {
    RecycledMemory::Ptr chunk = std::move(mChunkQueue.front());
    mChunkQueue.pop_front();
    mQueuedBytes -= chunk->GetSize();
    AdjustHeldBytes(-int64_t(chunk->GetSize()));
    // Cleared before the call, because the completion may ask for the next chunk and store a new
    // request in the same member.
    GetBufferCompletion fn = std::move(mPendingCompletion);
    mPendingCompletion = nullptr;
    Answer(std::move(fn), kSourceState_OK, chunk);
  }
  // Bytes that arrived before a close or an overrun are delivered first; the outcome is reported
  // only with an empty queue.
  if (!mPendingCompletion || !mChunkQueue.empty()) return;
  // Tested ahead of mComplete because an overrun sets both. A close after the last expected byte
  // is no failure.
  if (mProtocolError || (mSessionClosed && !mComplete)) {
    GetBufferCompletion fn = std::move(mPendingCompletion);
    mPendingCompletion = nullptr;
    Answer(std::move(fn), kSourceState_Failed, nullptr);
  } else if (mComplete) {
    GetBufferCompletion fn = std::move(mPendingCompletion);
    mPendingCompletion = nullptr;
    // OK with a null chunk marks the end.
    Answer(std::move(fn), kSourceState_OK, nullptr);
  }
}

std::optional<uint64_t> BinaryNetworkSource::GetSize() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::GetSize");
  // The announced total, not what is left, and present even when it is zero.
  return mExpectedBytes;
}

uint64_t BinaryNetworkSource::GetQueuedBytes() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::GetQueuedBytes");
  return mQueuedBytes;
}

void BinaryNetworkSource::Finished(FinishedSourceState) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSource::Finished");
  mFinished = true;
  if (mSession) {
    mSession->RemoveDataHandler(mHandlerID);
    mSession->RemoveSessionClosedHandler(mClosedHandlerID);
  }
  // The next file's source reads from here on.
  {
    // The guard has its own block because AdjustHeldBytes locks the same non-recursive mutex and
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> guard(mPauseMutex);
    mPauseEnded = true;
  }
  // A zero delta changes no count; it only re-evaluates the pause, which now resumes the session
  // if it was paused.
  AdjustHeldBytes(0);
  // A request still waiting is dropped without an answer.
  mPendingCompletion = nullptr;
}

}  // namespace ZelMedia
