// The cluster's reconnect and refresh roads, run over the real media info
// instead of the cluster's recording stand-in.
#include <gtest/gtest.h>

#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ClusterTestPeers.h"

using namespace ZelMedia;
using internal::RecordingPreflight;

namespace {

using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;

class MediaInfoClusterTest : public zeltest::NodeClusterTest {
 protected:
  static InfoRef Connected(const ZelMediaProtocol::RenderableSourceIdentifier& id) {
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(zeltest::Described(id), info), 0);
    Olm::InterfaceRef<Kw::ISource> out;
    EXPECT_EQ(info->CreateSource(Kw::kMediaType_Video, 0, {}, {}, u"", out), 0);
    return info;
  }
  RecordingPreflight mPreflight;
};

TEST_F(MediaInfoClusterTest, ReconnectsWhenTheRPCSessionDrops) {
  zeltest::SimNode sim;
  ASSERT_TRUE(sim.Ok());
  auto cluster = Start({sim.Node()});
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, sim.Uid()));
  InfoRef info = Connected(zeltest::LocatorIdentifier());
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  zeltest::TraceCapture traces("ZelMediaInfo=6");

  sim.DropRPC(2);  // this session, and the next two right after ConnectToServer
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, sim.Uid(), false));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return sim.ConnectCount() == 4; }));
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, sim.Uid(), true));
  // Told after the reset and again once available; each time it registered again.
  ASSERT_TRUE(zeltest::WaitUntil([&] {
    return traces.Count("Reconnect: Try to reconnect media source:", "ZelMediaInfo", 6) >= 2;
  }));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return cluster->GetNodeStates()[sim.Uid()].items == 1; }));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return info->GetConnectionState() == 3; }));
  EXPECT_TRUE(cluster->GetRPCClient(info->GetGuid()));
  EXPECT_GE(mPreflight.Count(), 2u);
  info.Reset();
  // A reply handler still running on the io executor may hold the media info
  // a moment longer; its registration goes with its last reference.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return cluster->GetNodeStates()[sim.Uid()].items == 0; }))
      << "the node's registration of the released media info to go";
}

TEST_F(MediaInfoClusterTest, RefreshTellsNodesNotAvailableAndNotOthers) {
  zeltest::SimNode a, b, c;
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
  c.SetReply("withhold");
  auto cluster = Start({a.Node(), b.Node(), c.Node()});
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, a.Uid()));
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, b.Uid()));
  std::vector<InfoRef> infos = {Connected(zeltest::LocatorIdentifier("L1")),
                                Connected(zeltest::LocatorIdentifier("L2"))};
  auto states = cluster->GetNodeStates();
  ASSERT_EQ(states[a.Uid()].items + states[b.Uid()].items, 2u);
  EXPECT_EQ(states[c.Uid()].items, 0u);
  zeltest::TraceCapture traces("ZelMediaInfo=6");
  // c becomes available: only c's media infos and those of unavailable nodes are told.
  c.Call("sim.ReleaseWithheld");
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, c.Uid()));
  ASSERT_TRUE(cluster->GetIOExecutor()->WaitForIdle(30000)) << "the io executor to go idle";
  EXPECT_EQ(traces.Count("Reconnect: Try to reconnect media source:"), 0u);
  EXPECT_EQ(mPreflight.Count(), 2u);
  for (const auto& info : infos) EXPECT_EQ(info->GetConnectionState(), 3u);
}

}  // namespace
