/*
 * Accepts TCP connections and turns each into a session that the server keeps in mSessions until
 * it closes. The accept loop is a chain: StartAccept waits for one connection, OnAccept sets it up
 * and calls StartAccept again. Accept and retry completions run on mStrand, while mMutex guards
 * the session map, the handler list and the stopped flag, which other threads may touch. Pending
 * operations hold the ServerImpl by shared_ptr, so it can outlive the Server that stops it.
 */
#include "moxtransport/Server.h"

#include "moxcore/trace/Trace.h"
#include "moxtransport/Session.h"
#include "moxtransport/detail/ServerImpl.h"
#include "moxtransport/detail/TransportCore.h"

namespace moxtransport {

namespace asio = boost::asio;
using boost::system::error_code;
using moxcore::utility::Guid;

Server::Server(std::shared_ptr<detail::ServerImpl> impl) : mImpl(std::move(impl)) {}
Server::~Server() {
  if (mImpl) mImpl->Stop();
}
Guid Server::AddSessionOpenedHandler(SessionOpenedHandler handler) {
  return mImpl->AddOpenedHandler(std::move(handler));
}
void Server::RemoveSessionOpenedHandler(const Guid& id) { mImpl->RemoveOpenedHandler(id); }
uint16_t Server::GetPort() const { return mImpl->Port(); }
void Server::Stop() { mImpl->Stop(); }

namespace detail {

ServerImpl::ServerImpl(std::shared_ptr<TransportCore> core, asio::ip::tcp::acceptor acceptor)
    : mCore(core),
      mRuntime(core->runtime),
      mAcceptor(std::move(acceptor)),
      mStrand(asio::make_strand(mRuntime->io)),
      mRetry(mRuntime->io) {
  // If the endpoint cannot be read, the error is swallowed and the port is 0.
  error_code ec;
  mPort = mAcceptor.local_endpoint(ec).port();
}

void ServerImpl::StartAccept() {
  auto self = shared_from_this();
  // The new socket gets a strand of its own, while the completion runs on the server's strand.
  mAcceptor.async_accept(
      asio::make_strand(mRuntime->io),
      asio::bind_executor(mStrand, [self](const error_code& ec, asio::ip::tcp::socket socket) {
        self->OnAccept(ec, std::move(socket));
      }));
}

void ServerImpl::OnAccept(const error_code& ec, asio::ip::tcp::socket socket) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly rather than spin.
    MOX_TRACE("moxtransport", 5, "Server on port " << mPort << ": accept failed: " << ec.message());
    auto self = shared_from_this();
    mRetry.expires_after(std::chrono::milliseconds(100));
    mRetry.async_wait(asio::bind_executor(mStrand, [self](const error_code& e) {
      if (!e) self->StartAccept();
    }));
    return;
  }
  // The core is held weakly, so the server does not keep it alive; once it is gone the accept loop
  // ends here.
  auto core = mCore.lock();
  std::shared_ptr<SessionImpl> impl = core ? core->MakeSession(std::move(socket)) : nullptr;
  if (!impl) return;
  auto handle = std::make_shared<Session>(impl);
  impl->SetHandle(handle);
  std::weak_ptr<ServerImpl> weakSelf = shared_from_this();
  uint64_t id = impl->GetID();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mSessions[id] = handle;
  }
  // The session stores this handler, so it captures the server weakly and the session by id; a
  // strong handle here would make the session keep itself alive.
  impl->AddClosedHandler([weakSelf, id](const SessionPtr&) -> TransportError {
    if (auto self = weakSelf.lock()) {
      SessionPtr released;  // dropped outside the lock
      // Taken after released is declared, so it is unlocked before released is destroyed and the
      // session's destructor runs without this mutex.
      std::lock_guard<std::mutex> lock(self->mMutex);
      auto it = self->mSessions.find(id);
      if (it != self->mSessions.end()) {
        released = std::move(it->second);
        self->mSessions.erase(it);
      }
    }
    return kTransportError_None;
  });
  std::weak_ptr<Session> weakHandle = handle;
  impl->Start([weakSelf, weakHandle] {
    auto self = weakSelf.lock();
    auto session = weakHandle.lock();
    if (!self || !session) return;
    std::vector<std::pair<Guid, SessionOpenedHandler>> handlers;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      // Copied so that handlers run without the mutex and may add or remove handlers themselves;
      // one removed after the copy can still be called for this session.
      handlers = self->mOpenedHandlers;
    }
    for (auto& h : handlers) h.second(session);
  });
  handle.reset();
  StartAccept();
}

Guid ServerImpl::AddOpenedHandler(SessionOpenedHandler handler) {
  Guid id = Guid::CreateUnique();
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenedHandlers.emplace_back(id, std::move(handler));
  return id;
}

void ServerImpl::RemoveOpenedHandler(const Guid& id) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mOpenedHandlers.begin(); it != mOpenedHandlers.end(); ++it) {
    if (it->first == id) {
      mOpenedHandlers.erase(it);
      return;
    }
  }
}

void ServerImpl::Stop() {
  std::map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    mStopped = true;
    // Emptying the map under the lock leaves the closed handlers nothing to erase later.
    sessions.swap(mSessions);
  }
  auto self = shared_from_this();
  // The acceptor and the timer are also used on mStrand, so closing them is posted there instead
  // of racing with an accept.
  mRuntime->Post(mStrand, [self] {
    error_code ec;
    self->mAcceptor.close(ec);
    self->mRetry.cancel();
  });
  // Sessions nobody else holds close as their handles go here.
}

}  // namespace detail
}  // namespace moxtransport
