/*
 * Holds what a transport's sessions and servers share: the I/O runtime, settings, executor,
 * shutdown flag and lists of both.
 */
#pragma once
#include <boost/asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "moxcore/threads/Executor.h"
#include "moxtransport/TransportTypes.h"
#include "moxtransport/detail/SessionImpl.h"

namespace moxtransport::detail {

class ServerImpl;

struct TransportCore {
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::shared_ptr<IoRuntime> runtime = std::make_shared<IoRuntime>();
  TransportSettings settings;
  moxcore::threads::AsyncExecutorPtr executor;
  // While engaged, this keeps io_context::run from returning for lack of work.
  std::optional<WorkGuard> work;

  std::mutex mutex;
  bool shutdown = false;
  // Weak entries keep no session alive; lock() each one and skip those that answer null.
  std::vector<std::weak_ptr<SessionImpl>> sessions;
  std::vector<std::weak_ptr<ServerImpl>> servers;

  // A session over a connected socket, or null after Shutdown.
  std::shared_ptr<SessionImpl> MakeSession(boost::asio::ip::tcp::socket socket);
};

}  // namespace moxtransport::detail
