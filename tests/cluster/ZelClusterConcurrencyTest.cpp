/*
 * Registers media and looks up nodes and clients from eight threads at once, against two simulated
 * nodes, and then checks that no registration is left behind. The threads start only once both
 * nodes are available, since every lookup is expected to succeed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ClusterTestPeers.h"
#include "moxcore/debug/DebugDatabase.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;

TEST(ZelClusterConcurrency, RegistrationAndLookupsFromManyThreads) {
  ZelCL::Initialize();
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  {
    SimNode a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    ZelMedia::InitializeZelCluster({a.Node(), b.Node()});
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    ASSERT_TRUE(WaitAvailable(cluster, a.Uid()));
    ASSERT_TRUE(WaitAvailable(cluster, b.Uid()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // Each info lives for one pass only, so after 8 * 50 = 400 registrations the two nodes'
          // item counts must add up to zero.
          auto info = RecordingMediaInfo::Create(cluster);
          EXPECT_TRUE(info->Register(cluster));
          ZelCL::RenderNode n;
          EXPECT_TRUE(ZelMedia::GetAvailableRenderNode(n));
          EXPECT_TRUE(cluster->GetRPCClient(info->Id()));
        }
      });
    for (auto& t : threads) t.join();
    auto states = cluster->GetNodeStates();
    EXPECT_EQ(states[a.Uid()].items + states[b.Uid()].items, 0u);
    // Gives up the test's own reference before the cluster is terminated.
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  ZelCL::Shutdown();
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
}

}  // namespace
