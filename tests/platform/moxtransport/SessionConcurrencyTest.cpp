/*
 * Runs real sessions over loopback sockets and checks delivery, ordering, closing, send
 * completions and size limits. Most tests pair a client with LoopbackServer, which keeps the
 * accepted sessions; others use a bare socket that never reads or a separate echo process.
 * Handlers run on the transport's or an executor's threads, so tests share counters through a
 * Waiter, an Inbox or atomics and wait on conditions instead of sleeping. State that handlers
 * write to is mostly declared before the server or transport, so that it is destroyed after them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstring>
#include <random>
#include <thread>

#include "TransportTestSupport.h"
#include "moxcore/trace/Trace.h"
#include "moxtransport/SocketTransport.h"
#include "peers/support/PeerProcess.h"

namespace moxtransport {
namespace {

using zeltest::Bytes;
using zeltest::Inbox;
using zeltest::Text;
using zeltest::Waiter;

// A loopback server whose accepted sessions are kept for the test.
struct LoopbackServer {
  SocketTransport::Ptr transport;
  ServerPtr server;
  Waiter waiter;
  std::vector<SessionPtr> sessions;
  // Called in the opened handler before the session is listed. No lock guards it, so a test sets
  // it before it connects a client.
  std::function<void(const SessionPtr&)> onOpened;

  explicit LoopbackServer(SocketTransport::Ptr t = SocketTransport::Create(2))
      : transport(std::move(t)) {
    // Port 0 lets the system pick a free port, which the tests then read with GetPort.
    server = transport->ServerStart(0, true);
    server->AddSessionOpenedHandler([this](const SessionPtr& s) {
      if (onOpened) onOpened(s);
      waiter.Update([&] { sessions.push_back(s); });
      return kTransportError_None;
    });
  }
  // The destructor body runs before the members are destroyed, so handlers that run during the
  // shutdown still find the waiter and the session list.
  ~LoopbackServer() { transport->Shutdown(); }
  SessionPtr WaitSession(size_t index = 0) {
    EXPECT_TRUE(waiter.WaitFor([&] { return sessions.size() > index; }));
    std::lock_guard<std::mutex> lock(waiter.Mutex());
    // The size is checked again because a timed-out wait only records a failure and carries on;
    // the caller then gets null.
    return sessions.size() > index ? sessions[index] : nullptr;
  }
};

TEST(SessionTest, MessagesTravelBothWaysWithIdsAndAddresses) {
  Inbox atServer, atClient;
  LoopbackServer srv;
  auto client = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  auto served = srv.WaitSession();
  ASSERT_TRUE(served);
  served->AddDataHandler(atServer.Handler());
  client->AddDataHandler(atClient.Handler());
  ASSERT_EQ(client->SendBytes(Bytes("hello")), kTransportError_None);
  // An empty message must arrive as a message of its own, which is why the server waits for two.
  ASSERT_EQ(client->SendBytes(Bytes("")), kTransportError_None);
  ASSERT_EQ(served->SendBytes(Bytes("back")), kTransportError_None);
  ASSERT_TRUE(atServer.WaitCount(2));
  ASSERT_TRUE(atClient.WaitCount(1));
  EXPECT_EQ(Text(atServer.messages[0]), "hello");
  EXPECT_EQ(atServer.messages[1]->size(), 0u);
  EXPECT_EQ(Text(atClient.messages[0]), "back");
  EXPECT_NE(client->GetID(), served->GetID());
  EXPECT_EQ(client->GetRemoteAddress(), "127.0.0.1:" + std::to_string(srv.server->GetPort()));
  // A prefix test: the client's port is chosen by the system, so only the address part is known.
  EXPECT_EQ(served->GetRemoteAddress().rfind("127.0.0.1:", 0), 0u);
}

// What arrives while no handler is installed waits for the next one, even past
// the close of the session.
TEST(SessionTest, MessageBeforeHandlerIsKept) {
  Inbox inbox;
  LoopbackServer srv;
  srv.onOpened = [](const SessionPtr& s) {
    for (int i = 0; i < 3; ++i) s->SendBytes(Bytes("early" + std::to_string(i)));
    s->Close();
  };
  auto client = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  client->AddSessionClosedHandler(inbox.ClosedHandler());
  // Waiting for the close first makes certain that the data handler below is installed on a
  // session that has already closed.
  ASSERT_TRUE(inbox.WaitClosed());
  client->AddDataHandler(inbox.Handler());
  ASSERT_TRUE(inbox.WaitCount(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(inbox.messages[i]), "early" + std::to_string(i));
}

// A handler replaced from inside itself, or removed there and replaced later
// from another thread: every later message reaches exactly one handler once.
TEST(SessionTest, HandlerReplacedBetweenMessagesSeesEachLaterMessageOnce) {
  for (bool replaceInside : {true, false}) {
    Inbox first, second;
    Waiter switched;
    bool removed = false;
    LoopbackServer srv;
    auto client = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
    ASSERT_TRUE(client);
    auto served = srv.WaitSession();
    auto secondHandler = second.Handler();
    // The handler needs its own id, which exists only once AddDataHandler has returned, so both
    // share this holder. No message is sent until it has been filled.
    std::shared_ptr<moxcore::utility::Guid> firstId = std::make_shared<moxcore::utility::Guid>();
    *firstId = served->AddDataHandler([&, firstId](const SessionPtr& s, const ByteVectorPtr& b) {
      first.waiter.Update([&] { first.messages.push_back(b); });
      if (Text(b) == "10") {
        // Message "10" is the eleventh, so the first handler ends with 0 to 10 and the second gets
        // 11 to 99, which makes 89.
        s->RemoveDataHandler(*firstId);
        if (replaceInside) s->AddDataHandler(secondHandler);
        switched.Update([&] { removed = true; });
      }
      return kTransportError_None;
    });
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client->SendBytes(Bytes(std::to_string(i))), 0);
    ASSERT_TRUE(switched.WaitFor([&] { return removed; }));
    // Messages that arrived between the removal and this call have to wait in the session; losing
    // them would leave the second inbox short of 89.
    if (!replaceInside) served->AddDataHandler(secondHandler);
    ASSERT_TRUE(second.WaitCount(89));
    // A round trip more, so a stray late call would have shown.
    client->SendBytes(Bytes("end"));
    ASSERT_TRUE(second.WaitCount(90));
    ASSERT_EQ(first.Count(), 11u);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(Text(first.messages[i]), std::to_string(i));
    for (int i = 11; i < 100; ++i) EXPECT_EQ(Text(second.messages[i - 11]), std::to_string(i));
    EXPECT_EQ(Text(second.messages[89]), "end");
  }
}

TEST(SessionTest, CloseDeliversWhatWasReadThenRunsClosedHandlersOnce) {
  Waiter w;
  size_t atClose = 0, received = 0;
  int closed = 0;
  Inbox late;
  LoopbackServer srv;
  srv.onOpened = [](const SessionPtr& s) {
    for (int i = 0; i < 50; ++i) s->SendBytes(Bytes(std::string(1000 + i, 'x')));
    s->Close();
  };
  auto client = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  client->AddDataHandler([&](const SessionPtr&, const ByteVectorPtr&) {
    w.Update([&] { ++received; });
    return kTransportError_None;
  });
  client->AddSessionClosedHandler([&](const SessionPtr& s) {
    w.Update([&] {
      ++closed;
      // Records how many messages had been delivered when the closed handler ran; 50 means that
      // none was overtaken by the close.
      atClose = received;
    });
    EXPECT_TRUE(s->IsClosed());
    return kTransportError_None;
  });
  ASSERT_TRUE(w.WaitFor([&] { return closed == 1; }));
  EXPECT_EQ(atClose, 50u);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_NE(client->SendBytes(Bytes("late")), kTransportError_None);
  // A closed handler installed after the close still hears of it, once.
  client->AddSessionClosedHandler(late.ClosedHandler());
  ASSERT_TRUE(late.WaitClosed());
  std::lock_guard<std::mutex> lock(w.Mutex());
  EXPECT_EQ(closed, 1);
}

// A peer that never reads: sends are accepted until the bounded queue refuses
// them; when the session goes, every accepted send completes exactly once and
// no refused one does.
TEST(SessionTest, CompletionsRunOnceForEachAcceptedSend) {
  namespace asio = boost::asio;
  asio::io_context io;
  // The system completes connections to a listening socket by itself, so ClientStart can return
  // before accept is called further down.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  TransportSettings settings;
  // Equal to four of the 256 KiB buffers sent below. The sockets' own buffers may take some more
  // before the queue fills.
  settings.maxQueuedSendBytes = 1 << 20;
  auto transport = SocketTransport::Create(1, settings);
  auto client = transport->ClientStart("127.0.0.1", acceptor.local_endpoint().port());
  ASSERT_TRUE(client);
  asio::ip::tcp::socket stalled(io);
  acceptor.accept(stalled);

  std::atomic<int> completions{0}, failures{0};
  int accepted = 0, refused = 0;
  auto buffer = moxcore::utility::RecycledMemory::Create(256 * 1024);
  // The upper bound keeps the loop from running forever should the queue never refuse a send.
  while (refused == 0 && accepted < 100000) {
    TransportError r = client->SendBuffer(buffer, [&](TransportError e) {
      ++completions;
      if (e != kTransportError_None) ++failures;
    });
    if (r == kTransportError_None)
      ++accepted;
    else {
      EXPECT_EQ(r, kTransportError_SendQueueFull);
      ++refused;
    }
  }
  ASSERT_EQ(refused, 1);
  Inbox inbox;
  client->AddSessionClosedHandler(inbox.ClosedHandler());
  stalled.close();  // reset by the peer: the pending write fails
  ASSERT_TRUE(inbox.WaitClosed());
  Waiter w;
  // The result is ignored on purpose: the comparison that follows fails with the actual count if
  // the wait times out.
  w.WaitFor([&] { return completions.load() == accepted; }, 10000);
  EXPECT_EQ(completions.load(), accepted);
  EXPECT_GT(failures.load(), 0);
  // A send on the closed session is refused, so its callback must not run. The count is compared
  // again after the shutdown, when a late call would show.
  EXPECT_NE(client->SendBuffer(buffer, [&](TransportError) { ++completions; }), 0);
  transport->Shutdown();
  EXPECT_EQ(completions.load(), accepted);
}

TEST(SessionTest, OversizeLengthClosesTheSessionWithATrace) {
  std::mutex m;
  std::vector<std::string> lines;
  moxcore::trace::Configure("moxtransport=5");
  // The sink may be called from the transport's threads, hence the lock around the list.
  moxcore::trace::SetSink([&](const std::string& cat, int level, const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    if (cat == "moxtransport" && level == 5) lines.push_back(line);
  });
  Inbox inbox;
  TransportSettings settings;
  settings.maxMessageSize = 1000;
  LoopbackServer srv(SocketTransport::Create(1, settings));
  srv.onOpened = [&](const SessionPtr& s) {
    s->AddDataHandler(inbox.Handler());
    s->AddSessionClosedHandler(inbox.ClosedHandler());
  };
  auto sender = SocketTransport::Create(1);
  auto client = sender->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  // Locally the cap is the sender's own; this one allows the larger message.
  ASSERT_EQ(client->SendBytes(Bytes(std::string(1000, 'a'))), 0);
  // One byte above the server's cap of 1000. The first message must still be delivered, and this
  // one must close the session.
  ASSERT_EQ(client->SendBytes(Bytes(std::string(1001, 'b'))), 0);
  ASSERT_TRUE(inbox.WaitClosed());
  EXPECT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(srv.transport->GetSettings().maxMessageSize, 1000u);
  // The sink refers to locals of this test, so it is removed before they go out of scope.
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
  std::lock_guard<std::mutex> lock(m);
  ASSERT_FALSE(lines.empty());
  // The trace has to name the refused length.
  EXPECT_NE(lines[0].find("1001"), std::string::npos);
  // A send above the cap is refused at once.
  auto capped = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->SendBytes(Bytes(std::string(1001, 'c'))), kTransportError_MessageTooLarge);
}

// The largest message a session takes arrives whole and unchanged.
TEST(SessionTest, AMessageOfTheLargestLengthArrivesByteForByte) {
  Inbox inbox;
  LoopbackServer srv;
  srv.onOpened = [&](const SessionPtr& s) { s->AddDataHandler(inbox.Handler()); };
  auto sender = SocketTransport::Create(1);
  auto client = sender->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  const size_t length = srv.transport->GetSettings().maxMessageSize;
  auto big = std::make_shared<ByteVector>(length);
  // The product alone repeats every 256 bytes. Adding i >> 16 shifts the pattern in each 64 KiB
  // block, so byte 0 is 0 but byte 65536 is 1, and swapped blocks are noticed.
  for (size_t i = 0; i < length; ++i) (*big)[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
  ASSERT_EQ(client->SendBytes(big), 0);
  // Arrives intact only if the reader finds the next header exactly where the large body ends.
  ASSERT_EQ(client->SendBytes(Bytes("after")), 0);
  ASSERT_TRUE(inbox.WaitCount(2, 60000)) << "waited for the large message and the one after";
  std::lock_guard<std::mutex> lock(inbox.waiter.Mutex());
  EXPECT_TRUE(*inbox.messages[0] == *big);
  EXPECT_EQ(Text(inbox.messages[1]), "after");
  sender->Shutdown();
}

TEST(SessionTest, ConnectToAClosedPortFailsWithinTheTimeOut) {
  uint16_t port;
  {
    boost::asio::io_context io;
    // Binding to port 0 yields a port that was free; the acceptor closes at the end of the block,
    // leaving nobody listening there.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  auto transport = SocketTransport::Create(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport->ClientStart("127.0.0.1", port));
  // Names under .invalid are reserved and never resolve, so this attempt fails at the lookup. The
  // time limit below covers both attempts together.
  EXPECT_FALSE(transport->ClientStart("no-such-host.invalid", port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
}

// With an executor the handlers run on its threads, one at a time per session.
TEST(SessionTest, ExecutorDeliveryKeepsOrder) {
  Inbox inbox;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto exec = moxcore::threads::CreateSubExecutor(moxcore::threads::GetCPUBoundExecutor(), -1);
  LoopbackServer srv(SocketTransport::Create(exec));
  auto client = srv.transport->ClientStart("127.0.0.1", srv.server->GetPort());
  ASSERT_TRUE(client);
  auto served = srv.WaitSession();
  served->AddDataHandler([&](const SessionPtr& s, const ByteVectorPtr& b) {
    // A count above one on entry means that a second call began before the previous one had
    // finished.
    if (++inside > 1) overlapped = true;
    inbox.Handler()(s, b);
    --inside;
    return kTransportError_None;
  });
  for (int i = 0; i < 500; ++i) client->SendBytes(Bytes(std::to_string(i)));
  ASSERT_TRUE(inbox.WaitCount(500));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Text(inbox.messages[i]), std::to_string(i));
  EXPECT_FALSE(overlapped);
}

// --- Against a peer process -------------------------------------------------

uint64_t Mix(uint64_t x) {
  // Each step can be undone, the multiplier being odd, so different inputs give different results.
  // Zero maps to zero.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}
void Fill(uint8_t* p, size_t n, uint64_t seed) {
  // The added one keeps seed 0 away from zero, which Mix would return unchanged forever, leaving
  // message 0 all zeros.
  uint64_t s = Mix(seed + 1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s = Mix(s);
    std::memcpy(p + i, &s, 8);
  }
  // The last bytes that do not fill a word: with n = 11, one word covers bytes 0 to 7 and this
  // loop writes 8, 9 and 10.
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(Mix(s + i));
}

// 0 to 4 MiB, spread evenly over the orders of magnitude, with the ends included.
std::vector<size_t> MessageSizes(size_t count) {
  // The fixed seed gives the same sizes on every run.
  std::mt19937_64 rng(12345);
  // Drawing the logarithm evenly favours small sizes: the midpoint gives about 2047 bytes, so
  // roughly half the messages are shorter than that.
  std::uniform_real_distribution<double> logSize(0.0, std::log(double(4 << 20) + 1));
  std::vector<size_t> sizes(count);
  for (size_t i = 0; i < count; ++i)
    sizes[i] = std::min<size_t>(4 << 20, static_cast<size_t>(std::exp(logSize(rng)) - 1));
  // The random draw could miss these, so they are set by hand. The count must be at least four for
  // the three places to lie apart; the test uses 400 or 10000.
  sizes[0] = 0;
  sizes[1] = 4 << 20;
  sizes[count / 2] = 1;
  return sizes;
}

TEST(SessionPeerTest, RandomSizedMessagesRoundTripThroughAnotherProcess) {
  zeltest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(zeltest::PeerPath("zel_echo_peer"), {}));
  auto transport = SocketTransport::Create(2);
  auto session = transport->ClientStart("127.0.0.1", peer.Port("echoPort"));
  ASSERT_TRUE(session);

  const size_t count = zeltest::kSanitized ? 400 : 10000;
  auto sizes = MessageSizes(count);
  Waiter w;
  size_t received = 0, bad = 0, completed = 0, inFlightBytes = 0;
  session->AddDataHandler([&](const SessionPtr&, const ByteVectorPtr& b) {
    size_t i;
    {
      std::lock_guard<std::mutex> lock(w.Mutex());
      // The echo returns messages in the order sent, so the number received so far is the index of
      // this one and gives both its size and its seed. The comparison runs outside the lock, so
      // the sending loop is not held up by it.
      i = received;
    }
    std::vector<uint8_t> expect(sizes[i]);
    Fill(expect.data(), expect.size(), i);
    bool ok = *b == expect;
    w.Update([&] {
      if (!ok) ++bad;
      ++received;
      inFlightBytes -= sizes[i];
    });
    return kTransportError_None;
  });
  // The wait also ends when everything sent before message i has come back, since nothing is then
  // on the way.
  for (size_t i = 0; i < count; ++i) {
    // Keep at most 32 MiB on the way, so neither side's queue refuses a send.
    ASSERT_TRUE(
        w.WaitFor([&] { return inFlightBytes + sizes[i] <= (32u << 20) || received == i; }, 60000));
    auto buf = moxcore::utility::RecycledMemory::Create(sizes[i]);
    Fill(buf->GetData(), sizes[i], i);
    // Added before the send: an echo could otherwise be subtracted first and wrap the unsigned
    // count round to a huge value.
    w.Update([&] { inFlightBytes += sizes[i]; });
    ASSERT_EQ(session->SendBuffer(buf,
                                  [&](TransportError e) {
                                    EXPECT_EQ(e, kTransportError_None);
                                    w.Update([&] { ++completed; });
                                  }),
              kTransportError_None);
  }
  ASSERT_TRUE(w.WaitFor([&] { return received == count; }, 120000));
  std::lock_guard<std::mutex> lock(w.Mutex());
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(completed, count);
}

TEST(SessionPeerTest, KilledPeerRunsClosedHandlerOnce) {
  Inbox inbox;
  zeltest::PeerProcess peer;
  ASSERT_TRUE(peer.Start(zeltest::PeerPath("zel_echo_peer"), {}));
  auto transport = SocketTransport::Create(1);
  auto session = transport->ClientStart("127.0.0.1", peer.Port("echoPort"));
  ASSERT_TRUE(session);
  session->AddDataHandler(inbox.Handler());
  session->AddSessionClosedHandler(inbox.ClosedHandler());
  session->SendBytes(Bytes("ping"));
  // The echoed message proves that the connection worked, so the close that follows comes from the
  // killed process.
  ASSERT_TRUE(inbox.WaitCount(1));
  peer.Kill();
  ASSERT_TRUE(inbox.WaitClosed());
  EXPECT_NE(session->SendBytes(Bytes("after")), kTransportError_None);
  transport->Shutdown();  // runs whatever was still queued
  EXPECT_EQ(inbox.closed, 1);
}

}  // namespace
}  // namespace moxtransport
