// What a source does with its node's reports, by every road a report takes:
// an RPC reply, a notification naming a request, the media info's fan-out.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../peers/support/RenderAnswers.h"
#include "QualityTestSupport.h"
#include "VideoMessageTestSupport.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "peers/support/ConnectingMediaInfo.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "tn/MediaInfoDeletedMessage.h"

namespace zeltest {
namespace {

using ZelMedia::PendingRenderPtr;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;

constexpr int64_t kFps = 25;
// Blue, green, red, alpha of a placeholder's first pixel: grey while the source is pending, dark
// blue once it is offline. The tests compare all four values exactly, so a change to either
// picture has to be made here too.
const std::array<int, 4> kPendingPixel{128, 128, 128, 255};
const std::array<int, 4> kOfflinePixel{64, 0, 0, 255};

// Reads only the top-left pixel, which is enough for flat pictures. A null frame or one without
// pixels gives -1 in all four places, a value no byte can have, so the comparison fails with a
// readable message instead of crashing.
std::array<int, 4> FirstPixel(const FrameRef& frame) {
  auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(frame);
  if (!pixels || !pixels->GetPixels()) return {-1, -1, -1, -1};
  const uint8_t* p = pixels->GetPixels();
  return {p[0], p[1], p[2], p[3]};
}

enum class Road { Reply, Notification, FanOut };
const char* RoadName(Road r) {
  return r == Road::Reply ? "RPC reply" : r == Road::Notification ? "notification" : "fan-out";
}

// One source of a media info on a cluster without nodes; reports reach it
// the way the road says.
class Reports {
 public:
  // The source is created with the media info's ID and then also added to it. The fan-out road
  // goes through the media info, so without AddSource that road would have no source to reach.
  Reports()
      : mMediaInfo(ConnectingMediaInfo::Create(ZelMedia::ZelCluster::GetInstance(), AssetID())) {
    Olm::InterfaceRef<ZelMediaSource> out;
    ZelMediaSource::Create(out, AssetID(), {}, VideoAt(64, 36, kFps), Seconds(10),
                           mFixture.Station(), 0, mMediaInfo->Id());
    mSource = out;
    mMediaInfo->AddSource(mSource);
  }
  // This body runs before any member is destroyed, so renders a test left pending are ended while
  // the media info, the fixture and the trace capture still exist. The row for a frame in neither
  // cache, for example, leaves one render behind.
  ~Reports() {
    mSource->CancelAllRenders();
    mSource.Reset();
  }

  // Delivered by the road; returns once the source has handled it.
  void Send(Road road, P::ZelMediaQualityOfService report) {
    // The report is taken by value, so these two settings stay out of the caller's copy. Tests
    // fill in just the status fields, and the same report can go down each of the three roads.
    report.source = AssetID();
    report.SetIsVideo();
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    switch (road) {
      case Road::Reply: {
        // Taken before the call, because the capture may already hold traces of an earlier report.
        // When a row sends 100 twice, waiting for a count above zero would let the second Send
        // return on the first report's trace.
        const size_t seen = mTraces.Count("ZelMediaSource: ", "Zel.QualityOfService.Video");
        // A reply carries its report under the key "value", so the report is wrapped the same way
        // here. An object without that key is dropped as unreadable.
        auto result = ser::MakeObject();
        ser::AddToObject(result, "value", P::ToVariant(report));
        ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(mSource->GetWeakReference(), result,
                                                                0);
        // The reply is handled off the dispatcher; its first trace says it ran,
        // and the pool going idle that it ended: what a report changes is only
        // all there once its handler has returned.
        EXPECT_TRUE(WaitUntil([&] {
          return mTraces.Count("ZelMediaSource: ", "Zel.QualityOfService.Video") > seen;
        })) << "the reply's handler never ran";
        EXPECT_TRUE(moxcore::threads::GetIOBoundExecutor()->WaitForIdle(30000))
            << "the reply's handler did not end";
        break;
      }
      case Road::Notification:
        // A notification finds its source through the request it names, so a null ID is replaced
        // and entered in the cluster's table before the report is handed over. Removing it
        // afterwards leaves the table as it was, which the tests that compare request counts rely
        // on.
        if (report.requestID.IsNull()) report.requestID = Guid::CreateUnique();
        cluster->AddRequest(mSource->GetWeakReference(), report.requestID);
        cluster->OnQualityOfService(report);
        cluster->RemoveRequest(report.requestID);
        break;
      case Road::FanOut:
        // The ID is cleared so that the report names no request. It then goes straight to the
        // media info and bypasses the cluster's request table.
        report.requestID = Guid();
        mMediaInfo->UpdateQualityOfService(report);
        break;
    }
  }

  // The kind of placeholder a request gets now: pending, offline or none (online).
  std::array<int, 4> PlaceholderNow() {
    // Asks synchronously and reads the colour of the answer. A failed request gives the same four
    // -1 values as a frame without pixels, so neither can be taken for a placeholder.
    FrameRef frame;
    const Tn::FrameFormat format = Format(64, 36);
    // A fresh time each call, since a placeholder is cached under its frame's hash.
    if (mSource->GetVideoFrame(FrameTime(++mFrame, kFps), format, Kw::BinaryData(), false, frame) !=
        0)
      return {-1, -1, -1, -1};
    return FirstPixel(frame);
  }

  SourceFixture mFixture;
  Olm::InterfaceRef<ConnectingMediaInfo> mMediaInfo;
  SourceRef mSource;
  // These two are constructed before the constructor's body runs, so they can also pick up what
  // creating the source posts and traces. That is why a test drains or clears them before it sends
  // the reports it wants to count.
  PostedMessages mMessages;
  TraceCapture mTraces;
  int64_t mFrame = 0;
};

// The comparison binds tighter than the addition, so each message adds one if its ID matches and
// zero if not.
size_t CountOf(const std::vector<Olm::PostedMessage>& messages, uint32_t id) {
  size_t n = 0;
  for (const auto& m : messages) n += m.message.id == id;
  return n;
}

// Six rows by three roads make eighteen runs, each with its own source, and the expected outcome
// does not depend on the road. The message and the trace belong to the change to online, not to
// the report: a source already at 100 yields none, and one at 101 that hears 100 twice yields one
// of each.
TEST(ZelMediaSourceQualityOfService, StatusesByEveryRoad) {
  struct Row {
    const char* name;
    uint32_t startOnline;
    // A zero in either place leaves the stored value alone. The last row shows it: the source
    // starts at 102 and receives online status 0, yet still answers with the offline picture,
    // whereas a stored 0 would have given the grey one.
    std::vector<std::pair<uint32_t, uint32_t>> reports;  // (status, online status)
    bool ready;                      // IsSourceReady afterwards: 320 (or 100) stored
    bool online;                     // IsOnline afterwards
    std::array<int, 4> placeholder;  // what a request not yet online gets
    size_t changedMessages;
    size_t onlineTraces;
  } rows[] = {
      {"320 and 100 to an online source", 100, {{320, 100}}, true, true, {-1, -1, -1, -1}, 0, 0},
      {"101 to an offline source", 102, {{0, 101}}, false, false, kPendingPixel, 0, 0},
      {"100 to a pending source", 101, {{0, 100}}, false, true, {-1, -1, -1, -1}, 1, 1},
      {"100 twice", 101, {{0, 100}, {0, 100}}, false, true, {-1, -1, -1, -1}, 1, 1},
      {"250 is not stored", 101, {{250, 0}}, false, false, kPendingPixel, 0, 0},
      {"online 0 while not online", 102, {{0, 0}}, false, false, kOfflinePixel, 0, 0},
  };
  for (const Row& row : rows) {
    for (Road road : {Road::Reply, Road::Notification, Road::FanOut}) {
      SCOPED_TRACE(std::string(row.name) + " by " + RoadName(road));
      Reports r;
      // Sets the starting point without a report. Whatever this posts or traces is thrown away by
      // the next two lines, so the order matters: the counts further down must come from the
      // reports alone.
      r.mSource->SetMediaOnlineStatus(row.startOnline, false);
      r.mMessages.Drain();
      r.mTraces.Clear();
      for (auto [status, online] : row.reports) {
        P::ZelMediaQualityOfService report;
        report.status = status;
        report.onlineStatus = online;
        r.Send(road, report);
      }
      EXPECT_EQ(r.mSource->IsSourceReady(), row.ready);
      EXPECT_EQ(r.mSource->IsOnline(), row.online);
      // An online source would send the request on to a node, and there is none here, so it has no
      // placeholder to compare. The -1 values in the online rows are fillers that are not checked.
      if (!row.online) EXPECT_EQ(r.PlaceholderNow(), row.placeholder);
      const auto messages = r.mMessages.Drain();
      EXPECT_EQ(CountOf(messages, Tn::MediaInfoChangedMessage::MessageID()), row.changedMessages);
      EXPECT_EQ(CountOf(messages, Tn::MediaInfoDeletedMessage::MessageID()), 0u);
      EXPECT_EQ(r.mTraces.Count("Media is online: " + AssetID().AsUTF8String()), row.onlineTraces);
    }
  }
}

TEST(ZelMediaSourceQualityOfService, OfflineEndsEveryRenderWithTheOfflinePicture) {
  for (Road road : {Road::Reply, Road::Notification, Road::FanOut}) {
    SCOPED_TRACE(RoadName(road));
    Reports r;
    r.mSource->SetMediaOnlineStatus(100, false);
    r.mMessages.Drain();
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    // The cluster is one instance for the whole process, so the test compares with the count it
    // found instead of expecting zero.
    const size_t before = cluster->GetRequestCount();
    std::vector<Olm::InterfaceRef<RecordingFrameClient>> clients;
    std::vector<PendingRenderPtr> renders;
    // Each render gets its own host request ID, 100, 101 and 102, and its own client. An answer
    // that reached the wrong client would show up in the ID check below.
    for (int i = 0; i < 3; ++i) {
      clients.push_back(RecordingFrameClient::Create());
      auto render = MakeRender(ZelMedia::Asynchronous, Guid::CreateUnique(), FrameTime(i, kFps),
                               Format(64, 36), clients.back(), 10 + i, 100 + i);
      // These renders are made by hand and do not pass through the request road, so they have to
      // be entered twice: in the source's pending list and in the cluster's table. Going offline
      // has to clear both.
      r.mSource->InsertPendingRenderForTesting(render);
      cluster->AddRequest(r.mSource->GetWeakReference(), render->mRequestID);
      renders.push_back(render);
    }
    // The registered list is empty, but the pointer to it is not null. The later check that
    // nothing is registered can therefore pass only if going offline removed the entry.
    ZelMedia::Utils::RegisterVideoGOPIndexForAsset(
        AssetID(), std::make_shared<const P::VideoGOPInfoList>(P::VideoGOPInfoList{}));
    P::ZelMediaQualityOfService report;
    report.onlineStatus = 102;
    if (road == Road::Reply) {
      // The reply names a request of its own, which leaves the table too.
      report.requestID = Guid::CreateUnique();
      cluster->AddRequest(r.mSource->GetWeakReference(), report.requestID);
    }
    r.Send(road, report);

    // By the reply road the table had grown by four, three renders and the reply's own request. By
    // the other two it had grown by three, since Send removes the ID it adds for a notification.
    // Either way it must be back at the starting count.
    EXPECT_EQ(cluster->GetRequestCount(), before);
    for (size_t i = 0; i < clients.size(); ++i) {
      // Clients may be told after Send has returned, so the test first waits for one call and then
      // checks that there was exactly one.
      ASSERT_TRUE(clients[i]->WaitForCalls(1));
      const auto calls = clients[i]->Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].kind, Kind::Completed);
      EXPECT_EQ(calls[0].hostRequestID, 100u + i);
      EXPECT_EQ(FirstPixel(calls[0].frame), kOfflinePixel);
    }
    EXPECT_EQ(r.mSource->GetPendingRenderCount(), 0u);
    EXPECT_FALSE(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID()));
    // The stored status is kept on purpose: the media info decides what offline means.
    EXPECT_TRUE(r.mSource->IsOnline());
    const auto messages = r.mMessages.Drain();
    EXPECT_EQ(CountOf(messages, Tn::MediaInfoDeletedMessage::MessageID()), 1u);
    for (const auto& m : messages)
      if (m.message.id == Tn::MediaInfoDeletedMessage::MessageID()) EXPECT_TRUE(m.flag);
    // One trace for the report, although three renders ended. This wording has no address in it
    // because no node is connected; the live test further down expects the form that names the
    // node.
    EXPECT_EQ(r.mTraces.Count("Media is offline since source is not connected with any Velmora "
                              "Renderer. Asset: " +
                              AssetID().AsUTF8String()),
              1u);
  }
}

TEST(ZelMediaSourceQualityOfService, FramesTheNodeAlreadyHasEndTheRenderFromMemory) {
  // A render ends early only if three things hold: the status is 200 or 220, the report names the
  // frame, and the frame is in memory. The last three rows each take one of them away.
  struct Row {
    const char* name;
    uint32_t status;
    bool inMemory;
    bool named;
    bool ends;
  } rows[] = {
      {"200 naming a frame in memory", 200, true, true, true},
      {"220 naming a frame in memory", 220, true, true, true},
      {"320 changes nothing", 320, true, true, false},
      {"an empty frame list changes nothing", 200, true, false, false},
      {"a frame in neither cache", 200, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reports r;
    r.mSource->SetMediaOnlineStatus(100, false);
    auto client = RecordingFrameClient::Create();
    const Guid c = Guid::CreateUnique(), remote = Guid::CreateUnique();
    auto render =
        MakeRender(ZelMedia::Asynchronous, c, FrameTime(2, kFps), Format(64, 36), client, 7, 70);
    r.mSource->InsertPendingRenderForTesting(render);
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    cluster->AddRequest(r.mSource->GetWeakReference(), render->mRequestID);
    FrameRef frame = FlatFrame(64, 36, 77);
    // The frame is stored under the node's hash alone. The render waits under the client hash c,
    // so the frame can be found only through the pair that the report supplies.
    if (row.inMemory) Jd::SharedVideoFrameCache::InsertIntoCache(frame, remote, 0);

    P::ZelMediaQualityOfService report(render->mRequestID, row.status, 100,
                                       P::ZelMediaQualityOfService::kTypeVideo);
    if (row.named) report.frames = {{c, remote}};
    r.Send(Road::Reply, report);

    if (row.ends) {
      ASSERT_TRUE(client->WaitForCalls(1));
      EXPECT_EQ(client->Calls()[0].kind, Kind::Completed);
      // Comparing the pointers proves that the client got the very frame that was put into the
      // cache, not a copy or a placeholder of the same size.
      EXPECT_EQ(client->Calls()[0].frame.Get(), frame.Get());
      EXPECT_EQ(cluster->GetRequestCount(), 0u);
      // The node is told to stop; here no node serves the source.
      EXPECT_EQ(r.mTraces.Count("CancelRenderRequestOnServer: No RPC available."), 1u);
      // The node's hash was learned: memory answers for the client hash through it.
      Jd::SharedVideoFrameCache::ClearForTesting();
      Jd::SharedVideoFrameCache::InsertIntoCache(frame, remote, 0);
      Guid learned;
      FrameRef again;
      EXPECT_EQ(ZelMediaSource::RetrieveFrameFromVFMemoryCache(c, ZelMedia::MemoryCacheOnly,
                                                               learned, again),
                0);
      EXPECT_EQ(again.Get(), frame.Get());
    } else {
      // There is no event to wait for when nothing should happen. The check relies on Send, which
      // by the reply road returns only after the handler has finished.
      EXPECT_EQ(client->Count(), 0u);
      EXPECT_EQ(r.mSource->GetPendingRenderCount(), 1u);
      EXPECT_EQ(r.mTraces.Count("CancelRenderRequestOnServer"), 0u);
      // The render is still pending, so its table entry is still there. It was added by hand and
      // is removed by hand, because other checks expect the process-wide table to be empty.
      cluster->RemoveRequest(render->mRequestID);
    }
  }
}

// Against the simulator: notifications it sends, and frames it already has.
TEST(ZelMediaSourceQualityOfServiceLive, NotificationsMoveTheSourceAndAnOfflineOneNamesTheNode) {
  const CatalogAsset raw = AssetCatalog::FromFile(CatalogPath()).Named("raw");
  QualityFixture f(raw.Identifier());
  ASSERT_EQ(f.Failure(), "");
  // Has to come before Connect, because the preflight is requested once the connection is up. With
  // 101 the source starts out pending, so the later move to online can be put down to the
  // notification.
  ASSERT_TRUE(f.Node().Control("sim.SetPreflight", R"({"mediaOnlineStatus": 101})"));
  PostedMessages messages;
  messages.Drain();  // what earlier tests left in the queue
  TraceCapture traces;
  auto source = f.MakeSource(VideoAt(raw.width, raw.height, kFps));
  ASSERT_TRUE(f.Connect());
  // Before the preflight has been seen, the source would be not online for the simple reason that
  // nobody had told it anything.
  ASSERT_TRUE(WaitUntil([&] { return f.MediaInfo().Preflights().size() == 1; }));
  EXPECT_FALSE(source->IsOnline());

  // This report is built from the source's identifier, not from a request ID, so no render has to
  // be under way for it to arrive.
  P::ZelMediaQualityOfService online(source->GetRenderableSourceIdentifier(), 0, 100, 1);
  ASSERT_TRUE(f.Node().Notify(online));
  ASSERT_TRUE(WaitUntil([&] { return source->IsOnline(); }));

  P::ZelMediaQualityOfService offline(source->GetRenderableSourceIdentifier(), 0, 102, 1);
  ASSERT_TRUE(f.Node().Notify(offline));
  ASSERT_TRUE(WaitUntil([&] { return traces.Count("reported that media is offline.") > 0; }));
  EXPECT_EQ(traces.Count("Velmora Renderer with IP: 127.0.0.1, reported that media is offline. "
                         "Asset: " +
                         source->GetRenderableSourceIdentifier().AsUTF8String()),
            1u);
  // Each poll empties the queue, so the condition holds on the poll whose batch contains exactly
  // one such message.
  ASSERT_TRUE(WaitUntil(
      [&] { return CountOf(messages.Drain(), Tn::MediaInfoDeletedMessage::MessageID()) == 1; }));
}

TEST(ZelMediaSourceQualityOfServiceLive, AFrameTheNodeAlreadyHasComesFromMemoryWithOneCancel) {
  const CatalogAsset raw = AssetCatalog::FromFile(CatalogPath()).Named("raw");
  // With GOPs off, one request leads to one render on the node, which the count of renders at the
  // end depends on.
  SourceSwitch noGOPs("ZelMediaSource.IsGOPEnabled", "false");
  QualityFixture f(raw.Identifier());
  ASSERT_EQ(f.Failure(), "");
  auto source = f.MakeSource(VideoAt(raw.width, raw.height, kFps));
  ASSERT_TRUE(f.Connect());
  ASSERT_TRUE(WaitUntil([&] { return source->IsOnline(); }));
  const int64_t frameNumber = 5;
  ASSERT_TRUE(f.Node().Control("sim.AlreadyHas",
                               R"({"asset": "raw", "frame": 5, "status": 200, "count": 1})"));
  // Another source of the asset rendered it: memory holds it under the node's hash.
  const Tn::FrameFormat format = Format(raw.width, raw.height);
  // The render quality the request is sent with follows from its render context.
  const pkRenderContext context{2, 1.0, 0.0};
  // The quality is part of what the node's hash is computed from. This context must therefore
  // equal the one passed to RenderVideo below; with another one the frame could end up in memory
  // under a hash the node does not name.
  const int32_t quality =
      ZelMediaSource::ResolveRenderSettings(context, ZelMedia::Asynchronous, 4).quality;
  const Guid remote = RemoteHash(raw.Identifier(), frameNumber,
                                 P::RenderVideoQuality(quality, 32, raw.width, raw.height));
  FrameRef frame = FlatFrame(raw.width, raw.height, 99);
  Jd::SharedVideoFrameCache::InsertIntoCache(frame, remote, 0);

  auto client = RecordingFrameClient::Create();
  FrameRef out;
  uint32_t hostID = 0;
  ASSERT_EQ(
      source->RenderVideo(source->GetRenderableSourceIdentifier(), FrameTime(frameNumber, kFps),
                          format, {2, 1.0, 0.0},
                          Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), 1, out, &hostID),
      0);
  ASSERT_TRUE(client->WaitForCalls(1));
  EXPECT_EQ(client->Calls()[0].kind, Kind::Completed);
  EXPECT_EQ(client->Calls()[0].frame.Get(), frame.Get());
  // The cancel travels to the node separately from the answer to the client, so it may arrive
  // later and has to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return f.Node().Cancels().size() == 1; }));
  const auto renders = f.Node().Renders();
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_EQ(RestartableNode::Member(renders[0], "reply"), "alreadyhas");
  EXPECT_EQ(f.Node().Cancels()[0], RestartableNode::Member(renders[0], "request"));
}

}  // namespace
}  // namespace zeltest
