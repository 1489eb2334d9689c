// Preflight of an asset and the connection state a source mirrors, against
// the simulator and, where no node may answer, on a cluster without nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QualityTestSupport.h"
#include "VideoMessageTestSupport.h"
#include "moxmediatypes/PixelFormats.h"
#include "source/ZelMediaSource.h"
#include "tn/MediaInfoDeletedMessage.h"

namespace zeltest {
namespace {

using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;

constexpr int64_t kFps = 25;

CatalogAsset Catalogued(const char* name) {
  return AssetCatalog::FromFile(CatalogPath()).Named(name);
}

// Counts the posts of one message id, so that the tests can tell a single post from a repeated
// one.
size_t CountOf(const std::vector<Olm::PostedMessage>& messages, uint32_t id) {
  size_t n = 0;
  for (const auto& m : messages) n += m.message.id == id;
  return n;
}

TEST(ZelMediaSourcePreflight, IsSentInStateThreeAndCancelledWhenTheSourceGoes) {
  const CatalogAsset raw = Catalogued("raw");
  QualityFixture f(raw.Identifier());
  ASSERT_EQ(f.Failure(), "");
  // The node takes the preflight but does not answer, which keeps the request open for the checks
  // below. It has to be set before connecting, because the connection is what sends the preflight.
  ASSERT_TRUE(f.Node().Control("sim.SetPreflight", R"({"mode": "withhold"})"));
  auto source = f.MakeSource(VideoAt(raw.width, raw.height, kFps));
  ASSERT_TRUE(f.Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.Node().List("sim.Preflights").size() == 1; }));
  const auto sent = f.Node().List("sim.Preflights")[0];
  const Guid id = source->GetPreflightRequestIDForTesting();
  ASSERT_FALSE(id.IsNull());
  // The id the source keeps is the one that went over the wire, and the cancel further down has to
  // name it again.
  EXPECT_EQ(RestartableNode::Member(sent, "request"), id.AsUTF8String());
  EXPECT_EQ(RestartableNode::Member(sent, "source"), raw.Identifier().AsUTF8String());
  EXPECT_EQ(f.Cluster()->GetRequestCount(), 1u);

  // Releasing the last reference cancels the open request.
  source.Reset();
  // The cancel reaches the node over a socket, so it is waited for; by then the cluster's table
  // must be empty and no metadata may have reached the media info.
  ASSERT_TRUE(WaitUntil([&] { return f.Node().Cancels().size() == 1; }));
  EXPECT_EQ(f.Node().Cancels()[0], id.AsUTF8String());
  EXPECT_EQ(f.Cluster()->GetRequestCount(), 0u);
  EXPECT_TRUE(f.MediaInfo().Preflights().empty());
}

TEST(ZelMediaSourcePreflight, TheMetadataBringsTheSourceOnlineAndReachesTheCompletion) {
  const CatalogAsset ntsc = Catalogued("ntsc");
  QualityFixture f(ntsc.Identifier());
  ASSERT_EQ(f.Failure(), "");
  PostedMessages messages;
  messages.Drain();  // what earlier tests left in the queue
  auto source = f.MakeSource(VideoAt(ntsc.width, ntsc.height, 30));
  EXPECT_FALSE(source->IsOnline());
  ASSERT_TRUE(f.Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.MediaInfo().Preflights().size() == 1; }));
  const P::ZelMediaMetaData metadata = f.MediaInfo().Preflights()[0];
  EXPECT_EQ(metadata.mediaOnlineStatus, 100u);
  // The node's formats reach the media info unchanged, while the source keeps them as its own list
  // of remote pixel types, checked below with its order.
  EXPECT_EQ(metadata.pixelFormats, ntsc.pixelFormats);
  EXPECT_EQ(metadata.analysis.size(), 2u);
  EXPECT_TRUE(source->IsOnline());
  EXPECT_EQ(source->GetRemotePixelTypesForTesting(),
            (std::vector<moxmediatypes::PixelFormat>{Kw::kPixelFormat_BGRA_4444_8u,
                                                     moxmediatypes::kPixelFormat_UYVY_422_8u}));
  // An answered preflight clears the id and leaves the cluster's table, so a later release has no
  // request left to cancel.
  EXPECT_TRUE(source->GetPreflightRequestIDForTesting().IsNull());
  EXPECT_EQ(f.Cluster()->GetRequestCount(), 0u);
  // The source posts once; the media info hands the status on without posting.
  EXPECT_EQ(CountOf(messages.Drain(), Tn::MediaInfoChangedMessage::MessageID()), 1u);
}

TEST(ZelMediaSourcePreflight, NothingIsSentOutsideStateThreeOrWithoutAValidVersion) {
  const CatalogAsset raw = Catalogued("raw");
  QualityFixture f(raw.Identifier());
  ASSERT_EQ(f.Failure(), "");
  // This row runs in state 3, so the identifier alone must be what stops the request.
  const P::RenderableSourceIdentifier noVersion("prod", "", "raw", 0);
  struct Row {
    const char* name;
    const P::RenderableSourceIdentifier* id;
    ZelMedia::ConnectionState state;
  } rows[] = {
      {"not connected", nullptr, 1}, {"connecting", nullptr, 2}, {"no version", &noVersion, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = f.MakeSource(VideoAt(raw.width, raw.height, kFps), row.id);
    // Sets the state on the source directly, without connecting the fixture, so each row meets
    // exactly the state it names.
    source->SetConnectionState(row.state);
    bool called = false;
    // When nothing is sent, the completion is not called either, not even to report a failure; a
    // caller cannot count on being told.
    source->PreflightSource([&](const P::ZelMediaMetaData&) { called = true; });
    EXPECT_TRUE(source->GetPreflightRequestIDForTesting().IsNull());
    EXPECT_EQ(f.Cluster()->GetRequestCount(), 0u);
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(f.Node().List("sim.Preflights").empty());
}

TEST(ZelMediaSourcePreflight, ErrorsRunTheOfflinePathOnlyForMediaLocatorAssets) {
  struct Row {
    const char* asset;
    const char* mode;
    // How many deleted messages the row expects: one for the locator asset and none for raw,
    // whichever way the preflight fails.
    size_t deleted;
    const char* trace;
  } rows[] = {
      {"locator", "error", 1, "error: preflight refused by script"},
      {"raw", "error", 0, "error: preflight refused by script"},
      {"raw", "unreadable", 0, "OnCompletedSourcePreflight unreadable result"},
      {"locator", "unreadable", 1, "OnCompletedSourcePreflight unreadable result"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.asset) + " " + row.mode);
    const CatalogAsset asset = Catalogued(row.asset);
    // A fixture for each row gives each asset its own cluster and node, so requests and preflights
    // of one row cannot count in the next.
    QualityFixture f(asset.Identifier());
    ASSERT_EQ(f.Failure(), "");
    ASSERT_TRUE(
        f.Node().Control("sim.SetPreflight", std::string(R"({"mode": ")") + row.mode + R"("})"));
    PostedMessages messages;
    messages.Drain();  // what earlier tests left in the queue
    // Created inside the loop, so that the exact counts below cover one row.
    TraceCapture traces;
    auto source = f.MakeSource(VideoAt(64, 36, kFps));
    ASSERT_TRUE(f.Connect());
    ASSERT_TRUE(WaitUntil(
        [&] { return traces.Count("ZelMedia::ZelMediaSource::OnSourcePreflightError") > 0; }));
    // The cause is traced once, and the error report with the asset's identifier once as well: one
    // failed preflight must not run the error path twice.
    EXPECT_EQ(traces.Count(row.trace), 1u);
    EXPECT_EQ(traces.Count("ZelMedia::ZelMediaSource::OnSourcePreflightError " +
                           asset.Identifier().AsUTF8String() + ", error: "),
              1u);
    // An unreadable reply takes the error way, the offline path included.
    if (std::string(row.mode) == "unreadable") {
      EXPECT_EQ(traces.Count("reported that media is offline"), row.deleted);
    }
    // A failure cleans up as an answer does: the id is cleared and the request leaves the table,
    // while the media info gets no metadata.
    EXPECT_TRUE(source->GetPreflightRequestIDForTesting().IsNull());
    EXPECT_EQ(f.Cluster()->GetRequestCount(), 0u);
    EXPECT_TRUE(f.MediaInfo().Preflights().empty());
    EXPECT_EQ(CountOf(messages.Drain(), Tn::MediaInfoDeletedMessage::MessageID()), row.deleted);
  }
}

TEST(ZelMediaSourcePreflight, AClosedSessionClearsTheIdWithoutAnOfflineReport) {
  const CatalogAsset locator = Catalogued("locator");
  QualityFixture f(locator.Identifier());
  ASSERT_EQ(f.Failure(), "");
  // Withheld so that the request is certainly still open when the session is dropped.
  ASSERT_TRUE(f.Node().Control("sim.SetPreflight", R"({"mode": "withhold"})"));
  PostedMessages messages;
  messages.Drain();  // what earlier tests left in the queue
  TraceCapture traces;
  auto source = f.MakeSource(VideoAt(64, 36, kFps));
  ASSERT_TRUE(f.Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.Node().List("sim.Preflights").size() == 1; }));
  // Kept for comparison, because the preflight after the reconnect must be a new request and not
  // the old one sent again.
  const Guid first = source->GetPreflightRequestIDForTesting();

  f.Node().Call1("sim.DropRPC", ser::MakeValue(int64_t(0)));
  // Losing the session ends the open request through the same error function that a refusal by the
  // node uses.
  ASSERT_TRUE(WaitUntil([&] { return traces.Count("OnSourcePreflightError") > 0; }));
  // The media info preflights again once the cluster has reconnected it.
  ASSERT_TRUE(WaitUntil([&] { return f.Node().List("sim.Preflights").size() == 2; }));
  EXPECT_GE(f.MediaInfo().Reconnects(), 1);
  EXPECT_NE(source->GetPreflightRequestIDForTesting(), first);
  // For a locator asset a refusal by the node does report the media offline, so zero here shows
  // that a lost session is told apart from it.
  EXPECT_EQ(traces.Count("reported that media is offline"), 0u);
  EXPECT_EQ(traces.Count("Media is offline since"), 0u);
  EXPECT_EQ(CountOf(messages.Drain(), Tn::MediaInfoDeletedMessage::MessageID()), 0u);
}

// The connection state with one render the node holds back.
class ConnectionState : public WithheldRenders {
 protected:
  void SetUp() override {
    WithheldRenders::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // here before the source and the node are used.
    if (HasFatalFailure()) return;
    Request(1, mClient, &mHostID);
    ASSERT_TRUE(WaitUntil([&] { return mFixture.Node().Renders().size() == 1; }));
    // The node holds the render back, so it is the one entry in the table and its key is the
    // request id to look for at the node.
    mRequestID = mSource->GetPendingRendersForTesting().begin()->first;
  }
  // How often the node was asked for the render, once a later request has
  // reached it on the same session.
  size_t SentAfterARoundTrip() {
    ClientRef probe = RecordingFrameClient::Create();
    uint32_t id = 0;
    const size_t before = mFixture.Node().Renders().size();
    // The frame number grows with the renders already seen, for example 101 after one, so that the
    // probe asks for a new frame instead of joining a render still pending.
    Request(100 + static_cast<int64_t>(before), probe, &id);
    EXPECT_TRUE(WaitUntil([&] { return mFixture.Node().Renders().size() > before; }));
    // Cancels the probe, so that it is not set aside and sent again with the tracked render in the
    // next row.
    mSource->CancelOne(&id);
    return mFixture.Node().RendersOf(mRequestID);
  }

  ClientRef mClient = RecordingFrameClient::Create();
  uint32_t mHostID = 0;
  Guid mRequestID;
};

TEST_F(ConnectionState, OnlyALostNodeSetsTheRenderAsideForTheNextConnection) {
  struct Row {
    const char* name;
    std::vector<ZelMedia::ConnectionState> states;
    // A running total, since the rows share one render: the first send counts 1, passing through
    // state 2 adds nothing, and each row that passes through state 1 adds one.
    size_t sent;
  } rows[] = {
      {"3 to 3", {3}, 1},
      {"3 to 2 to 3", {2, 3}, 1},
      {"3 to 1 to 3", {1, 3}, 2},
      {"3 to 1 to 2 to 3", {1, 2, 3}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto state : row.states) mSource->SetConnectionState(state);
    EXPECT_EQ(SentAfterARoundTrip(), row.sent);
    // Once the source is back in state 3, the set-aside list must be empty, or the render could be
    // sent again on a later connection.
    EXPECT_EQ(mSource->GetSetAsidePendingRenderCountForTesting(), 0u);
  }
  // Through all these changes the client hears nothing, neither a frame nor an error, because its
  // render is still pending.
  EXPECT_EQ(mClient->Count(), 0u);
}

TEST_F(ConnectionState, ARenderCancelledWhileTheNodeWasAwayIsNotSentAgain) {
  mSource->SetConnectionState(1);
  // Entering state 1 moves the render to the set-aside list, so the cancel that follows has to
  // find it there.
  EXPECT_EQ(mSource->GetSetAsidePendingRenderCountForTesting(), 1u);
  mSource->CancelOne(&mHostID);
  ASSERT_TRUE(mClient->WaitForCalls(1));
  mSource->SetConnectionState(3);
  // The total stays at the first send: the cancelled render has left the list before the node
  // returns.
  EXPECT_EQ(SentAfterARoundTrip(), 1u);
  EXPECT_EQ(mSource->GetSetAsidePendingRenderCountForTesting(), 0u);
  // The client was told by the cancel and must not be told a second time on reconnecting.
  EXPECT_EQ(mClient->Count(), 1u);
}

// Without a node, a render that cannot be sent again ends as failed, and no
// client is called under the source lock.
TEST(ZelMediaSourceConnectionStateLocal, ARenderThatCannotBeSentAgainEndsAsFailed) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  source->SetConnectionState(3);
  ClientRef first = RecordingFrameClient::Create(), second = RecordingFrameClient::Create();
  // The render has two waiting clients: the first with host request 21, and a second added by hand
  // under 22 as if it had joined later.
  auto render = MakeRender(ZelMedia::Asynchronous, Guid::CreateUnique(), FrameTime(1, kFps),
                           Format(64, 36), first, 1, 21);
  auto completion = std::make_shared<ZelMedia::PendingRenderCompletion>();
  completion->mClient = Olm::InterfaceRef<Ry::IRenderFrameClient>(second.Get());
  completion->mHostRequestID = 22;
  // The map key and the completion's own host request id carry the same number, so both ways of
  // naming the client agree.
  render->mCompletions.emplace(22, completion);
  source->InsertPendingRenderForTesting(render);

  // State 1 sets the render aside. State 3 then tries to send it again, which fails because the
  // cluster has no node.
  source->SetConnectionState(1);
  source->SetConnectionState(3);
  for (const auto& c : {first, second}) {
    ASSERT_TRUE(c->WaitForCalls(1));
    EXPECT_EQ(c->Calls()[0].kind, Kind::Error);
    // Both clients get the failure, the joined one as well as the one that started the render.
    EXPECT_EQ(c->Calls()[0].result, Olm::kResultFailure);
  }
  // The failed render is in neither list afterwards, so it cannot be tried again or told a second
  // time.
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
  EXPECT_EQ(source->GetSetAsidePendingRenderCountForTesting(), 0u);
  EXPECT_TRUE(fixture.Balance().Balanced());
}

}  // namespace
}  // namespace zeltest
