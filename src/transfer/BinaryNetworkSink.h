/*
 * Declares the sending end of a binary copy, where a single recursive mutex guards the queue, the
 * count of open writes and the last error.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "moxtransport/Session.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia {

// Sends each buffer as one raw message on a session, with at most two writes
// in the session's hands; a buffer is answered when it is handed over.
class BinaryNetworkSink : public moxcore::utility::IBinarySink,
                          public std::enable_shared_from_this<BinaryNetworkSink>,
                          public ForceErrorMixin {
 public:
  static std::shared_ptr<BinaryNetworkSink> Create(const moxtransport::SessionPtr& session);
  ~BinaryNetworkSink() override;

  void PutBufferAsync(const moxcore::utility::RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override;
  void SetSize(uint64_t size) override;
  void Finished(FinishedSinkState state) override;

  void OnNetworkWriteComplete(moxtransport::TransportError error);
  // Static and given a weak reference, so that a write finishing after the sink is gone is only
  // traced.
  static void WeakRefToStrongRefCall_OnNetworkWriteComplete(
      const std::weak_ptr<BinaryNetworkSink>& weak, moxtransport::TransportError error);

 private:
  explicit BinaryNetworkSink(const moxtransport::SessionPtr& session);
  // The lock parameter shows that the caller already holds mMutex.
  void SendQueuedBuffers(moxcore::threads::RecursiveMutexLock& lock);

  moxcore::threads::RecursiveMutex mMutex;
  moxtransport::SessionPtr mSession;
  // Never set back to none: after one failure, later buffers are answered as failed too.
  moxtransport::TransportError mLastError = moxtransport::kTransportError_None;
  std::deque<std::pair<moxcore::utility::RecycledMemory::Ptr, PutBufferCompletion>> mSendQueue;
  // Raised when the session accepts a buffer and lowered when that write completes, with or
  // without an error.
  int32_t mWritesInFlight = 0;
  int32_t mMaxWritesInFlight = 2;
};

}  // namespace ZelMedia
