#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/Guid.h"
#include "moxtransport/Session.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia {

// The bytes of one file as they arrive on a session, each message one chunk,
// up to the count the sender announced.
class BinaryNetworkSource : public moxcore::utility::IBinarySource,
                            public std::enable_shared_from_this<BinaryNetworkSource>,
                            public ForceErrorMixin {
 public:
  // Reading on the session pauses while this much waits for the copier (posted
  // to the executor or queued), and goes on once less than the resume mark
  // does. The pause is set on the transport's thread as bytes arrive, so a
  // starved executor cannot let the queue run past the mark by more than the
  // reads the session had already started.
  static constexpr uint64_t kPauseReadingBytes = uint64_t(64) << 20;
  static constexpr uint64_t kResumeReadingBytes = uint64_t(16) << 20;

  static std::shared_ptr<BinaryNetworkSource> Create(const moxtransport::SessionPtr& session,
                                                     uint64_t expectedBytes);
  ~BinaryNetworkSource() override;

  void GetBufferAsync(const GetBufferCompletion& completion) override;
  std::optional<uint64_t> GetSize() override;
  void Finished(FinishedSourceState state) override;

  moxtransport::TransportError OnDataReceived(const moxtransport::SessionPtr& session,
                                              const moxtransport::ByteVectorPtr& bytes);
  moxtransport::TransportError OnSessionClosed(const moxtransport::SessionPtr& session);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnDataReceived(
      const std::weak_ptr<BinaryNetworkSource>& weak, const moxtransport::SessionPtr& session,
      const moxtransport::ByteVectorPtr& bytes);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnSessionClosed(
      const std::weak_ptr<BinaryNetworkSource>& weak, const moxtransport::SessionPtr& session);

  // Bytes queued for the copier now (for tests and diagnostics).
  uint64_t GetQueuedBytes();

 private:
  BinaryNetworkSource();
  void Initialize(const moxtransport::SessionPtr& session, uint64_t expectedBytes);
  void OnDataReceivedOnSafeThread(const moxtransport::SessionPtr& session,
                                  const moxtransport::ByteVectorPtr& bytes);
  void OnSessionClosedOnSafeThread();
  void ServePendingRequest(moxcore::threads::RecursiveMutexLock& lock);
  // Adds to the bytes held (negative: handed on or dropped) and pauses or
  // resumes the session's reads; safe from any thread.
  void AdjustHeldBytes(int64_t delta);
  void Answer(GetBufferCompletion fn, SourceState state,
              const moxcore::utility::RecycledMemory::Ptr& chunk);

  moxcore::threads::RecursiveMutex mMutex;
  std::deque<moxcore::utility::RecycledMemory::Ptr> mChunkQueue;
  moxtransport::SessionPtr mSession;
  GetBufferCompletion mPendingCompletion;
  bool mComplete = false;
  uint64_t mReceivedBytes = 0;
  uint64_t mExpectedBytes = 0;
  moxcore::utility::Guid mHandlerID;
  moxcore::threads::AsyncExecutorPtr mExecutor;
  // Ours: the session closed, or the peer sent past the announced count; either
  // fails the copy once the queue is served.
  moxcore::utility::Guid mClosedHandlerID;
  bool mSessionClosed = false;
  bool mProtocolError = false;
  bool mFinished = false;
  uint64_t mQueuedBytes = 0;
  // Guards the pause state, which the transport's thread changes too.
  std::mutex mPauseMutex;
  uint64_t mHeldBytes = 0;
  bool mReadPaused = false;
  bool mPauseEnded = false;
};

}  // namespace ZelMedia
