#pragma once
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Mutex.h"
#include "moxcore/threads/ThreadAnnotations.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/RecycledMemory.h"
#include "moxtransport/FrameReader.h"
#include "moxtransport/TransportTypes.h"

namespace moxtransport::detail {

// The io_context outlives every socket made on it: sessions and the io
// threads each hold it.
//
// Work handed to the context after its io threads have ended would wait there
// for ever, and the session that handed it over (which the work holds) would
// keep the context alive in turn: any thread may release a handle or add a
// handler while the transport shuts down. Such late work runs instead, off
// the caller's thread (callers may hold a session's lock), on the IO pool.
class IoRuntime : public std::enable_shared_from_this<IoRuntime> {
 public:
  boost::asio::io_context io;
  std::atomic<bool> polling{false};         // one io thread at a time spins
  std::atomic<int64_t> spinPausedUntil{0};  // steady-clock ticks

  // Every hand-over of work to the context goes through here.
  template <class Executor, class F>
  void Post(const Executor& executor, F&& f) {
    boost::asio::post(executor, std::forward<F>(f));
    // Sequentially consistent with the store in ThreadEnded: a post the
    // last io thread's final drain may miss sees the threads gone.
    if (mEnded.load()) ScheduleLateDrain();
  }
  // Called before the io threads start, then by each as its run returns.
  void ThreadsStarting(int count) EXCLUDES(mMutex);
  void ThreadEnded() EXCLUDES(mMutex);

 private:
  void ScheduleLateDrain() EXCLUDES(mMutex);
  // Returns true when the caller becomes the drainer.
  bool ClaimDrainLocked() REQUIRES(mMutex);
  void Drain() EXCLUDES(mMutex);

  std::atomic<bool> mEnded{false};
  moxcore::threads::Mutex mMutex;
  int mRunning GUARDED_BY(mMutex) = 0;
  bool mDraining GUARDED_BY(mMutex) = false;
  bool mDrainAgain GUARDED_BY(mMutex) = false;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  using Task = std::function<void()>;

  // executor: where handlers run (one serial queue per session); null runs them
  // on the io threads.
  SessionImpl(std::shared_ptr<IoRuntime> runtime, boost::asio::ip::tcp::socket socket,
              const TransportSettings& settings,
              const moxcore::threads::AsyncExecutorPtr& executor);
  ~SessionImpl();

  // The handle handed to handlers; made anew when every handle has gone.
  std::shared_ptr<Session> GetHandle() EXCLUDES(mHandleMutex);
  void SetHandle(const std::shared_ptr<Session>& handle) EXCLUDES(mHandleMutex);

  // Runs task in the delivery order of this session, then starts reading.
  void Start(Task beforeFirstMessage);

  moxcore::utility::Guid AddClosedHandler(SessionClosedHandler handler) EXCLUDES(mMutex);
  void RemoveClosedHandler(const moxcore::utility::Guid& id) EXCLUDES(mMutex);
  moxcore::utility::Guid AddDataHandler(DataHandler handler) EXCLUDES(mMutex);
  void RemoveDataHandler(const moxcore::utility::Guid& id) EXCLUDES(mMutex);
  TransportError Send(const moxcore::utility::RecycledMemory::Ptr& buffer, SendCompletion done)
      EXCLUDES(mMutex);
  // Refuses further sends and closes once what was accepted has been written.
  void Close() EXCLUDES(mMutex);
  // Closes at once; unsent messages complete with kTransportError_SessionClosed.
  void Abort() EXCLUDES(mMutex);
  bool IsClosed() const EXCLUDES(mMutex);
  void SetReadPaused(bool paused) EXCLUDES(mMutex);
  uint64_t GetID() const { return mID; }
  const std::string& RemoteAddress() const { return mRemote; }

 private:
  struct DataEntry {
    moxcore::utility::Guid id;
    DataHandler fn;
    bool removed = false;  // under the session's mMutex
  };
  struct PendingWrite {
    moxcore::utility::RecycledMemory::Ptr buffer;
    SendCompletion done;
    uint8_t length[4];
    size_t offset = 0;  // bytes of length word and payload already written
  };

  void PostDelivery(Task task);
  void ScheduleDeliveryLocked() REQUIRES(mMutex);
  // Handlers run with the lock let go: they may call back into the session.
  void Deliver() EXCLUDES(mMutex);
  void StartRead() EXCLUDES(mMutex);
  void OnRead(const boost::system::error_code& ec, size_t n, bool direct) EXCLUDES(mMutex);
  void EndRead() EXCLUDES(mMutex);
  void DoWrite() EXCLUDES(mMutex);
  void OnWrite(const boost::system::error_code& ec) EXCLUDES(mMutex);
  void CloseSocket() EXCLUDES(mMutex);
  void Enqueue(std::vector<ByteVectorPtr>& messages) EXCLUDES(mMutex);
  size_t TrySendNowLocked(PendingWrite& w) REQUIRES(mMutex);

  std::shared_ptr<IoRuntime> mRuntime;
  boost::asio::ip::tcp::socket mSocket;
  boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
  boost::asio::strand<boost::asio::io_context::executor_type> mDeliveryStrand;
  moxcore::threads::AsyncExecutorPtr mDeliveryExecutor;
  TransportSettings mSettings;
  const uint64_t mID;
  std::string mRemote;

  moxcore::threads::Mutex mHandleMutex;
  std::weak_ptr<Session> mHandle GUARDED_BY(mHandleMutex);

  // Reading side, touched only on mStrand.
  FrameReader mReader;
  std::vector<uint8_t> mReadBuffer;
  bool mReadInProgress = false;
  bool mReadEnded = false;
  // Written on mStrand under mMutex, so the strand reads it alone and a sender
  // on another thread under mMutex; no annotation says that.
  bool mSocketClosed = false;
  // Writing side, touched only on mStrand.
  std::vector<PendingWrite> mInFlight;

  mutable moxcore::threads::Mutex mMutex;
  bool mClosed GUARDED_BY(mMutex) = false;  // no more sends accepted
  std::deque<PendingWrite> mSendQueue GUARDED_BY(mMutex);
  size_t mQueuedSendBytes GUARDED_BY(mMutex) = 0;
  bool mWriting GUARDED_BY(mMutex) = false;
  std::deque<ByteVectorPtr> mReceiveQueue GUARDED_BY(mMutex);
  size_t mQueuedReceiveBytes GUARDED_BY(mMutex) = 0;
  bool mReadPaused GUARDED_BY(mMutex) = false;
  bool mReadPausedByUser GUARDED_BY(mMutex) = false;
  bool mDelivering GUARDED_BY(mMutex) = false;
  bool mInputEnded GUARDED_BY(mMutex) = false;  // set once the last message has been queued
  bool mClosedHandlersRun GUARDED_BY(mMutex) = false;
  std::vector<std::shared_ptr<DataEntry>> mDataHandlers GUARDED_BY(mMutex);
  std::vector<std::pair<moxcore::utility::Guid, SessionClosedHandler>> mClosedHandlers
      GUARDED_BY(mMutex);
};

}  // namespace moxtransport::detail
