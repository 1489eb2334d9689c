// A render node of our own that floods, withholds, closes and lies, in its own
// process on loopback; each case shows what the client does about it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/weak_ptr.hpp>
#include <filesystem>
#include <functional>

#include "ClusterTestPeers.h"
#include "cluster/ReceivedWorkBound.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Gate.h"
#include "olm/DirectoryRegistry.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
using std::chrono::seconds;
using ZelMedia::ZelCluster;

// Open descriptors, all or only sockets.
size_t OpenDescriptors(bool socketsOnly = false) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    n += !ec && (!socketsOnly || target.rfind("socket:", 0) == 0);
  }
  return n;
}

using ZelClusterHostileNodeTest = NodeClusterTest;

constexpr const char* kUnsolicited = "Pending Request already canceled on client.";

TEST_F(ZelClusterHostileNodeTest, NothingOfTheClusterRunsAfterTerminateUnderAFlood) {
  TraceCapture traces("ZelCluster=6");
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  const size_t descriptorsBefore = OpenDescriptors(), socketsBefore = OpenDescriptors(true);
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  sim.Flood("frames", 0, 80000);
  ASSERT_TRUE(WaitUntil([&] { return traces.Count(kUnsolicited) >= 200; }, seconds(20)))
      << "the flood was handled " << traces.Count(kUnsolicited) << " times";
  boost::weak_ptr<ZelCluster> weak = cluster;
  cluster.reset();
  ZelMedia::TerminateZelCluster();
  EXPECT_TRUE(weak.expired());
  const size_t handled = traces.Count(kUnsolicited);
  EXPECT_EQ(OpenDescriptors(true), socketsBefore);
  // The transport's own event descriptors go with the last thread that let
  // go of it, a moment later.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptorsBefore; }, seconds(5)));
  // The node sees every session of the client close and stops sending; any
  // work still running would show by then.
  ASSERT_TRUE(WaitUntil(
      [&] { return sim.Count("rpcSessions") == 0 && sim.Count("btsClosed") == 2; }, seconds(10)));
  const int64_t flooded = sim.Count("flooded");
  ASSERT_TRUE(WaitUntil([&] { return sim.Count("flooded") == flooded; }, seconds(10)));
  EXPECT_EQ(traces.Count(kUnsolicited), handled);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// Every stall of the connection sequence ends with its trace and a new attempt,
// which completes once the node behaves.
TEST_F(ZelClusterHostileNodeTest, StallsEndWithATraceAndAReconnect) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelC.ConnectionStepTimeoutMs", "300");
  struct Row {
    const char* name;
    std::function<void(SimNode&)> fault, repair;
    std::function<std::string(SimNode&)> trace;
  };
  auto at = [](const char* what, bool rpc, const char* tail) {
    return [=](SimNode& sim) {
      auto n = sim.Node();
      return std::string(what) +
             " of render node with IP: 127.0.0.1:" + std::to_string(rpc ? n.rpcPort : n.btsPort) +
             " got no answer within 300 ms" + tail;
    };
  };
  const Row rows[] = {
      {"withheld ConnectToServer reply", [](SimNode& s) { s.SetReply("withhold"); },
       [](SimNode& s) { s.SetReply("ok"); }, at("ConnectToServer", true, "; reconnecting.")},
      {"withheld video echo", [](SimNode& s) { s.SetEcho(12, "withhold"); },
       [](SimNode& s) { s.SetEcho(12, "ok"); }, at("The video handshake", false, "")},
      {"audio echo that never matches", [](SimNode& s) { s.SetEcho(14, "otheruid-only"); },
       [](SimNode& s) { s.SetEcho(14, "ok"); },
       at("The audio handshake", false, " (only echoes that did not match)")},
      {"video session closed instead of an echo", [](SimNode& s) { s.SetEcho(12, "close"); },
       [](SimNode& s) { s.SetEcho(12, "ok"); },
       [](SimNode& s) {
         return "Video Binary Transfer Session Closed, IP: 127.0.0.1:" +
                std::to_string(s.Node().btsPort);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TraceCapture traces("ZelCluster=5");
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    r.fault(sim);
    auto cluster = Start({sim.Node()});
    const std::string trace = r.trace(sim);
    ASSERT_TRUE(WaitUntil([&] { return traces.Count(trace, "ZelCluster", 5) >= 1; }, seconds(10)))
        << trace;
    EXPECT_FALSE(WaitAvailable(cluster, sim.Uid(), true, std::chrono::milliseconds(0)));
    r.repair(sim);
    EXPECT_TRUE(WaitUntil([&] { return traces.Count("Reconnecting render node") >= 1; }));
    EXPECT_TRUE(WaitAvailable(cluster, sim.Uid()));
    EXPECT_GE(sim.ConnectCount(), 2u);
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  db->RemoveEntry("ZelC.ConnectionStepTimeoutMs");
}

TEST_F(ZelClusterHostileNodeTest, ABinarySessionClosingMakesTheNodeUnavailableAndReconnects) {
  for (int64_t type : {12, 14}) {
    SCOPED_TRACE(type);
    TraceCapture traces("ZelCluster=5");
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    auto cluster = Start({sim.Node()});
    ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
    sim.CloseBinary(type);
    ASSERT_TRUE(WaitUntil([&] {
      return traces.Count(type == 12 ? "Video Binary Transfer Session Closed"
                                     : "Audio Binary Transfer Session Closed") == 1;
    }));
    EXPECT_TRUE(WaitUntil([&] { return sim.ConnectCount() == 2; }));
    EXPECT_TRUE(WaitAvailable(cluster, sim.Uid()));
    EXPECT_EQ(traces.Count("Reconnecting render node with IP: 127.0.0.1:" +
                           std::to_string(sim.Node().rpcPort) + " in 0 ms"),
              1u);
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
}

// A node that closes the RPC session at every accept is reconnected at once,
// then ever more slowly, to a pace of one attempt each 2 s.
TEST_F(ZelClusterHostileNodeTest, ReconnectsBackOffFromANodeThatAlwaysCloses) {
  TraceCapture traces("ZelCluster=5");
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  const auto started = std::chrono::steady_clock::now();
  sim.DropRPC(1000000);
  auto attempt = [&](int ms) {
    return traces.Count("Reconnecting render node with IP: 127.0.0.1:" +
                        std::to_string(sim.Node().rpcPort) + " in " + std::to_string(ms) + " ms");
  };
  ASSERT_TRUE(WaitUntil([&] { return attempt(2000) >= 1; }, seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3150));
  for (int ms : {0, 50, 100, 200, 400, 800, 1600}) EXPECT_EQ(attempt(ms), 1u) << ms;
  EXPECT_LE(sim.ConnectCount(), 9u);
}

// Frames nobody asked for fill the frame cache only up to its byte bound, and
// the newest stay.
TEST_F(ZelClusterHostileNodeTest, AFloodOfFramesStaysWithinTheCacheBound) {
  TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  constexpr uint64_t kBound = 2 << 20;
  db->SetEntry("ZelMS.VideoFrameCacheMaxBytes", std::to_string(kBound));
  TraceCapture traces("ZelCluster=6");
  AssertionCapture asserts;  // a cache made again in this process is reported
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  sim.Flood("frames", 300, 64 << 10);  // about 19 MiB
  const std::string sentinel = "request ID: " + moxcore::utility::Guid().AsUTF8String();
  ASSERT_TRUE(WaitUntil([&] { return traces.Count(sentinel) == 1; }, seconds(30)));
  ASSERT_TRUE(cluster->GetCPUExecutor()->WaitForIdle(10000));
  EXPECT_EQ(traces.Count(kUnsolicited), 301u);
  uint64_t bytes = 0, files = 0;
  for (auto& e :
       std::filesystem::recursive_directory_iterator(ZelMedia::Cache::GetVideoFrameFolder()))
    if (e.is_regular_file()) bytes += e.file_size(), files++;
  EXPECT_LE(bytes, kBound);
  EXPECT_GE(files, 20u);
  cluster.reset();
  ZelMedia::TerminateZelCluster();
  db->RemoveEntry("ZelMS.VideoFrameCacheMaxBytes");
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
}

// One message declared in 10^9 parts of 16 bytes: what the held parts cost
// the heap stays within the reassembly bound.
TEST_F(ZelClusterHostileNodeTest, AFloodOfTinyPartsStaysWithinTheReassemblyBound) {
  ZelCluster::PartialLimits limits;
  limits.maxBytesPerMessage = limits.maxBytesTotal = 8 << 20;
  ZelCluster::SetPartialLimitsForTesting(limits);
  TraceCapture traces("ZelCluster=6");
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
  const size_t heapBefore = mallinfo2().uordblks;
  sim.Flood("parts", 5000, 16);
  const std::string sentinel = "request ID: " + moxcore::utility::Guid().AsUTF8String();
  ASSERT_TRUE(WaitUntil([&] { return traces.Count(sentinel) == 1; }, seconds(60)));
  ASSERT_TRUE(cluster->GetCPUExecutor()->WaitForIdle(10000));
  const uint64_t held = cluster->GetPartialBytesHeld();
  EXPECT_EQ(cluster->GetPartialMessageCount(), 1u);
  EXPECT_LE(held, limits.maxBytesTotal);
  // What is counted covers what the heap holds (the sanitizers' allocator
  // keeps its own books).
  if (!kSanitized) {
    const size_t now = mallinfo2().uordblks;
    const size_t grown = now > heapBefore ? now - heapBefore : 0;
    EXPECT_LE(grown, held + (1 << 20)) << "held " << held;
  }
  cluster.reset();
  ZelMedia::TerminateZelCluster();
  ZelCluster::SetPartialLimitsForTesting({});
}

// Part 0 of ever new two-part messages while the client's processing is held
// back and its delivery is not: once the session's queued work reaches the
// bound its reads stop, so the node's sends stall at a full socket instead of
// the client's heap growing. Once processing resumes, everything drains and
// the flood completes, and the dropped partial messages are traced about once
// a second, not once each.
TEST_F(ZelClusterHostileNodeTest, AFloodOfFirstPartsIsHeldBackAtTheSocket) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  constexpr uint64_t kBound = 4 << 20;
  db->SetEntry("ZelC.MaxQueuedReceiveWorkBytes", std::to_string(kBound));
  ZelMedia::ReceivedWorkBound::ResetPeakForTesting();
  TraceCapture traces("ZelCluster=6");
  SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));

  // One task of the cluster's own executor waits at the gate; the processing
  // queued behind it waits without taking a thread that delivery needs.
  auto gate = std::make_shared<moxcore::threads::Gate>();
  struct OpenAtExit {
    std::shared_ptr<moxcore::threads::Gate> gate;
    ~OpenAtExit() { gate->Open(); }
  } openAtExit{gate};
  auto held = moxcore::threads::CreateSubExecutor(cluster->GetCPUExecutor(), 1);
  ASSERT_TRUE(held->Post([gate] { gate->Wait(); }));
  cluster->SetReceivedWorkExecutorForTesting(held);

  const size_t heapBefore = mallinfo2().uordblks;
  size_t heapPeak = heapBefore;
  const int64_t count = kSanitized ? 150000 : 600000;
  constexpr int64_t kStalledMs = 1000;
  sim.Flood("firsts", count, 16);
  // Either the node is held back for a second, or nothing held it and it has
  // sent the whole flood into the client's heap.
  int64_t flooded = 0, stalledMs = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        heapPeak = std::max<size_t>(heapPeak, mallinfo2().uordblks);
        flooded = sim.Count("flooded");
        stalledMs = sim.Count("longestStallMs");
        return stalledMs >= kStalledMs || flooded == count;
      },
      seconds(kSanitized ? 240 : 120)))
      << "flooded " << flooded << " of " << count << ", the longest send stall " << stalledMs
      << " ms";
  heapPeak = std::max<size_t>(heapPeak, mallinfo2().uordblks);
  EXPECT_LT(flooded, count) << "the node sent everything while nothing was processed";
  EXPECT_GE(stalledMs, kStalledMs) << "the node's sends never waited for the socket";
  // Within the bound, and what one read of the transport brought in over it.
  const uint64_t kPeakLimit = kBound + (256 << 10);
  EXPECT_LE(ZelMedia::ReceivedWorkBound::GetPeakBytesForTesting(), kPeakLimit);
  if (!kSanitized) {
    // The transport's queue and the client's work each stay within the bound.
    const size_t grown = heapPeak > heapBefore ? heapPeak - heapBefore : 0;
    EXPECT_LE(grown, 2 * kBound + (8 << 20)) << "with " << flooded << " messages sent";
  }

  const auto released = std::chrono::steady_clock::now();
  gate->Open();
  const std::string sentinel = "request ID: " + moxcore::utility::Guid().AsUTF8String();
  ASSERT_TRUE(
      WaitUntil([&] { return traces.Count(sentinel) == 1; }, seconds(kSanitized ? 240 : 120)))
      << "flooded " << sim.Count("flooded") << " of " << count;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  ASSERT_TRUE(held->WaitForIdle(10000));
  ASSERT_TRUE(cluster->GetCPUExecutor()->WaitForIdle(10000));
  EXPECT_EQ(sim.Count("flooded"), count);
  // Catching up, reads run ahead of delivery; the transport's share still holds.
  EXPECT_LE(ZelMedia::ReceivedWorkBound::GetPeakBytesForTesting(), kPeakLimit);
  const std::string dropped = "(too many partial messages)";
  const size_t lines = traces.Count(dropped, "ZelCluster", 5);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(elapsed) + 2) << "in " << elapsed << " s";
  EXPECT_GE(traces.Count("more like it not written since the last"), lines > 1 ? 1u : 0u);
  cluster->SetReceivedWorkExecutorForTesting(nullptr);
  held->Shutdown();
  cluster.reset();
  ZelMedia::TerminateZelCluster();
  db->RemoveEntry("ZelC.MaxQueuedReceiveWorkBytes");
}

}  // namespace
