// The request road under load against two render nodes in processes of their
// own, which delay, refuse, break and split their answers at random: every
// request is answered once, with the frame it asked for or a failure, and
// nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "SourceTestSupport.h"
#include "peers/support/AssetCatalog.h"
#include "support/MovingPattern.h"
#include "support/RecordingFrameClient.h"

#if defined(__SANITIZE_THREAD__)
// The H.264 decoder hands frames between its own worker threads with atomics
// of a library built without ThreadSanitizer, which cannot see them; its
// buffers then look raced where the library orders them.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavutil.so\nrace:libavcodec.so\n";
}
#endif

namespace {

using namespace zeltest;
using ZelMedia::ZelMediaSource;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using ClientRef = Olm::InterfaceRef<RecordingFrameClient>;

constexpr int kThreads = 8;
constexpr int kRequests = 2000;
constexpr int kFramesAsked = 90;  // six 15-frame GOPs: requests meet, join and hit memory
constexpr auto kSyncBound = std::chrono::milliseconds(7500 + (kSanitized ? 5000 : 2500));

// Per node: random delays, 5 % refused, 1 % broken in ways the source can
// tell (the render ends), a third of the frames in several parts.
const char* const kNodeScripts[] = {
    R"({"delayMs": 0, "delayMaxMs": 40})",
    R"({"fault": "error", "chance": 0.05, "errorCode": -32010})",
    R"({"method": "RenderVideo", "fault": "noframes", "chance": 0.004})",
    R"({"method": "RenderVideo", "fault": "badpayload", "chance": 0.003})",
    R"({"fault": "type14", "chance": 0.003})",
    R"({"method": "RenderVideo", "parts": 3, "chance": 0.3})",
};

class GOPsOn {
 public:
  GOPsOn() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
  ~GOPsOn() {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
};

enum class Road { Sync, Async, Prefetch, GOP };

struct Outcome {
  Road road;
  int source;
  int64_t frame;
  bool ok = false;          // sync: a frame came back
  int64_t readNumber = -1;  // the strip of the frame handed out, -1 without one
  std::chrono::milliseconds took{0};
};

TEST(ZelMediaSourceRoadConcurrency, TwoNodesFourSourcesEightThreadsMixedRequests) {
  const auto catalog = AssetCatalog::FromFile(CatalogPath());
  GOPsOn gops;
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ForgetSharedFrameState();
  ZelCL::Initialize();
  ZelCL::Testing::Reset();
  RenderBalance balance;
  {
    SimNode nodes[2];
    for (auto& n : nodes) {
      ASSERT_TRUE(n.Ok());
      ASSERT_TRUE(n.Call("sim.Seed", [] {
        auto p = ser::MakeArray();
        ser::AppendToArray(p, ser::MakeValue(int64_t(23)));
        return p;
      }()));
      for (const char* s : kNodeScripts) ASSERT_TRUE(n.Script(ser::JSONParse(s)));
    }
    ZelMedia::InitializeZelCluster({nodes[0].Node(), nodes[1].Node()});
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    for (auto& n : nodes) ASSERT_TRUE(WaitAvailable(cluster, n.Uid()));

    // The cluster places a media info on a node at random: register until
    // each node holds one.
    Olm::InterfaceRef<RecordingMediaInfo> infos[2];
    for (int tries = 0; tries < 200 && !(infos[0] && infos[1]); ++tries) {
      auto info = RecordingMediaInfo::Create(cluster);
      auto rpc = info->Register(cluster);
      ASSERT_TRUE(rpc);
      for (int k = 0; k < 2; ++k)
        if (!infos[k] && rpc->GetPort() == nodes[k].Node().rpcPort) infos[k] = info;
    }
    ASSERT_TRUE(infos[0] && infos[1]) << "the cluster never placed a media info on each node";

    Olm::StationUtils::ManagedStation station;
    const char* assets[4] = {"ntsc", "raw", "locator", "demo"};
    std::vector<Olm::InterfaceRef<ZelMediaSource>> sources;
    std::vector<CatalogAsset> assetOf;
    for (int i = 0; i < 4; ++i) {
      const auto& a = catalog.Named(assets[i]);
      Olm::InterfaceRef<ZelMediaSource> s;
      ZelMediaSource::Create(s, a.Identifier(), a.AudioDescription(), a.VideoDescription(),
                             a.Duration(), station.GetStationID(), 0, infos[i / 2]->Id());
      ASSERT_TRUE(s);
      s->SetMediaOnlineStatus(100, false);
      sources.push_back(s);
      assetOf.push_back(a);
    }

    std::vector<ClientRef> clients;
    for (int t = 0; t < kThreads; ++t) clients.push_back(RecordingFrameClient::Create());
    std::vector<Outcome> outcomes(kRequests);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 rng(1000 + t);
        for (int i; (i = next++) < kRequests;) {
          Outcome& o = outcomes[i];
          const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
          o.road = kind < 35   ? Road::Sync
                   : kind < 70 ? Road::Async
                   : kind < 85 ? Road::Prefetch
                               : Road::GOP;
          o.source = std::uniform_int_distribution<int>(0, 3)(rng);
          o.frame = std::uniform_int_distribution<int64_t>(0, kFramesAsked - 1)(rng);
          auto& source = *sources[o.source];
          const auto& asset = assetOf[o.source];
          // Now and then a time between two frames, which shows the earlier one.
          const auto time = TickTime::TicksToTime(asset.FrameTime(o.frame).GetTicks() +
                                                  (i % 5 == 0 ? asset.TicksPerFrame() / 2 : 0));
          // A synchronous call asks at quality 4 under no intent, which sends quality 4 and
          // so the GOP index; intent 3 at quality 2 renders the GOP holding the frame.
          const auto format = Format(256, 144, o.road == Road::Sync ? 4 : 2);
          const pkRenderContext context{o.road == Road::GOP ? 3 : 2, 1.0, 0.0};
          const auto started = std::chrono::steady_clock::now();
          const auto client = Olm::InterfaceRef<Ry::IRenderFrameClient>(clients[t].Get());
          if (o.road == Road::Sync) {
            FrameRef frame;
            o.ok = source.GetVideoFrame(time, format, Kw::BinaryData(), false, frame) >= 0 && frame;
            o.readNumber = o.ok ? ReadPatternNumber(frame) : -1;
          } else if (o.road == Road::Prefetch) {
            source.PrefetchVideo(source.GetRenderableSourceIdentifier(), time, format, context,
                                 client, uint64_t(i), nullptr);
          } else {
            // A memory hit hands the frame out at once and calls no client.
            FrameRef frame;
            o.ok = source.RenderVideo(source.GetRenderableSourceIdentifier(), time, format, context,
                                      client, uint64_t(i), frame, nullptr) >= 0 &&
                   frame;
            o.readNumber = o.ok ? ReadPatternNumber(frame) : -1;
          }
          o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - started);
        }
      });
    for (auto& t : threads) t.join();

    // Every asynchronous request is answered exactly once, whatever the node did.
    auto unanswered = [&] {
      std::set<uint64_t> told;
      for (const auto& c : clients)
        for (const auto& call : c->Calls()) told.insert(call.context);
      std::vector<int> left;
      for (int i = 0; i < kRequests; ++i)
        if ((outcomes[i].road == Road::Async || outcomes[i].road == Road::GOP) && !outcomes[i].ok &&
            !told.count(uint64_t(i)))
          left.push_back(i);
      return left;
    };
    if (!WaitUntil([&] { return unanswered().empty(); }, std::chrono::seconds(180))) {
      std::string missing;
      auto left = unanswered();
      for (size_t k = 0; k < left.size() && k < 20; ++k) {
        const Outcome& o = outcomes[left[k]];
        missing += " " + std::to_string(left[k]) + ":" + std::to_string(int(o.road)) + "/" +
                   std::to_string(o.source) + "/" + std::to_string(o.frame);
      }
      size_t pending = 0;
      for (auto& s : sources) pending += s->GetPendingRenderCount();
      FAIL() << left.size() << " requests without a callback; pending renders " << pending
             << ", cluster requests " << cluster->GetRequestCount()
             << "; the first (road/source/frame):" << missing;
    }
    std::map<uint64_t, int> callsOf;
    std::map<uint64_t, FrameRef> frameOf;
    for (const auto& c : clients)
      for (const auto& call : c->Calls()) {
        callsOf[call.context]++;
        frameOf[call.context] = call.frame;
        EXPECT_NE(call.kind, RecordingFrameClient::Kind::Cancelled) << "request " << call.context;
      }
    int syncOk = 0, framesChecked = 0;
    for (int i = 0; i < kRequests; ++i) {
      const Outcome& o = outcomes[i];
      SCOPED_TRACE("request " + std::to_string(i) + " on source " + std::to_string(o.source) +
                   " for frame " + std::to_string(o.frame));
      if (o.road == Road::Sync) EXPECT_LE(o.took, kSyncBound);
      if (o.ok) {
        syncOk += o.road == Road::Sync;
        ++framesChecked;
        EXPECT_EQ(o.readNumber, o.frame);
      }
      // A prefetch that hit memory is not called back; one that was sent is, once.
      if (o.road == Road::Sync) continue;
      if (o.road == Road::Prefetch)
        EXPECT_LE(callsOf[uint64_t(i)], 1);
      else
        EXPECT_EQ(callsOf[uint64_t(i)], o.ok ? 0 : 1);
      if (o.road != Road::Prefetch && frameOf[uint64_t(i)]) {
        ++framesChecked;
        EXPECT_EQ(ReadPatternNumber(frameOf[uint64_t(i)]), o.frame);
      }
    }
    // Most requests get their frame: the faults are few.
    EXPECT_GT(syncOk, 0);
    EXPECT_GT(framesChecked, kRequests / 2);

    // After the last answer nothing is pending anywhere.
    EXPECT_TRUE(WaitUntil(
        [&] {
          size_t pending = 0;
          for (auto& s : sources) pending += s->GetPendingRenderCount();
          return pending == 0 && cluster->GetRequestCount() == 0;
        },
        std::chrono::seconds(60)))
        << "renders or requests left pending";
    EXPECT_TRUE(balance.Balanced());
    // The load went where it was meant to: both nodes, GOPs, and every kind of fault.
    std::map<std::string, int> seen;
    for (auto& n : nodes) {
      auto answers = n.Answers();
      EXPECT_FALSE(answers.empty()) << "a node got no request";
      for (const auto& a : answers) {
        auto text = [&](const char* k) {
          return boost::any_cast<std::string>(*ser::GetVariantInObject(a, k));
        };
        seen[text("name")]++;
        if (!text("fault").empty()) seen["fault " + text("fault")]++;
      }
    }
    int errorsTold = 0;
    for (const auto& c : clients)
      for (const auto& call : c->Calls())
        errorsTold += call.kind == RecordingFrameClient::Kind::Error;
    std::string summary;
    for (const auto& [k, v] : seen) summary += " " + k + "=" + std::to_string(v);
    SCOPED_TRACE("node calls:" + summary);
    for (const char* k : {"RenderVideo", "RenderVideoEx", "GetGOPIndex", "fault error"})
      EXPECT_GT(seen[k], 0) << k;
    EXPECT_GT(seen["fault noframes"] + seen["fault badpayload"] + seen["fault type14"], 0);
    EXPECT_GT(errorsTold, 0);
    sources.clear();
    for (auto& info : infos) info.Reset();
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  ZelCL::Shutdown();
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
  ForgetSharedFrameState();
}

}  // namespace
