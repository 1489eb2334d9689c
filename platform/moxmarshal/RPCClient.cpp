/*
 * Runs both directions of RPC over a session, with the work done in a shared endpoint that
 * RPCClient merely fronts. Outgoing requests wait in a pending map under their id until a reply, a
 * close or a malformed answer settles them. Incoming bytes are counted, posted to a serial
 * dispatcher, parsed there, and either matched to a pending request or given to a registered
 * handler. User functions are called without the mutex held, so they may send further requests.
 */
#include "moxmarshal/RPCClient.h"

#include <atomic>
#include <map>
#include <mutex>

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCErrors.h"
#include "moxmarshal/RPCMessage.h"

namespace moxmarshal {

namespace ser = moxcore::serialization;
using moxcore::utility::UTF8to16;

namespace detail {

namespace {
// Unprocessed bytes a peer may pile up behind a blocked handler before the
// session is closed on it.
constexpr size_t kMaxBacklogBytes = size_t(64) << 20;

// Stops exceptions of user functions at the trace. Otherwise one that throws would skip the
// backlog subtraction after Process, or the requests FailAll still has to fail.
template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    MOX_TRACE("moxmarshal", 5, what << " threw: " << e.what());
  } catch (...) {
    MOX_TRACE("moxmarshal", 5, what << " threw");
  }
}
}  // namespace

// Posted tasks hold a shared pointer to the endpoint, so it can outlive the RPCClient until the
// last of them has run.
class RPCEndpoint : public std::enable_shared_from_this<RPCEndpoint> {
 public:
  RPCEndpoint(moxtransport::SessionPtr session, std::shared_ptr<MessageRegistrar> registrar,
              const moxcore::threads::AsyncExecutorPtr& dispatcher)
      : mSession(std::move(session)),
        mRegistrar(registrar ? std::move(registrar) : MessageRegistrar::Instance()),
        mDispatcher(moxcore::threads::CreateSubExecutor(
            dispatcher ? dispatcher : moxcore::threads::GetIOBoundExecutor(), 1)) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. Without a session the endpoint just starts out closed.
  void Attach() {
    if (!mSession) {
      mClosed = true;
      return;
    }
    // The endpoint holds the session, so handlers stored in the session capture it weakly; a
    // strong capture would form a cycle that keeps both alive.
    std::weak_ptr<RPCEndpoint> weak = shared_from_this();
    mDataHandler = mSession->AddDataHandler(
        [weak](const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& bytes) {
          if (auto self = weak.lock()) self->OnData(bytes);
          return moxtransport::kTransportError_None;
        });
    mClosedHandler = mSession->AddSessionClosedHandler([weak](const moxtransport::SessionPtr&) {
      // Going through the same dispatcher as the data lets replies that arrived before the close
      // settle their requests first.
      if (auto self = weak.lock()) self->Post([self] { self->FailAll(u"session closed"); });
      return moxtransport::kTransportError_None;
    });
  }

  void Detach() {
    if (mSession) {
      mSession->RemoveDataHandler(mDataHandler);
      mSession->RemoveSessionClosedHandler(mClosedHandler);
    }
    auto self = shared_from_this();
    // Queued behind the data already posted. When the dispatcher refuses the task, the error
    // functions run on the calling thread instead, so the requests are still failed.
    if (!Post([self] { self->FailAll(u"RPC client destroyed"); })) FailAll(u"RPC client destroyed");
  }

  // Registers the request before sending it, because the reply may be processed before SendBytes
  // returns. A failed send uses up its id: if request 3 fails, the caller gets 0 and the next
  // request is number 4.
  int64_t SendRequest(const ser::VariantPtr& call, RPCClient::ResultFunction onResult,
                      RPCClient::ErrorFunction onError) {
    if (!mSession) return 0;
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mClosed) return 0;
      id = mNextId++;
      // The true marks the entry as being sent, which makes FailAll leave it to this method.
      mPending[id] = Pending{std::move(onResult), std::move(onError), true};
    }
    std::string text = EncodeRequest(id, call);
    // Stays in place when EncodeRequest returns an empty text, so a call that cannot be encoded
    // takes the same path as a failed send.
    moxtransport::TransportError sent = moxtransport::kTransportError_InvalidArgument;
    if (!text.empty())
      sent =
          mSession->SendBytes(std::make_shared<moxtransport::ByteVector>(text.begin(), text.end()));
    std::unique_lock<std::mutex> lock(mMutex);
    auto it = mPending.find(id);
    // The caller learns of the failure from the 0, so the entry is dropped without running its
    // error function.
    if (sent != moxtransport::kTransportError_None) {
      if (it != mPending.end()) mPending.erase(it);
      return 0;
    }
    // A missing entry means the reply has already been taken, and nothing is left to settle.
    if (it != mPending.end()) {
      it->second.sending = false;
      if (mClosed) {
        // The close was handled while this send was on its way: fail it now.
        Pending p = std::move(it->second);
        mPending.erase(it);
        lock.unlock();
        // Posted rather than called here, so the error function runs on the dispatcher and not
        // inside the caller's SendRequest.
        Post([p = std::move(p), id] {
          if (p.onError)
            Guarded("error function",
                    [&] { p.onError(kRPCError_SessionClosed, u"session closed", id); });
        });
      }
    }
    return id;
  }

  bool SendNotification(const ser::VariantPtr& call) {
    if (!mSession) return false;
    std::string text = EncodeNotification(call);
    if (text.empty()) return false;
    return mSession->SendBytes(std::make_shared<moxtransport::ByteVector>(
               text.begin(), text.end())) == moxtransport::kTransportError_None;
  }

  const moxtransport::SessionPtr& Session() const { return mSession; }

 private:
  // Whoever removes an entry from the map under the mutex owns its functions and is the one to run
  // or drop them, which keeps a request from being settled twice.
  struct Pending {
    RPCClient::ResultFunction onResult;
    RPCClient::ErrorFunction onError;
    bool sending = false;  // not yet handed to the session
  };

  bool Post(std::function<void()> task) { return mDispatcher->Post(std::move(task)); }

  void OnData(const moxtransport::ByteVectorPtr& bytes) {
    size_t size = bytes->size();
    // fetch_add returns the count before the addition, so size is added again to get the new
    // total. With 67,108,000 bytes waiting, a block of 1,000 makes 67,109,000, above the limit of
    // 67,108,864; a total equal to the limit still passes.
    if (mBacklog.fetch_add(size) + size > kMaxBacklogBytes) {
      MOX_TRACE("moxmarshal", 5,
                "RPC session " << mSession->GetID() << " (" << mSession->GetRemoteAddress()
                               << "): more than " << kMaxBacklogBytes
                               << " bytes wait for a handler; closing the session");
      // The refused block is never queued, so its share is taken back here.
      mBacklog.fetch_sub(size);
      mSession->Close();
      return;
    }
    auto self = shared_from_this();
    Post([self, bytes, size] {
      self->Process(*bytes);
      // Lowered only after Process returns, so the block a handler is working on counts as backlog
      // too.
      self->mBacklog.fetch_sub(size);
    });
  }

  // Finds and erases in one locked step, so a reply and a close cannot both get the same request.
  // The caller runs the functions after the lock is gone.
  bool Take(int64_t id, Pending& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPending.find(id);
    if (it == mPending.end()) return false;
    out = std::move(it->second);
    mPending.erase(it);
    return true;
  }

  // Sets mClosed under the same lock that empties the map, so a later SendRequest returns 0
  // instead of adding an entry nobody would fail. Running it again finds only what is left.
  void FailAll(const char16_t* why) {
    std::map<int64_t, Pending> failed;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mClosed = true;
      for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->second.sending) {
          ++it;  // SendRequest settles it
          continue;
        }
        failed.emplace(it->first, std::move(it->second));
        it = mPending.erase(it);
      }
    }
    for (auto& entry : failed) {
      int64_t id = entry.first;
      Pending& p = entry.second;
      if (p.onError)
        Guarded("error function", [&] { p.onError(kRPCError_SessionClosed, why, id); });
    }
  }

  // Runs on the dispatcher and treats the block as exactly one message. A reply whose id is not
  // pending is traced and dropped.
  void Process(const moxtransport::ByteVector& bytes) {
    RPCMessage m = ParseRPCMessage(bytes.data(), bytes.size());
    switch (m.kind) {
      case RPCMessage::Kind::kRequest:
      case RPCMessage::Kind::kNotification:
        return Dispatch(m);
      case RPCMessage::Kind::kResult: {
        Pending p;
        if (!Take(m.id, p)) {
          MOX_TRACE("moxmarshal", 6, "Result for unknown request " << m.id);
          return;
        }
        if (p.onResult) Guarded("result function", [&] { p.onResult(m.result, m.id); });
        return;
      }
      case RPCMessage::Kind::kError: {
        Pending p;
        if (!Take(m.id, p)) {
          MOX_TRACE("moxmarshal", 6, "Error for unknown request " << m.id);
          return;
        }
        if (p.onError)
          Guarded("error function",
                  [&] { p.onError(m.errorCode, UTF8to16(m.errorMessage), m.id); });
        return;
      }
      case RPCMessage::Kind::kInvalid:
        break;
    }
    MOX_TRACE("moxmarshal", 5,
              "Malformed RPC message on session " << mSession->GetID() << ": " << m.problem);
    // Without an id there is neither a request to answer nor a pending one to fail, so the trace
    // is all that happens.
    if (!m.hasId) return;
    // The id belongs to the peer for a call and to this side for a reply. A malformed call is
    // therefore answered with an error, while a malformed reply fails the pending request below.
    if (m.looksLikeCall) {
      std::string text =
          EncodeError(m.id, kRPCError_MalformedMessage, "malformed call: " + m.problem);
      mSession->SendBytes(std::make_shared<moxtransport::ByteVector>(text.begin(), text.end()));
      return;
    }
    Pending p;
    if (Take(m.id, p) && p.onError)
      Guarded("error function", [&] {
        p.onError(kRPCError_MalformedMessage, u"malformed reply: " + UTF8to16(m.problem), m.id);
      });
  }

  // An unknown method is reported to the peer only for a request; a notification has no id to
  // answer to.
  void Dispatch(const RPCMessage& m) {
    bool isRequest = m.kind == RPCMessage::Kind::kRequest;
    CallContext context{mSession, m.method};
    auto handler = mRegistrar->Find(m.method);
    if (!handler) {
      MOX_TRACE("moxmarshal", 5,
                "No handler for " << (isRequest ? "request " : "notification ") << m.method);
      if (isRequest) {
        Responder(mSession, m.id, m.method)
            .SendError(kRPCError_UnknownMethod, u"unknown method: " + UTF8to16(m.method));
      }
      return;
    }
    // Parsing fills params with an array for both kinds of call, so the pointer can be
    // dereferenced without a check.
    const ser::Array& params = ser::AsArray(*m.params);
    if (isRequest) {
      Responder responder(mSession, m.id, m.method);
      Guarded("request handler", [&] { handler->HandleRequest(responder, context, params); });
    } else {
      Guarded("notification handler", [&] { handler->HandleNotification(context, params); });
    }
  }

  moxtransport::SessionPtr mSession;
  std::shared_ptr<MessageRegistrar> mRegistrar;
  moxcore::threads::AsyncExecutorPtr mDispatcher;
  moxcore::utility::Guid mDataHandler;
  moxcore::utility::Guid mClosedHandler;
  // Atomic because it is raised where the data arrives and lowered on the dispatcher.
  std::atomic<size_t> mBacklog{0};

  // Guards mClosed, mNextId and mPending once Attach has hooked the endpoint to the session.
  std::mutex mMutex;
  bool mClosed = false;
  int64_t mNextId = 1;
  std::map<int64_t, Pending> mPending;
};

}  // namespace detail

RPCClient::RPCClient(const moxtransport::SessionPtr& session, const std::u16string& name)
    : RPCClient(session, name, nullptr, nullptr) {}

RPCClient::RPCClient(const moxtransport::SessionPtr& session, const std::u16string& name,
                     std::shared_ptr<MessageRegistrar> registrar,
                     const moxcore::threads::AsyncExecutorPtr& dispatcher)
    : mName(name),
      mEndpoint(std::make_shared<detail::RPCEndpoint>(session, std::move(registrar), dispatcher)) {
  mEndpoint->Attach();
}

// Does not wait for the dispatcher, so error functions of outstanding requests can run after the
// client is gone and must not rely on it.
RPCClient::~RPCClient() { mEndpoint->Detach(); }

int64_t RPCClient::SendRequest(const ser::VariantPtr& call, ResultFunction onResult,
                               ErrorFunction onError, int64_t) {
  return mEndpoint->SendRequest(call, std::move(onResult), std::move(onError));
}

bool RPCClient::SendNotification(const ser::VariantPtr& call) {
  return mEndpoint->SendNotification(call);
}

moxtransport::SessionPtr RPCClient::GetSession() const { return mEndpoint->Session(); }

}  // namespace moxmarshal
