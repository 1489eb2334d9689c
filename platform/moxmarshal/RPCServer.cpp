/*
 * Listens on a port and keeps one RPCClient per open session, keyed by session id. A session gets
 * its client when it opens and loses it when it closes, with both handlers holding the server only
 * weakly. Stop ends listening and closes the sessions, and the destructor calls it too.
 */
#include "moxmarshal/RPCServer.h"

namespace moxmarshal {

RPCServer::Ptr RPCServer::Create(const moxtransport::SocketTransport::Ptr& transport, uint16_t port,
                                 bool loopbackOnly, std::shared_ptr<MessageRegistrar> registrar) {
  if (!transport) return nullptr;
  auto server = transport->ServerStart(port, loopbackOnly);
  if (!server) return nullptr;
  Ptr self(new RPCServer());
  self->mServer = server;
  self->mRegistrar = registrar ? std::move(registrar) : MessageRegistrar::Instance();
  // The server object is held by this one, so a strong pointer in its handler would keep both
  // alive forever.
  std::weak_ptr<RPCServer> weak = self;
  server->AddSessionOpenedHandler([weak](const moxtransport::SessionPtr& session) {
    if (auto s = weak.lock()) s->OnSessionOpened(session);
    return moxtransport::kTransportError_None;
  });
  return self;
}

RPCServer::~RPCServer() { Stop(); }

void RPCServer::OnSessionOpened(const moxtransport::SessionPtr& session) {
  auto client = std::make_shared<RPCClient>(session, u"RPCServer", mRegistrar);
  uint64_t id = session->GetID();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked under the lock that Stop takes to empty the map, so no client is added after that.
    if (mStopped) return;
    mClients[id] = client;
  }
  std::weak_ptr<RPCServer> weak = shared_from_this();
  session->AddSessionClosedHandler([weak, id](const moxtransport::SessionPtr&) {
    if (auto s = weak.lock()) {
      // Destroying a client detaches it from the session and may run error functions, which could
      // call back into this server and need the mutex.
      RPCClientPtr gone;  // released outside the lock
      std::lock_guard<std::mutex> lock(s->mMutex);
      auto it = s->mClients.find(id);
      if (it != s->mClients.end()) {
        gone = std::move(it->second);
        s->mClients.erase(it);
      }
    }
    return moxtransport::kTransportError_None;
  });
}

uint16_t RPCServer::GetPort() const { return mServer ? mServer->GetPort() : 0; }

RPCClientPtr RPCServer::GetClient(uint64_t sessionId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mClients.find(sessionId);
  return it == mClients.end() ? nullptr : it->second;
}

// Returns a copy, so the caller can use the clients without the lock while sessions come and go.
std::vector<RPCClientPtr> RPCServer::GetClients() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<RPCClientPtr> out;
  for (auto& [id, c] : mClients) out.push_back(c);
  return out;
}

void RPCServer::Stop() {
  std::map<uint64_t, RPCClientPtr> clients;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    mStopped = true;
    // Taken out of the map so the sessions are closed without the lock, which their closed
    // handlers need. The local map keeps the clients alive during the loop.
    clients.swap(mClients);
  }
  for (auto& [id, c] : clients)
    if (auto s = c->GetSession()) s->Close();
  if (mServer) mServer->Stop();
}

// Leaves mStopped false, so a later Stop or the destructor still closes the remaining sessions.
void RPCServer::StopAccepting() {
  if (mServer) mServer->Stop();
}

}  // namespace moxmarshal
