#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moxcore/threads/Executor.h"
#include "moxtransport/Server.h"
#include "moxtransport/Session.h"
#include "moxtransport/TransportTypes.h"

namespace moxtransport {

namespace detail {
struct TransportCore;
}

// Opens TCP sessions. Framing: each message is a u32 little-endian length and
// that many bytes. Handlers run on the transport's own threads, or, when made
// with an executor, on a serial queue per session over that executor; once
// its threads have ended, what its sessions still hand over (a closed handler
// added late, a last handle let go) runs on the process's IO pool.
// Going away closes every session and server it opened.
class SocketTransport {
 public:
  using Ptr = std::shared_ptr<SocketTransport>;

  static Ptr Create(int threadCount = 1, const TransportSettings& settings = {});
  static Ptr Create(const moxcore::threads::AsyncExecutorPtr& executor,
                    const TransportSettings& settings = {});
  ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Connects within the connect time-out; empty when no connection is made.
  SessionPtr ClientStart(const std::string& host, uint16_t port);
  // Listens on port (0 picks a free one) on every interface, or on 127.0.0.1
  // only; empty when it cannot listen.
  ServerPtr ServerStart(uint16_t port, bool loopbackOnly = false);

  const TransportSettings& GetSettings() const;
  // Closes everything at once and stops the threads; later starts fail.
  void Shutdown();

 private:
  SocketTransport(int threadCount, const moxcore::threads::AsyncExecutorPtr& executor,
                  const TransportSettings& settings);

  std::shared_ptr<detail::TransportCore> mCore;
  std::vector<std::thread> mThreads;
};

}  // namespace moxtransport
