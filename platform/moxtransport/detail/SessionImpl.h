#pragma once
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "moxcore/threads/Executor.h"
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
  void ThreadsStarting(int count);
  void ThreadEnded();

 private:
  void ScheduleLateDrain();
  // Returns true when the caller becomes the drainer.
  bool ClaimDrainLocked();
  void Drain();

  std::atomic<bool> mEnded{false};
  std::mutex mMutex;
  int mRunning = 0;
  bool mDraining = false;
  bool mDrainAgain = false;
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
  std::shared_ptr<Session> GetHandle();
  void SetHandle(const std::shared_ptr<Session>& handle);

  // Runs task in the delivery order of this session, then starts reading.
  void Start(Task beforeFirstMessage);

  moxcore::utility::Guid AddClosedHandler(SessionClosedHandler handler);
  void RemoveClosedHandler(const moxcore::utility::Guid& id);
  moxcore::utility::Guid AddDataHandler(DataHandler handler);
  void RemoveDataHandler(const moxcore::utility::Guid& id);
  TransportError Send(const moxcore::utility::RecycledMemory::Ptr& buffer, SendCompletion done);
  // Refuses further sends and closes once what was accepted has been written.
  void Close();
  // Closes at once; unsent messages complete with kTransportError_SessionClosed.
  void Abort();
  bool IsClosed() const;
  void SetReadPaused(bool paused);
  uint64_t GetID() const { return mID; }
  const std::string& RemoteAddress() const { return mRemote; }

 private:
  struct DataEntry {
    moxcore::utility::Guid id;
    DataHandler fn;
    bool removed = false;
  };
  struct PendingWrite {
    moxcore::utility::RecycledMemory::Ptr buffer;
    SendCompletion done;
    uint8_t length[4];
    size_t offset = 0;  // bytes of length word and payload already written
  };

  void PostDelivery(Task task);
  void ScheduleDeliveryLocked();
  void Deliver();
  void StartRead();
  void OnRead(const boost::system::error_code& ec, size_t n, bool direct);
  void EndRead();
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec);
  void CloseSocket();
  void Enqueue(std::vector<ByteVectorPtr>& messages);
  size_t TrySendNowLocked(PendingWrite& w);

  std::shared_ptr<IoRuntime> mRuntime;
  boost::asio::ip::tcp::socket mSocket;
  boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
  boost::asio::strand<boost::asio::io_context::executor_type> mDeliveryStrand;
  moxcore::threads::AsyncExecutorPtr mDeliveryExecutor;
  TransportSettings mSettings;
  const uint64_t mID;
  std::string mRemote;

  std::mutex mHandleMutex;
  std::weak_ptr<Session> mHandle;

  // Reading side, touched only on mStrand.
  FrameReader mReader;
  std::vector<uint8_t> mReadBuffer;
  bool mReadInProgress = false;
  bool mReadEnded = false;
  bool mSocketClosed = false;
  // Writing side, touched only on mStrand.
  std::vector<PendingWrite> mInFlight;

  mutable std::mutex mMutex;
  bool mClosed = false;  // no more sends accepted
  std::deque<PendingWrite> mSendQueue;
  size_t mQueuedSendBytes = 0;
  bool mWriting = false;
  std::deque<ByteVectorPtr> mReceiveQueue;
  size_t mQueuedReceiveBytes = 0;
  bool mReadPaused = false;
  bool mReadPausedByUser = false;
  bool mDelivering = false;
  bool mInputEnded = false;  // set once the last message has been queued
  bool mClosedHandlersRun = false;
  std::vector<std::shared_ptr<DataEntry>> mDataHandlers;
  std::vector<std::pair<moxcore::utility::Guid, SessionClosedHandler>> mClosedHandlers;
};

}  // namespace moxtransport::detail
