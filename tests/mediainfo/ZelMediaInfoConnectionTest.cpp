/*
 * Follows a media info through its connection to the cluster: the first source request registers
 * it with a node and sends a preflight, and the answer brings its sources online. The tests hold
 * the preflight back in a recorder and answer it by hand, which lets them look at the state before
 * and after. They then disturb the connection with new cluster sessions, dropped RPC sessions,
 * missing nodes and early release. The rule checked throughout is that a connected media info sits
 * in one connection list, and a released one in none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "cluster/ClusterTestPeers.h"
#include "support/HostFakes.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using internal::RecordingPreflight;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

namespace {

using Access = MediaInfoTestAccess;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;

// How many connection lists hold the media info.
size_t Registrations(const ZelMedia::ZelCluster::Ptr& cluster, const Guid& guid) {
  size_t n = 0;
  // Counting over the lists of the nodes means that a media info left behind on an old node after
  // a move gives 2 instead of 1.
  for (const auto& [uid, state] : cluster->GetNodeStates())
    n += std::count(state.itemGuids.begin(), state.itemGuids.end(), guid);
  return n;
}

// The answer the tests give to a preflight. With this online status the sources stop being
// offline, and the other fields let a test see that the whole record was stored.
ZelMediaProtocol::ZelMediaMetaData OnlineMetaData() {
  ZelMediaProtocol::ZelMediaMetaData m;
  m.mediaOnlineStatus = 100;
  m.logComment = u"from the node";
  m.pixelFormats = {moxmediatypes::kPixelFormat_YUV420P_V12_8u};
  return m;
}

// A source that is in both lists is simply asked twice. Empty lists count as online, so this says
// something only for a media info that has its sources.
bool AllSourcesOnline(const InfoRef& info) {
  for (const auto& s : Access::AudioSources(info))
    if (Access::Concrete(s).IsOffline()) return false;
  for (const auto& s : Access::VideoSources(info))
    if (Access::Concrete(s).IsOffline()) return false;
  return true;
}

class MediaInfoConnectionTest : public zeltest::NodeClusterTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the simulated node
  // without checking it again.
  void SetUp() override {
    NodeClusterTest::SetUp();
    ASSERT_TRUE(mSim.Ok());
  }
  // Waiting matters because a request made before the node is available finds no connection and
  // leaves the media info in state 2.
  ZelMedia::ZelCluster::Ptr StartWithSim() {
    auto cluster = Start({mSim.Node()});
    EXPECT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
    return cluster;
  }
  InfoRef Create(const ZelMediaProtocol::RenderableSourceIdentifier& id) {
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(zeltest::Described(id), info), 0);
    return info;
  }
  // The source is dropped on return, so only the result and the side effects on the media info
  // remain.
  static Olm::Result AskForVideo(const InfoRef& info) {
    Olm::InterfaceRef<Kw::ISource> out;
    return info->CreateSource(Kw::kMediaType_Video, 0, {}, {}, u"", out);
  }
  zeltest::SimNode mSim;
  RecordingPreflight mPreflight;
};

TEST_F(MediaInfoConnectionTest, FirstSourceOfALocatorAssetConnectsAndTakesThePreflightResult) {
  auto cluster = StartWithSim();
  InfoRef info = Create(zeltest::LocatorIdentifier());
  // Made after the creation, which posts a message of its own, so only what the connection posts
  // is counted.
  zeltest::PostedMessages messages;
  EXPECT_EQ(info->GetConnectionState(), 1u);
  ASSERT_EQ(AskForVideo(info), 0);
  EXPECT_EQ(info->GetConnectionState(), 3u);
  // Only video was requested, yet the audio sources must have moved to the connected state as
  // well.
  for (const auto& s : Access::AudioSources(info))
    EXPECT_EQ(Access::Concrete(s).GetConnectionState(), 3u);
  EXPECT_EQ(Registrations(cluster, info->GetGuid()), 1u);
  EXPECT_TRUE(cluster->GetRPCClient(info->GetGuid()));
  // The request returns before the preflight reaches the recorder, so its arrival has to be waited
  // for.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  EXPECT_EQ(mPreflight.Identifiers()[0],
            Access::Concrete(Access::VideoSources(info)[0]).GetRenderableSourceIdentifier());
  auto posted = messages.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message.id, Tn::MediaInfoChangedMessage::MessageID());

  // Before the answer there is no metadata, so the media info does not offer the metadata
  // interface. The same query succeeds below once the answer is in.
  EXPECT_FALSE(
      Olm::InterfaceRef<Tn::IMediaMetaData>::QueryFrom(static_cast<Tn::IMediaInfo*>(info.Get())));
  zeltest::TraceCapture traces("ZelMediaInfo=6");
  mPreflight.Answer(OnlineMetaData());
  EXPECT_TRUE(AllSourcesOnline(info));
  EXPECT_EQ(Access::MetaData(info), OnlineMetaData());
  auto meta =
      Olm::InterfaceRef<Tn::IMediaMetaData>::QueryFrom(static_cast<Tn::IMediaInfo*>(info.Get()));
  EXPECT_TRUE(meta);
  EXPECT_EQ(traces.Count("PreflightSourceCompleted: XMP and Media Metadata preflight completed "
                         "for LOC-1",
                         "ZelMediaInfo", 6),
            1u);
  // The order is part of the check: listeners hear first that the media info changed and then that
  // its metadata did.
  posted = messages.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message.id, Tn::MediaInfoChangedMessage::MessageID());
  EXPECT_EQ(posted[1].message.id, Tn::MediaMetaDataChangedMessage::MessageID());
  EXPECT_EQ(posted[1].message.typeName, "Tn::MediaMetaDataChangedMessage");
  for (const auto& m : posted) {
    EXPECT_EQ(m.from, Access::Station(info));
    EXPECT_FALSE(m.flag);
  }
  // The payload carries no type of its own here; the cast rests on the message id and type name
  // checked above.
  auto* payload = static_cast<Tn::MediaMetaDataChangedMessage*>(posted[1].message.payload.get());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->target, meta);
  EXPECT_EQ(payload->requestIDs, std::set<int32_t>{0});
}

TEST_F(MediaInfoConnectionTest, AnAssetNameAssetTakesThePreflightResultQuietly) {
  StartWithSim();
  InfoRef info = Create(zeltest::AssetIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  // Starts after the connection so that its message is not counted, which leaves the answer as the
  // only possible sender.
  zeltest::PostedMessages messages;
  mPreflight.Answer(OnlineMetaData());
  EXPECT_TRUE(AllSourcesOnline(info));
  EXPECT_TRUE(messages.Take().empty());
  // The sources still come online, but an asset named this way neither announces its metadata nor
  // offers the interface for it.
  EXPECT_FALSE(
      Olm::InterfaceRef<Tn::IMediaMetaData>::QueryFrom(static_cast<Tn::IMediaInfo*>(info.Get())));
}

// Over two nodes the cluster never picks the same one twice in a row, so
// every new session moves the registration.
TEST_F(MediaInfoConnectionTest, ConnectsAgainOnlyForANewClusterSession) {
  zeltest::SimNode second;
  ASSERT_TRUE(second.Ok());
  const std::vector<ZelCL::RenderNode> nodes = {mSim.Node(), second.Node()};
  auto cluster = Start(nodes);
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, second.Uid()));
  InfoRef info = Create(zeltest::LocatorIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  // The second request falls into the same session and must reuse the connection.
  ASSERT_EQ(AskForVideo(info), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() >= 1; }));
  EXPECT_EQ(Registrations(cluster, info->GetGuid()), 1u);

  // The first session gave one preflight, so after each restart the total equals the session
  // number: 2, 3 and finally 4.
  for (size_t session = 2; session <= 4; ++session) {
    // Starting again with the same nodes opens a new session, which is what makes the next source
    // request connect anew.
    InitializeZelCluster(nodes);
    ASSERT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
    ASSERT_TRUE(zeltest::WaitAvailable(cluster, second.Uid()));
    ASSERT_EQ(AskForVideo(info), 0);
    EXPECT_EQ(info->GetConnectionState(), 3u);
    ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == session; }));
    EXPECT_EQ(Registrations(cluster, info->GetGuid()), 1u) << session;
  }
  ASSERT_EQ(AskForVideo(info), 0);
  EXPECT_EQ(mPreflight.Count(), 4u) << "a second request of a session preflights nothing";
}

TEST_F(MediaInfoConnectionTest, WithoutANodeTheMediaInfoWaitsConnectingForTheNextSession) {
  auto cluster = Start({});
  InfoRef info = Create(zeltest::LocatorIdentifier());
  zeltest::PostedMessages messages;
  {
    // Kept to this block so that only the assertions raised by the request without a node are
    // caught, not those of the later connection.
    zeltest::AssertionCapture assertions;
    ASSERT_EQ(AskForVideo(info), 0);
    EXPECT_GE(assertions.Count(), 1u) << "the cluster reports that it has no connection";
  }
  // The request itself succeeded, but the state shows that the connection is still pending.
  EXPECT_EQ(info->GetConnectionState(), 2u);
  EXPECT_EQ(messages.Take().size(), 1u);

  InitializeZelCluster({mSim.Node()});
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
  // Nothing reconnects the media info by hand; asking for a source in the new session is enough to
  // take it from state 2 to 3.
  ASSERT_EQ(AskForVideo(info), 0);
  EXPECT_EQ(info->GetConnectionState(), 3u);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
}

TEST_F(MediaInfoConnectionTest, ADroppedRPCSessionReconnectsAndPreflightsAgain) {
  auto cluster = StartWithSim();
  InfoRef info = Create(zeltest::LocatorIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  // Starts before the drop, since the reconnect may be traced as soon as the session is gone.
  zeltest::TraceCapture traces("ZelMediaInfo=6");
  mSim.DropRPC();
  // The cluster may refresh once for the new session and once more when the
  // node is available again; each refresh reconnects.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() >= 2; }));
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return info->GetConnectionState() == 3; }));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Registrations(cluster, info->GetGuid()) == 1; }));
  EXPECT_GE(traces.Count("Reconnect: Try to reconnect media source:" +
                             zeltest::LocatorIdentifier().AsUTF8String(),
                         "ZelMediaInfo", 6),
            1u);
  mPreflight.Answer(OnlineMetaData());
  EXPECT_TRUE(info->IsOnline());
}

TEST_F(MediaInfoConnectionTest, EveryReconnectLeavesOneRegistration) {
  zeltest::SimNode second;
  ASSERT_TRUE(second.Ok());
  auto cluster = Start({mSim.Node(), second.Node()});
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, mSim.Uid()));
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, second.Uid()));
  InfoRef info = Create(zeltest::LocatorIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  // A refresh of the node that holds it, as the cluster runs one when a node
  // is available again: the cluster never picks the same node twice in a
  // row, so each one moves the registration.
  for (size_t refresh = 0; refresh < 4; ++refresh) {
    // Called directly, this finishes its work before it returns, so the checks that follow need no
    // waiting.
    info->Reconnect();
    EXPECT_EQ(Registrations(cluster, info->GetGuid()), 1u) << refresh;
    EXPECT_EQ(info->GetConnectionState(), 3u) << refresh;
  }
  for (size_t drop = 0; drop < 20; ++drop) {
    // The node that holds it drops, so each drop makes it move or stay anew.
    Guid holder;
    // The node is looked up again each round because the previous drop may have moved the
    // registration.
    for (const auto& [uid, state] : cluster->GetNodeStates())
      if (std::count(state.itemGuids.begin(), state.itemGuids.end(), info->GetGuid())) holder = uid;
    // No node in the lists would leave the id null, and the next step would then drop the wrong
    // session.
    ASSERT_FALSE(holder.IsNull()) << drop;
    // Taken before the drop. A count read afterwards could already include the new preflight, and
    // the wait would hang.
    const size_t before = mPreflight.Count();
    (holder == mSim.Uid() ? mSim : second).DropRPC();
    ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() > before; })) << drop;
    ASSERT_TRUE(zeltest::WaitAvailable(cluster, holder)) << drop;
    // Between leaving one list and joining the next it is in none, never in two.
    EXPECT_TRUE(zeltest::WaitUntil([&] { return Registrations(cluster, info->GetGuid()) == 1; }))
        << drop;
    EXPECT_TRUE(zeltest::WaitUntil([&] { return info->GetConnectionState() == 3; })) << drop;
  }
}

// The report names the asset as a whole and not one stream group, so it has to be passed on to
// each source.
TEST_F(MediaInfoConnectionTest, AnAssetWideReportReachesEverySource) {
  auto cluster = StartWithSim();
  InfoRef info = Create(zeltest::LocatorIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  // The offline report comes first and the online one last, so the final check sees whether the
  // later report replaced the earlier.
  for (ZelMediaProtocol::MediaOnlineStatus status : {101u, 100u}) {
    ZelMediaProtocol::ZelMediaQualityOfService report;
    report.source = zeltest::LocatorIdentifier();
    report.status = 100;
    report.onlineStatus = status;
    cluster->OnQualityOfService(report);
  }
  EXPECT_TRUE(AllSourcesOnline(info));
}

TEST_F(MediaInfoConnectionTest, ReleaseWhileThePreflightIsOutstandingLeavesNothing) {
  auto cluster = StartWithSim();
  InfoRef info = Create(zeltest::LocatorIdentifier());
  ASSERT_EQ(AskForVideo(info), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  // Copied now because the media info can no longer be asked once it has been released.
  const Guid guid = info->GetGuid();
  // Weak references, since strong ones would keep the sources alive and hide a leak.
  std::vector<Olm::WeakReference> sources;
  for (const auto& s : Access::AudioSources(info))
    sources.push_back(Access::Concrete(s).GetWeakReference());
  info.Reset();
  // Checked without waiting: releasing the last reference must take the registration away at once.
  EXPECT_EQ(Registrations(cluster, guid), 0u);
  EXPECT_FALSE(cluster->GetRPCClient(guid));
  for (const auto& w : sources) EXPECT_FALSE(w.Resolve());

  // The reply that comes after: the trace and nothing else.
  zeltest::TraceCapture traces;
  zeltest::PostedMessages messages;
  mPreflight.Answer(OnlineMetaData());
  EXPECT_EQ(traces.Count("ZelMedia::ZelMediaInfo::WeakRefToStrongRefCall_PreflightSourceCompleted "
                         "called after strong reference destroyed.",
                         "ZelMediaInfo_CalledAfterDestroyed", 5),
            1u);
  // The whole output is this one trace, so the late reply touched nothing else that reports.
  EXPECT_EQ(traces.Size(), 1u);
  EXPECT_TRUE(messages.Take().empty());
}

TEST_F(MediaInfoConnectionTest, AReplyAfterReleaseWhileTheHostHoldsTheFirstSource) {
  StartWithSim();
  InfoRef info = Create(zeltest::LocatorIdentifier());
  // Keeps the video source alive beyond the media info, which is the difference from the test
  // before: a living source must not make the late reply count as deliverable.
  Olm::InterfaceRef<Kw::ISource> held;
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Video, 0, {}, {}, u"", held), 0);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mPreflight.Count() == 1; }));
  info.Reset();
  zeltest::TraceCapture traces;
  mPreflight.Answer(OnlineMetaData());
  EXPECT_EQ(traces.Count("called after strong reference destroyed.",
                         "ZelMediaInfo_CalledAfterDestroyed", 5),
            1u);
}

}  // namespace
