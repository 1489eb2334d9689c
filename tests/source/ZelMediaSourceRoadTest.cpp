// The request road end to end: real sources against the render-node
// simulator on loopback, with the catalogued assets and the moving pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../peers/support/RenderAnswers.h"
#include "SourceTestSupport.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxmarshal/RPCErrors.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "support/MovingPattern.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;

// What a caller gets when the source itself reports the failure: a failed synchronous call, or a
// request that finds no RPC client. A node's own code, such as -32001, reaches only the
// asynchronous client.
constexpr Olm::Result kFailure = Olm::kResultFailure;

// Gives each test a fixture with a simulated node behind it, and wraps the calls the tests repeat.
// A request and the hash used to look it up must be built from the same time and format, or the
// lookup finds nothing.
class ZelMediaSourceLiveRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    mFixture = std::make_unique<SourceFixture>(LiveCluster());
    // A fatal failure here makes gtest skip the test body, so the tests may use the fixture
    // without checking it.
    ASSERT_EQ(mFixture->Failure(), "");
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp failed, hence the null checks. The scripts go first
    // because the node is reached through the fixture.
    if (mFixture && mFixture->Node()) mFixture->Node()->ClearScripts();
    mFixture.reset();
  }
  SourceRef Online(const std::string& asset) {
    SourceRef s = mFixture->MakeCatalogSource(asset);
    if (s) s->SetMediaOnlineStatus(100, false);
    return s;
  }
  SimNode& Node() { return *mFixture->Node(); }
  // The identity of a frame at this time and format, with no extra parameters. The same value keys
  // the pending render, the frameID sent to the node and the shared memory cache, so tests use it
  // to look into all three.
  static Guid HashOf(ZelMediaSource& s, TickTime t, const Tn::FrameFormat& f) {
    return s.GetIdentifierForSourceVideo(s.GetRenderableSourceIdentifier(), t, f, Kw::BinaryData());
  }
  // Drops any frame handed out at once. A memory hit calls no client, so a test that waits for the
  // callback must ask for a frame not yet in memory. The default context asks for a single frame;
  // {3, 1.0, 0.0} takes the GOP road once an index is registered.
  static Olm::Result RenderAsync(ZelMediaSource& s, TickTime t, const Tn::FrameFormat& f,
                                 const ClientRef& client, uint64_t context,
                                 uint32_t* hostID = nullptr, pkRenderContext rc = {2, 1.0, 0.0}) {
    FrameRef frame;
    return s.RenderVideo(s.GetRenderableSourceIdentifier(), t, f, rc,
                         Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), context, frame,
                         hostID);
  }
  // Waits until the source's render of the frame has this many waiters.
  ::testing::AssertionResult WaitForWaiters(ZelMediaSource& s, const Guid& hash, size_t n) {
    // Polls, and counts a render that is not there yet as "not yet". The match is on exactly n, so
    // the render must be kept from finishing while this waits; otherwise the count may never be
    // seen.
    return WaitUntil([&] {
      for (const auto& [id, render] : s.GetPendingRendersForTesting()) {
        if (render->mClientFrameHash != hash) continue;
        uint32_t type = 0;
        size_t waiters = 0;
        // The state query can fail if the render ended after it was listed; that too only means
        // another poll.
        return s.GetPendingRenderStateForTesting(id, type, waiters) && waiters == n;
      }
      return false;
    });
  }
  // Null before SetUp and after TearDown; Node() and Online() dereference it unchecked.
  std::unique_ptr<SourceFixture> mFixture;
};

// Each row asks twice for the same frame. The first request must cost exactly one node call with
// the right fields, the second none.
TEST_F(ZelMediaSourceLiveRoad, SingleFramesArriveDecodedAndThenComeFromMemory) {
  struct Row {
    const char* name;
    const char* asset;
    int32_t w, h;
    moxmediatypes::PixelFormat pixel;
    uint32_t parts;
    int64_t frame;
    int64_t betweenTicks;  // added to the frame's time
    double psnrFloor;
  } rows[] = {
      {"DCT 1920 x 1080 BGRA", "demo", 1920, 1080, Kw::kPixelFormat_BGRA_4444_8u, 1, 40, 0, 30},
      {"DCT 1280 x 720 VUYA", "ntsc", 1280, 720, moxmediatypes::kPixelFormat_VUYA_4444_8u, 1, 12, 0,
       30},
      {"uncompressed 64 x 36", "raw", 64, 36, Kw::kPixelFormat_BGRA_4444_8u, 1, 7, 0, 40},
      {"three parts", "raw", 64, 36, Kw::kPixelFormat_BGRA_4444_8u, 3, 9, 0, 40},
      {"between two frames", "raw", 64, 36, Kw::kPixelFormat_BGRA_4444_8u, 1, 5, 1000, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for every row, so the 3 of "three parts" does not carry over into the row after it.
    ASSERT_TRUE(Node().Call("sim.SetVideoParts", [&] {
      auto p = ser::MakeArray();
      ser::AppendToArray(p, ser::MakeValue(int64_t(row.parts)));
      return p;
    }()));
    SourceRef source = Online(row.asset);
    ASSERT_TRUE(source);
    const CatalogAsset& asset = SourceFixture::Catalog().Named(row.asset);
    // The last row asks 1000 ticks after the start of frame 5 and still expects strip number 5: a
    // time inside a frame shows that frame.
    const TickTime t =
        TickTime::TicksToTime(asset.FrameTime(row.frame).GetTicks() + row.betweenTicks);
    const Tn::FrameFormat format = Format(row.w, row.h, 4, row.pixel);
    // The node's call log grows from row to row, so the checks below compare against this count
    // and not against a fixed number.
    const size_t callsBefore = SimCalls(Node(), "RenderVideo").size();

    FrameRef frame;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(source->GetVideoFrame(t, format, Kw::BinaryData(), false, frame), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetBounds().right - frame->GetBounds().left, row.w);
    EXPECT_EQ(frame->GetBounds().bottom - frame->GetBounds().top, row.h);
    EXPECT_EQ(ReadPatternNumber(frame), row.frame);
    // The DCT rows lose detail in coding and need only 30 dB; the uncompressed ones must reach 40.
    EXPECT_GT(PatternPsnr(frame, row.frame), row.psnrFloor);
    EXPECT_EQ(frame->GetFrameLabel(), "Remote(127.0.0.1)");

    auto calls = SimCalls(Node(), "RenderVideo");
    ASSERT_EQ(calls.size(), callsBefore + 1);
    const SimCall& call = calls.back();
    // The quality sent is not the 4 of the format but a value derived from it and the frame size,
    // so the expectation goes through the protocol's own function.
    EXPECT_EQ(call.quality, ZelMediaProtocol::RenderVideoQuality(4, 32, row.w, row.h));
    EXPECT_EQ(call.priority, 10000);
    EXPECT_EQ(call.frameID, HashOf(*source, t, format));
    // A synchronous call takes no render context, so the node must see the default one.
    EXPECT_EQ(call.context, pkRenderContext{});

    FrameRef again;
    ASSERT_EQ(source->GetVideoFrame(t, format, Kw::BinaryData(), false, again), 0);
    // Compares pointers, not pictures: the second answer must be the very object already handed
    // out.
    EXPECT_EQ(again.Get(), frame.Get());
    EXPECT_EQ(SimCalls(Node(), "RenderVideo").size(), callsBefore + 1);
    EXPECT_TRUE(source->IsSourceReady());
  }
}

// Each block that renders takes a frame of its own (3, 4, 5), because a frame finished by an
// earlier block would come from memory and never start a render. Received answers are held back
// until both requests are waiting; without that the first could finish before the second arrives,
// and nothing would be joined.
TEST_F(ZelMediaSourceLiveRoad, RequestsForOneFrameJoinOneRender) {
  SourceRef source = Online("raw");
  const CatalogAsset& asset = SourceFixture::Catalog().Named("raw");
  const Tn::FrameFormat format = Format(64, 36, 2);
  auto cluster = ZelMedia::ZelCluster::GetInstance();

  {
    SCOPED_TRACE("two synchronous callers");
    const TickTime t = asset.FrameTime(3);
    HeldReceivedWork held(cluster);
    FrameRef frames[2];
    Olm::Result results[2] = {-1, -1};
    std::thread a([&] { results[0] = source->GetVideoFrame(t, format, {}, false, frames[0]); });
    std::thread b([&] { results[1] = source->GetVideoFrame(t, format, {}, false, frames[1]); });
    // Only with both callers counted on the one render may the answer through.
    ASSERT_TRUE(WaitForWaiters(*source, HashOf(*source, t, format), 2));
    held.Release();
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    ASSERT_TRUE(frames[0]);
    EXPECT_EQ(frames[0].Get(), frames[1].Get());
    EXPECT_EQ(ReadPatternNumber(frames[0]), 3);
    EXPECT_EQ(SimCalls(Node(), "RenderVideo").size(), 1u);
  }
  {
    SCOPED_TRACE("a prefetch joined by a synchronous caller is decoded");
    const TickTime t = asset.FrameTime(4);
    HeldReceivedWork held(cluster);
    uint32_t prefetchID = 0;
    auto prefetchClient = RecordingFrameClient::Create();
    // The prefetch goes first and alone, so the render starts as one that needs no picture. The
    // synchronous caller then joins it and must still get a readable frame.
    ASSERT_EQ(source->PrefetchVideo(
                  source->GetRenderableSourceIdentifier(), t, format, {2, 1.0, 0.0},
                  Olm::InterfaceRef<Ry::IRenderFrameClient>(prefetchClient.Get()), 1, &prefetchID),
              0);
    FrameRef frame;
    Olm::Result result = -1;
    std::thread sync([&] { result = source->GetVideoFrame(t, format, {}, false, frame); });
    ASSERT_TRUE(WaitForWaiters(*source, HashOf(*source, t, format), 2));
    held.Release();
    sync.join();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(ReadPatternNumber(frame), 4);
    ASSERT_TRUE(prefetchClient->WaitForCalls(1));
    EXPECT_EQ(prefetchClient->Calls()[0].kind, Kind::Completed);
    // The joiner must not disturb the prefetch's own id: its callback carries the one returned
    // here.
    EXPECT_EQ(prefetchClient->Calls()[0].hostRequestID, prefetchID);
  }
  {
    SCOPED_TRACE("asynchronous joiners without host ids are all told");
    const TickTime t = asset.FrameTime(5);
    HeldReceivedWork held(cluster);
    auto a = RecordingFrameClient::Create(), b = RecordingFrameClient::Create();
    // Both calls return on this thread before the release, so both are waiting by then and no wait
    // for the count is needed.
    ASSERT_EQ(RenderAsync(*source, t, format, a, 1), 0);
    ASSERT_EQ(RenderAsync(*source, t, format, b, 2), 0);
    EXPECT_EQ(a->Count() + b->Count(), 0u);
    held.Release();
    for (auto* c : {a.Get(), b.Get()}) {
      ASSERT_TRUE(c->WaitForCalls(1));
      EXPECT_EQ(c->Count(), 1u);
      EXPECT_EQ(c->Calls()[0].kind, Kind::Completed);
      EXPECT_EQ(ReadPatternNumber(c->Calls()[0].frame), 5);
    }
  }
  {
    SCOPED_TRACE("a memory hit hands out a new host request id");
    uint32_t first = 0, second = 0;
    auto c = RecordingFrameClient::Create();
    FrameRef frame;
    // Relies on the block before, which left frame 5 in memory at this format. The client is
    // passed but must stay uncalled, since the frame comes back directly.
    ASSERT_EQ(
        source->RenderVideo(source->GetRenderableSourceIdentifier(), asset.FrameTime(5), format,
                            {2, 1.0, 0.0}, Olm::InterfaceRef<Ry::IRenderFrameClient>(c.Get()), 0,
                            frame, &first),
        0);
    EXPECT_TRUE(frame);
    ASSERT_EQ(
        source->RenderVideo(source->GetRenderableSourceIdentifier(), asset.FrameTime(5), format,
                            {2, 1.0, 0.0}, Olm::InterfaceRef<Ry::IRenderFrameClient>(c.Get()), 0,
                            frame, &second),
        0);
    // Holds only while no other request on this source comes between the two calls.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(c->Count(), 0u);
  }
  // One render each for frames 3, 4 and 5; joiners and memory hits added none.
  EXPECT_EQ(SimCalls(Node(), "RenderVideo").size(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
}

TEST_F(ZelMediaSourceLiveRoad, TheGOPRoadAsksOneIndexAndRendersWholeGOPs) {
  GOPSwitch gop(true);
  SourceRef a = Online("ntsc"), b = Online("ntsc");
  const CatalogAsset& asset = SourceFixture::Catalog().Named("ntsc");
  const auto identifier = asset.Identifier();
  {
    SCOPED_TRACE("eight threads on two sources ask one index");
    std::vector<std::thread> threads;
    std::vector<Olm::Result> results(8, -1);
    // Odd threads use one source and even ones the other, each for a different frame. That makes
    // eight single renders but, as both sources show the same asset, one shared index.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        FrameRef frame;
        results[i] = (i % 2 ? a : b)
                         ->GetVideoFrame(asset.FrameTime(i), Format(320, 180, 4), {}, false, frame);
      });
    for (auto& t : threads) t.join();
    for (Olm::Result r : results) EXPECT_EQ(r, 0);
    // The index arrives apart from the frames, so all eight calls can be back before it is
    // registered.
    ASSERT_TRUE(WaitUntil([&] {
      return ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(identifier) != nullptr;
    }));
    EXPECT_EQ(SimCalls(Node(), "GetGOPIndex").size(), 1u);
  }
  {
    SCOPED_TRACE("a frame in the middle of GOP 3");
    auto index = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(identifier);
    ASSERT_GT(index->size(), 3u);
    const auto& gop3 = (*index)[3];
    // With 15-frame GOPs, GOP 3 holds frames 45 to 59 and the middle one is 52.
    const int64_t first = 3 * asset.gopSize, middle = first + asset.gopSize / 2;
    const Tn::FrameFormat format = Format(640, 360, 2);
    auto client = RecordingFrameClient::Create();
    ASSERT_EQ(RenderAsync(*a, asset.FrameTime(middle), format, client, 7, nullptr, {3, 1.0, 0.0}),
              0);
    ASSERT_TRUE(client->WaitForCalls(1, std::chrono::seconds(30)));
    auto ex = SimCalls(Node(), "RenderVideoEx");
    ASSERT_EQ(ex.size(), 1u);
    // The node is asked for the whole span of the GOP under the GOP's identifier, not for the time
    // or hash of the frame the client wanted.
    EXPECT_EQ(ex[0].time, gop3.start.GetTicks());
    EXPECT_EQ(ex[0].timeEnd, gop3.end.GetTicks());
    EXPECT_EQ(ex[0].frameID, gop3.mIdentifier);
    ASSERT_EQ(client->Calls()[0].kind, Kind::Completed);
    EXPECT_EQ(ReadPatternNumber(client->Calls()[0].frame), middle);
    // Every frame of the GOP is in memory under its own hash, with its own number.
    for (int64_t n = first; n < first + asset.gopSize; ++n) {
      SCOPED_TRACE(n);
      FrameRef frame =
          Jd::SharedVideoFrameCache::RetrieveFromCache(HashOf(*a, asset.FrameTime(n), format));
      ASSERT_TRUE(frame);
      EXPECT_EQ(ReadPatternNumber(frame), n);
    }
    EXPECT_EQ(a->GetPendingRenderCount(), 0u);
    // Still the eight from the first block: the GOP request sent no single-frame render.
    EXPECT_EQ(SimCalls(Node(), "RenderVideo").size(), 8u);
  }
}

// The blocks share one source and run in order: each uses frames no earlier block completed, and
// the last takes the RPC client away for good.
TEST_F(ZelMediaSourceLiveRoad, FailuresEndEveryRenderOnce) {
  GOPSwitch gop(true);
  SourceRef source = Online("raw");
  const CatalogAsset& asset = SourceFixture::Catalog().Named("raw");
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  // Count defaults to 1, so a fault is spent on the next matching call and later calls get a good
  // answer.
  auto script = [&](const char* method, const char* fault, int64_t count = 1) {
    auto s = ser::MakeObject();
    ser::AddToObject(s, "method", ser::MakeValue(method));
    ser::AddToObject(s, "fault", ser::MakeValue(fault));
    ser::AddToObject(s, "count", ser::MakeValue(count));
    ser::AddToObject(s, "errorCode", ser::MakeValue(int64_t(-32001)));
    return Node().Script(s);
  };
  {
    SCOPED_TRACE("RenderVideo answered with an error");
    ASSERT_TRUE(script("RenderVideo", "error"));
    auto client = RecordingFrameClient::Create();
    ASSERT_EQ(RenderAsync(*source, asset.FrameTime(1), Format(64, 36, 2), client, 1), 0);
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
    EXPECT_EQ(client->Calls()[0].result, -32001);
    EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
    FrameRef frame;
    ASSERT_TRUE(script("RenderVideo", "error"));
    // The same node error that the asynchronous client saw as -32001 reaches a synchronous caller
    // only as the general failure.
    EXPECT_EQ(source->GetVideoFrame(asset.FrameTime(2), Format(64, 36, 2), {}, false, frame),
              kFailure);
  }
  {
    SCOPED_TRACE("a GOP render answered with an error ends its other-frame renders");
    // Registering the index by hand lets the GOP road start without asking the node for it.
    ZelMedia::Utils::RegisterVideoGOPIndexForAsset(
        asset.Identifier(), std::make_shared<const ZelMediaProtocol::VideoGOPInfoList>(
                                AssetGOPs(asset, asset.Identifier())));
    ASSERT_TRUE(script("RenderVideoEx", "error"));
    const Tn::FrameFormat format = Format(64, 36, 2);
    auto gopClient = RecordingFrameClient::Create(), joiner = RecordingFrameClient::Create();
    HeldReceivedWork held(cluster);
    ASSERT_EQ(
        RenderAsync(*source, asset.FrameTime(16), format, gopClient, 1, nullptr, {3, 1.0, 0.0}), 0);
    // Another frame of the same GOP joins the render the GOP made for it.
    ASSERT_EQ(RenderAsync(*source, asset.FrameTime(20), format, joiner, 2, nullptr, {2, 1.0, 0.0}),
              0);
    for (auto* c : {gopClient.Get(), joiner.Get()}) {
      ASSERT_TRUE(c->WaitForCalls(1));
      EXPECT_EQ(c->Calls()[0].kind, Kind::Error);
      EXPECT_EQ(c->Calls()[0].result, -32001);
    }
    EXPECT_EQ(source->GetPendingRenderCount(), 0u);
    // Without this the next block would find an index and never ask for one.
    ZelMedia::Utils::UnRegisterVideoGOPIndexForAsset(asset.Identifier());
  }
  {
    SCOPED_TRACE("GetGOPIndex answered with an error is asked again");
    ASSERT_TRUE(script("GetGOPIndex", "error"));
    const size_t before = SimCalls(Node(), "GetGOPIndex").size();
    FrameRef frame;
    // Quality 4 is what triggers the index request. The frame itself must arrive although the
    // index fails.
    ASSERT_EQ(source->GetVideoFrame(asset.FrameTime(3), Format(64, 36, 4), {}, false, frame), 0);
    // While an index request is outstanding no second one is sent, so the failed one has to be
    // cleared before the next call.
    ASSERT_TRUE(
        WaitUntil([&] { return !cluster->HasOutstandingGOPIndexRequest(asset.Identifier()); }));
    ASSERT_EQ(source->GetVideoFrame(asset.FrameTime(4), Format(64, 36, 4), {}, false, frame), 0);
    EXPECT_TRUE(WaitUntil([&] {
      return ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(asset.Identifier()) != nullptr;
    }));
    // The failed request and its repeat.
    EXPECT_EQ(SimCalls(Node(), "GetGOPIndex").size(), before + 2);
  }
  {
    SCOPED_TRACE("no RPC client");
    TraceCapture traces("ZelMediaSource=5");
    mFixture->UnregisterMediaInfo();
    auto client = RecordingFrameClient::Create();
    // The failure is told twice, by the return value and by the client's callback.
    EXPECT_EQ(RenderAsync(*source, asset.FrameTime(6), Format(64, 36, 2), client, 1), kFailure);
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
    EXPECT_EQ(client->Calls()[0].result, kFailure);
    EXPECT_EQ(traces.Count(": No RPC available."), 1u);
  }
  EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
}

TEST_F(ZelMediaSourceLiveRoad, ErrorHandlersRunOffTheRPCDispatcher) {
  // Each client's error callback waits for the other's: were the handlers run
  // on the RPC client's serial dispatcher, the second could never come.
  SourceRef source = Online("raw");
  const CatalogAsset& asset = SourceFixture::Catalog().Named("raw");
  auto s = ser::MakeObject();
  ser::AddToObject(s, "method", ser::MakeValue("RenderVideo"));
  ser::AddToObject(s, "fault", ser::MakeValue("error"));
  // One fault for each of the two requests below.
  ser::AddToObject(s, "count", ser::MakeValue(int64_t(2)));
  ASSERT_TRUE(Node().Script(s));
  auto first = RecordingFrameClient::Create(), second = RecordingFrameClient::Create();
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool bothInside = true;
  // Waiting on the condition variable frees the mutex, so the other callback can enter. If
  // callbacks came one after the other, the first would give up after 20 seconds and clear
  // bothInside, so the test reports a failure instead of hanging.
  auto meet = [&](const RecordingFrameClient::Call&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }))
      bothInside = false;
  };
  first->SetHook(meet);
  second->SetHook(meet);
  // Two different frames, so that the requests do not join one render and each gets its own error.
  ASSERT_EQ(RenderAsync(*source, asset.FrameTime(1), Format(64, 36, 2), first, 1), 0);
  ASSERT_EQ(RenderAsync(*source, asset.FrameTime(2), Format(64, 36, 2), second, 2), 0);
  ASSERT_TRUE(first->WaitForCalls(1, std::chrono::seconds(60)));
  ASSERT_TRUE(second->WaitForCalls(1, std::chrono::seconds(60)));
  EXPECT_TRUE(bothInside) << "one error handler waited for the other in vain";
}

// The node took the requests and never answered them; its session then
// closes. Nothing else ends the renders, so the release answers each once.
TEST_F(ZelMediaSourceLiveRoad, AClosedSessionLeavesRendersForTheReleaseToAnswer) {
  SourceRef source = Online("raw");
  const CatalogAsset& asset = SourceFixture::Catalog().Named("raw");
  auto s = ser::MakeObject();
  ser::AddToObject(s, "method", ser::MakeValue("RenderVideo"));
  ser::AddToObject(s, "fault", ser::MakeValue("withhold"));
  ASSERT_TRUE(Node().Script(s));
  std::vector<ClientRef> clients;
  for (int k = 0; k < 3; ++k) {
    clients.push_back(RecordingFrameClient::Create());
    ASSERT_EQ(RenderAsync(*source, asset.FrameTime(k), Format(64, 36, 2), clients.back(), k), 0);
  }
  // All three must have reached the node before the session drops; one still on its way could end
  // differently.
  ASSERT_TRUE(WaitUntil([&] { return SimCalls(Node(), "RenderVideo").size() == 3; }));
  ASSERT_TRUE(Node().Call("sim.DropRPC", [] {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(int64_t(0)));
    return p;
  }()));
  ASSERT_TRUE(WaitAvailable(ZelMedia::ZelCluster::GetInstance(), Node().Uid(), false));
  // The closed session alone must neither end a render nor call a client, or the release below
  // would have nothing left to answer.
  EXPECT_EQ(source->GetPendingRenderCount(), 3u);
  for (const auto& c : clients) EXPECT_EQ(c->Count(), 0u);
  // Drops the reference the test holds; the release then answers the pending renders with a code
  // of its own, which tells them apart from node errors.
  source.Reset();
  for (const auto& c : clients) {
    ASSERT_TRUE(c->WaitForCalls(1));
    EXPECT_EQ(c->Count(), 1u);
    EXPECT_EQ(c->Calls()[0].result, ZelMedia::kRenderCancelledByRelease);
  }
}

}  // namespace
