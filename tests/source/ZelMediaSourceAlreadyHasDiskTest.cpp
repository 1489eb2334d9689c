// Frames the node already has, found on the VideoFrame disk cache the cluster
// keeps in a temporary documents folder: by the hash the node names, then by
// the hash the source learned, and on a slow read that holds up no other reply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../peers/support/RenderAnswers.h"
#include "QualityTestSupport.h"
#include "VideoMessageTestSupport.h"
#include "kw/DataCache.h"
#include "source/ZelMediaSource.h"
#include "support/MovingPattern.h"

namespace zeltest {
namespace {

using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFps = 25;
const pkRenderContext kContext{2, 1.0, 0.0};

class AlreadyHasOnDisk : public ::testing::Test {
 protected:
  AlreadyHasOnDisk()
      : mRaw(AssetCatalog::FromFile(CatalogPath()).Named("raw")),
        mFixture(mRaw.Identifier(), mDocuments.Path()) {}
  void SetUp() override {
    ASSERT_EQ(mFixture.Failure(), "");
    Kw::ResetDataCacheHooksForTesting();
    mSource = mFixture.MakeSource(VideoAt(mRaw.width, mRaw.height, kFps));
    ASSERT_TRUE(mFixture.Connect());
    ASSERT_TRUE(WaitUntil([&] { return mSource->IsOnline(); }));
  }
  void TearDown() override {
    Kw::ResetDataCacheHooksForTesting();
    if (mSource) mSource->CancelAllRenders();
    mSource.Reset();
  }

  Tn::FrameFormat FrameFormat() const { return Format(mRaw.width, mRaw.height); }
  // The hash the node keeps its render of the frame under, on disk among
  // others, with the render quality its last request named.
  Guid RemoteOfLastRender(int64_t frame) {
    const auto renders = mFixture.Node().Renders();
    if (renders.empty()) return Guid();
    const auto quality = ser::GetVariantInObject(renders.back(), "quality");
    const auto render = quality ? ser::GetVariantInObject(quality, "render") : nullptr;
    return RemoteHash(mRaw.Identifier(), frame,
                      P::RenderVideoQuality(render ? int32_t(ser::GetInt64(*render)) : 4, 32,
                                            mRaw.width, mRaw.height));
  }
  FrameRef Get(int64_t frame, Olm::Result& result) {
    FrameRef out;
    result =
        mSource->GetVideoFrame(FrameTime(frame, kFps), FrameFormat(), Kw::BinaryData(), false, out);
    return out;
  }
  // An asynchronous render of the frame; its one call.
  RecordingFrameClient::Call Render(const Olm::InterfaceRef<ZelMediaSource>& source,
                                    int64_t frame) {
    ClientRef client = RecordingFrameClient::Create();
    FrameRef out;
    uint32_t hostID = 0;
    EXPECT_EQ(source->RenderVideo(source->GetRenderableSourceIdentifier(), FrameTime(frame, kFps),
                                  FrameFormat(), kContext,
                                  Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), 0, out,
                                  &hostID),
              0);
    EXPECT_TRUE(client->WaitForCalls(1));
    auto calls = client->Calls();
    return calls.empty() ? RecordingFrameClient::Call{} : calls[0];
  }
  // The node rendered the frame once, so the disk holds it; the source
  // forgets it and what the node called it.
  void RenderedOnceThenForgotten(int64_t frame, bool synchronous = false) {
    if (synchronous) {
      Olm::Result r = -1;
      EXPECT_EQ(ReadPatternNumber(Get(frame, r)), frame);
      EXPECT_EQ(r, 0);
    } else {
      const auto first = Render(mSource, frame);
      EXPECT_EQ(first.kind, Kind::Completed);
      EXPECT_EQ(ReadPatternNumber(first.frame), frame);
    }
    Jd::SharedVideoFrameCache::ClearForTesting();
    ZelMediaSource::ClearRemoteFrameHashesForTesting();
  }

  CatalogAsset mRaw;
  TempDir mDocuments;
  QualityFixture mFixture;
  Olm::InterfaceRef<ZelMediaSource> mSource;
  SourceSwitch mNoGOPs{"ZelMediaSource.IsGOPEnabled", "false"};
  TraceCapture mTraces;
};

TEST_F(AlreadyHasOnDisk, TheNamedFrameComesFromDiskAndThenByTheLearnedHash) {
  const int64_t frame = 4;
  RenderedOnceThenForgotten(frame);
  ASSERT_TRUE(mFixture.Node().Control(
      "sim.AlreadyHas", R"({"asset": "raw", "frame": 4, "status": 200, "count": 1})"));

  const auto cached = Render(mSource, frame);
  EXPECT_EQ(cached.kind, Kind::Completed);
  EXPECT_EQ(ReadPatternNumber(cached.frame), frame);
  ASSERT_TRUE(cached.frame);
  EXPECT_EQ(cached.frame->GetFrameLabel(), "Cached");
  EXPECT_GE(mTraces.Count("found in disk cache with client frame hash:"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return mFixture.Node().Cancels().size() == 1; }));
  const auto renders = mFixture.Node().Renders();
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_EQ(RestartableNode::Member(renders[1], "reply"), "alreadyhas");

  // Memory forgets it again: the disk answers through the node's hash, and
  // nothing is sent.
  Jd::SharedVideoFrameCache::ClearForTesting();
  FrameRef again;
  ASSERT_EQ(
      mSource->GetVideoFrame(FrameTime(frame, kFps), FrameFormat(), Kw::BinaryData(), false, again),
      0);
  EXPECT_EQ(ReadPatternNumber(again), frame);
  EXPECT_EQ(mFixture.Node().Renders().size(), 2u);
}

TEST_F(AlreadyHasOnDisk, ASlowReadForASynchronousCallerHoldsUpNoOtherReply) {
  const int64_t frame = 6;
  RenderedOnceThenForgotten(frame, true);
  const Guid remote = RemoteOfLastRender(frame);
  ASSERT_TRUE(mFixture.Node().Control(
      "sim.AlreadyHas", R"({"asset": "raw", "frame": 6, "status": 200, "count": 1})"));
  const uint64_t readsBefore = Kw::GetDataCachePendingReadCountForTesting();
  // Whichever of its two hashes the frame is read under, the read takes 3 s.
  const Guid client(RestartableNode::Member(mFixture.Node().Renders().back(), "frameID"));
  for (const Guid& key : {remote, client})
    Kw::SetDataCacheReadDelayForTesting(moxcore::utility::ImmutableString(key.AsUTF8String()),
                                        std::chrono::milliseconds(3000));

  const auto started = Clock::now();
  auto sync = std::async(std::launch::async, [&] {
    Olm::Result r = -1;
    FrameRef out = Get(frame, r);
    return std::make_pair(r, out);
  });
  ASSERT_TRUE(
      WaitUntil([&] { return Kw::GetDataCachePendingReadCountForTesting() > readsBefore; }));

  // Meanwhile a second source's render on the same node is answered.
  const P::RenderableSourceIdentifier other("prod", "v1", "raw", 1);
  auto second = mFixture.MakeSource(VideoAt(mRaw.width, mRaw.height, kFps), &other);
  second->SetConnectionState(3);
  second->SetMediaOnlineStatus(100, false);
  const auto asked = Clock::now();
  const auto answer = Render(second, 9);
  const auto answered = Clock::now();
  EXPECT_EQ(answer.kind, Kind::Completed);
  EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the slow read was over before the other reply came";
  EXPECT_LT(answered - asked, std::chrono::milliseconds(2000));

  const auto [result, out] = sync.get();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadPatternNumber(out), frame);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(3000));
  second->CancelAllRenders();
}

}  // namespace
}  // namespace zeltest
