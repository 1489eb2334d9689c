#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxtransport/Session.h"

namespace moxmarshal {

namespace detail {
class RPCEndpoint;
}

// RPC over one session, both ways: it sends requests and notifications, and
// hands the requests and notifications that arrive to the registrar's
// handlers. Results, errors and incoming calls run on a serial dispatcher of
// this client, in arrival order, never on a socket thread.
class RPCClient {
 public:
  using ResultFunction =
      std::function<void(const moxcore::serialization::VariantPtr& result, int64_t requestId)>;
  using ErrorFunction =
      std::function<void(int32_t code, const std::u16string& text, int64_t requestId)>;

  // A null session makes a client that sends nothing.
  RPCClient(const moxtransport::SessionPtr& session, const std::u16string& name);
  // registrar: where incoming calls are looked up (the process-wide one when
  // null); dispatcher: the executor the serial dispatcher runs over (the IO
  // pool when null).
  RPCClient(const moxtransport::SessionPtr& session, const std::u16string& name,
            std::shared_ptr<MessageRegistrar> registrar,
            const moxcore::threads::AsyncExecutorPtr& dispatcher = nullptr);
  // Calls still outstanding fail with kRPCError_SessionClosed.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // The call is BuildCall's {"method", "params"}. Returns the request id (from
  // 1, per client), after which exactly one of the two functions runs once: the
  // result, the peer's error, kRPCError_SessionClosed when the session closes
  // first, or kRPCError_MalformedMessage for a reply that cannot be read.
  // Returns 0 and calls neither when the request cannot be sent. The last
  // argument is unused.
  int64_t SendRequest(const moxcore::serialization::VariantPtr& call, ResultFunction onResult,
                      ErrorFunction onError, int64_t reserved = 0);
  // True when the notification was handed to the session.
  bool SendNotification(const moxcore::serialization::VariantPtr& call);

  moxtransport::SessionPtr GetSession() const;
  const std::u16string& GetName() const { return mName; }

 private:
  std::u16string mName;
  std::shared_ptr<detail::RPCEndpoint> mEndpoint;
};

using RPCClientPtr = std::shared_ptr<RPCClient>;

}  // namespace moxmarshal
