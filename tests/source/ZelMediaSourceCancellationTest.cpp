// Cancelling waiters and renders at every level against the simulator, which
// withholds its answers so that renders stay pending and records each cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "QualityTestSupport.h"
#include "VideoMessageTestSupport.h"
#include "source/ZelMediaSource.h"

namespace zeltest {
namespace {

using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;

constexpr int64_t kFps = 25;

// Adds to the withheld-render fixture a view of both ends of a cancel: the renders the source
// still holds and the calls the simulated node has recorded. Tests first wait until the node has
// the renders, then cancel, then wait for the node's record to catch up.
class Cancellation : public WithheldRenders {
 protected:
  std::vector<std::string> PendingIDs() {
    std::vector<std::string> ids;
    // The ids come in the order of the source's own container, so a test with several renders has
    // to sort them before comparing.
    for (const auto& [id, render] : mSource->GetPendingRendersForTesting())
      ids.push_back(id.AsUTF8String());
    return ids;
  }
  // Every render the node was asked for has reached it.
  ::testing::AssertionResult NodeHasRenders(size_t n) {
    // Waits for at least n, so it can't show that there were no more; tests that need an exact
    // number compare the recorded list afterwards.
    return WaitUntil([&] { return mFixture.Node().Renders().size() >= n; });
  }
  ::testing::AssertionResult NodeHasCancels(size_t n) {
    return WaitUntil([&] { return mFixture.Node().Cancels().size() >= n; });
  }
  // Nothing more is on its way to the node once a later call has been read.
  std::vector<std::string> CancelsAfterARoundTrip() {
    ClientRef probe = RecordingFrameClient::Create();
    uint32_t id = 0;
    Request(199, probe, &id);
    EXPECT_TRUE(WaitUntil([&] { return mFixture.Node().Renders().size() > mProbeRenders; }));
    // The list is copied before the probe itself is cancelled, so the result leaves out the
    // probe's own cancel. The node still records that one, and later counts in the same test are
    // higher by one.
    auto cancels = mFixture.Node().Cancels();
    // Takes the probe's render out again, so that the pending renders afterwards are those the
    // test made itself.
    mSource->CancelOne(&id);
    EXPECT_TRUE(probe->WaitForCalls(1));
    mProbeRenders = mFixture.Node().Renders().size();
    return cancels;
  }

  TraceCapture mTraces;
  size_t mProbeRenders = 0;
};

// Two requests for frame 3 share one render, as the single pending id shows. Cancelling the first
// waiter must leave that render alone; cancelling the second removes it and sends its id to the
// node.
TEST_F(Cancellation, CancelOneTellsItsWaiterAndTheRenderGoesWithTheLast) {
  ClientRef first = RecordingFrameClient::Create(), second = RecordingFrameClient::Create();
  uint32_t firstID = 0, secondID = 0;
  Request(3, first, &firstID);
  Request(3, second, &secondID);
  ASSERT_TRUE(NodeHasRenders(1));
  // Read before the cancels, because the source no longer lists the render once its last waiter
  // has gone.
  const auto ids = PendingIDs();
  ASSERT_EQ(ids.size(), 1u);

  mSource->CancelOne(&firstID);
  ASSERT_TRUE(first->WaitForCalls(1));
  EXPECT_EQ(first->Calls()[0].kind, Kind::Cancelled);
  EXPECT_EQ(first->Calls()[0].hostRequestID, firstID);
  EXPECT_EQ(second->Count(), 0u);
  EXPECT_EQ(mSource->GetPendingRenderCount(), 1u);

  mSource->CancelOne(&secondID);
  ASSERT_TRUE(second->WaitForCalls(1));
  EXPECT_EQ(second->Calls()[0].kind, Kind::Cancelled);
  EXPECT_EQ(mSource->GetPendingRenderCount(), 0u);
  ASSERT_TRUE(NodeHasCancels(1));
  // Comparing the whole list shows that the first cancel sent nothing: there is one entry, the id
  // of the shared render.
  EXPECT_EQ(mFixture.Node().Cancels(), ids);
  EXPECT_EQ(mFixture.Cluster()->GetRequestCount(), 0u);
  EXPECT_EQ(first->Count(), 1u);
}

TEST_F(Cancellation, CancelAllRequestsGivesEachClientTheErrorAndCancelsEachOnTheNode) {
  std::vector<ClientRef> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(RecordingFrameClient::Create());
    uint32_t id = 0;
    // Frames 10, 11 and 12 differ, so each client has a render of its own and the node must get
    // three cancels.
    Request(10 + i, clients.back(), &id);
  }
  ASSERT_TRUE(NodeHasRenders(3));
  auto ids = PendingIDs();
  ASSERT_EQ(ids.size(), 3u);

  mSource->CancelAllRequests();
  for (const auto& c : clients) {
    ASSERT_TRUE(c->WaitForCalls(1));
    // Cancelling everything reaches a client as an error with result -10005, unlike CancelOne,
    // which reports the kind Cancelled.
    EXPECT_EQ(c->Calls()[0].kind, Kind::Error);
    EXPECT_EQ(c->Calls()[0].result, -10005);
  }
  ASSERT_TRUE(NodeHasCancels(3));
  auto cancels = mFixture.Node().Cancels();
  // The order in which the node gets the cancels is not part of what is tested, so both lists are
  // sorted first.
  std::sort(cancels.begin(), cancels.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(cancels, ids);
  EXPECT_EQ(mTraces.Count("CancelAllPendingRenderRequests Number of canceled requests = 3", "", 6),
            1u);
}

// Nothing is pending here, so each way of cancelling must return without a trace and without a
// message to the node.
TEST_F(Cancellation, CancelsThatFindNothingDoNothing) {
  mSource->CancelAllRenders();
  mSource->CancelAsyncIO(FrameTime(40, kFps), Format(mRaw.width, mRaw.height), Kw::BinaryData());
  const uint32_t nobody = 123456;
  mSource->CancelOne(&nobody);
  EXPECT_EQ(mTraces.Count("CancelAllPendingRenderRequests"), 0u);
  EXPECT_EQ(mTraces.Count("CancelOnePendingRenderRequest"), 0u);
  // The trailing space keeps this search apart from CancelOnePendingRenderRequest, which begins
  // with the same letters.
  EXPECT_EQ(mTraces.Count("CancelOne "), 0u);
  EXPECT_TRUE(CancelsAfterARoundTrip().empty());
}

// One render has two waiters, one without a host id and one with. CancelAsyncIO names a frame and
// format rather than a waiter; it takes the waiter with id 0 and leaves the counted one, which
// keeps the render pending.
TEST_F(Cancellation, CancelAsyncIOTellsEveryWaiterItTakesEvenWhenTheRenderStays) {
  ClientRef anonymous = RecordingFrameClient::Create(), counted = RecordingFrameClient::Create();
  Request(20, anonymous, nullptr);
  uint32_t countedID = 0;
  Request(20, counted, &countedID);
  ASSERT_TRUE(NodeHasRenders(1));

  mSource->CancelAsyncIO(FrameTime(20, kFps), Format(mRaw.width, mRaw.height), Kw::BinaryData());
  ASSERT_TRUE(anonymous->WaitForCalls(1));
  EXPECT_EQ(anonymous->Calls()[0].kind, Kind::Cancelled);
  EXPECT_EQ(anonymous->Calls()[0].hostRequestID, 0u);
  EXPECT_EQ(counted->Count(), 0u);
  EXPECT_EQ(mSource->GetPendingRenderCount(), 1u);
  EXPECT_TRUE(CancelsAfterARoundTrip().empty());

  // The last waiter takes the render with it, and the node is told once.
  const auto ids = PendingIDs();
  mSource->CancelOne(&countedID);
  ASSERT_TRUE(counted->WaitForCalls(1));
  // Two cancels are expected because the probe's own cancel came first; the one for this render is
  // therefore at index 1.
  ASSERT_TRUE(NodeHasCancels(2));
  EXPECT_EQ(mFixture.Node().Cancels()[1], ids.at(0));
  EXPECT_EQ(anonymous->Count(), 1u);
}

TEST_F(Cancellation, TheExportedCancelAllReachesTheSourceAndRepeatsHarmlessly) {
  std::vector<ClientRef> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(RecordingFrameClient::Create());
    uint32_t id = 0;
    Request(30 + i, clients.back(), &id);
  }
  ASSERT_TRUE(NodeHasRenders(2));
  ZelMedia::CancelAllRequests();
  // Called again at once, before the clients are looked at. The repeat must find nothing left,
  // which the single trace with the number 2 and the one call per client confirm at the end.
  ZelMedia::CancelAllRequests();
  for (const auto& c : clients) {
    ASSERT_TRUE(c->WaitForCalls(1));
    EXPECT_EQ(c->Calls()[0].result, -10005);
  }
  ASSERT_TRUE(NodeHasCancels(2));
  ZelMedia::CancelAllRequests();
  EXPECT_EQ(mSource->GetPendingRenderCount(), 0u);
  EXPECT_EQ(mFixture.Cluster()->GetRequestCount(), 0u);
  EXPECT_EQ(mTraces.Count("Number of canceled requests = 2"), 1u);
  for (const auto& c : clients) EXPECT_EQ(c->Count(), 1u);
}

TEST_F(Cancellation, ACancelTheNodeRefusesIsTracedOnly) {
  // Set before the cancel is sent, so that the node answers it with an error.
  ASSERT_TRUE(static_cast<bool>(
      mFixture.Node().Call1("sim.SetCancelReply", ser::MakeValue(std::string("error")))));
  ClientRef client = RecordingFrameClient::Create();
  uint32_t id = 0;
  Request(5, client, &id);
  ASSERT_TRUE(NodeHasRenders(1));
  mSource->CancelOne(&id);
  ASSERT_TRUE(client->WaitForCalls(1));
  // The refusal comes back from the node after the client has already been told, so the trace has
  // to be waited for.
  ASSERT_TRUE(WaitUntil([&] {
    return mTraces.Count("ZelMedia::ZelMediaSource::OnCancelAsyncIOFailed ErrorCode:-32001") == 1;
  }));
  EXPECT_EQ(client->Count(), 1u);
  EXPECT_EQ(mSource->GetPendingRenderCount(), 0u);
}

// Without a node: a frame arriving after its render was cancelled finds no
// source, since the cluster forgot its id first.
TEST(ZelMediaSourceCancellationLocal, ALateFrameOfACancelledRequestIsNotDecoded) {
  SourceFixture fixture;
  auto source = fixture.MakeSource(AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10));
  source->SetMediaOnlineStatus(100, false);
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  ClientRef client = RecordingFrameClient::Create();
  auto render = MakeRender(ZelMedia::Asynchronous, Guid::CreateUnique(), FrameTime(1, kFps),
                           Format(64, 36), client, 1, 11);
  source->InsertPendingRenderForTesting(render);
  // The render is registered by hand in two places: the source holds it as pending, and the
  // cluster ties its request id to the source. A message handed to the cluster needs the second
  // entry to find its way.
  cluster->AddRequest(source->GetWeakReference(), render->mRequestID);
  const uint32_t id = 11;
  source->CancelOne(&id);
  ASSERT_TRUE(client->WaitForCalls(1));

  TraceCapture traces;
  // Sends a complete message through the cluster instead of straight to the source, so that the
  // lookup by request id is part of the test.
  auto deliver = [&](const ZelMedia::PendingRenderPtr& r) {
    auto message =
        Message(VideoHeader(r->mRequestID, {{r->mClientFrameHash, Guid::CreateUnique()}}, 64, 36),
                DCTPayload(FlatFrame(64, 36, 50)));
    cluster->OnProcessReceivedVideoMessage(
        nullptr, std::make_shared<moxtransport::ByteVector>(
                     message->GetData(), message->GetData() + message->GetSize()));
  };
  deliver(render);
  EXPECT_EQ(
      traces.Count("DecodeVideoMessage Received data buffer " + render->mRequestID.AsUTF8String()),
      0u);
  // The same message for a render still pending is decoded.
  ClientRef other = RecordingFrameClient::Create();
  // Serves as the control: the same kind of message completes a render that is still pending, so
  // the missing trace above can't come from a malformed message.
  auto pending = MakeRender(ZelMedia::Asynchronous, Guid::CreateUnique(), FrameTime(2, kFps),
                            Format(64, 36), other, 2, 12);
  source->InsertPendingRenderForTesting(pending);
  cluster->AddRequest(source->GetWeakReference(), pending->mRequestID);
  deliver(pending);
  ASSERT_TRUE(other->WaitForCalls(1));
  EXPECT_EQ(other->Calls()[0].kind, Kind::Completed);
  // The cancelled render's frame must not have reached the shared cache under its hash either.
  EXPECT_FALSE(Jd::SharedVideoFrameCache::RetrieveFromCache(render->mClientFrameHash));
  EXPECT_EQ(client->Count(), 1u);
  EXPECT_EQ(client->Calls()[0].kind, Kind::Cancelled);
}

}  // namespace
}  // namespace zeltest
