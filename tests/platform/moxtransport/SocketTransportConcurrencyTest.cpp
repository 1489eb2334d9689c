#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TransportTestSupport.h"
#include "moxcore/threads/Executor.h"
#include "moxtransport/SocketTransport.h"

namespace moxtransport {
namespace {

using zeltest::Bytes;
using zeltest::Waiter;

// What a round's handlers share. Every handler holds it, so once a transport
// has shut down and the test has let go of its handles, the test's reference
// is the only one left exactly when every session, server and handler the
// transport made has been released.
struct Round {
  std::atomic<int> opened{0}, closedRuns{0};
  Waiter w;

  static bool WaitAlone(const std::shared_ptr<Round>& round, int timeoutMs = 10000) {
    Waiter pause;
    for (int waited = 0; waited < timeoutMs && round.use_count() > 1; waited += 10)
      pause.WaitFor([] { return false; }, 10);
    return round.use_count() == 1;
  }
  static SessionClosedHandler CountClosed(const std::shared_ptr<Round>& round) {
    return [round](const SessionPtr&) {
      round->w.Update([&] { ++round->closedRuns; });
      return kTransportError_None;
    };
  }
};

// A closed handler added once the transport's threads are gone must still run,
// once, and the session must still be released afterwards.
TEST(SocketTransportTest, ClosedHandlerAddedAfterShutdownRunsOnceAndIsReleased) {
  for (bool onExecutor : {false, true}) {
    auto round = std::make_shared<Round>();
    auto transport = onExecutor ? SocketTransport::Create(moxcore::threads::CreateSubExecutor(
                                      moxcore::threads::GetCPUBoundExecutor(), -1))
                                : SocketTransport::Create(1);
    auto server = transport->ServerStart(0, true);
    ASSERT_TRUE(server);
    server->AddSessionOpenedHandler([round](const SessionPtr&) {
      round->w.Update([&] { ++round->opened; });
      return kTransportError_None;
    });
    auto client = transport->ClientStart("127.0.0.1", server->GetPort());
    ASSERT_TRUE(client);
    ASSERT_TRUE(round->w.WaitFor([&] { return round->opened == 1; }))
        << "the server never saw the session open";
    transport->Shutdown();

    client->AddSessionClosedHandler(Round::CountClosed(round));
    ASSERT_TRUE(round->w.WaitFor([&] { return round->closedRuns > 0; }))
        << "a closed handler added after the shutdown never ran";
    client.reset();
    server.reset();
    transport.reset();
    EXPECT_TRUE(Round::WaitAlone(round))
        << round.use_count() - 1 << " handlers still held after the shutdown";
    EXPECT_EQ(round->closedRuns, 1);
  }
}

// Transports shut down while sessions open, echo, close and have their last
// handles dropped on other threads: each round ends with nothing left behind
// and every session's closed handlers run exactly once.
TEST(SocketTransportTest, ShutdownWhileSessionsComeAndGoLeavesNothingBehind) {
  constexpr int kRounds = 40;
  constexpr int kClients = 3;
  std::mt19937 rng(20261227);
  for (int r = 0; r < kRounds; ++r) {
    auto round = std::make_shared<Round>();
    auto transport = r % 2 ? SocketTransport::Create(moxcore::threads::CreateSubExecutor(
                                 moxcore::threads::GetIOBoundExecutor(), -1))
                           : SocketTransport::Create(2);
    auto server = transport->ServerStart(0, true);
    ASSERT_TRUE(server);
    uint16_t port = server->GetPort();
    server->AddSessionOpenedHandler([round](const SessionPtr& s) {
      ++round->opened;
      s->AddSessionClosedHandler(Round::CountClosed(round));
      s->AddDataHandler([round](const SessionPtr& session, const ByteVectorPtr& b) {
        session->SendBytes(b);
        return kTransportError_None;
      });
      return kTransportError_None;
    });

    // Handles the releaser drops while the transport shuts down.
    std::mutex heldMutex;
    std::vector<SessionPtr> held;
    Waiter w;
    int made = 0;
    std::vector<std::thread> clients;
    const unsigned seed = rng();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 local(seed + c);
        for (int i = 0; i < 4; ++i) {
          auto s = transport->ClientStart("127.0.0.1", port);
          if (!s) return;  // shut down already
          w.Update([&] { ++made; });
          s->AddSessionClosedHandler(Round::CountClosed(round));
          s->AddDataHandler(
              [round](const SessionPtr&, const ByteVectorPtr&) { return kTransportError_None; });
          s->SendBytes(Bytes("ping"));
          switch (local() % 3) {
            case 0:
              s->Close();
              break;
            case 1:
              break;  // dropped here, which closes it
            default: {
              std::lock_guard<std::mutex> lock(heldMutex);
              held.push_back(s);
            }
          }
        }
      });
    }
    std::atomic<bool> shutDown{false};
    std::thread releaser([&] {
      for (bool last = false; !last;) {
        last = shutDown.load();
        std::vector<SessionPtr> drop;
        {
          std::lock_guard<std::mutex> lock(heldMutex);
          drop.swap(held);
        }
        drop.clear();
        std::this_thread::yield();
      }
    });
    // Shut down once some sessions exist, while others still come.
    w.WaitFor([&] { return made >= kClients; });
    transport->Shutdown();
    shutDown = true;
    for (auto& t : clients) t.join();
    releaser.join();
    {
      std::lock_guard<std::mutex> lock(heldMutex);
      held.clear();  // kept by clients after the releaser's last look
    }
    int sessions = made + round->opened.load();
    server.reset();
    transport.reset();
    ASSERT_TRUE(Round::WaitAlone(round)) << "round " << r << ": " << round.use_count() - 1
                                         << " handlers still held after the shutdown";
    EXPECT_EQ(round->closedRuns.load(), sessions) << "round " << r;
  }
}

}  // namespace
}  // namespace moxtransport
