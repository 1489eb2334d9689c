// A render node of our own that floods, withholds, closes and lies, in its own
// process on loopback; each case shows what the client does about it.
#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>
#include <filesystem>

#include "ClusterTestPeers.h"
#include "moxcore/debug/DebugDatabase.h"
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

using HostileNodeTest = NodeClusterTest;

constexpr const char* kUnsolicited = "Pending Request already canceled on client.";

TEST_F(HostileNodeTest, NothingOfTheClusterRunsAfterTerminateUnderAFlood) {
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

}  // namespace
