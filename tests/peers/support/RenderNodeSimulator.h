/*
 * Runs an RPC server and a binary-transfer server on one transport and plays a script against the
 * calls and handshakes that reach them. Start puts the object into a shared_ptr before opening the
 * ports, because the handlers hold weak pointers to it. Each arrival is recorded and given a copy
 * of its rule under mMutex, then answered at once or, after a delay, from the timer thread. A new
 * script therefore affects later arrivals only. Stop takes effect once and is also called by the
 * destructor.
 */
#pragma once
// A render node for tests, built from the library's own transport, RPC layer
// and records. It answers ConnectToServer on its RPC port and echoes the
// handshake of every session on its binary-transfer port; a script (JSON, from
// a file or the "zeltest.Script" call) makes it delay or withhold an answer,
// answer with an error, echo a wrong or malformed handshake, or close a
// session. It listens on 127.0.0.1 only.
//
// Script:
//   {"connect": {"action": "answer" | "error" | "withhold" | "close",
//                "delayMs": n, "errorCode": n, "errorText": "...",
//                "renderNodeUID": "<Guid>"},
//    "handshake": {"<session type>" | "default":
//                  {"action": "echo" | "wrong" | "malformed" | "withhold" | "close",
//                   "delayMs": n, "text": "..."}}}
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RenderRequestReaders.h"
#include "cluster/BinaryTransferSessionHandshake.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCServer.h"

namespace zeltest {

inline constexpr const char* kConnectToServerMethod = "com.corvane.velmora.ConnectToServer";
inline constexpr const char* kScriptMethod = "zeltest.Script";

// The defaults describe a well-behaved node: an empty script answers every connect and echoes
// every handshake without delay.
struct RenderNodeScript {
  struct Connect {
    std::string action = "answer";
    int delayMs = 0;
    int32_t errorCode = -1;
    std::string errorText = "scripted failure";
    std::optional<moxcore::utility::Guid> renderNodeUID;  // else the request's
  };
  struct Handshake {
    std::string action = "echo";
    int delayMs = 0;
    // Used only by the "malformed" action; the default is deliberately not valid JSON.
    std::string text = "{not a handshake";
  };
  Connect connect;
  std::map<int32_t, Handshake> handshakes;
  Handshake defaultHandshake;

  // The reference points into this script, so a caller sharing it with SetScript must copy the
  // rule while still holding the lock, as OnHandshake does.
  const Handshake& ForType(int32_t type) const {
    auto it = handshakes.find(type);
    return it == handshakes.end() ? defaultHandshake : it->second;
  }

  // Reading starts from the defaults and not from the script in force, so a script that names only
  // "connect" also resets the handshake rules. A null or non-object root gives the defaults as a
  // whole.
  static RenderNodeScript FromJSON(const moxcore::serialization::VariantPtr& root) {
    namespace ser = moxcore::serialization;
    RenderNodeScript s;
    if (!root || !ser::IsObject(*root)) return s;
    // A missing key or a value of another type leaves out as it was, which keeps the default.
    auto text = [](const ser::VariantPtr& o, const char* key, std::string& out) {
      auto v = o ? ser::GetVariantInObject(*o, key) : nullptr;
      if (v && v->type() == typeid(std::string)) out = boost::any_cast<std::string>(*v);
    };
    auto number = [](const ser::VariantPtr& o, const char* key, auto& out) {
      auto v = o ? ser::GetVariantInObject(*o, key) : nullptr;
      // Only integer values are taken; a value held as a double is ignored and the default stays.
      if (v && (v->type() == typeid(int64_t) || v->type() == typeid(uint64_t)))
        out = static_cast<std::decay_t<decltype(out)>>(ser::GetInt64(*v));
    };
    auto c = ser::GetVariantInObject(*root, "connect");
    if (c && ser::IsObject(*c)) {
      text(c, "action", s.connect.action);
      number(c, "delayMs", s.connect.delayMs);
      number(c, "errorCode", s.connect.errorCode);
      text(c, "errorText", s.connect.errorText);
      std::string uid;
      text(c, "renderNodeUID", uid);
      // Left unset when no text is given, which makes the connect reply repeat the UID from the
      // request.
      if (!uid.empty()) s.connect.renderNodeUID = moxcore::utility::Guid(uid);
    }
    auto h = ser::GetVariantInObject(*root, "handshake");
    if (h && ser::IsObject(*h)) {
      for (const auto& [key, value] : ser::AsObject(*h)) {
        // Each rule starts from the built-in defaults, not from the "default" entry. With
        // {"default": {"action": "close"}, "12": {"delayMs": 50}}, type 12 is echoed after 50 ms
        // and the other types are closed.
        Handshake rule;
        text(value, "action", rule.action);
        number(value, "delayMs", rule.delayMs);
        text(value, "text", rule.text);
        // Other keys are read as decimal type numbers; atoi turns a key that does not start with a
        // number into 0.
        if (key == "default")
          s.defaultHandshake = rule;
        else
          s.handshakes[std::atoi(key.c_str())] = rule;
      }
    }
    return s;
  }
  static RenderNodeScript FromFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return FromJSON(moxcore::serialization::JSONParse(ss.str()));
  }
};

// Instances must be owned by a shared_ptr, since Open calls shared_from_this. The private
// constructor leaves Start as the way to make one.
class RenderNodeSimulator : public std::enable_shared_from_this<RenderNodeSimulator> {
 public:
  using Ptr = std::shared_ptr<RenderNodeSimulator>;

  // What a ConnectToServer call carried.
  struct ConnectRequest {
    moxcore::utility::Guid renderNodeUID;
    moxcore::utility::Guid clientID;
    uint64_t version = 0;
    double rateLimit = 0;
  };

  // Empty when a port cannot be opened.
  static Ptr Start(RenderNodeScript script = {}) {
    // Opening is a separate step because shared_from_this does not work inside a constructor. The
    // script is set before Open, so the first call to arrive already meets it. If Open fails,
    // dropping self runs Stop, which ends the timer thread and whichever server did start.
    Ptr self(new RenderNodeSimulator());
    self->mScript = std::move(script);
    if (!self->Open()) return nullptr;
    return self;
  }
  ~RenderNodeSimulator() { Stop(); }

  // Open asks for port 0, so the port in use is known only by asking the server; 0 here means
  // there is no server.
  uint16_t RPCPort() const { return mRPC ? mRPC->GetPort() : 0; }
  uint16_t BinaryTransferPort() const { return mBinary ? mBinary->GetPort() : 0; }

  void SetScript(RenderNodeScript script) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScript = std::move(script);
  }
  std::vector<ConnectRequest> ConnectRequests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectRequests;
  }
  // True once count ConnectToServer calls have come in (each under the script
  // of its arrival), false after timeoutMs.
  bool WaitForConnectRequests(size_t count, int timeoutMs = 10000) const {
    // Recorded calls are never cleared, so count is the total since Start. To wait for one more
    // call after two have come in, ask for 3.
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mConnectRequests.size() >= count; });
  }
  // The first message of each binary-transfer session, as received.
  std::vector<std::string> Handshakes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandshakes;
  }
  // The registrar of its RPC port, for later calls of its own.
  const std::shared_ptr<moxmarshal::MessageRegistrar>& Registrar() const { return mRegistrar; }
  const moxmarshal::RPCServer::Ptr& RPC() const { return mRPC; }

  void Stop() {
    std::vector<moxmarshal::Responder> withheld;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStopped) return;
      // Set under the lock so that one caller alone does the shutdown; a later call returns at
      // once.
      mStopped = true;
      // Moved to a local so that the responders are destroyed when this function returns, after
      // the servers have stopped and without mMutex held.
      withheld.swap(mWithheld);
    }
    if (mRPC) mRPC->Stop();
    if (mBinary) mBinary->Stop();
    mTimerWork.reset();
    // stop makes run return without waiting for pending timers, so answers still being delayed are
    // dropped. A callback already running finishes before the join. Stop must not be called from
    // such a callback, as a thread cannot join itself.
    mTimers.stop();
    if (mTimerThread.joinable()) mTimerThread.join();
    if (mTransport) mTransport->Shutdown();
    // Withheld answers die here; their sessions are closed, so nothing is sent.
  }

 private:
  // The guard keeps run from returning while no timer is pending; without it the timer thread
  // would end before the first delayed answer.
  RenderNodeSimulator() : mTimerWork(boost::asio::make_work_guard(mTimers)) {}

  bool Open() {
    mTimerThread = std::thread([this] { mTimers.run(); });
    mTransport = moxtransport::SocketTransport::Create(2);
    mRegistrar = moxmarshal::MessageRegistrar::Create();
    // The handlers are held by objects this class owns, so a strong pointer in them would form a
    // cycle and the destructor would never run.
    std::weak_ptr<RenderNodeSimulator> weak = shared_from_this();
    namespace ser = moxcore::serialization;
    mRegistrar->Register(kConnectToServerMethod,
                         moxmarshal::MakeFunctionRequestHandler(
                             std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(
                                 [weak](moxmarshal::Responder& r, const ser::VariantPtr& request) {
                                   if (auto self = weak.lock()) self->OnConnectToServer(r, request);
                                 })));
    mRegistrar->Register(kScriptMethod,
                         moxmarshal::MakeFunctionRequestHandler(
                             std::function<void(moxmarshal::Responder&, const ser::VariantPtr&)>(
                                 [weak](moxmarshal::Responder& r, const ser::VariantPtr& script) {
                                   if (auto self = weak.lock())
                                     self->SetScript(RenderNodeScript::FromJSON(script));
                                   // The reply is OK whatever the script held; one that is not an
                                   // object restores the defaults.
                                   r.SendSimpleOK();
                                 })));
    // Both methods are registered before the RPC port opens, so a client that connects at once
    // finds them.
    mRPC = moxmarshal::RPCServer::Create(mTransport, 0, true, mRegistrar);
    mBinary = mTransport->ServerStart(0, true);
    if (!mRPC || !mBinary) return false;
    mBinary->AddSessionOpenedHandler([weak](const moxtransport::SessionPtr& session) {
      if (auto self = weak.lock()) self->OnBinarySessionOpened(session);
      return moxtransport::kTransportError_None;
    });
    return true;
  }

  void After(int delayMs, std::function<void()> fn) {
    // Without a delay fn runs on the caller's thread before After returns, so callers release
    // mMutex first.
    if (delayMs <= 0) return fn();
    auto timer = std::make_shared<boost::asio::steady_timer>(mTimers);
    timer->expires_after(std::chrono::milliseconds(delayMs));
    // The handler holds the timer itself, as destroying a timer cancels its wait. A cancelled wait
    // arrives with an error code, and fn is then not run.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

  void OnConnectToServer(moxmarshal::Responder& responder,
                         const moxcore::serialization::VariantPtr& request) {
    namespace ser = moxcore::serialization;
    const auto read = ReadConnectToServerRequest(request);
    ConnectRequest req{read.renderNodeUID, read.clientID, read.version, read.rateLimit};
    RenderNodeScript::Connect rule;
    {
      // Recording, waking waiters and copying the rule happen under one lock. A test that waits
      // for this call and then sets a new script therefore cannot change how this call is
      // answered.
      std::lock_guard<std::mutex> lock(mMutex);
      mConnectRequests.push_back(req);
      mArrived.notify_all();
      rule = mScript.connect;
      if (rule.action == "withhold") {
        mWithheld.push_back(responder);
        return;
      }
    }
    // A delayed answer is sent after this handler has returned, when its reference parameter can
    // no longer be relied on, so the lambda carries a copy.
    moxmarshal::Responder r = responder;
    After(rule.delayMs, [r, rule, req]() mutable {
      if (rule.action == "close") {
        if (auto s = r.GetSession()) s->Close();
        return;
      }
      if (rule.action == "error") {
        r.SendError(rule.errorCode, moxcore::utility::UTF8to16(rule.errorText));
        return;
      }
      // Any action text not handled above ends here as a normal answer.
      auto reply = ser::MakeObject();
      ser::AddToObject(
          reply, "renderNodeUID",
          ser::MakeValue(rule.renderNodeUID.value_or(req.renderNodeUID).AsUTF8String()));
      ser::AddToObject(reply, "clientID", ser::MakeValue(req.clientID.AsUTF8String()));
      auto result = ser::MakeObject();
      ser::AddToObject(result, "value", reply);
      r.SendGeneralResult(result);
    });
  }

  void OnBinarySessionOpened(const moxtransport::SessionPtr& session) {
    std::weak_ptr<RenderNodeSimulator> weak = shared_from_this();
    // The handler needs its own id to remove itself, but the id exists only once AddDataHandler
    // has returned. The shared cell lets the handler see the value assigned afterwards.
    auto id = std::make_shared<moxcore::utility::Guid>();
    // Set before the first message can be delivered: handlers of one session
    // run one at a time, after this opened handler.
    *id = session->AddDataHandler(
        [weak, id](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& bytes) {
          // Removed on the first message, so later messages on the session are neither recorded
          // nor echoed.
          s->RemoveDataHandler(*id);
          if (auto self = weak.lock()) self->OnHandshake(s, bytes);
          return moxtransport::kTransportError_None;
        });
  }

  void OnHandshake(const moxtransport::SessionPtr& session,
                   const moxtransport::ByteVectorPtr& bytes) {
    std::string text(bytes->begin(), bytes->end());
    // Bytes that cannot be read keep this type, so they are still recorded and follow the rule for
    // that number or the default rule.
    int32_t type = ZelMediaProtocol::kBinaryTransferSessionType_Unknown;
    std::optional<ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake> record;
    try {
      record = ZelMediaProtocol::ReadSessionHandshakeJSON(std::string_view(text));
      type = record->binaryTransferSessionType;
    } catch (const std::exception&) {
    }
    RenderNodeScript::Handshake rule;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mHandshakes.push_back(text);
      rule = mScript.ForType(type);
    }
    // The session stays open and silent, unlike "close", which the client can notice.
    if (rule.action == "withhold") return;
    // A weak pointer keeps a waiting answer from holding the session alive; if the session is gone
    // when the timer fires, nothing is sent.
    std::weak_ptr<moxtransport::Session> weakSession = session;
    After(rule.delayMs, [weakSession, rule, bytes, record]() {
      auto s = weakSession.lock();
      if (!s) return;
      if (rule.action == "close") {
        s->Close();
      } else if (rule.action == "malformed") {
        s->SendBytes(
            std::make_shared<moxtransport::ByteVector>(rule.text.begin(), rule.text.end()));
      } else if (rule.action == "wrong" && record) {
        // Only the client id differs, so the reply is well-formed and fails just on the identity.
        // A handshake that could not be read has no record to alter and is echoed instead.
        auto wrong = *record;
        wrong.clientID = moxcore::utility::Guid::CreateUnique();
        auto json = ZelMediaProtocol::WriteSessionHandshakeJSON(wrong);
        s->SendBytes(std::make_shared<moxtransport::ByteVector>(json.begin(), json.end()));
      } else {
        s->SendBytes(bytes);  // verbatim
      }
    });
  }

  // Declared before the guard and the thread, which both use it: members are built in this order
  // and destroyed in reverse.
  boost::asio::io_context mTimers;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mTimerWork;
  std::thread mTimerThread;
  moxtransport::SocketTransport::Ptr mTransport;
  std::shared_ptr<moxmarshal::MessageRegistrar> mRegistrar;
  moxmarshal::RPCServer::Ptr mRPC;
  moxtransport::ServerPtr mBinary;

  // Guards mStopped and all members below it, which the transport's handlers, the test's own
  // thread and Stop share. It is mutable so that the const getters can lock it.
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  bool mStopped = false;
  RenderNodeScript mScript;
  std::vector<ConnectRequest> mConnectRequests;
  std::vector<std::string> mHandshakes;
  std::vector<moxmarshal::Responder> mWithheld;
};

}  // namespace zeltest
