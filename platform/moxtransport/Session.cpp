/*
 * Carries length-framed messages over one TCP connection, behind a handle whose destruction closes
 * it. Asynchronous reads and writes and the closing of the socket run on mStrand, while Send may
 * first try the socket directly from the calling thread under mMutex. Received bytes pass through
 * mReader into mReceiveQueue, and Deliver hands the messages to the data handlers, with
 * mDelivering keeping it to one run at a time. A full receive queue stops reading until Deliver
 * has made room. Nothing is read before Start, and the closed handlers run after the messages that
 * can still be delivered.
 */
#include "moxtransport/Session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <exception>

#include "moxcore/trace/Trace.h"
#include "moxtransport/detail/SessionImpl.h"

namespace moxtransport {

namespace asio = boost::asio;
using boost::system::error_code;
using moxcore::threads::MutexLock;
using moxcore::utility::Guid;
using moxcore::utility::RecycledMemory;

// ---------------------------------------------------------------------------
// Handle.

Session::Session(std::shared_ptr<detail::SessionImpl> impl) : mImpl(std::move(impl)) {}
// Pending operations hold the SessionImpl, not this handle, so dropping the last handle closes the
// connection even while a read is waiting.
Session::~Session() {
  if (mImpl) mImpl->Close();
}
Guid Session::AddSessionClosedHandler(SessionClosedHandler handler) {
  return mImpl->AddClosedHandler(std::move(handler));
}
void Session::RemoveSessionClosedHandler(const Guid& id) { mImpl->RemoveClosedHandler(id); }
Guid Session::AddDataHandler(DataHandler handler) {
  return mImpl->AddDataHandler(std::move(handler));
}
void Session::RemoveDataHandler(const Guid& id) { mImpl->RemoveDataHandler(id); }
uint64_t Session::GetID() const { return mImpl->GetID(); }
TransportError Session::SendBytes(const ByteVectorPtr& bytes, SendCompletion completion) {
  if (!bytes) return kTransportError_InvalidArgument;
  // The vector is viewed, not copied: the buffer keeps it alive until written.
  auto view = RecycledMemory::CreateAliasing(bytes, bytes->data(), bytes->size());
  return mImpl->Send(view, std::move(completion));
}
TransportError Session::SendBuffer(const RecycledMemory::Ptr& buffer, SendCompletion completion) {
  return mImpl->Send(buffer, std::move(completion));
}
void Session::GetRemoteAddress(std::string& out) const { out = mImpl->RemoteAddress(); }
std::string Session::GetRemoteAddress() const { return mImpl->RemoteAddress(); }
void Session::SetReadPaused(bool paused) { mImpl->SetReadPaused(paused); }
void Session::Close() { mImpl->Close(); }
bool Session::IsClosed() const { return mImpl->IsClosed(); }

// ---------------------------------------------------------------------------
// Connection.

namespace detail {

namespace {
std::atomic<uint64_t> gNextSessionID{1};
constexpr size_t kReadChunk = 64 * 1024;
// A body at least this large is read straight into its message.
constexpr size_t kDirectReadThreshold = 16 * 1024;
// These two limits bound one gathered write. A first message above the byte limit still goes out,
// alone; two messages of 3 MiB go in two batches, since 6 MiB exceeds 4 MiB.
constexpr size_t kMaxWriteBatchMessages = 64;
constexpr size_t kMaxWriteBatchBytes = size_t(4) << 20;
constexpr int kDeliveryBudget = 64;
// A waiting message costs its buffer and its bookkeeping, so a flood of tiny
// messages is held back by what it really takes.
constexpr size_t kQueuedMessageOverhead = 128;
// Enqueue adds this cost and Deliver subtracts it, so the vector must keep its capacity while
// queued or the total drifts. A message with capacity 10 costs 138.
size_t QueuedCost(const ByteVector& m) { return m.capacity() + kQueuedMessageOverhead; }

// Keeps a handler's exception out of the thread that runs it. In Deliver an escaping exception
// would also leave mDelivering set, and no later message would be delivered.
template <class F>
void RunHandlerGuarded(uint64_t id, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    MOX_TRACE("moxtransport", 5, "Session " << id << ": " << what << " threw: " << e.what());
  } catch (...) {
    MOX_TRACE("moxtransport", 5, "Session " << id << ": " << what << " threw");
  }
}
}  // namespace

SessionImpl::SessionImpl(std::shared_ptr<IoRuntime> runtime, asio::ip::tcp::socket socket,
                         const TransportSettings& settings,
                         const moxcore::threads::AsyncExecutorPtr& executor)
    : mRuntime(std::move(runtime)),
      mSocket(std::move(socket)),
      mStrand(asio::make_strand(mRuntime->io)),
      mDeliveryStrand(asio::make_strand(mRuntime->io)),
      mSettings(settings),
      mID(gNextSessionID.fetch_add(1)),
      mReader(settings.maxMessageSize),
      mReadBuffer(kReadChunk) {
  if (executor) mDeliveryExecutor = moxcore::threads::CreateSubExecutor(executor, 1);
  error_code ec;
  // Turns off Nagle's algorithm, so a small message is not held back to be merged with later ones.
  mSocket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto remote = mSocket.remote_endpoint(ec);
  if (!ec) mRemote = remote.address().to_string() + ":" + std::to_string(remote.port());
}

SessionImpl::~SessionImpl() = default;

// mHandle is weak, so the implementation does not keep its own handle alive. If the last handle
// has gone, a new one is made, which lets handlers get a usable session even when its owner's
// release caused the close.
std::shared_ptr<Session> SessionImpl::GetHandle() {
  MutexLock lock(mHandleMutex);
  auto handle = mHandle.lock();
  if (!handle) {
    handle = std::make_shared<Session>(shared_from_this());
    mHandle = handle;
  }
  return handle;
}

void SessionImpl::SetHandle(const std::shared_ptr<Session>& handle) {
  MutexLock lock(mHandleMutex);
  mHandle = handle;
}

// Runs handler work on the given executor, or else on a strand apart from mStrand, so that posted
// handlers do not hold up socket work.
void SessionImpl::PostDelivery(Task task) {
  if (mDeliveryExecutor) {
    if (!mDeliveryExecutor->Post(std::move(task)))
      MOX_TRACE("moxtransport", 5, "Session " << mID << ": delivery executor refused a task");
    return;
  }
  mRuntime->Post(mDeliveryStrand, std::move(task));
}

// Reading is posted only after the task has returned or thrown, which is what puts the opened
// handlers ahead of the first message.
void SessionImpl::Start(Task beforeFirstMessage) {
  auto self = shared_from_this();
  PostDelivery([self, task = std::move(beforeFirstMessage)] {
    if (task) RunHandlerGuarded(self->mID, "session-opened handler", task);
    self->mRuntime->Post(self->mStrand, [self] { self->StartRead(); });
  });
}

Guid SessionImpl::AddClosedHandler(SessionClosedHandler handler) {
  Guid id = Guid::CreateUnique();
  MutexLock lock(mMutex);
  // Tested under the mutex that Deliver holds when it sets the flag and copies the list, so a
  // handler is either in that copy or takes the late path below.
  if (!mClosedHandlersRun) {
    mClosedHandlers.emplace_back(id, std::move(handler));
    return id;
  }
  lock.Unlock();
  // The close has been reported already; this handler still hears of it once.
  auto self = shared_from_this();
  PostDelivery([self, handler = std::move(handler)] {
    auto handle = self->GetHandle();
    RunHandlerGuarded(self->mID, "closed handler", [&] { handler(handle); });
  });
  return id;
}

void SessionImpl::RemoveClosedHandler(const Guid& id) {
  MutexLock lock(mMutex);
  for (auto it = mClosedHandlers.begin(); it != mClosedHandlers.end(); ++it) {
    if (it->first == id) {
      mClosedHandlers.erase(it);
      return;
    }
  }
}

Guid SessionImpl::AddDataHandler(DataHandler handler) {
  auto entry = std::make_shared<DataEntry>();
  entry->id = Guid::CreateUnique();
  entry->fn = std::move(handler);
  MutexLock lock(mMutex);
  mDataHandlers.push_back(entry);
  // Messages that arrived while there was no handler have stayed queued; this starts their
  // delivery.
  ScheduleDeliveryLocked();
  return entry->id;
}

// Deliver works on a copy of the list, so erasing the entry is not enough: the removed flag stops
// a copy that has not reached it yet. A call already running is not waited for.
void SessionImpl::RemoveDataHandler(const Guid& id) {
  MutexLock lock(mMutex);
  for (auto it = mDataHandlers.begin(); it != mDataHandlers.end(); ++it) {
    if ((*it)->id == id) {
      (*it)->removed = true;
      mDataHandlers.erase(it);
      return;
    }
  }
}

// The caller holds mMutex. Messages with no data handler do not count as work, but they do not
// hold back the closed handlers either.
void SessionImpl::ScheduleDeliveryLocked() {
  if (mDelivering) return;
  bool messages = !mReceiveQueue.empty() && !mDataHandlers.empty();
  bool closing = mInputEnded && !mClosedHandlersRun;
  if (!messages && !closing) return;
  mDelivering = true;
  auto self = shared_from_this();
  PostDelivery([self] { self->Deliver(); });
}

// Takes one step per turn of the loop and looks at the state afresh under mMutex each time, since
// handlers run unlocked and may change it. Messages come before the closed handlers.
void SessionImpl::Deliver() {
  std::shared_ptr<Session> handle;
  int budget = kDeliveryBudget;
  MutexLock lock(mMutex);
  for (;;) {
    if (!mReceiveQueue.empty() && !mDataHandlers.empty()) {
      // The budget lets 64 messages through; the 65th is left in the queue for the next task.
      if (budget-- == 0) {
        // Let other work of a shared executor run; mDelivering stays set.
        lock.Unlock();
        auto self = shared_from_this();
        PostDelivery([self] { self->Deliver(); });
        return;
      }
      ByteVectorPtr message = std::move(mReceiveQueue.front());
      mReceiveQueue.pop_front();
      mQueuedReceiveBytes -= QueuedCost(*message);
      // Clearing mReadPaused in the same locked step means a pause is answered by one posted
      // StartRead.
      bool resume = mReadPaused && mQueuedReceiveBytes < mSettings.maxQueuedReceiveBytes;
      if (resume) mReadPaused = false;
      auto handlers = mDataHandlers;
      lock.Unlock();
      if (resume) {
        auto self = shared_from_this();
        mRuntime->Post(mStrand, [self] { self->StartRead(); });
      }
      if (!handle) handle = GetHandle();
      for (auto& entry : handlers) {
        {
          MutexLock check(mMutex);
          if (entry->removed) continue;
        }
        RunHandlerGuarded(mID, "data handler", [&] { entry->fn(handle, message); });
      }
      lock.Lock();
      continue;
    }
    if (mInputEnded && !mClosedHandlersRun) {
      // Set before the mutex is released, so a handler added while these run is reported to
      // separately and none is called twice.
      mClosedHandlersRun = true;
      auto handlers = mClosedHandlers;
      lock.Unlock();
      if (!handle) handle = GetHandle();
      for (auto& h : handlers) RunHandlerGuarded(mID, "closed handler", [&] { h.second(handle); });
      lock.Lock();
      continue;
    }
    // Cleared under the same lock that found no work, so a message queued right after this sees
    // false and schedules a new run.
    mDelivering = false;
    return;
  }
}

void SessionImpl::Enqueue(std::vector<ByteVectorPtr>& messages) {
  bool inline_ = false;
  {
    MutexLock lock(mMutex);
    for (auto& m : messages) {
      mQueuedReceiveBytes += QueuedCost(*m);
      mReceiveQueue.push_back(std::move(m));
    }
    // On the io threads the handlers run right here, which spares a thread
    // hop per message and holds further reading until they return.
    if (!mDeliveryExecutor && !mDelivering && !mDataHandlers.empty()) {
      // Claims the delivery while still locked, so that no other thread can schedule a second one
      // before Deliver starts.
      mDelivering = true;
      inline_ = true;
    } else {
      ScheduleDeliveryLocked();
    }
  }
  if (inline_) Deliver();
}

// The user's pause is kept apart from the pause for a full queue, and StartRead checks both. A
// read already under way is not cancelled, so its messages still arrive after a pause.
void SessionImpl::SetReadPaused(bool paused) {
  {
    MutexLock lock(mMutex);
    if (mReadPausedByUser == paused) return;
    mReadPausedByUser = paused;
  }
  if (!paused) {
    auto self = shared_from_this();
    asio::post(mStrand, [self] { self->StartRead(); });
  }
}

// Runs on mStrand and may be called more often than needed: a read in progress or an ended input
// makes it return, so resuming and read completion need not coordinate.
void SessionImpl::StartRead() {
  if (mReadEnded || mReadInProgress) return;
  if (mSocketClosed) {
    // The socket was closed while a read that had already succeeded waited
    // for this strand: the close left ending the input to that read.
    EndRead();
    return;
  }
  {
    MutexLock lock(mMutex);
    if (mReadPausedByUser) return;
    // Tested before a read, not during one, so the queue can pass the limit by what a single read
    // completes. Deliver restarts reading once the total is below the limit.
    if (mQueuedReceiveBytes >= mSettings.maxQueuedReceiveBytes) {
      mReadPaused = true;
      return;
    }
  }
  mReadInProgress = true;
  auto self = shared_from_this();
  auto pending = mReader.PendingBody();
  // The room offered belongs to mReader, which must stay untouched until the read completes. When
  // only the header of a 100000-byte body has arrived, the direct reads are 16384, 16384, 32768
  // and 34464 bytes. Smaller rests go through mReadBuffer, which can also take in the messages
  // that follow.
  if (pending.size() >= kDirectReadThreshold) {
    asio::async_read(mSocket, asio::buffer(pending.data(), pending.size()),
                     asio::bind_executor(mStrand, [self](const error_code& ec, size_t n) {
                       self->OnRead(ec, n, true);
                     }));
  } else {
    mSocket.async_read_some(asio::buffer(mReadBuffer),
                            asio::bind_executor(mStrand, [self](const error_code& ec, size_t n) {
                              self->OnRead(ec, n, false);
                            }));
  }
}

void SessionImpl::OnRead(const error_code& ec, size_t n, bool direct) {
  mReadInProgress = false;
  std::vector<ByteVectorPtr> messages;
  // A direct read can end with both an error and some bytes, so the bytes are used before ec is
  // looked at.
  if (n > 0) {
    if (direct)
      mReader.CommitBody(n, messages);
    else
      mReader.Feed(mReadBuffer.data(), n, messages);
  }
  // Messages completed ahead of an oversized length or a read error are queued first, so they
  // still come before the closed handlers.
  if (!messages.empty()) Enqueue(messages);
  if (mReader.Failed()) {
    MOX_TRACE("moxtransport", 5,
              "Session " << mID << " (" << mRemote << "): declared message length "
                         << mReader.DeclaredLength() << " exceeds the limit of "
                         << mSettings.maxMessageSize << "; closing the session");
    CloseSocket();
    EndRead();
    return;
  }
  // The peer's orderly end counts as an error here too: it closes both directions, and sends still
  // queued are dropped.
  if (ec) {
    if (ec != asio::error::eof && ec != asio::error::operation_aborted)
      MOX_TRACE("moxtransport", 6,
                "Session " << mID << " (" << mRemote << "): read ended: " << ec.message());
    CloseSocket();
    EndRead();
    return;
  }
  StartRead();
}

// mReadEnded belongs to mStrand and makes repeated calls harmless, as when CloseSocket has already
// ended the input; mInputEnded is its counterpart under mMutex, for the delivery side.
void SessionImpl::EndRead() {
  if (mReadEnded) return;
  mReadEnded = true;
  MutexLock lock(mMutex);
  mInputEnded = true;
  ScheduleDeliveryLocked();
}

// Success means the message was accepted, not that it was written; the outcome goes to the
// completion. When an error is returned, the completion is not called.
TransportError SessionImpl::Send(const RecycledMemory::Ptr& buffer, SendCompletion done) {
  if (!buffer) return kTransportError_InvalidArgument;
  size_t size = buffer->GetSize();
  if (size > mSettings.maxMessageSize || size > 0xFFFFFFFFu) return kTransportError_MessageTooLarge;
  MutexLock lock(mMutex);
  if (mClosed) return kTransportError_SessionClosed;
  // With nothing queued a message is taken whatever its size. For a limit of 100, 30 bytes are
  // refused behind 80, but 150 are accepted on an empty queue.
  if (mQueuedSendBytes > 0 && mQueuedSendBytes + size > mSettings.maxQueuedSendBytes)
    return kTransportError_SendQueueFull;
  PendingWrite w;
  w.buffer = buffer;
  w.done = std::move(done);
  // The length goes out lowest byte first: 300 becomes 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) w.length[i] = static_cast<uint8_t>(size >> (8 * i));
  // mWriting stays set while messages are queued or in flight, so a direct write cannot overtake
  // an earlier message.
  if (!mWriting && !mSocketClosed) {
    // Nothing is being written: try the socket at once from this thread.
    w.offset = TrySendNowLocked(w);
    if (w.offset == size + 4) {
      if (w.done) {
        auto self = shared_from_this();
        // Posted, because mMutex is held here and a completion that called Send would deadlock.
        mRuntime->Post(mStrand, [self, done = std::move(w.done)] {
          RunHandlerGuarded(self->mID, "send completion", [&] { done(kTransportError_None); });
        });
      }
      return kTransportError_None;
    }
  }
  mSendQueue.push_back(std::move(w));
  // The whole size is counted even if part has been sent already; OnWrite and CloseSocket subtract
  // the whole size as well.
  mQueuedSendBytes += size;
  if (!mWriting) {
    mWriting = true;
    auto self = shared_from_this();
    mRuntime->Post(mStrand, [self] { self->DoWrite(); });
  }
  return kTransportError_None;
}

// Caller holds mMutex with no write in progress, so this is the only writer and
// the socket cannot be closed meanwhile. Returns the bytes written.
size_t SessionImpl::TrySendNowLocked(PendingWrite& w) {
  iovec iov[2];
  iov[0].iov_base = w.length;
  iov[0].iov_len = 4;
  iov[1].iov_base = w.buffer->GetData();
  iov[1].iov_len = w.buffer->GetSize();
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty message is the four length bytes alone.
  msg.msg_iovlen = w.buffer->GetSize() ? 2 : 1;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps a full socket buffer from blocking while mMutex is held, and MSG_NOSIGNAL
    // turns a broken connection into an error instead of SIGPIPE.
    n = ::sendmsg(mSocket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A hard error is left to the asynchronous write, which reports and closes.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void SessionImpl::DoWrite() {
  bool closeNow = false;
  {
    MutexLock lock(mMutex);
    if (mSocketClosed || mSendQueue.empty()) {
      // Cleared under the lock that saw the queue empty, so a later Send starts a new write loop.
      mWriting = false;
      closeNow = mClosed && !mSocketClosed;
    } else {
      size_t bytes = 0;
      mInFlight.clear();
      mInFlight.reserve(std::min(mSendQueue.size(), kMaxWriteBatchMessages));
      while (!mSendQueue.empty() && mInFlight.size() < kMaxWriteBatchMessages &&
             (mInFlight.empty() ||
              bytes + mSendQueue.front().buffer->GetSize() <= kMaxWriteBatchBytes)) {
        bytes += mSendQueue.front().buffer->GetSize();
        mInFlight.push_back(std::move(mSendQueue.front()));
        mSendQueue.pop_front();
      }
    }
  }
  if (closeNow) {
    // A Close() waited for the queue to drain.
    CloseSocket();
    return;
  }
  if (mInFlight.empty()) return;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(mInFlight.size() * 2);
  for (auto& w : mInFlight) {
    // The offset counts the length bytes too: at 2, the last two of them and the whole body
    // remain; at 10, the length is done and 6 body bytes are skipped.
    if (w.offset < 4) buffers.emplace_back(w.length + w.offset, 4 - w.offset);
    size_t skip = w.offset > 4 ? w.offset - 4 : 0;
    if (w.buffer->GetSize() > skip)
      buffers.emplace_back(w.buffer->GetData() + skip, w.buffer->GetSize() - skip);
  }
  auto self = shared_from_this();
  // The buffers point into mInFlight, including the length bytes stored in its elements, so it
  // must not change until OnWrite.
  asio::async_write(
      mSocket, buffers,
      asio::bind_executor(mStrand, [self](const error_code& ec, size_t) { self->OnWrite(ec); }));
}

void SessionImpl::OnWrite(const error_code& ec) {
  std::vector<PendingWrite> done;
  done.swap(mInFlight);
  size_t bytes = 0;
  for (auto& w : done) bytes += w.buffer->GetSize();
  {
    MutexLock lock(mMutex);
    // Released before the completions run, so one that sends again finds the room. Such a send is
    // queued, since mWriting is still set, and DoWrite below picks it up.
    mQueuedSendBytes -= bytes;
  }
  TransportError result = ec ? kTransportError_WriteFailed : kTransportError_None;
  for (auto& w : done)
    if (w.done) RunHandlerGuarded(mID, "send completion", [&] { w.done(result); });
  if (ec) {
    MOX_TRACE("moxtransport", 6,
              "Session " << mID << " (" << mRemote << "): write failed: " << ec.message());
    CloseSocket();
    return;
  }
  DoWrite();
}

// Runs on mStrand and may be repeated; the socket is closed once. Messages not yet handed to a
// write are reported as kTransportError_SessionClosed, those in flight by OnWrite.
void SessionImpl::CloseSocket() {
  std::deque<PendingWrite> dropped;
  {
    MutexLock lock(mMutex);
    mClosed = true;
    dropped.swap(mSendQueue);
    for (auto& w : dropped) mQueuedSendBytes -= w.buffer->GetSize();
    // Closed under mMutex because TrySendNowLocked uses the native handle under it; otherwise the
    // descriptor could be closed in the middle of a send.
    if (!mSocketClosed) {
      mSocketClosed = true;
      error_code ec;
      mSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      mSocket.close(ec);
    }
  }
  for (auto& w : dropped)
    if (w.done)
      RunHandlerGuarded(mID, "send completion", [&] { w.done(kTransportError_SessionClosed); });
  // With a read pending, its completion ends the input instead, so bytes it has already received
  // are queued first.
  if (!mReadInProgress) EndRead();
}

void SessionImpl::Close() {
  bool flush;
  {
    MutexLock lock(mMutex);
    if (mClosed) return;
    // New sends are refused from here on, while messages accepted earlier are still written.
    mClosed = true;
    flush = mWriting;
  }
  if (flush) return;  // the write loop closes once the queue is empty
  auto self = shared_from_this();
  mRuntime->Post(mStrand, [self] {
    bool writing;
    {
      MutexLock lock(self->mMutex);
      writing = self->mWriting;
    }
    if (!writing) self->CloseSocket();
  });
}

// Unlike Close, this does not wait for the queue or return early when already closed, so it can
// cut short a Close that is still flushing.
void SessionImpl::Abort() {
  {
    MutexLock lock(mMutex);
    mClosed = true;
  }
  auto self = shared_from_this();
  mRuntime->Post(mStrand, [self] { self->CloseSocket(); });
}

// True as soon as closing is requested, even if queued messages are still being written.
bool SessionImpl::IsClosed() const {
  MutexLock lock(mMutex);
  return mClosed;
}

}  // namespace detail
}  // namespace moxtransport
