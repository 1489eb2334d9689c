// The video path once more, with real sources in place of the recording one:
// the source's own road makes the render and sends it to the simulator, which
// takes it and stays silent; the test then hands the cluster the node's answer
// as each row shapes it, and the render's client sees what the row says.
#include <gtest/gtest.h>

#include "../../peers/support/RenderAnswers.h"
#include "../../source/SourceTestSupport.h"
#include "support/MovingPattern.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using Messages = std::vector<std::vector<uint8_t>>;

// Keeps the node silent so that each test alone decides when and in what shape an answer arrives.
// A test asks a source for a frame, recovers the request the node recorded, builds an answer from
// it and delivers that to the cluster. Members are destroyed in reverse order, so the cluster
// reference is dropped before the fixture.
class SilentNodeSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture.Failure(), "");
    ASSERT_TRUE(fixture.Node()->Script(ser::JSONParse(R"({"fault": "withhold"})")));
    cluster = ZelMedia::ZelCluster::GetInstance();
  }
  // The result is null when the fixture cannot make the source, so callers assert on it before
  // use.
  Olm::InterfaceRef<ZelMediaSource> Source(const char* name) {
    const auto& a = catalog.Named(name);
    auto s = fixture.MakeSource(a.Identifier(), a.AudioDescription(), a.VideoDescription(),
                                a.Duration());
    if (s) s->SetMediaOnlineStatus(100, false);
    return s;
  }
  // An asynchronous render of the frame with its own client, under the
  // intent that picks single frames (2) or GOPs (3).
  ClientRef Ask(ZelMediaSource& source, const CatalogAsset& asset, int64_t frame,
                int32_t intent = 2) {
    auto client = RecordingFrameClient::Create();
    FrameRef out;
    EXPECT_EQ(source.RenderVideo(source.GetRenderableSourceIdentifier(), asset.FrameTime(frame),
                                 Format(160, 90, 2), pkRenderContext{intent, 1.0, 0.0},
                                 Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()),
                                 uint64_t(frame), out, nullptr),
              0);
    // A frame returned here would mean that no request went out, and a later wait for the node's
    // record would time out.
    EXPECT_FALSE(out) << "frame " << frame << " was in memory already";
    return client;
  }
  // The request the node took: its record turned back into the record sent.
  P::ZelMediaRenderVideoFrameRequestEx Taken(const char* name, size_t index,
                                             const P::RenderableSourceIdentifier& id) {
    // The record holds no source identifier, so the caller passes the one it rendered with; the
    // pixel format is filled in as a constant.
    P::ZelMediaRenderVideoFrameRequestEx r;
    std::vector<ser::VariantPtr> found;
    EXPECT_TRUE(WaitUntil([&] {
      // Each poll reads the whole list of answers again, so without clearing, one record would be
      // counted once per poll.
      found.clear();
      for (const auto& a : fixture.Node()->Answers())
        if (boost::any_cast<std::string>(*ser::GetVariantInObject(a, "name")) == name)
          found.push_back(a);
      // The index counts from zero among records of this name only: index 2 needs three of them.
      return found.size() > index;
    })) << "waiting for "
        << name << " call " << index;
    // The failed expectation above does not stop the function, so this return prevents an access
    // past the end.
    if (found.size() <= index) return r;
    const auto& a = found[index];
    auto text = [&](const char* k) {
      return boost::any_cast<std::string>(*ser::GetVariantInObject(a, k));
    };
    auto ticks = [&](const char* k) {
      return TickTime::TicksToTime(ser::GetInt64(*ser::GetVariantInObject(a, k)));
    };
    r.request.id = Guid(text("request"));
    r.request.frameID = Guid(text("frameID"));
    r.request.source = id;
    r.request.time = ticks("time");
    r.request.quality = P::DeserializeRenderVideoQuality(*ser::GetVariantInObject(a, "quality"));
    r.request.pixelformat = Kw::kPixelFormat_BGRA_4444_8u;
    r.timeEnd = ticks("timeEnd");
    return r;
  }
  // Hands each message to the cluster in the order given, as a separate call with its own copy of
  // the bytes. The calls are made directly from the test, with no session behind them.
  void Deliver(const Messages& messages) {
    for (const auto& m : messages)
      cluster->OnProcessReceivedVideoMessage(nullptr, std::make_shared<std::vector<uint8_t>>(m));
  }

  const AssetCatalog catalog = AssetCatalog::FromFile(CatalogPath());
  SourceFixture fixture{LiveCluster()};
  ZelMedia::ZelCluster::Ptr cluster;
};

TEST_F(SilentNodeSources, SingleFrameMessagesEndTheirRenderOnce) {
  enum class Expect { Frame, NoFrame, PendingUntilGoodAnswer };
  struct Row {
    const char* name;
    const char* asset;
    std::function<Messages(const CatalogAsset&, const P::ZelMediaRenderVideoFrameRequest&)> shape;
    Expect expect;
  };
  // Cuts the answer into three messages and sends them in the given order, so {0, 0, 1, 2}
  // delivers four messages with part 0 repeated.
  auto parts = [](std::vector<size_t> order) {
    return [order](const CatalogAsset& a, const P::ZelMediaRenderVideoFrameRequest& r) {
      auto all = FrameAnswer(a, r, 3);
      Messages out;
      for (size_t k : order) out.push_back(all.at(k));
      return out;
    };
  };
  auto fault = [](const char* kind) {
    return [kind](const CatalogAsset& a, const P::ZelMediaRenderVideoFrameRequest& r) {
      return FrameAnswer(a, r, 1, {kind});
    };
  };
  auto whole = [](const CatalogAsset& a, const P::ZelMediaRenderVideoFrameRequest& r) {
    return FrameAnswer(a, r, 1);
  };
  const Row rows[] = {
      {"one part, asset-name source", "demo", whole, Expect::Frame},
      {"one part, media-locator source", "locator", whole, Expect::Frame},
      {"three parts in the order 2, 0, 1", "demo", parts({2, 0, 1}), Expect::Frame},
      {"part 0 twice", "demo", parts({0, 0, 1, 2}), Expect::Frame},
      {"parts 0 and 1 of three, then a stray part", "demo",
       [](const CatalogAsset& a, const P::ZelMediaRenderVideoFrameRequest& r) {
         // The stray is the last piece of a six-part cut of the same answer. Its index 5 lies
         // outside the three-part set, so it must not stand in for the missing part 2.
         auto all = FrameAnswer(a, r, 3);
         auto stray = FrameAnswer(a, r, 6).at(5);
         return Messages{all.at(0), all.at(1), stray};
       },
       Expect::PendingUntilGoodAnswer},
      {"no frames entries", "demo", fault("noframes"), Expect::NoFrame},
      {"type 10 in place of 12", "demo", fault("type10"), Expect::NoFrame},
      {"a payload that does not decode", "demo", fault("badpayload"), Expect::NoFrame},
  };
  // Counts the requests across all rows, because the node's list keeps growing while the test
  // runs.
  size_t taken = 0;
  // Every row asks for a new frame, 11 to 18 over the eight rows. A repeated number could be
  // served from memory and never reach the node.
  int64_t frame = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& asset = catalog.Named(row.asset);
    auto source = Source(row.asset);
    ASSERT_TRUE(source);
    auto client = Ask(*source, asset, ++frame);
    auto req = Taken("RenderVideo", taken++, asset.Identifier()).request;
    ASSERT_EQ(req.time, asset.FrameTime(frame));
    Deliver(row.shape(asset, req));
    // Two of three parts must neither finish nor fail the render. A complete one-part answer to
    // the same request must then still end it, despite the parts already held.
    if (row.expect == Expect::PendingUntilGoodAnswer) {
      EXPECT_EQ(source->GetPendingRenderCount(), 1u);
      EXPECT_EQ(client->Count(), 0u);
      Deliver(FrameAnswer(asset, req, 1));
    }
    // Rows without a frame must also reach the client: a broken message ends the render instead of
    // leaving it waiting.
    ASSERT_TRUE(client->WaitForCalls(1));
    auto call = client->Calls()[0];
    if (row.expect == Expect::NoFrame) {
      EXPECT_FALSE(call.frame) << "a frame came out of a broken message";
    } else {
      EXPECT_EQ(call.kind, Kind::Completed);
      ASSERT_TRUE(call.frame);
      EXPECT_EQ(ReadPatternNumber(call.frame), frame);
      EXPECT_GT(PatternPsnr(call.frame, frame), 25.0);  // small frames, many edges
      EXPECT_EQ(call.frame->GetFrameLabel(), "Remote(127.0.0.1)");
    }
    // The count is polled because the client may be called before the render has left the pending
    // list.
    EXPECT_TRUE(WaitUntil([&] { return source->GetPendingRenderCount() == 0; }));
    // A late copy of the answer finds no render and calls nobody.
    Deliver(FrameAnswer(asset, req, 1));
    EXPECT_EQ(client->Count(), 1u);
  }
  EXPECT_EQ(cluster->GetRequestCount(), 0u);
}

TEST_F(SilentNodeSources, AGOPMessageCompletesEveryFrameOfTheGOP) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
  // The source keeps its switches between reads, so the new entry counts only after this call.
  ZelMediaSource::ReReadSwitchesForTesting();
  // The destructor restores the switch even when a failed assertion leaves the test early. The
  // entry has to go before the switches are read again.
  struct Off {
    ~Off() {
      moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
      ZelMediaSource::ReReadSwitchesForTesting();
    }
  } off;
  const auto& asset = catalog.Named("demo");
  const auto id = asset.Identifier();
  // The GOP layout is registered before the first render, which needs it to turn a frame number
  // into a GOP.
  ZelMedia::Utils::RegisterVideoGOPIndexForAsset(
      id, std::make_shared<const P::VideoGOPInfoList>(AssetGOPs(asset, id)));
  auto source = Source("demo");
  ASSERT_TRUE(source);
  // Frame 47 asks for GOP 3; 45 and 59, asked after, join the renders its GOP made.
  auto middle = Ask(*source, asset, 47, 3);
  auto first = Ask(*source, asset, 45, 3), last = Ask(*source, asset, 59, 3);
  const auto req = Taken("RenderVideoEx", 0, id);
  EXPECT_EQ(req.request.frameID, GOPIdentifier(id, 3));
  // The range is inclusive: its end is the time of frame 59, the last in the GOP, not that of
  // frame 60.
  EXPECT_EQ(std::make_pair(req.request.time, req.timeEnd),
            std::make_pair(asset.FrameTime(45), asset.FrameTime(59)));
  // All 15 frames of the GOP are pending, although only three were asked for by a client.
  EXPECT_EQ(source->GetPendingRenderCount(), 15u);
  Deliver(GOPAnswer(asset, req));
  for (auto [client, frame] : {std::pair{middle, 47}, std::pair{first, 45}, std::pair{last, 59}}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    ASSERT_TRUE(client->WaitForCalls(1));
    auto call = client->Calls()[0];
    EXPECT_EQ(call.kind, Kind::Completed);
    ASSERT_TRUE(call.frame);
    EXPECT_EQ(ReadPatternNumber(call.frame), frame);
    EXPECT_EQ(client->Count(), 1u);
  }
  EXPECT_TRUE(WaitUntil([&] { return source->GetPendingRenderCount() == 0; }));
  // Every frame of the GOP is in memory now: asking again sends nothing.
  for (int64_t f = 45; f < 60; ++f) {
    FrameRef out;
    // No client is passed, so the frame has to come back through the out parameter within the
    // call.
    ASSERT_EQ(source->RenderVideo(id, asset.FrameTime(f), Format(160, 90, 2),
                                  pkRenderContext{3, 1.0, 0.0}, {}, 0, out, nullptr),
              0);
    ASSERT_TRUE(out) << "frame " << f;
    EXPECT_EQ(ReadPatternNumber(out), f);
  }
}

TEST_F(SilentNodeSources, AnAnswerAfterTheReleaseIsNotDelivered) {
  const auto& asset = catalog.Named("demo");
  auto source = Source("demo");
  ASSERT_TRUE(source);
  auto client = Ask(*source, asset, 30);
  // The request is read before the release, since its ids are needed to build the late answer.
  const auto req = Taken("RenderVideo", 0, asset.Identifier()).request;
  // Dropping the test's reference releases the source while its render is pending. The client must
  // still get its one call, carrying the cancellation result.
  source.Reset();
  ASSERT_TRUE(client->WaitForCalls(1));
  EXPECT_EQ(client->Calls()[0].result, ZelMedia::kRenderCancelledByRelease);
  EXPECT_EQ(cluster->GetRequestCount(), 0u);
  // Capturing starts after the release, so the single trace counted below belongs to the late
  // answer.
  TraceCapture traces("ZelCluster=6");
  Deliver(FrameAnswer(asset, req, 1));
  EXPECT_EQ(traces.Count("Pending Request already canceled on client."), 1u);
  EXPECT_EQ(client->Count(), 1u);
}

}  // namespace
