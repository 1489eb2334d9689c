/*
 * Runs RPC clients and servers against each other over loopback, against a raw peer that sends
 * broken text, and against a separate process that gets killed. Handlers are registered on a
 * MessageRegistrar, calls go out through Send or SendRequest, and the result or error callback
 * records how the call ended for the test thread to wait on. Callbacks and handlers may run on
 * other threads, so what they share with the test is guarded by a Waiter, a mutex or atomics. The
 * recurring rule is that an issued call ends exactly once and a refused one does not end at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "moxcore/threads/Gate.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "moxmarshal/RPCMessage.h"
#include "moxmarshal/RPCServer.h"
#include "peers/support/PeerProcess.h"
#include "platform/moxtransport/TransportTestSupport.h"

namespace moxmarshal {
namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;
using zeltest::Waiter;

ser::VariantPtr Args(std::initializer_list<ser::VariantPtr> values) {
  auto a = ser::MakeArray();
  for (auto& v : values) ser::AppendToArray(a, v);
  return a;
}
ser::VariantPtr I(int64_t v) { return ser::MakeValue(v); }
ser::VariantPtr S(const std::string& v) { return ser::MakeValue(v); }
ser::VariantPtr Value(const ser::VariantPtr& v) {
  auto o = ser::MakeObject();
  ser::AddToObject(o, "value", v);
  return o;
}

// What one request ended with: exactly one of result or error, counted.
struct Outcome {
  Waiter w;
  int results = 0, errors = 0;
  ser::VariantPtr result;
  int32_t code = 0;
  std::u16string text;

  // The callbacks capture this, so an Outcome must stay at its address until its call can no
  // longer end. Count and value change inside one Update, so a waiter that sees the count also
  // finds the result stored.
  RPCClient::ResultFunction OnResult() {
    return [this](const ser::VariantPtr& r, int64_t) {
      w.Update([&] {
        ++results;
        result = r;
      });
    };
  }
  RPCClient::ErrorFunction OnError() {
    return [this](int32_t c, const std::u16string& t, int64_t) {
      w.Update([&] {
        ++errors;
        code = c;
        text = t;
      });
    };
  }
  // True for either ending, so callers look at results, errors or code afterwards. A timeout of 0
  // only asks whether the call has ended by now.
  bool Wait(int timeoutMs = 10000) {
    return w.WaitFor([&] { return results + errors > 0; }, timeoutMs);
  }
  std::string Text() { return moxcore::utility::UTF16to8(text); }
};

// Returns the id given to the call, or 0 when the request was refused, in which case neither
// callback runs.
int64_t Send(RPCClient& c, const char* method, const ser::VariantPtr& args, Outcome& o) {
  return c.SendRequest(ser::BuildCall(method, args), o.OnResult(), o.OnError(), 0);
}

// A server and a client over loopback, each with a registrar of its own.
struct Pair {
  // Members are initialised in this order: the server is built from the transport and
  // serverRegistrar, so both have to stand above it.
  moxtransport::SocketTransport::Ptr transport = moxtransport::SocketTransport::Create(2);
  std::shared_ptr<MessageRegistrar> serverRegistrar = MessageRegistrar::Create();
  std::shared_ptr<MessageRegistrar> clientRegistrar = MessageRegistrar::Create();
  // Port 0 lets the system pick a free port; Connect asks the server which one it got.
  RPCServer::Ptr server = RPCServer::Create(transport, 0, true, serverRegistrar);

  // Runs before the members are destroyed, so the server and both registrars still exist while the
  // transport goes down.
  ~Pair() { transport->Shutdown(); }
  std::shared_ptr<RPCClient> Connect() {
    auto session = transport->ClientStart("127.0.0.1", server->GetPort());
    EXPECT_TRUE(session);
    // Clients of one Pair share clientRegistrar, so a handler registered there is open to calls
    // arriving at each of them.
    return std::make_shared<RPCClient>(session, u"test", clientRegistrar);
  }
};

TEST(RPCTest, RequestsAndNotificationsBothWays) {
  Pair p;
  std::atomic<uint64_t> seenSession{0};
  p.serverRegistrar->Register(
      "zeltest.Add", MakeFunctionRequestHandler(std::function<void(Responder&, int32_t, int32_t)>(
                         [&](Responder& r, int32_t a, int32_t b) {
                           seenSession = r.GetSession()->GetID();
                           r.SendGeneralResult(Value(I(a + b)));
                         })));
  // The server side calls the client back on the same session before answering.
  p.serverRegistrar->Register(
      "zeltest.AskBack",
      MakeFunctionRequestHandler(
          std::function<void(Responder&, std::string)>([&](Responder& r, std::string word) {
            // This is the server's client object for the session the call came in on, so a request
            // sent through it goes back to the caller and is served from clientRegistrar.
            auto back = p.server->GetClient(r.GetSession()->GetID());
            ASSERT_TRUE(back);
            // Both callbacks hold a copy of the Responder, which keeps the first call open after
            // this handler returns. For "hey" the client answers Shout with "hey!", and that
            // result is passed on unchanged as the answer to AskBack. The lambdas are mutable
            // because a captured copy would otherwise be const.
            back->SendRequest(
                ser::BuildCall("zeltest.Shout", Args({S(word)})),
                [r](const ser::VariantPtr& res, int64_t) mutable { r.SendGeneralResult(res); },
                [r](int32_t c, const std::u16string& t, int64_t) mutable { r.SendError(c, t); });
            back->SendNotification(ser::BuildCall("zeltest.Note", Args({S("from server")})));
          })));
  Waiter notes;
  std::vector<std::string> serverNotes, clientNotes;
  p.serverRegistrar->Register(
      "zeltest.Note",
      MakeFunctionNotificationHandler(
          std::function<void(const moxtransport::SessionPtr&, std::u16string)>(
              [&](const moxtransport::SessionPtr& s, std::u16string t) {
                EXPECT_TRUE(s);
                notes.Update([&] { serverNotes.push_back(moxcore::utility::UTF16to8(t)); });
              })));
  p.clientRegistrar->Register(
      "zeltest.Shout",
      MakeFunctionRequestHandler(std::function<void(Responder&, std::string)>(
          [](Responder& r, std::string w) { r.SendGeneralResult(Value(S(w + "!"))); })));
  p.clientRegistrar->Register(
      "zeltest.Note",
      MakeFunctionNotificationHandler(std::function<void(std::string)>(
          [&](std::string t) { notes.Update([&] { clientNotes.push_back(t); }); })));

  auto client = p.Connect();
  Outcome add, ask;
  int64_t id1 = Send(*client, "zeltest.Add", Args({I(2), I(40)}), add);
  int64_t id2 = Send(*client, "zeltest.AskBack", Args({S("hey")}), ask);
  // A new client numbers its requests from 1, which leaves 0 free to mean refused.
  EXPECT_EQ(id1, 1);
  EXPECT_EQ(id2, 2);
  ASSERT_TRUE(client->SendNotification(ser::BuildCall("zeltest.Note", Args({S("from client")}))));
  ASSERT_TRUE(add.Wait());
  ASSERT_TRUE(ask.Wait());
  EXPECT_EQ(add.results, 1);
  EXPECT_TRUE(ser::Equal(*add.result, *Value(I(42))));
  EXPECT_EQ(ask.results, 1);
  EXPECT_TRUE(ser::Equal(*ask.result, *Value(S("hey!"))));
  ASSERT_TRUE(notes.WaitFor([&] { return serverNotes.size() == 1 && clientNotes.size() == 1; }));
  EXPECT_EQ(serverNotes[0], "from client");
  EXPECT_EQ(clientNotes[0], "from server");
  ASSERT_EQ(p.server->GetClients().size(), 1u);
  EXPECT_EQ(seenSession.load(), p.server->GetClients()[0]->GetSession()->GetID());
}

TEST(RPCTest, BadMissingAndUnknownArgumentsAreAnswered) {
  Pair p;
  std::atomic<int> called{0};
  p.serverRegistrar->Register(
      "zeltest.Take",
      MakeFunctionRequestHandler(std::function<void(Responder&, std::u16string, const Guid&)>(
          [&](Responder& r, std::u16string, const Guid&) {
            ++called;
            r.SendSimpleOK();
          })));
  auto client = p.Connect();
  struct Case {
    ser::VariantPtr args;
    const char* expectText;  // empty: the call succeeds
  };
  // The expected text is only searched for within the message, so a row may give just a part of
  // it. Argument positions count from 1 and leave out the Responder: in the second row the integer
  // 7 stands where the Guid belongs, which is argument 2. In the fourth row both arguments are bad
  // and the first one is reported.
  const Case cases[] = {
      {Args({S("a"), S(Guid::CreateUnique().AsUTF8String())}), ""},
      {Args({S("a"), I(7)}), "bad argument 2 of \"zeltest.Take\": expected Guid, found integer"},
      {Args({S("a"), S("nope")}), "argument 2 of \"zeltest.Take\": expected Guid, found string"},
      {Args({I(1), S("x")}), "argument 1 of \"zeltest.Take\": expected string, found integer"},
      {Args({S("a")}), "argument 2 of \"zeltest.Take\": expected Guid, found missing"},
  };
  for (const auto& c : cases) {
    Outcome o;
    ASSERT_NE(Send(*client, "zeltest.Take", c.args, o), 0);
    ASSERT_TRUE(o.Wait());
    if (*c.expectText == 0) {
      EXPECT_EQ(o.results, 1);
    } else {
      EXPECT_EQ(o.errors, 1);
      EXPECT_EQ(o.code, kRPCError_BadArgument);
      EXPECT_NE(o.Text().find(c.expectText), std::string::npos) << o.Text();
    }
  }
  // Only the first row gets as far as the handler; the other calls are answered without running
  // it.
  EXPECT_EQ(called.load(), 1);

  Outcome unknown;
  Send(*client, "zeltest.NoSuch", Args({}), unknown);
  ASSERT_TRUE(unknown.Wait());
  EXPECT_EQ(unknown.code, kRPCError_UnknownMethod);
  EXPECT_NE(unknown.Text().find("zeltest.NoSuch"), std::string::npos);
}

TEST(RPCTest, UnregisteredNotificationIsTracedAndDropped) {
  Pair p;
  std::mutex m;
  std::vector<std::string> lines;
  moxcore::trace::Configure("moxmarshal=5");
  moxcore::trace::SetSink([&](const std::string& cat, int, const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    // Lines of other categories are left out, so the count of one below covers this layer alone
    // and also shows that serving the ping traced nothing there.
    if (cat == "moxmarshal") lines.push_back(line);
  });
  p.serverRegistrar->Register(
      "zeltest.Ping", MakeFunctionRequestHandler(
                          std::function<void(Responder&)>([](Responder& r) { r.SendSimpleOK(); })));
  auto client = p.Connect();
  client->SendNotification(ser::BuildCall("zeltest.Nobody", Args({})));
  Outcome ping;  // served after the notification, so its trace is written by then
  Send(*client, "zeltest.Ping", Args({}), ping);
  ASSERT_TRUE(ping.Wait());
  // The sink refers to lines and m, which are locals, so it is taken out before they go. It is
  // also removed before m is locked below, as the sink takes the same mutex.
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("zeltest.Nobody"), std::string::npos);
}

TEST(RPCTest, ResponderAnswersLaterFromAnotherThreadOrWhenDropped) {
  Pair p;
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
  p.serverRegistrar->Register(
      "zeltest.Later",
      MakeFunctionRequestHandler(std::function<void(Responder&)>([&](Responder& r) {
        std::lock_guard<std::mutex> lock(threadsMutex);
        // The thread outlives the handler call, so it takes its own copy of the Responder instead
        // of the reference.
        threads.emplace_back([r]() mutable {
          // Copies share one answered state: once copy has answered, SendError on r returns false
          // and IsAnswered on r is true.
          Responder copy = r;
          EXPECT_TRUE(copy.SendGeneralResult(Value(S("late"))));
          EXPECT_FALSE(r.SendError(-1, u"second answer"));
          EXPECT_TRUE(r.IsAnswered());
        });
      })));
  // No copy of the Responder outlives this handler, so the call ends with
  // kRPCError_ResponderDropped instead of hanging. The throwing handler below ends the same way,
  // as the exception leaves it without an answer.
  p.serverRegistrar->Register(
      "zeltest.Drop",
      MakeFunctionRequestHandler(std::function<void(Responder&)>([](Responder&) {})));
  p.serverRegistrar->Register("zeltest.Throw",
                              MakeFunctionRequestHandler(std::function<void(Responder&)>(
                                  [](Responder&) { throw std::runtime_error("boom"); })));
  auto client = p.Connect();
  Outcome later, drop, thrown;
  Send(*client, "zeltest.Later", Args({}), later);
  Send(*client, "zeltest.Drop", Args({}), drop);
  Send(*client, "zeltest.Throw", Args({}), thrown);
  ASSERT_TRUE(later.Wait());
  ASSERT_TRUE(drop.Wait());
  ASSERT_TRUE(thrown.Wait());
  EXPECT_EQ(later.results, 1);
  EXPECT_TRUE(ser::Equal(*later.result, *Value(S("late"))));
  EXPECT_EQ(drop.code, kRPCError_ResponderDropped);
  EXPECT_EQ(thrown.code, kRPCError_ResponderDropped);
  {
    // The answer can reach the client before emplace_back has returned in the handler. Taking the
    // mutex waits until the thread is stored, so the loop finds it; a thread left unjoined would
    // end the program when the vector is destroyed.
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (auto& t : threads) t.join();
  }
  // One more round trip: no second answer arrived for any of them.
  Outcome last;
  Send(*client, "zeltest.Drop", Args({}), last);
  ASSERT_TRUE(last.Wait());
  EXPECT_EQ(later.results + later.errors, 1);
  EXPECT_EQ(drop.results + drop.errors, 1);
}

// A handler blocked on one session leaves other sessions served.
TEST(RPCTest, BlockingHandlerDoesNotStallOtherSessions) {
  Pair p;
  moxcore::threads::Gate release;
  p.serverRegistrar->Register(
      "zeltest.Block",
      MakeFunctionRequestHandler(std::function<void(Responder&)>([&](Responder& r) {
        // The limit of 20 seconds is longer than the 10 seconds the ping is given, so the ping
        // cannot succeed merely because this wait ran out.
        release.Wait(20000);
        r.SendSimpleOK();
      })));
  p.serverRegistrar->Register(
      "zeltest.Ping", MakeFunctionRequestHandler(
                          std::function<void(Responder&)>([](Responder& r) { r.SendSimpleOK(); })));
  auto a = p.Connect();
  auto b = p.Connect();
  Outcome blocked, pinged;
  Send(*a, "zeltest.Block", Args({}), blocked);
  Send(*b, "zeltest.Ping", Args({}), pinged);
  EXPECT_TRUE(pinged.Wait(10000));
  EXPECT_EQ(pinged.results, 1);
  // Shows that the first handler was still blocked when the ping came back, so the two calls did
  // not simply run one after the other.
  EXPECT_FALSE(blocked.Wait(0));
  release.Open();
  ASSERT_TRUE(blocked.Wait());
  EXPECT_EQ(blocked.results, 1);
}

// Calls sent from several threads while their session closes under them:
// every call given an id ends exactly once, with its answer or the
// session-closed error, and no refused call is ever answered. The close comes
// from the calling side, from the serving side and from the transport going.
TEST(RPCTest, CallsRacingACloseEachEndExactlyOnce) {
  enum class Closer { kCaller, kServer, kShutdown };
  constexpr int kThreads = 4, kCalls = 60, kRounds = 8;
  // The sending thread stores id only after SendRequest has returned, while a callback may already
  // be counting the ending on another thread, so the fields are atomic.
  struct Call {
    std::atomic<int64_t> id{0};
    std::atomic<int> results{0}, errors{0};
    std::atomic<int32_t> code{0};
  };
  // Owned by shared_ptr and held by each callback, so a callback that runs late still has valid
  // slots to write to.
  struct Calls {
    Call calls[kThreads * kCalls];
    Waiter w;
    int ended = 0;
  };
  for (Closer closer : {Closer::kCaller, Closer::kServer, Closer::kShutdown}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << "closer " << static_cast<int>(closer) << ", round " << round);
      // Each round gets a fresh server, transport and registrars, as the round before has closed
      // or shut down its own.
      Pair p;
      p.serverRegistrar->Register(
          "zeltest.Echo", MakeFunctionRequestHandler(std::function<void(Responder&, int64_t)>(
                              [](Responder& r, int64_t n) { r.SendGeneralResult(Value(I(n))); })));
      // Answered only by the close; shared, as calls already read may still
      // be dispatched after the round.
      struct Held {
        Waiter w;
        std::vector<Responder> responders;
      };
      auto held = std::make_shared<Held>();
      p.serverRegistrar->Register(
          "zeltest.Hold",
          MakeFunctionRequestHandler(std::function<void(Responder&)>(
              [held](Responder& r) { held->w.Update([&] { held->responders.push_back(r); }); })));
      // The client gets an executor of its own, so the test can wait for this client's work to
      // drain without waiting for everything else on the shared one.
      auto dispatcher =
          moxcore::threads::CreateSubExecutor(moxcore::threads::GetIOBoundExecutor(), -1);
      auto session = p.transport->ClientStart("127.0.0.1", p.server->GetPort());
      ASSERT_TRUE(session);
      auto client = std::make_shared<RPCClient>(session, u"racer", p.clientRegistrar, dispatcher);
      // The test gives up its own reference, so it does not keep the session alive through the
      // close.
      session.reset();
      auto state = std::make_shared<Calls>();
      Waiter progress;
      int sent = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCalls; ++i) {
            // Gives each thread its own block of slots: thread 2 with i = 6 uses slot 2 * 60 + 6 =
            // 126, and its block runs from 120 to 179. With i = 6 the call goes to Hold, as does
            // every third call of a thread, 20 of its 60.
            int k = t * kCalls + i;
            bool hold = i % 3 == 0;
            auto ended = [state, k](bool result, int32_t code) {
              Call& c = state->calls[k];
              // The call's own counter and code are written before ended is raised, so a waiter
              // that sees the total finds them already set.
              ++(result ? c.results : c.errors);
              c.code = code;
              state->w.Update([&] { ++state->ended; });
            };
            int64_t id = client->SendRequest(
                ser::BuildCall(hold ? "zeltest.Hold" : "zeltest.Echo",
                               hold ? Args({}) : Args({I(k)})),
                [ended](const ser::VariantPtr&, int64_t) { ended(true, 0); },
                [ended](int32_t code, const std::u16string&, int64_t) { ended(false, code); });
            state->calls[k].id = id;
            // Refused calls count as sent too, so the total moves on even when the session is
            // already gone.
            progress.Update([&] { ++sent; });
          }
        });
      }
      // Close once some calls are out, while the rest are still being sent.
      progress.WaitFor([&] { return sent >= kThreads * kCalls / 4; });
      switch (closer) {
        case Closer::kCaller:
          client->GetSession()->Close();
          break;
        case Closer::kServer: {
          moxtransport::SessionPtr served;
          // The session as the server sees it is reached through a held Responder, so at least one
          // Hold call has to arrive first.
          ASSERT_TRUE(held->w.WaitFor([&] { return !held->responders.empty(); }))
              << "the server never took a call";
          {
            // Handlers may still be adding responders, and a growing vector moves its elements, so
            // the first one is read under the lock. The close waits until the lock is released, as
            // the Hold handler takes it too.
            std::lock_guard<std::mutex> lock(held->w.Mutex());
            served = held->responders[0].GetSession();
          }
          served->Close();
          break;
        }
        case Closer::kShutdown:
          p.transport->Shutdown();
          break;
      }
      // After the join no id can change any more, so the count of issued calls below is final.
      for (auto& t : threads) t.join();
      int issued = 0;
      for (auto& c : state->calls) issued += c.id != 0;
      // Tests for at least the issued number, so a call that ended twice does not stall the wait;
      // the loop below finds it by its own counters.
      ASSERT_TRUE(state->w.WaitFor([&] { return state->ended >= issued; }))
          << state->ended << " of " << issued << " issued calls ended";
      // Whatever the client still had outstanding would fail as it goes.
      client.reset();
      // Lets callbacks still queued on the client's executor run first, so a second ending would
      // be counted before the slots are checked.
      ASSERT_TRUE(dispatcher->WaitForIdle(10000)) << "the client's dispatcher never went idle";
      std::set<int64_t> ids;
      for (int k = 0; k < kThreads * kCalls; ++k) {
        Call& c = state->calls[k];
        if (c.id == 0) {
          EXPECT_EQ(c.results + c.errors, 0) << "refused call " << k << " was answered";
          continue;
        }
        EXPECT_TRUE(ids.insert(c.id).second) << "id " << c.id << " given twice";
        EXPECT_EQ(c.results + c.errors, 1) << "call " << k << " (id " << c.id << ")";
        // An Echo call may win or lose the race, so both endings are allowed, but a failure has to
        // carry the session-closed code.
        if (c.errors > 0) {
          EXPECT_EQ(c.code, kRPCError_SessionClosed) << "call " << k;
        }
        // k % kCalls gives back the i of the sending loop, so this picks the calls that went to
        // Hold: slot 126 gives 6, and 6 % 3 is 0.
        if (k % kCalls % 3 == 0) {
          EXPECT_EQ(c.results, 0) << "held call " << k << " answered";
        }
      }
      std::lock_guard<std::mutex> lock(held->w.Mutex());
      // The responders are kept until the checks are done. Dropping the last copy earlier would
      // answer the call with kRPCError_ResponderDropped, and a held call must end through the
      // close alone.
      held->responders.clear();
    }
  }
}

// A peer that answers with text this layer cannot read.
TEST(RPCTest, MalformedRepliesAndCallsGetErrors) {
  auto transport = moxtransport::SocketTransport::Create(1);
  auto raw = transport->ServerStart(0, true);
  zeltest::Inbox atRaw;
  raw->AddSessionOpenedHandler([&](const moxtransport::SessionPtr& s) {
    s->AddDataHandler(
        [&](const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& b) {
          RPCMessage m = ParseRPCMessage(b->data(), b->size());
          if (m.kind == RPCMessage::Kind::kRequest) {
            // The first reply is valid JSON with an id but neither result nor error. The second
            // breaks off after "result", and the third breaks off after "method", so it looks like
            // a call rather than an answer.
            std::string reply = m.id == 1   ? R"({"id":1,"bogus":true})"
                                : m.id == 2 ? R"({"id": 2, "result": )"
                                            : R"({"id":3,"method":)";
            session->SendBytes(zeltest::Bytes(reply));
          } else {
            // What is not a request is something the client sent in reply, here its error for the
            // third text, and it is kept for the test to read.
            atRaw.Handler()(session, b);
          }
          return moxtransport::kTransportError_None;
        });
    return moxtransport::kTransportError_None;
  });
  auto client = std::make_shared<RPCClient>(transport->ClientStart("127.0.0.1", raw->GetPort()),
                                            u"test", MessageRegistrar::Create());
  Outcome o1, o2, o3;
  // The peer picks its reply by id, so this relies on a new client giving these three calls the
  // ids 1, 2 and 3 in the order sent.
  Send(*client, "m", Args({}), o1);
  Send(*client, "m", Args({}), o2);
  Send(*client, "m", Args({}), o3);
  ASSERT_TRUE(o1.Wait());
  ASSERT_TRUE(o2.Wait());
  EXPECT_EQ(o1.code, kRPCError_MalformedMessage);
  EXPECT_EQ(o2.code, kRPCError_MalformedMessage);
  // The third reply looked like a call with id 3: it is answered as malformed.
  ASSERT_TRUE(atRaw.WaitCount(1));
  RPCMessage answer = ParseRPCMessage(atRaw.messages[0]->data(), atRaw.messages[0]->size());
  EXPECT_EQ(answer.kind, RPCMessage::Kind::kError);
  EXPECT_EQ(answer.id, 3);
  EXPECT_EQ(answer.errorCode, kRPCError_MalformedMessage);
  // Request 3 itself is still outstanding until the session goes.
  EXPECT_FALSE(o3.Wait(0));
  // Giving up the client is what ends request 3, with the session-closed error.
  client.reset();
  ASSERT_TRUE(o3.Wait());
  EXPECT_EQ(o3.code, kRPCError_SessionClosed);
  EXPECT_EQ(o3.errors, 1);
}

TEST(RPCTest, RequestThatCannotBeSentCallsNothing) {
  RPCClient none(nullptr, u"none");
  // One Outcome serves all the attempts, since none of them may touch it; a single stray callback
  // would make the wait at the end return true.
  Outcome o;
  EXPECT_EQ(Send(none, "m", Args({}), o), 0);
  EXPECT_FALSE(none.GetSession());
  Pair p;
  auto client = p.Connect();
  client->GetSession()->Close();
  EXPECT_EQ(Send(*client, "m", Args({}), o), 0);
  EXPECT_EQ(client->SendRequest(ser::MakeValue("not a call"), o.OnResult(), o.OnError()), 0);
  EXPECT_FALSE(o.Wait(50));
}

TEST(RPCTest, RegisterReplacesAndTokenedUnRegisterRemovesOnlyItsOwn) {
  auto reg = MessageRegistrar::Create();
  auto h1 = MakeFunctionNotificationHandler(std::function<void()>([] {}));
  auto h2 = MakeFunctionNotificationHandler(std::function<void()>([] {}));
  auto t1 = reg->Register("n", h1);
  auto t2 = reg->Register("n", h2);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(reg->Find("n"), h2);
  // t1 went stale when h2 replaced h1, so it removes nothing. An owner that cleans up late can
  // therefore not take away its successor's handler.
  EXPECT_FALSE(reg->UnRegister("n", t1));
  EXPECT_EQ(reg->Find("n"), h2);
  EXPECT_TRUE(reg->UnRegister("n", t2));
  EXPECT_FALSE(reg->Find("n"));
  reg->Register("n", h1);
  // Without a token, whatever is registered under the name is removed.
  reg->UnRegister("n");
  EXPECT_FALSE(reg->Find("n"));
  EXPECT_EQ(MessageRegistrar::Instance(), MessageRegistrar::Instance());
}

// Calls outstanding when the peer process dies fail once each.
TEST(RPCPeerTest, KilledPeerFailsOutstandingCallsOnce) {
  zeltest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(zeltest::PeerPath("zel_echo_peer"), {}));
  auto transport = moxtransport::SocketTransport::Create(1);
  auto session = transport->ClientStart("127.0.0.1", peer.Port("rpcPort"));
  ASSERT_TRUE(session);
  zeltest::Inbox closed;
  // Added before any call is made, so the close caused by the kill cannot be missed.
  session->AddSessionClosedHandler(closed.ClosedHandler());
  RPCClient client(session, u"test", MessageRegistrar::Create());
  Outcome echo;
  Send(client, "zeltest.Echo", Args({S("x")}), echo);
  ASSERT_TRUE(echo.Wait());
  EXPECT_TRUE(ser::Equal(*echo.result, *Value(S("x"))));
  // The callbacks hold the address of their Outcome, so each one is allocated separately; kept by
  // value, they would have to move as the vector grows.
  std::vector<std::unique_ptr<Outcome>> hung;
  for (int i = 0; i < 5; ++i) {
    hung.push_back(std::make_unique<Outcome>());
    ASSERT_NE(Send(client, "zeltest.Hang", Args({}), *hung.back()), 0);
  }
  // The calls have reached the peer once a later echo is back.
  Outcome after;
  Send(client, "zeltest.Echo", Args({S("y")}), after);
  ASSERT_TRUE(after.Wait());
  peer.Kill();
  ASSERT_TRUE(closed.WaitClosed());
  for (auto& o : hung) {
    ASSERT_TRUE(o->Wait());
    EXPECT_EQ(o->code, kRPCError_SessionClosed);
  }
  Outcome late;
  // With the session closed, a new request is refused at once with id 0 instead of being queued.
  EXPECT_EQ(Send(client, "zeltest.Echo", Args({}), late), 0);
  transport->Shutdown();
  // Counted again after the shutdown, so a second failure raised by the transport going down would
  // show up here.
  for (auto& o : hung) EXPECT_EQ(o->errors + o->results, 1);
  EXPECT_EQ(closed.closed, 1);
}

}  // namespace
}  // namespace moxmarshal
