// The video road of a media source against what it is built on, in one run:
// a memory hit of GetVideoFrame against the same client frame hash and a
// bare map lookup under a mutex; 1080p DCT frames through the whole road
// (simulator process, transport, cluster store, decode, completion) against
// decompressing the same payloads in a loop; and a 15-frame 1080p GOP through
// the road against the GOP codec's own decode of the same payload. The
// simulator serves pre-encoded payloads, so the node's drawing and coding
// are not counted. Items are frames.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tests/peers/support/RenderAnswers.h"
#include "../tools/ClusterDemoPeers.h"
#include "BenchPeers.h"
#include "codec/ZelCodec.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxmediatypes/PixelFormats.h"
#include "ry/RenderFrameClient.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "zelcl/ZelCL.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

constexpr int kWidth = 1920, kHeight = 1080, kGOP = 15;
constexpr int64_t kPayloadPeriod = 8;  // distinct single-frame payloads
constexpr int kHitFrames = 8;          // frames the memory-hit rows cycle through
constexpr int64_t kFirstGOP = 3000;    // GOP rows start far from the frame rows' frames
constexpr auto kWait = std::chrono::seconds(30);
std::chrono::steady_clock::time_point Deadline() {
  return std::chrono::steady_clock::now() + kWait;
}

// An hour at 25 frames per second: every iteration asks for a frame or a GOP
// never asked before, so nothing comes from a cache.
constexpr const char* kCatalog = R"({"assets": [{
  "name": "bench", "production": "bench", "version": "1", "asset": "road", "group": 0,
  "video": {"width": 1920, "height": 1080, "frameRate": 25, "duration": 3600, "gopSize": 15,
            "codec": "DCTx", "quality": 85}}]})";

// The simulator, the cluster connected to it and one source of the bench asset.
struct Road {
  Road() { ready = SetUp(); }
  bool SetUp() {
    documents = std::filesystem::temp_directory_path() /
                ("zelmedia-videoroad-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(documents);
    setenv("ZELMEDIA_DOCUMENTS", documents.c_str(), 1);
    auto* db = moxcore::debug::DebugDatabase::Instance();
    db->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
    const std::filesystem::path catalogFile = documents / "catalog.json";
    std::ofstream(catalogFile) << kCatalog;
    catalog = zeltest::AssetCatalog::FromJSON(kCatalog);
    asset = catalog.Named("bench");

    const Guid uid = Guid::CreateUnique();
    if (!sim.Start(zeltools::DefaultSimulator(), uid, catalogFile.string()))
      return Fail("the simulator did not start");
    auto period = ser::MakeArray();
    ser::AppendToArray(period, ser::MakeValue(kPayloadPeriod));
    if (!sim.Call("sim.SetPayloadMemo", period)) return Fail("the simulator has no payload memo");

    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    ZelCL::Testing::LogIn();
    ZelCL::Testing::SetEnclosureText(u"12.5");
    ZelCL::RenderNode node;
    node.name = ImmutableString("sim");
    node.uid = uid;
    node.ip = "127.0.0.1";
    node.rpcPort = uint16_t(sim.Port("rpc"));
    node.btsPort = uint16_t(sim.Port("bts"));
    ZelMedia::InitializeZelCluster({node});
    if (!WaitUntil([&] {
          ZelCL::RenderNode n;
          return ZelMedia::GetRenderNode(uid, n);
        }))
      return Fail("the node did not become available");

    auto cluster = ZelMedia::ZelCluster::GetInstance();
    info = zeltools::DemoMediaInfo::Create(asset.Identifier());
    if (!cluster || !info->Register(cluster)) return Fail("no RPC client for the source");
    ZelMedia::ZelMediaSource::Create(source, asset.Identifier(), asset.AudioDescription(),
                                     asset.VideoDescription(), asset.Duration(),
                                     ImmutableString("bench"), 0, info->Id());
    if (!source) return Fail("no media source");
    source->SetMediaOnlineStatus(ZelMediaProtocol::kMediaOnlineStatus_Online, false);
    format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
    format.frameRect = {0, 0, kWidth, kHeight};
    format.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
    format.renderQuality = 4;

    // The frames of the memory-hit rows, asked once through the road; the
    // first also brings the GOP index the GOP rows need.
    for (int i = 0; i < kHitFrames; ++i) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      if (source->GetVideoFrame(Time(i), format, prefs, false, frame) < 0 || !frame)
        return Fail("a frame did not come through the road");
      hitKeys.push_back(
          source->GetIdentifierForSourceVideo(asset.Identifier(), Time(i), format, prefs));
      hitMap[hitKeys.back()] = std::make_shared<Olm::InterfaceRef<Kw::IVideoFrame>>(frame);
    }
    nextFrame = kHitFrames;
    if (!WaitUntil([&] {
          return ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(asset.Identifier()) != nullptr;
        }))
      return Fail("the GOP index was not registered");
    for (int64_t i = 0; i < kPayloadPeriod; ++i)
      framePayloads.push_back(
          zeltest::CompressedFrameNow(asset, i, format.pixelFormat, kWidth, kHeight));
    gopPayload = zeltest::CompressedGOPNow(0, kGOP, kWidth, kHeight, 25);
    // One GOP through the road, so the node's GOP payload is made before any row runs.
    auto client = zeltools::DemoFrameClient::Create();
    Tn::FrameFormat gopFormat = format;
    gopFormat.renderQuality = 2;
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    uint32_t hostID = 0;
    if (source->RenderVideo(asset.Identifier(), Time(nextGOP++ * kGOP), gopFormat,
                            pkRenderContext(), client, 0, out, &hostID) < 0 ||
        (!out && !client->WaitForCount(1, Deadline())))
      return Fail("the first GOP did not come through the road");
    return true;
  }
  ~Road() {
    source.Reset();
    if (auto cluster = ZelMedia::ZelCluster::GetInstance())
      cluster->RemoveSource(info ? info->Id() : Guid());
    ZelMedia::TerminateZelCluster();
    ZelCL::Shutdown();
    sim.Stop();
    std::error_code ec;
    std::filesystem::remove_all(documents, ec);
  }
  bool Fail(const char* why) {
    error = why;
    return false;
  }
  static bool WaitUntil(const std::function<bool()>& cond) {
    const auto end = Deadline();
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  moxmediatypes::TickTime Time(int64_t frame) const { return asset.FrameTime(frame); }

  std::filesystem::path documents;
  zeltest::AssetCatalog catalog;
  zeltest::CatalogAsset asset;
  zeltools::Simulator sim;
  Olm::InterfaceRef<zeltools::DemoMediaInfo> info;
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
  Tn::FrameFormat format;
  Kw::BinaryData prefs;
  std::vector<Guid> hitKeys;
  std::mutex hitMutex;
  std::unordered_map<Guid, std::shared_ptr<Olm::InterfaceRef<Kw::IVideoFrame>>> hitMap;
  int64_t nextFrame = 0, nextGOP = kFirstGOP;
  std::vector<std::vector<uint8_t>> framePayloads;
  std::vector<uint8_t> gopPayload;
  bool ready = false;
  std::string error = "not set up";
};
// Made by the first row that runs, ended by main.
Road* gRoad = nullptr;
Road& TheRoad() {
  if (!gRoad) gRoad = new Road;
  return *gRoad;
}
bool Ready(benchmark::State& state) {
  if (TheRoad().ready) return true;
  state.SkipWithError(TheRoad().error.c_str());
  return false;
}

void BM_GetVideoFrameMemoryHit(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  int i = 0;
  for (auto _ : state) {
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    Olm::Result res =
        r.source->GetVideoFrame(r.Time(i++ % kHitFrames), r.format, r.prefs, false, frame);
    if (res < 0 || !frame) {
      state.SkipWithError("not a memory hit");
      break;
    }
  }
}
BENCHMARK(BM_GetVideoFrameMemoryHit);

void BM_HashAndMapLookup(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  int i = 0;
  for (auto _ : state) {
    const Guid h = r.source->GetIdentifierForSourceVideo(
        r.asset.Identifier(), r.Time(i++ % kHitFrames), r.format, r.prefs);
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    {
      std::lock_guard<std::mutex> lock(r.hitMutex);
      auto it = r.hitMap.find(h);
      if (it != r.hitMap.end()) frame = *it->second;
    }
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_HashAndMapLookup);

// Argument: requests in flight. 1 is a synchronous caller asking one frame
// after the other; more is a host asking ahead, as playback does, so the
// node's and the transport's latency overlap the decoding.
void BM_DCTFramesThroughTheRoad(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  const int64_t window = state.range(0);
  if (window == 1) {
    for (auto _ : state) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      Olm::Result res =
          r.source->GetVideoFrame(r.Time(r.nextFrame++), r.format, r.prefs, false, frame);
      if (res < 0 || !frame) {
        state.SkipWithError("a frame did not come through the road");
        break;
      }
    }
  } else {
    auto client = zeltools::DemoFrameClient::Create();
    uint64_t asked = 0;
    auto ask = [&] {
      Olm::InterfaceRef<Kw::IVideoFrame> out;
      uint32_t hostID = 0;
      ++asked;
      return r.source->RenderVideo(r.asset.Identifier(), r.Time(r.nextFrame++), r.format,
                                   pkRenderContext(), client, 0, out, &hostID) >= 0 &&
             !out;
    };
    bool ok = true;
    for (int64_t i = 0; ok && i + 1 < window; ++i) ok = ask();
    for (auto _ : state) {
      // One more asked, the oldest outstanding one waited for.
      if (!ok || !ask() || !client->WaitForCount(asked - uint64_t(window) + 1, Deadline())) {
        ok = false;
        state.SkipWithError("a frame did not come through the road");
        break;
      }
    }
    if (ok) client->WaitForCount(asked, Deadline());  // none left in flight for the next row
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DCTFramesThroughTheRoad)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DCTDecompressLoop(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  size_t i = 0;
  for (auto _ : state) {
    auto& p = r.framePayloads[i++ % r.framePayloads.size()];
    auto codec = ZelCodec::CreateVideoFrameCodec(p.data(), int(p.size()));
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    if (!codec || codec->DecompressVideoFrame(&frame, p.data(), uint32_t(p.size()), false) != 0) {
      state.SkipWithError("the payload does not decode");
      break;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DCTDecompressLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GOPThroughTheRoad(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  auto client = zeltools::DemoFrameClient::Create();
  uint64_t asked = 0;
  Tn::FrameFormat format = r.format;
  format.renderQuality = 2;  // a GOP render
  for (auto _ : state) {
    // The middle of a GOP never asked before: one RenderVideoEx, 15 frames decoded.
    const int64_t frame = r.nextGOP++ * kGOP + kGOP / 2;
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    uint32_t hostID = 0;
    if (r.source->RenderVideo(r.asset.Identifier(), r.Time(frame), format, pkRenderContext(),
                              client, 0, out, &hostID) < 0 ||
        !client->WaitForCount(++asked, Deadline())) {
      state.SkipWithError("a GOP did not come through the road");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kGOP);
}
BENCHMARK(BM_GOPThroughTheRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GOPDecodeLoop(benchmark::State& state) {
  if (!Ready(state)) return;
  Road& r = TheRoad();
  const auto& p = r.gopPayload;
  for (auto _ : state) {
    auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
    bool ok = codec &&
              codec->DecompressStart(p.data(), uint32_t(p.size()), nullptr, nullptr, nullptr) == 0;
    for (int i = 0; ok && i < kGOP; ++i) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      ok = codec->DecompressFrame(&frame) == 0 && frame;
    }
    if (!ok || codec->DecompressFinish() != 0) {
      state.SkipWithError("the GOP payload does not decode");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kGOP);
}
BENCHMARK(BM_GOPDecodeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_GetVideoFrameMemoryHit => BM_HashAndMapLookup;"
    "BM_DCTFramesThroughTheRoad/\\d+/real_time => BM_DCTDecompressLoop/real_time;"
    "BM_GOPThroughTheRoad/real_time => BM_GOPDecodeLoop/real_time");

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRoad && gRoad->ready)
    std::printf("payloads: %zu bytes per DCT frame, %zu bytes per GOP of %d frames\n",
                gRoad->framePayloads[0].size(), gRoad->gopPayload.size(), kGOP);
  // The documents folder holds every frame the rows stored; it goes with the road.
  delete gRoad;
  return 0;
}
