// The node dies while renders wait on it and comes back on the same ports:
// the cluster reconnects, the media info goes to 1 and back to 3, the source
// sends its renders again, and every waiter is answered once with its frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "QualityTestSupport.h"
#include "VideoMessageTestSupport.h"
#include "source/ZelMediaSource.h"
#include "support/MovingPattern.h"

namespace zeltest {
namespace {

using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;

constexpr int64_t kFps = 25;

TEST(ZelMediaSourceReconnect, RendersOutstandingWhenTheNodeDiesAreAnsweredAfterItReturns) {
  // With GOPs off each request makes one render, so the node's counts of two and then three can be
  // matched to the requests.
  SourceSwitch noGOPs("ZelMediaSource.IsGOPEnabled", "false");
  const CatalogAsset raw = AssetCatalog::FromFile(CatalogPath()).Named("raw");
  QualityFixture f(raw.Identifier());
  ASSERT_EQ(f.Failure(), "");
  // The node receives the renders but holds back its replies, so all of them are still waiting
  // when it is killed.
  ASSERT_TRUE(f.Node().Control("sim.Script", R"({"method": "RenderVideo", "fault": "withhold"})"));
  auto source = f.MakeSource(VideoAt(raw.width, raw.height, kFps));
  ASSERT_TRUE(f.Connect());
  ASSERT_TRUE(WaitUntil([&] { return source->IsOnline(); }));
  const Tn::FrameFormat format = Format(raw.width, raw.height);

  const int64_t asyncFrames[2] = {11, 12};
  ClientRef clients[2] = {RecordingFrameClient::Create(), RecordingFrameClient::Create()};
  for (int i = 0; i < 2; ++i) {
    FrameRef out;
    uint32_t hostID = 0;
    ASSERT_EQ(source->RenderVideo(source->GetRenderableSourceIdentifier(),
                                  FrameTime(asyncFrames[i], kFps), format, {2, 1.0, 0.0},
                                  Olm::InterfaceRef<Ry::IRenderFrameClient>(clients[i].Get()), i,
                                  out, &hostID),
              0);
  }
  ASSERT_TRUE(WaitUntil([&] { return f.Node().Renders().size() == 2; }));
  const int64_t syncFrame = 13;
  const auto syncStarted = std::chrono::steady_clock::now();
  // GetVideoFrame blocks until its frame arrives, so it needs a thread of its own. The lambda
  // borrows locals, which is fine on an early return too: the future is destroyed before them, and
  // its destructor waits for the call to end.
  auto sync = std::async(std::launch::async, [&] {
    FrameRef frame;
    const Olm::Result r =
        source->GetVideoFrame(FrameTime(syncFrame, kFps), format, Kw::BinaryData(), false, frame);
    return std::make_pair(r, frame);
  });
  ASSERT_TRUE(WaitUntil([&] { return f.Node().Renders().size() == 3; }));
  // Copied before the kill, because renders leave the source as they are answered. The IDs are
  // needed at the end to ask the returned node about each one.
  const auto outstanding = source->GetPendingRendersForTesting();
  ASSERT_EQ(outstanding.size(), 3u);
  const size_t statesBefore = f.MediaInfo().States().size();

  ASSERT_TRUE(f.Node().KillAndRestart()) << "the simulator did not start again on its ports";

  // The stand-in was set to 1 and then 3 again.
  ASSERT_TRUE(WaitUntil([&] {
    // The first connection has left its own states in the list, so the search starts behind the
    // ones counted before the kill. It looks for a 1 and then for a 3 after it; a 3 alone would
    // not show that the connection was lost.
    const auto states = f.MediaInfo().States();
    auto one = std::find(states.begin() + statesBefore, states.end(), 1u);
    return one != states.end() && std::find(one, states.end(), 3u) != states.end();
  }));
  EXPECT_GE(f.MediaInfo().Reconnects(), 1);

  const auto [result, frame] = sync.get();
  const auto waited = std::chrono::steady_clock::now() - syncStarted;
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(frame);
  // The picture carries its frame number, so reading 13 back rules out a placeholder and a mix-up
  // with frames 11 and 12.
  EXPECT_EQ(ReadPatternNumber(frame), syncFrame);
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->WaitForCalls(1));
    const auto calls = clients[i]->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_EQ(ReadPatternNumber(calls[0].frame), asyncFrames[i]);
  }
  // The node that came back was asked for each of them.
  for (const auto& [id, render] : outstanding) EXPECT_GE(f.Node().RendersOf(id), 1u);
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
}

}  // namespace
}  // namespace zeltest
