/*
 * Holds a listening socket and shared handles to sessions. ServerStart passes in an acceptor that
 * already listens, lists the server in the core and only then calls StartAccept. In that order, a
 * Shutdown during accepting finds the server to Stop.
 */
#pragma once
#include <boost/asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "moxcore/utility/Guid.h"
#include "moxtransport/TransportTypes.h"
#include "moxtransport/detail/SessionImpl.h"

namespace moxtransport::detail {

struct TransportCore;

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<TransportCore> core, boost::asio::ip::tcp::acceptor acceptor);
  void StartAccept();
  moxcore::utility::Guid AddOpenedHandler(SessionOpenedHandler handler);
  void RemoveOpenedHandler(const moxcore::utility::Guid& id);
  uint16_t Port() const { return mPort; }
  void Stop();

 private:
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  std::weak_ptr<TransportCore> mCore;
  // Declared ahead of the acceptor, strand and timer because members are destroyed in reverse
  // order.
  std::shared_ptr<IoRuntime> mRuntime;  // outlives the acceptor
  boost::asio::ip::tcp::acceptor mAcceptor;
  boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
  boost::asio::steady_timer mRetry;
  uint16_t mPort = 0;

  std::mutex mMutex;
  bool mStopped = false;
  std::vector<std::pair<moxcore::utility::Guid, SessionOpenedHandler>> mOpenedHandlers;
  // An entry keeps its session alive when no other handle is left.
  std::map<uint64_t, SessionPtr> mSessions;
};

}  // namespace moxtransport::detail
