// The request road and the completion core inside one process: placeholders,
// joining, failures that end renders, GOP expansion and the release.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "SourceTestSupport.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxmarshal/RPCErrors.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::PendingRender;
using ZelMedia::PendingRenderPtr;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
namespace ser = moxcore::serialization;

constexpr int64_t kFps = 25;
constexpr Olm::Result kFailure = Olm::kResultFailure;

// The first pixel as B, G, R, A.
std::array<int, 4> FirstPixel(const FrameRef& frame) {
  // Frames without readable pixels give -1 four times, which matches no expected colour.
  auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(frame);
  if (!pixels || !pixels->GetPixels()) return {-1, -1, -1, -1};
  const uint8_t* p = pixels->GetPixels();
  return {p[0], p[1], p[2], p[3]};
}

// A render the road would have made for the frame, placed as the node's
// answer is still awaited.
PendingRenderPtr PlaceRender(ZelMediaSource& source, TickTime time, const Tn::FrameFormat& format,
                             ZelMedia::RenderType type = ZelMedia::Asynchronous) {
  // The hash is computed from the same identifier, time, format and data as in a real request. A
  // later request for the same frame and format therefore joins this render. A different format
  // would give a different hash and a render of its own.
  const auto id = source.GetRenderableSourceIdentifier();
  auto render = std::make_shared<PendingRender>(
      type, source.GetIdentifierForSourceVideo(id, time, format, Kw::BinaryData()), time, format,
      Kw::BinaryData(), pkRenderContext{}, 0, id);
  // The render goes into the source's pending list alone. Nothing is sent to a node, so it stays
  // there until the test ends it.
  source.InsertPendingRenderForTesting(render);
  return render;
}

// The frame returned directly is discarded, so tests see the answer through the client. Leaving
// hostID null means that the caller asks for no ID, which affects the order in which waiters are
// told. The default context does not take GOPs; the GOP test passes one that does.
Olm::Result RenderAsync(ZelMediaSource& source, TickTime time, const Tn::FrameFormat& format,
                        const ClientRef& client, uint64_t context, uint32_t* hostID = nullptr,
                        pkRenderContext renderContext = {2, 1.0, 0.0}) {
  FrameRef frame;
  return source.RenderVideo(source.GetRenderableSourceIdentifier(), time, format, renderContext,
                            Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), context, frame,
                            hostID);
}

// Status 0, which means nothing has been heard yet, gets the same grey picture as 101, and 102
// gets the offline one. Both the blocking and the asynchronous road are tried for each status.
TEST(ZelMediaSourcePlaceholders, StatusPicksTheKindAndTheFrameIsCached) {
  struct Row {
    uint32_t status;
    std::array<int, 4> bgra;
  } rows[] = {
      {0, {128, 128, 128, 255}},
      {101, {128, 128, 128, 255}},
      {102, {64, 0, 0, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    SourceFixture fixture;
    auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
    ASSERT_TRUE(source);
    source->SetMediaOnlineStatus(row.status, false);
    const Tn::FrameFormat format = Format(64, 36);

    FrameRef frame;
    ASSERT_EQ(source->GetVideoFrame(FrameTime(3, kFps), format, Kw::BinaryData(), false, frame), 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetBounds().right - frame->GetBounds().left, 64);
    EXPECT_EQ(frame->GetBounds().bottom - frame->GetBounds().top, 36);
    EXPECT_EQ(FirstPixel(frame), row.bgra);
    // The placeholder is stored under the hash of the requested frame, not under one shared by all
    // placeholders. Looking that hash up must give back the same object.
    const Guid hash = source->GetIdentifierForSourceVideo(
        source->GetRenderableSourceIdentifier(), FrameTime(3, kFps), format, Kw::BinaryData());
    EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(hash).Get(), frame.Get());

    // An asynchronous caller is told once, with the same kind of picture.
    auto client = RecordingFrameClient::Create();
    uint32_t hostID = 0;
    // Uses frame 4, because frame 3 is in the cache by now and could be answered from there.
    ASSERT_EQ(RenderAsync(*source, FrameTime(4, kFps), format, client, 77, &hostID), 0);
    ASSERT_TRUE(client->WaitForCalls(1));
    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_EQ(calls[0].context, 77u);
    EXPECT_EQ(calls[0].hostRequestID, hostID);
    EXPECT_EQ(FirstPixel(calls[0].frame), row.bgra);
    // No node is involved in a placeholder, so no request may remain in the cluster's table.
    EXPECT_EQ(ZelMedia::ZelCluster::GetInstance()->GetRequestCount(), 0u);
  }
}

TEST(ZelMediaSourcePlaceholders, AnEmptyRectangleFailsAndTellsItsWaiters) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  // With 101 the request takes the placeholder road, so the failure comes from the empty picture
  // and not from the lack of a node.
  source->SetMediaOnlineStatus(101, false);
  FrameRef frame;
  EXPECT_EQ(source->GetVideoFrame(FrameTime(1, kFps), Format(0, 0), Kw::BinaryData(), false, frame),
            kFailure);
  EXPECT_FALSE(frame);
  auto client = RecordingFrameClient::Create();
  uint32_t hostID = 0;
  // An asynchronous caller learns of the failure twice, from the return value and from its client.
  // The host ID is written in spite of the failure, and the client's call carries the same one.
  EXPECT_EQ(RenderAsync(*source, FrameTime(1, kFps), Format(0, 0), client, 5, &hostID), kFailure);
  ASSERT_TRUE(client->WaitForCalls(1));
  EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
  EXPECT_EQ(client->Calls()[0].result, kFailure);
  EXPECT_EQ(client->Calls()[0].hostRequestID, hostID);
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
}

TEST(ZelMediaSourceRoad, WithoutANodeTheRequestFailsAndItsClientIsTold) {
  TraceCapture traces("ZelMediaSource=6");
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  // An online status keeps the source from answering with a placeholder, so the request goes on to
  // look for a node.
  source->SetMediaOnlineStatus(100, false);
  FrameRef frame;
  EXPECT_EQ(
      source->GetVideoFrame(FrameTime(2, kFps), Format(64, 36), Kw::BinaryData(), false, frame),
      kFailure);
  auto client = RecordingFrameClient::Create();
  // Asks for the same frame as the blocking call before it. Had that failed render stayed in the
  // list, this request would have joined it and waited instead of failing by itself.
  EXPECT_EQ(RenderAsync(*source, FrameTime(2, kFps), Format(64, 36), client, 9), kFailure);
  ASSERT_TRUE(client->WaitForCalls(1));
  EXPECT_EQ(client->Count(), 1u);
  EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
  // Two traces for two requests, so the second one did make its own attempt to send.
  EXPECT_EQ(traces.Count("ZelMedia::ZelMediaSource::InitiateVideoRender: No RPC available."), 2u);
  EXPECT_EQ(traces.Count("RenderVideoInternal Error occurred for video frame"), 2u);
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
}

TEST(ZelMediaSourceRoad, CacheOnlyAndSequenceStatusAnswerWithoutARender) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  FrameRef frame;
  // The true argument restricts the request to the caches. A miss is reported as not found, and
  // neither a placeholder nor a render is made for it.
  EXPECT_EQ(
      source->GetVideoFrame(FrameTime(2, kFps), Format(64, 36), Kw::BinaryData(), true, frame),
      Olm::kResultNotFound);
  // At this status the source answers with a fixed error of its own, before any render is made,
  // even though the request is not restricted to the caches.
  source->SetMediaOnlineStatus(200, false);
  EXPECT_EQ(
      source->GetVideoFrame(FrameTime(2, kFps), Format(64, 36), Kw::BinaryData(), false, frame),
      Olm::MakeResult(0xA0EA000Cu));
  EXPECT_TRUE(fixture.Balance().Balanced());
}

// The answers a render's waiters get, whatever ends it.
TEST(ZelMediaSourceCompletion, JoinersWithoutHostIdsAreAllToldInOrder) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  const Tn::FrameFormat format = Format(64, 36, 2);
  PendingRenderPtr render = PlaceRender(*source, FrameTime(5, kFps), format);

  // Joining answers at once; the one that asked for an id comes after the
  // two that did not, whatever the arrival.
  auto a = RecordingFrameClient::Create(), b = RecordingFrameClient::Create(),
       c = RecordingFrameClient::Create();
  std::vector<std::string> order;
  std::mutex orderMutex;
  // The inner lambda outlives this call, so it copies the name and borrows the list. The lock is
  // there because clients can be called on threads other than the test's.
  auto note = [&](const char* name) {
    return [&, name](const RecordingFrameClient::Call&) {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(name);
    };
  };
  a->SetHook(note("a"));
  b->SetHook(note("b"));
  c->SetHook(note("c"));
  uint32_t cID = 0;
  EXPECT_EQ(RenderAsync(*source, FrameTime(5, kFps), format, c, 3, &cID), 0);
  EXPECT_EQ(RenderAsync(*source, FrameTime(5, kFps), format, a, 1), 0);
  EXPECT_EQ(RenderAsync(*source, FrameTime(5, kFps), format, b, 2), 0);
  // Three requests and still one render: all of them joined the one placed above, so a single
  // completion has to answer all three.
  EXPECT_EQ(source->GetPendingRenderCount(), 1u);
  EXPECT_NE(cID, 0u);

  ASSERT_EQ(source->CompleteWithPlaceholderFrame(1, render), 0);
  for (auto* client : {a.Get(), b.Get(), c.Get()}) {
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Count(), 1u);
    EXPECT_EQ(client->Calls()[0].kind, Kind::Completed);
    EXPECT_TRUE(client->Calls()[0].frame);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(source->GetPendingRenderCount(), 0u);
}

TEST(ZelMediaSourceCompletion, ASynchronousJoinerGetsTheFrameOfTheRender) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  const Tn::FrameFormat format = Format(64, 36, 2);
  // Starts as a prefetch, which nobody is waiting for. A blocking caller that joins must raise it
  // to synchronous, and the wait below checks for that.
  PendingRenderPtr render = PlaceRender(*source, FrameTime(6, kFps), format, ZelMedia::Prefetch);

  std::vector<std::thread> waiters;
  // Starts at -1 so that a thread that never got its answer cannot pass for a success, which is 0.
  // Both vectors have their full size before the threads start, so the elements the threads write
  // to do not move.
  std::vector<Olm::Result> results(2, -1);
  std::vector<FrameRef> frames(2);
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      results[i] =
          source->GetVideoFrame(FrameTime(6, kFps), format, Kw::BinaryData(), false, frames[i]);
    });
  // Both callers joined the prefetch, which became synchronous, before the frame arrives.
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t type = 0;
    size_t waiters = 0;
    return source->GetPendingRenderStateForTesting(render->mRequestID, type, waiters) &&
           type == ZelMedia::Synchronous && waiters == 2 && source->GetPendingRenderCount() == 1;
  }));
  // Must not run before both callers have joined. A caller arriving later would not find the
  // pending render, and the test would no longer be about joining.
  ASSERT_EQ(source->CompleteWithPlaceholderFrame(1, render), 0);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], 0);
    // Both callers receive the render's own decoded frame, not a copy each.
    EXPECT_EQ(frames[i].Get(), render->mDecodedFrame.Get());
  }
}

TEST(ZelMediaSourceCompletion, RPCErrorsEndTheRenderButAClosedSessionLeavesIt) {
  TraceCapture traces("ZelMediaSource=8");
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  const Tn::FrameFormat format = Format(64, 36, 2);

  // A GOP render and the renders it made for its other frames, joined by clients.
  PendingRenderPtr gop = PlaceRender(*source, FrameTime(8, kFps), format);
  // Having this info is what makes the render a GOP render. Its list of request IDs is the link by
  // which a failure of the GOP finds the other frames, which are otherwise ordinary renders.
  gop->mGOPInfo = std::make_unique<ZelMedia::PendingGOPInfo>();
  std::vector<ClientRef> clients;
  for (int k = 0; k < 3; ++k) {
    PendingRenderPtr other = PlaceRender(*source, FrameTime(9 + k, kFps), format);
    gop->mGOPInfo->mOtherFrameRequestIDs.push_back(other->mRequestID);
  }
  // Frames 8 to 11: the first client joins the GOP render itself, the other three join the renders
  // listed in it. A result of 0 shows that each one joined, since a new render would fail without
  // a node.
  for (int k = 0; k < 4; ++k) {
    clients.push_back(RecordingFrameClient::Create());
    ASSERT_EQ(RenderAsync(*source, FrameTime(8 + k, kFps), format, clients.back(), k), 0);
  }
  // Frame 20 is not in the GOP's list. It shows that the failure ends the GOP's renders and no
  // others.
  PendingRenderPtr single = PlaceRender(*source, FrameTime(20, kFps), format);
  auto singleClient = RecordingFrameClient::Create();
  ASSERT_EQ(RenderAsync(*source, FrameTime(20, kFps), format, singleClient, 20), 0);
  ASSERT_EQ(source->GetPendingRenderCount(), 5u);

  // A closed session says nothing about the render itself, which can be sent again after a
  // reconnect. So all five stay, and no client is told anything.
  source->OnRenderVideoFailed(moxmarshal::kRPCError_SessionClosed, u"closed", gop->mRequestID);
  EXPECT_EQ(source->GetPendingRenderCount(), 5u);
  EXPECT_EQ(clients[0]->Count(), 0u);

  // An error from the node is final. It names the GOP render alone, but the three renders in its
  // list end with it, so five pending become one, and each of the four clients gets the node's
  // code unchanged.
  source->OnRenderVideoFailed(-32000, u"node says no", gop->mRequestID);
  for (const auto& client : clients) {
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Count(), 1u);
    EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
    EXPECT_EQ(client->Calls()[0].result, -32000);
  }
  EXPECT_EQ(traces.Count("OnRenderVideoFailed Erasing pending RequestID:"), 1u);
  EXPECT_EQ(source->GetPendingRenderCount(), 1u);
  // An error for a render that has ended finds nothing.
  source->OnRenderVideoFailed(-32000, u"again", gop->mRequestID);
  // Still one call: the repeated error must not reach a client that has already had its answer.
  EXPECT_EQ(clients[0]->Count(), 1u);
  EXPECT_EQ(singleClient->Count(), 0u);

  // The release answers what the closed session left behind.
  source.Reset();
  ASSERT_TRUE(singleClient->WaitForCalls(1));
  EXPECT_EQ(singleClient->Calls()[0].kind, Kind::Error);
  // The code is the one for a release. It replaces neither the closed session's error nor the
  // node's, because this render received neither.
  EXPECT_EQ(singleClient->Calls()[0].result, ZelMedia::kRenderCancelledByRelease);
}

TEST(ZelMediaSourceCompletion, ACallbackMayCallBackIntoTheSource) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(101, false);
  auto client = RecordingFrameClient::Create(), inner = RecordingFrameClient::Create();
  const Tn::FrameFormat format = Format(64, 36, 2);
  // Runs within the completion callback. The source must not hold its lock at this point, or a
  // client that makes a new request from here could block. The depth check states that rule
  // directly, and the nested request exercises it.
  client->SetHook([&](const RecordingFrameClient::Call&) {
    EXPECT_EQ(ZelMediaSource::GetSourceLockDepthForTesting(), 0);
    RenderAsync(*source, FrameTime(2, kFps), format, inner, 2);
  });
  ASSERT_EQ(RenderAsync(*source, FrameTime(1, kFps), format, client, 1), 0);
  // The inner client can be called only if the outer one's hook has run, so waiting for it covers
  // both.
  ASSERT_TRUE(inner->WaitForCalls(1));
  EXPECT_EQ(inner->Calls()[0].kind, Kind::Completed);
}

TEST(ZelMediaSourceLifetime, ReleaseTellsEveryClientOnceAndLateRepliesOnlyTrace) {
  TraceCapture traces("ZelMediaSource=6");
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  const Tn::FrameFormat format = Format(64, 36, 2);
  std::vector<ClientRef> clients;
  for (int k = 0; k < 3; ++k) {
    // The returned pointer is dropped on purpose, since the source keeps the render. The request
    // that follows joins it and gives it a client.
    PlaceRender(*source, FrameTime(k, kFps), format);
    clients.push_back(RecordingFrameClient::Create());
    ASSERT_EQ(RenderAsync(*source, FrameTime(k, kFps), format, clients.back(), k), 0);
  }
  // Taken while the source is alive. The static reply handlers work from such a reference, so they
  // can be called after the source has gone.
  const Olm::WeakReference weak = source->GetWeakReference();
  source.Reset();
  // Releasing the source answers its clients itself: three pending renders, three clients, one
  // call each. None of them is left waiting for a reply.
  for (const auto& client : clients) {
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Count(), 1u);
    EXPECT_EQ(client->Calls()[0].result, ZelMedia::kRenderCancelledByRelease);
  }
  EXPECT_EQ(traces.Count("Number of canceled requests = 3"), 1u);

  // The reply has the outer shape of a valid one. What stops it is the failed step from weak to
  // strong reference, which is traced and then ends the matter without touching the source.
  auto reply = ser::MakeObject();
  ser::AddToObject(reply, "value", ser::MakeObject());
  ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(weak, reply, 1);
  ZelMediaSource::WeakRefToStrongRefCall_RenderVideoFailed(weak, -1, u"late", Guid::CreateUnique());
  ASSERT_TRUE(WaitUntil([&] {
    return traces.Count(
               "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_QualityOfService called "
               "after strong reference destroyed.",
               "ZelMediaSource", 5) == 1 &&
           traces.Count(
               "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_RenderVideoFailed called "
               "after strong reference destroyed.",
               "ZelMediaSource", 5) == 1;
  }));
}

// Four ways for a result to be unusable: no result at all, the wrong container, a missing "value",
// and a field of the wrong type inside it. Each one leaves a trace and changes nothing in the
// source.
TEST(ZelMediaSourceLifetime, AnUnreadableQualityOfServiceResultIsDropped) {
  TraceCapture traces("ZelMediaSource=5");
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  struct Row {
    const char* name;
    ser::VariantPtr result;
  } rows[] = {
      {"no result", nullptr},
      {"an array", ser::MakeArray()},
      {"no value", ser::MakeObject()},
      {"a status of the wrong kind", ser::JSONParse(R"({"value": {"requestStatus": "high"}})")},
  };
  // The capture spans all rows, so the expected count grows by one per row. Waiting for it inside
  // the loop ties each trace to the row that caused it.
  size_t expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(source->GetWeakReference(), row.result,
                                                            1);
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return traces.Count("unreadable result") == expected; }));
  }
  EXPECT_FALSE(source->IsSourceReady());
  // A readable one reaches the source.
  ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(
      source->GetWeakReference(), ser::JSONParse(R"({"value": {"requestStatus": 320}})"), 1);
  // The same call with a readable report does change the source. This shows that the rows before
  // it were dropped for their content and not because the road was blocked.
  EXPECT_TRUE(WaitUntil([&] { return source->IsSourceReady(); }));
}

// The GOP road makes one render per frame of the GOP, within the cap, and
// ends the ones it made when the GOP cannot be sent.
TEST(ZelMediaSourceGOPRoad, ExpansionCapZeroRateAndExistingRenders) {
  GOPSwitch gopSwitch(true);
  struct Row {
    const char* name;
    int64_t fps;
    int64_t gopFrames;
    bool existing;     // a render for frame 3 is already under way
    // The count includes the requested frame. A GOP of 8 makes 8 renders, or 7 if frame 3 already
    // has one. At 1024 frames the cap is just met; at 1025 the GOP is not cut short but left
    // unexpanded, so the requested frame's render is the only one.
    uint64_t made;     // by the request
    bool notExpanded;  // the level-5 trace
  } rows[] = {
      {"8 frames", kFps, 8, false, 8, false},
      {"an existing render is left alone", kFps, 8, true, 7, false},
      {"1024 frames", kFps, 1024, false, 1024, false},
      {"1025 frames", kFps, 1025, false, 1, true},
      {"5000 frames", kFps, 5000, false, 1, true},
      {"no frame rate", 0, 8, false, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TraceCapture traces("ZelMediaSource=5");
    SourceFixture fixture;
    // Ten minutes leave room for the longest GOP: 5000 frames at 25 per second take 200 seconds.
    auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, row.fps), Seconds(600));
    source->SetMediaOnlineStatus(100, false);
    // Uses the constant and not the row's rate, which is zero in the last row and would divide by
    // zero.
    const int64_t tpf = TickTime::kTicksPerSecond / kFps;
    const Guid gopID = Guid::CreateUnique();
    // The GOP's end is the start time of its last frame, so it counts as part of the GOP. For 8
    // frames the range runs from 0 to 7 * tpf, hence the minus one.
    ZelMedia::Utils::RegisterVideoGOPIndexForAsset(
        source->GetRenderableSourceIdentifier(),
        std::make_shared<const ZelMediaProtocol::VideoGOPInfoList>(
            ZelMediaProtocol::VideoGOPInfoList{{TickTime::TicksToTime(0),
                                                TickTime::TicksToTime((row.gopFrames - 1) * tpf),
                                                gopID}}));
    const Tn::FrameFormat format = Format(64, 36, 4);
    PendingRenderPtr existing;
    auto existingClient = RecordingFrameClient::Create();
    if (row.existing) {
      existing = PlaceRender(*source, TickTime::TicksToTime(3 * tpf), format);
      ASSERT_EQ(RenderAsync(*source, TickTime::TicksToTime(3 * tpf), format, existingClient, 3), 0);
    }
    // Starts counting here, after the existing render was placed. That one therefore appears
    // neither among the renders made nor among those still open.
    const RenderBalance balance;
    auto client = RecordingFrameClient::Create();
    // Intent 3 takes GOPs; there is no node, so the send fails.
    EXPECT_EQ(RenderAsync(*source, TickTime::TicksToTime(2 * tpf), format, client, 2, nullptr,
                          {3, 1.0, 0.0}),
              kFailure);
    EXPECT_EQ(balance.Made(), row.made);
    // When the send fails, every render made for the GOP has to end again, including those for
    // frames nobody asked for.
    EXPECT_TRUE(balance.Balanced());
    ASSERT_TRUE(client->WaitForCalls(1));
    EXPECT_EQ(client->Calls()[0].kind, Kind::Error);
    EXPECT_EQ(traces.Count("not expanded into frames"), row.notExpanded ? 1u : 0u);
    EXPECT_EQ(source->GetPendingRenderCount(), row.existing ? 1u : 0u);
    // The existing render lies within the failed GOP but was not made by it, so its client must
    // hear nothing of the failure.
    EXPECT_EQ(existingClient->Count(), 0u);
    if (row.existing) {
      // Ends the render that was left alone and shows that it still works: its client gets an
      // answer.
      source->CompleteWithPlaceholderFrame(1, existing);
      ASSERT_TRUE(existingClient->WaitForCalls(1));
    }
  }
}

// The idle-time requestor's worker hears of a source's activity only for an
// asset with a registered GOP index.
TEST(ZelMediaSourceGOPRoad, TheIdleRequestorHearsOfIndexedAssetsOnly) {
  struct Shown {
    std::mutex mutex;
    std::vector<std::pair<TickTime, size_t>> calls;  // time, GOPs in the index
  };
  // Shared between the test, the factory and the worker, so the record stays valid whichever of
  // them goes last.
  auto shown = std::make_shared<Shown>();
  struct RecordingWorker : ZelMedia::IdleTimeGOPRequestor::Worker {
    std::shared_ptr<Shown> shown;
    void NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source, TickTime time,
                          const ZelMedia::Utils::GOPIndexPtr& index) override {
      EXPECT_TRUE(source);
      std::lock_guard<std::mutex> lock(shown->mutex);
      // Stores the number of GOPs instead of the index. A missing index would be recorded as 0,
      // which the check for 1 below would notice.
      shown->calls.push_back({time, index ? index->size() : 0});
    }
  };
  auto* db = moxcore::debug::DebugDatabase::Instance();
  GOPSwitch gop(true);
  SourceFixture fixture;
  auto& requestor = ZelMedia::IdleTimeGOPRequestor::GetInstance();
  // Has to be set before Start, which gets its worker from the factory.
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory([shown] {
    auto w = std::make_shared<RecordingWorker>();
    w->shown = shown;
    return w;
  });
  // The setting is needed just while Start runs. It is switched off again at once, and the worker
  // must still be there afterwards.
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  requestor.Start();
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ASSERT_TRUE(requestor.HasWorker());

  // Has its own locator because the other tests register GOP indexes for the shared asset ID. The
  // first notification needs an asset without one.
  const ZelMediaProtocol::RenderableSourceIdentifier located(
      moxcore::utility::ImmutableString("locator-7"), Kw::BinaryData(), 0);
  auto source = fixture.MakeSource(located, {}, VideoAt(64, 36, kFps), Seconds(10));
  auto client = RecordingFrameClient::Create();
  // Without an index the worker hears nothing.
  requestor.NotifyAssetActivity(
      Olm::InterfaceRef<Olm::OlmUnknown>(static_cast<ZelMedia::IZelMediaSource*>(source.Get())),
      FrameTime(1, kFps));
  ZelMedia::Utils::RegisterVideoGOPIndexForAsset(
      located,
      std::make_shared<const ZelMediaProtocol::VideoGOPInfoList>(ZelMediaProtocol::VideoGOPInfoList{
          {FrameTime(0, kFps), FrameTime(7, kFps), Guid::CreateUnique()}}));
  // The only one of the three notifications that should reach the worker: the object is a source,
  // and its asset now has an index.
  requestor.NotifyAssetActivity(
      Olm::InterfaceRef<Olm::OlmUnknown>(static_cast<ZelMedia::IZelMediaSource*>(source.Get())),
      FrameTime(3, kFps));
  // Something that is not a source is not one.
  requestor.NotifyAssetActivity(
      Olm::InterfaceRef<Olm::OlmUnknown>(static_cast<Ry::IRenderFrameClient*>(client.Get())),
      FrameTime(4, kFps));
  {
    std::lock_guard<std::mutex> lock(shown->mutex);
    // Three notifications and one recorded call. The time of frame 3 identifies it as the second,
    // and the size 1 shows that the registered index was passed along.
    EXPECT_EQ(shown->calls.size(), 1u);
    if (!shown->calls.empty()) {
      EXPECT_EQ(shown->calls[0].first, FrameTime(3, kFps));
      EXPECT_EQ(shown->calls[0].second, 1u);
    }
  }
  // The requestor and the settings are shared by the whole process. The worker is stopped first,
  // then the factory and the setting are removed, so later tests do not find this recording
  // worker.
  requestor.Stop();
  ZelMedia::IdleTimeGOPRequestor::SetWorkerFactory({});
  db->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
}

}  // namespace
