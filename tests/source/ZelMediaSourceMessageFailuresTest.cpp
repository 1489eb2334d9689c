// Answers a render node makes wrong, over its real loopback sockets: each
// render still ends once, its waiters are told, and nothing stays behind.
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "moxcore/serialization/Serialization.h"
#include "support/MovingPattern.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
namespace ser = moxcore::serialization;

// The catalog's default asset: 320 x 180 at 30 frames per second, GOPs of 15.
constexpr int32_t kW = 320, kH = 180;
constexpr int64_t kFps = 30, kGOP = 15;

ser::VariantPtr Script(const std::string& method, const std::string& fault) {
  auto o = ser::MakeObject();
  ser::AddToObject(o, "method", ser::MakeValue(method));
  ser::AddToObject(o, "fault", ser::MakeValue(fault));
  return o;
}

class ZelMediaSourceMessageFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mFixture.Failure(), "");
    mSource = mFixture.MakeSource(AssetID(), {}, VideoAt(kW, kH, kFps), Seconds(10));
    ASSERT_TRUE(mSource);
    mSource->SetMediaOnlineStatus(100, false);
  }
  void TearDown() override {
    if (mFixture.Node()) mFixture.Node()->ClearScripts();
    EXPECT_TRUE(WaitUntil([] {
      return ZelMedia::ZelCluster::GetInstance()->GetRequestCount() == 0;
    })) << "request ids left in the cluster's table";
  }

  Olm::Result RenderAsync(int64_t frame, const Olm::InterfaceRef<RecordingFrameClient>& client,
                          pkRenderContext context = {2, 1.0, 0.0}) {
    FrameRef out;
    uint32_t hostID = 0;
    return mSource->RenderVideo(AssetID(), FrameTime(frame, kFps), Format(kW, kH, 4), context,
                                Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), frame, out,
                                &hostID);
  }
  Olm::Result RenderSync(int64_t frame, uint32_t quality, FrameRef& out) {
    const Kw::BinaryData prefs;
    return mSource->GetVideoFrame(FrameTime(frame, kFps), Format(kW, kH, quality), prefs, false,
                                  out);
  }
  bool Pending() { return !mSource->GetPendingRendersForTesting().empty(); }

  SourceFixture mFixture{LiveCluster{}};
  Olm::InterfaceRef<ZelMediaSource> mSource;
  TraceCapture mTraces;
};

// Single frames answered wrong: the asynchronous client is told once without
// a frame, and the synchronous caller fails at once instead of waiting out
// its 7500 ms.
TEST_F(ZelMediaSourceMessageFailures, AWrongFrameAnswerEndsItsRender) {
  struct Row {
    const char* fault;
    const char* trace;
  };
  int64_t frame = 10;
  for (const Row& row : {Row{"noframes", "FinishVideoRender failed. RequestID:"},
                         Row{"type14", "FinishVideoRender failed. RequestID:"},
                         Row{"type10", "Received a GOP Index in answer to render request:"},
                         Row{"badpayload", "FinishVideoRender failed. RequestID:"}}) {
    SCOPED_TRACE(row.fault);
    mTraces.Clear();
    ASSERT_TRUE(mFixture.Node()->Script(Script("RenderVideo", row.fault)));
    auto client = RecordingFrameClient::Create();
    EXPECT_EQ(RenderAsync(++frame, client), 0);
    ASSERT_TRUE(client->WaitForCalls(1));
    auto calls = client->Calls();
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_FALSE(calls[0].frame);

    FrameRef out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RenderSync(++frame, 2, out), Olm::kResultFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
    EXPECT_FALSE(out);
    EXPECT_FALSE(Pending());
    // Written on the cluster's thread once the waiters were told.
    EXPECT_TRUE(WaitUntil([&] { return mTraces.Count(row.trace, "ZelMediaSource", 5) >= 2; }));
    EXPECT_EQ(client->Count(), 1u);
    EXPECT_FALSE(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID()));
    mFixture.Node()->ClearScripts();
  }
}

// A header nobody can read names no request: the cluster drops it, the
// synchronous caller waits out its time, and releasing the source ends the
// render with -10005.
TEST_F(ZelMediaSourceMessageFailures, AnUnreadableHeaderLeavesTheRenderToTheRelease) {
  ASSERT_TRUE(mFixture.Node()->Script(Script("RenderVideo", "badheader")));
  FrameRef out;
  EXPECT_EQ(RenderSync(3, 2, out), Olm::kResultFailure);
  EXPECT_TRUE(Pending());
  EXPECT_EQ(mTraces.Count("Synchronous render video request timed out for frame #3"), 1u);
  auto client = RecordingFrameClient::Create();
  EXPECT_EQ(RenderAsync(3, client), 0);  // joins the render still pending
  EXPECT_EQ(client->Count(), 0u);
  mSource.Reset();
  ASSERT_TRUE(client->WaitForCalls(1));
  EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
  EXPECT_EQ(client->Calls()[0].result, -10005);
}

class ZelMediaSourceMessageFailuresGOP : public ZelMediaSourceMessageFailures {
 protected:
  ZelMediaSourceMessageFailuresGOP() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
  ~ZelMediaSourceMessageFailuresGOP() override {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
  // The first request of quality 4 asks for the index; a frame memory holds
  // asks for nothing.
  void AskForIndex(int64_t frame = 1) {
    FrameRef out;
    EXPECT_EQ(RenderSync(frame, 4, out), 0);
  }
};

// A GOP answered wrong ends the GOP's render and every render made for its
// other frames, all without frames.
TEST_F(ZelMediaSourceMessageFailuresGOP, AWrongGOPEndsAllItsRenders) {
  AskForIndex();
  ASSERT_TRUE(WaitUntil(
      [] { return bool(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID())); }));
  int64_t gop = 1;
  for (const char* fault : {"gopid", "gopcount", "badpayload"}) {
    SCOPED_TRACE(fault);
    ++gop;
    ASSERT_TRUE(mFixture.Node()->Script(Script("RenderVideoEx", fault)));
    auto client = RecordingFrameClient::Create();
    const size_t made = mFixture.Balance().Made();
    EXPECT_EQ(RenderAsync(gop * kGOP + 4, client, {3, 1.0, 0.0}), 0);
    EXPECT_EQ(mFixture.Balance().Made() - made, size_t(kGOP));
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Calls()[0].kind, Kind::Completed);
    EXPECT_FALSE(client->Calls()[0].frame);
    EXPECT_TRUE(WaitUntil([&] { return !Pending(); }));
    EXPECT_TRUE(mFixture.Balance().Balanced());
    mFixture.Node()->ClearScripts();
  }
}

// An index the request road could not search is not registered; the next
// request of quality 4 asks again.
TEST_F(ZelMediaSourceMessageFailuresGOP, AnUnsearchableIndexIsNotRegistered) {
  int64_t frame = 0;
  for (const char* fault : {"unsorted", "startafterend"}) {
    SCOPED_TRACE(fault);
    mTraces.Clear();
    ASSERT_TRUE(mFixture.Node()->Script(Script("GetGOPIndex", fault)));
    AskForIndex(++frame);
    ASSERT_TRUE(WaitUntil([&] { return mTraces.Count("Rejected GOP Index for request:") == 1; }));
    EXPECT_FALSE(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID()));
    mFixture.Node()->ClearScripts();
  }
}

// A GOP longer than the road expands is asked for as the one frame.
TEST_F(ZelMediaSourceMessageFailuresGOP, AGOPOfFiveThousandFramesIsSentAsSingleFrames) {
  ASSERT_TRUE(mFixture.Node()->Script(Script("GetGOPIndex", "longgop")));
  AskForIndex();
  ASSERT_TRUE(WaitUntil(
      [] { return bool(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID())); }));
  auto client = RecordingFrameClient::Create();
  EXPECT_EQ(RenderAsync(100, client, {3, 1.0, 0.0}), 0);
  ASSERT_TRUE(client->WaitForCalls(1));
  ASSERT_TRUE(client->Calls()[0].frame);
  EXPECT_EQ(ReadPatternNumber(client->Calls()[0].frame), 100);
  EXPECT_EQ(
      mTraces.Count("not expanded into frames; frame 100 requested alone", "ZelMediaSource", 5),
      1u);
  size_t ex = 0;
  for (const auto& a : mFixture.Node()->Answers()) {
    auto name = ser::GetVariantInObject(a, "name");
    ex += name && boost::any_cast<std::string>(*name) == "RenderVideoEx";
  }
  EXPECT_EQ(ex, 0u);
}

}  // namespace
