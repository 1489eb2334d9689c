#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"

namespace moxmarshal {

// Accepts RPC sessions and serves each with an RPC client for the session's
// life, so calls that arrive reach the registrar's handlers and the server side
// can call back on the same session.
class RPCServer : public std::enable_shared_from_this<RPCServer> {
 public:
  using Ptr = std::shared_ptr<RPCServer>;

  // Empty when the port cannot be listened on.
  static Ptr Create(const moxtransport::SocketTransport::Ptr& transport, uint16_t port,
                    bool loopbackOnly = false,
                    std::shared_ptr<MessageRegistrar> registrar = nullptr);
  ~RPCServer();

  uint16_t GetPort() const;
  RPCClientPtr GetClient(uint64_t sessionId) const;
  std::vector<RPCClientPtr> GetClients() const;
  // Stops accepting and closes the sessions it serves.
  void Stop();
  // Stops accepting only: the sessions it serves go on, and the port is free
  // for another listener.
  void StopAccepting();

 private:
  RPCServer() = default;
  void OnSessionOpened(const moxtransport::SessionPtr& session);

  moxtransport::ServerPtr mServer;
  std::shared_ptr<MessageRegistrar> mRegistrar;
  mutable std::mutex mMutex;
  bool mStopped = false;
  std::map<uint64_t, RPCClientPtr> mClients;
};

}  // namespace moxmarshal
