/*
 * Passes buffers to a session in order of arrival and holds back those that exceed the write
 * limit. PutBufferAsync queues a buffer and tries to send at once; OnNetworkWriteComplete frees a
 * slot and resumes the same loop. A put completion reports that the session took the buffer, not
 * that it was delivered, so a write that fails later shows up in the answer to a following buffer.
 */
#include "transfer/BinaryNetworkSink.h"

#include <exception>

#include "moxcore/trace/Trace.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::RecycledMemory;

std::shared_ptr<BinaryNetworkSink> BinaryNetworkSink::Create(
    const moxtransport::SessionPtr& session) {
  return std::shared_ptr<BinaryNetworkSink>(new BinaryNetworkSink(session));
}

BinaryNetworkSink::BinaryNetworkSink(const moxtransport::SessionPtr& session)
    : mSession(session) {}

BinaryNetworkSink::~BinaryNetworkSink() = default;

void BinaryNetworkSink::PutBufferAsync(const RecycledMemory::Ptr& buffer,
                                       const PutBufferCompletion& completion) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSink::PutBufferAsync");
  mSendQueue.emplace_back(buffer, completion);
  SendQueuedBuffers(lock);
}

void BinaryNetworkSink::SendQueuedBuffers(RecursiveMutexLock&) {
  while (!mSendQueue.empty()) {
    // With two writes in flight a third buffer waits here, unanswered, until
    // OnNetworkWriteComplete lowers the count to one.
    if (mWritesInFlight >= mMaxWritesInFlight) return;
    // Removed before the completion runs, since that may put another buffer and enter this loop
    // again.
    auto [buffer, completion] = std::move(mSendQueue.front());
    mSendQueue.pop_front();
    SinkState state;
    if (ShouldForceError()) {
      state = kSinkState_Failed;
    } else {
      if (buffer && buffer->GetData() && buffer->GetSize() > 0) {
        // A weak reference, so a write still pending in the session does not keep the sink alive.
        std::weak_ptr<BinaryNetworkSink> weak = weak_from_this();
        moxtransport::TransportError e =
            mSession ? mSession->SendBuffer(buffer,
                                            [weak](moxtransport::TransportError error) {
                                              WeakRefToStrongRefCall_OnNetworkWriteComplete(weak,
                                                                                            error);
                                            })
                     : moxtransport::kTransportError_SessionClosed;
        // Only accepted writes are counted, to match the decrement in OnNetworkWriteComplete.
        if (e == moxtransport::kTransportError_None)
          ++mWritesInFlight;
        else
          mLastError = e;
      }
      // A null or empty buffer sends nothing and takes no slot, but still gets an answer
      // reflecting any earlier error.
      state = mLastError == moxtransport::kTransportError_None ? kSinkState_OK : kSinkState_Failed;
    }
    if (!completion) continue;
    try {
      completion(state);
    } catch (const std::exception& e) {
      MOX_TRACE("BinaryNetworkSink", 5, "A put completion threw: " << e.what());
    }
  }
}

void BinaryNetworkSink::OnNetworkWriteComplete(moxtransport::TransportError error) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSink::OnNetworkWriteComplete");
  --mWritesInFlight;
  if (error != moxtransport::kTransportError_None) mLastError = error;
  SendQueuedBuffers(lock);
}

void BinaryNetworkSink::WeakRefToStrongRefCall_OnNetworkWriteComplete(
    const std::weak_ptr<BinaryNetworkSink>& weak, moxtransport::TransportError error) {
  auto sink = weak.lock();
  if (!sink) {
    MOX_TRACE("WeakRefToStrongRefCall_OnNetworkWriteComplete", 5,
              "WeakRefToStrongRefCall_OnNetworkWriteComplete called after strong reference "
              "destroyed.");
    return;
  }
  sink->OnNetworkWriteComplete(error);
}

void BinaryNetworkSink::SetSize(uint64_t) {}

void BinaryNetworkSink::Finished(FinishedSinkState) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryNetworkSink::Finished");
  // Buffers still waiting are dropped without a call to their completions; writes already handed
  // over are unaffected.
  mSendQueue.clear();
}

}  // namespace ZelMedia
