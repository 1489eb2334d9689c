#pragma once
#include <cstdint>
#include <memory>

#include "moxcore/utility/Guid.h"
#include "moxtransport/TransportTypes.h"

namespace moxtransport {

namespace detail {
class ServerImpl;
}

// A listening socket. It holds each accepted session until the session closes;
// the session-opened handlers run for a new session before its first message is
// delivered, in the session's delivery order. Going away stops accepting and
// releases the sessions it holds.
class Server {
 public:
  explicit Server(std::shared_ptr<detail::ServerImpl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  moxcore::utility::Guid AddSessionOpenedHandler(SessionOpenedHandler handler);
  void RemoveSessionOpenedHandler(const moxcore::utility::Guid& id);
  // The port listened on (the one picked when 0 was asked for).
  uint16_t GetPort() const;
  void Stop();

 private:
  std::shared_ptr<detail::ServerImpl> mImpl;
};

using ServerPtr = std::shared_ptr<Server>;

}  // namespace moxtransport
