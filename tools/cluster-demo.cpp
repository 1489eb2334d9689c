// The cluster on loopback: the render-node simulator in a process of its own,
// the connection that carries the logged-in server's rate limit, a dropped RPC
// session and the reconnect; then a single frame, a three-part frame, an
// 8-frame GOP, the asset's GOP index and a two-block audio prefetch asked for
// through the node's RPC client, each arrival decoded, and what landed in the
// disk caches read back. One line per step on stdout, traces on stderr.
#include <algorithm>
#include <atomic>
#include <boost/any.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/peers/support/AssetCatalog.h"
#include "../tests/peers/support/ConnectingMediaInfo.h"
#include "../tests/peers/support/PeerProcess.h"
#include "../tests/peers/support/StandInMediaSource.h"
#include "../tests/support/AudioSignal.h"
#include "../tests/support/MovingPattern.h"
#include "ClusterDemoPeers.h"
#include "FramesPicture.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ClusterContracts.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/RenderRequests.h"
#include "cluster/VideoGOPInfo.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaCache.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "codec/ZelCodec.h"
#include "kw/DataCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/RPCClient.h"
#include "moxmediatypes/PixelFormats.h"
#include "moxtransport/SocketTransport.h"
#include "olm/Station.h"
#include "ry/RenderFrameClient.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/PeakAudio.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "tn/MediaInfoDeletedMessage.h"
#include "tn/Tn.h"
#include "zelcl/ZelCL.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;
using zeltools::DefaultSimulator;
using zeltools::DemoFrameClient;
using zeltools::DemoMediaInfo;
using zeltools::Simulator;

// The bound for a single step. The texts of Fail and of many messages below spell out "10 s", so
// they have to change together with this value.
constexpr auto kStepTimeout = std::chrono::seconds(10);
// For all answers together: coding a GOP on a loaded machine, or under a
// sanitizer, takes a while.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);
namespace zp = ZelMediaProtocol;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

// The cluster's state is only observable by asking, so steps are bounded polls.
template <class F>
bool Within(F&& cond) {
  // The condition runs at least once, and once more after the deadline, so a change during the
  // last sleep still counts. It may run thousands of times, so a condition with side effects must
  // add up its results across calls, as the ones that drain the UI queue do.
  auto end = std::chrono::steady_clock::now() + kStepTimeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The node's description is thrown away; what counts is whether the lookup succeeds, which it does
// not while the node's session is down.
bool Available(const Guid& uid) {
  ZelCL::RenderNode n;
  return ZelMedia::GetRenderNode(uid, n);
}

// Reports a step that ran into its time limit and returns the exit status 1, so callers can return
// or store the result directly. The flush puts the line out before any teardown that follows.
int Fail(const char* step) {
  std::printf("FAILED: %s did not happen within 10 s\n", step);
  std::fflush(stdout);
  return 1;
}

// The counterpart of Fail for something absent or unanswered, where naming a time limit would
// mislead.
int Missing(const char* what) {
  std::printf("FAILED: missing %s\n", what);
  std::fflush(stdout);
  return 1;
}

// Stands where a media source stands: prints every arrival and keeps it.
class PrintingReceiver final : public zeltest::StandInMediaSource {
 public:
  // What Wait hands out and Decode interprets. kind is one of "GOP", "frame", "GOP index" and
  // "audio", and Decode chooses its parser by comparing these texts.
  struct Arrival {
    std::string kind;
    RecycledMemory::Ptr bytes;  // the whole message, or the GOP index payload
  };
  static Olm::InterfaceRef<PrintingReceiver> Create(zp::RenderableSourceIdentifier id) {
    return Olm::InterfaceRef<PrintingReceiver>::Attach(new PrintingReceiver(std::move(id)));
  }

  // The header is parsed here just to label the arrival and to count its parts; the whole message
  // is kept, and Decode parses it again. More than one frame in the response makes it a GOP, so
  // the 8-frame request is told from the single frames without looking at the request.
  Olm::Result OnReceiveVideoMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    zp::ZelMediaVideoBinaryTransferResponseHeader h;
    uint64_t offset = 0;
    if (!ZelCluster::ReadVideoBinaryTransferResponseHeader(m->GetData(), m->GetSize(), offset, h))
      return Olm::kResultFailure;
    Arrive(id, h.mRenderVideoResponseHeader.frames.size() > 1 ? "GOP" : "frame", m,
           h.mBinaryTransferResponseHeader.parts);
    return Olm::kSuccess;
  }
  // Here the bytes are the bare index without a transfer header, which is why Decode reads them
  // from their first byte, unlike the video and audio messages.
  void OnReceiveGOPIndexMessageBuffer(const Guid& id, const RecycledMemory::Ptr& payload,
                                      const zp::ZelMediaQualityOfService&) override {
    Arrive(id, "GOP index", payload, 1);
  }
  Olm::Result OnReceiveAudioMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    Arrive(id, "audio", m, 1);
    return Olm::kSuccess;
  }
  void UpdateQualityOfService(const zp::ZelMediaQualityOfService&, bool) override {}
  void CancelAllRequests() override {}

  // The arrival for the request, or nothing when the deadline passed.
  std::optional<Arrival> Wait(const Guid& request, std::chrono::steady_clock::time_point deadline) {
    // An arrival from before the call is found at once, because the predicate is tested before the
    // first wait. The requests can therefore be waited for in any order. The result is a copy and
    // the entry stays in the map, so asking again for the same request gives it again.
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mArrived.wait_until(lock, deadline, [&] { return mArrivals.count(request) > 0; }))
      return std::nullopt;
    return mArrivals[request];
  }

 private:
  explicit PrintingReceiver(zp::RenderableSourceIdentifier id)
      : StandInMediaSource(std::move(id)) {}
  // Called from the receive callbacks while the main thread may sit in Wait, so the map changes
  // under the mutex and the waiters are woken afterwards. notify_all is needed because a waiter
  // checks for its own request id. A second arrival for the same id replaces the first.
  void Arrive(const Guid& id, const char* kind, const RecycledMemory::Ptr& bytes, uint32_t parts) {
    std::printf("arrived: %-9s request %s, %zu bytes, %u part%s assembled\n", kind,
                id.AsUTF8String().c_str(), bytes->GetSize(), parts, parts == 1 ? "" : "s");
    std::lock_guard<std::mutex> lock(mMutex);
    mArrivals[id] = {kind, bytes};
    mArrived.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::map<Guid, Arrival> mArrivals;
};

// Sends a call and waits for its answer; false on an RPC error or a time-out.
bool Ask(const std::shared_ptr<moxmarshal::RPCClient>& rpc, const ser::VariantPtr& call) {
  // The promise is shared with both callbacks because an answer can come after the wait has timed
  // out and this function has returned; a promise on the stack would be gone by then. True means
  // that the call was answered, while the media itself reaches the receiver separately.
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  rpc->SendRequest(
      call, [promise](const ser::VariantPtr&, int64_t) { promise->set_value(true); },
      [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(false); });
  return future.wait_for(kStepTimeout) == std::future_status::ready && future.get();
}

zp::ZelMediaRenderVideoFrameRequest FrameRequest(const zp::RenderableSourceIdentifier& source,
                                                 int32_t w, int32_t h) {
  // Both the request id and the frame id are new on each call. The frame id later serves as the
  // disk cache key, so items left by earlier runs cannot be mistaken for this run's.
  return zp::ZelMediaRenderVideoFrameRequest(
      Guid::CreateUnique(), source, 0, moxmediatypes::kTime_Zero,
      moxmediatypes::kPixelFormat_YUV420P_V12_8u, moxmediatypes::kPixelAspectRatio_Square, 0,
      zp::RenderVideoQuality(4, 32, w, h), Guid::CreateUnique(), 0, pkRenderContext());
}

// What the codec family makes of an arrival, as one line; empty when it fails.
std::string Decode(const PrintingReceiver::Arrival& a) {
  char line[160];
  if (a.kind == "GOP index") {
    zp::VideoGOPInfoList gops;
    // The index parser reports bad bytes by throwing. That is turned into the empty string here,
    // so callers have one way to recognise a failure. An index without GOPs counts as a failure as
    // well, since back() below needs an element.
    try {
      zp::FromBinary(a.bytes->GetData(), a.bytes->GetSize(), gops);
    } catch (const std::exception&) {
      return {};
    }
    if (gops.empty()) return {};
    std::snprintf(line, sizeof line, "%zu GOPs, the last ending at tick %lld", gops.size(),
                  static_cast<long long>(gops.back().end.GetTicks()));
    return line;
  }
  if (a.kind == "audio") {
    zp::ZelMediaAudioBinaryTransferResponseHeader h;
    uint64_t offset = 0;
    if (!ZelCluster::ReadAudioBinaryTransferResponseHeader(a.bytes->GetData(), a.bytes->GetSize(),
                                                           offset, h))
      return {};
    const auto& audio = h.mPrefetchAudioResponseHeader;
    for (const auto& b : audio.mAudioBlocks) {
      // Block offsets count from the end of the transfer header, not from the start of the
      // message. The sum is formed in 64 bits because two large 32-bit values could wrap around
      // and pass the check.
      if (uint64_t(b.offset) + b.size > a.bytes->GetSize() - offset) return {};
      const uint8_t* p = a.bytes->GetData() + offset + b.offset;
      auto codec = ZelCodec::CreateAudioBlockCodec(const_cast<uint8_t*>(p), int(b.size));
      // The codec writes one separate buffer per channel, each of audio.size samples, so it gets
      // an array of pointers into these vectors. One block that does not decode makes the whole
      // arrival fail.
      std::vector<std::vector<float>> channels(audio.channels, std::vector<float>(audio.size));
      std::vector<float*> out;
      for (auto& c : channels) out.push_back(c.data());
      if (!codec ||
          codec->DecompressAudioBlock(p, b.size, out.data(), audio.size, audio.channels) != 0)
        return {};
    }
    std::snprintf(line, sizeof line, "%zu PCMx blocks of %u samples x %u channels",
                  audio.mAudioBlocks.size(), audio.size, audio.channels);
    return line;
  }
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  uint64_t offset = 0;
  if (!ZelCluster::ReadVideoBinaryTransferResponseHeader(a.bytes->GetData(), a.bytes->GetSize(),
                                                         offset, h))
    return {};
  // The codecs take a pointer to writable bytes, so they work on a copy of what follows the header
  // and the receiver's stored message stays as it arrived.
  std::vector<uint8_t> payload(a.bytes->GetData() + offset,
                               a.bytes->GetData() + a.bytes->GetSize());
  if (a.kind == "GOP") {
    auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
    uint32_t w = 0, hgt = 0, n = 0;
    // DecompressStart reports the picture size and the frame count, and the loop then pulls that
    // many frames in sequence. The count comes from the stream itself, so the printed line shows
    // what was really coded, not what was asked for.
    if (codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &hgt, &n) != 0)
      return {};
    for (uint32_t i = 0; i < n; ++i) {
      Olm::InterfaceRef<Kw::IVideoFrame> f;
      if (codec->DecompressFrame(&f) != 0 || !f) return {};
    }
    codec->DecompressFinish();
    std::snprintf(line, sizeof line, "%u frames of %u x %u", n, w, hgt);
    return line;
  }
  // A single frame can be coded in more than one way, so the codec is picked from the payload's
  // bytes, whereas the GOP branch names its codec directly.
  auto codec = ZelCodec::CreateVideoFrameCodec(payload.data(), int(payload.size()));
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  if (!codec ||
      codec->DecompressVideoFrame(&frame, payload.data(), uint32_t(payload.size()), false) != 0 ||
      !frame)
    return {};
  Kw::Rect b = frame->GetBounds();
  std::snprintf(line, sizeof line, "a frame of %d x %d", b.Width(), b.Height());
  return line;
}

// Every item of the cache folder, read back through a disk cache opened on
// it now; the keys are the folder's subfolders.
std::map<std::string, std::vector<std::string>> ListDiskCache(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::string>> items;
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  // A cache object of its own is opened on the folder, next to the one the cluster holds. What it
  // finds must therefore be on disk and not just in the cluster's memory, which is why callers
  // flush first.
  auto cache = Kw::CreateDataCacheInFilesystemAndManageDirectory(folder, managed, false);
  if (!cache) return items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string key;
    // Folder names are an encoded form of the keys. Files, and folders whose names do not decode,
    // are no cache items and are passed over.
    if (!it->is_directory() || !Kw::DecodeDataCacheFileName(it->path().filename().string(), key))
      continue;
    for (const auto& sub : cache->GetSubKeys(ImmutableString(key))) {
      RecycledMemory::Ptr bytes;
      // An item is listed only when its bytes can be read back completely, so being in the result
      // means more than that a folder exists.
      if (cache->Read(ImmutableString(key), sub, bytes) != Kw::kDataCacheReadCompleted) continue;
      std::printf("  %s  item %s  sub-key %s  %zu bytes\n", folder.filename().c_str(), key.c_str(),
                  sub.UTF8().c_str(), bytes->GetSize());
      items[key].push_back(sub.UTF8());
    }
  }
  return items;
}

// The demo's requests, each answered by the simulator on the binary sessions.
int RunRequests(Simulator& sim) {
  // Each request is first registered with the cluster under its id and then sent, because the
  // media comes back on another session and is matched to the receiver by that id. All requests
  // are sent before the first arrival is awaited; the answers are then checked together and the
  // registrations removed.
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  zp::RenderableSourceIdentifier asset(ImmutableString("Demo Production"), ImmutableString("1"),
                                       ImmutableString("Interview A-Cam"));
  auto info = DemoMediaInfo::Create(asset);
  auto receiver = PrintingReceiver::Create(asset);
  auto node = cluster ? info->Register(cluster) : nullptr;
  if (!node) return Missing("the node's RPC client");
  auto rpc = node->GetRPCClient();
  auto weak = receiver->GetWeakReference();

  // One row per request: what to call it in messages, which arrival to wait for, and under which
  // key and in which folder its item must turn up on disk.
  struct Expected {
    const char* what;
    Guid request;
    Guid cacheKey;  // null: not stored
    std::filesystem::path folder;
  };
  std::vector<Expected> expected;
  // Tells the simulator into how many parts to split the video messages that follow. The setting
  // stays until it is changed, so it is made before each request and put back to one part after
  // the loop.
  auto setParts = [&](int64_t n) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(n));
    return static_cast<bool>(sim.Call("sim.SetVideoParts", p));
  };

  for (uint32_t parts : {1u, 3u}) {
    if (!setParts(parts)) return Missing("the simulator's answer to sim.SetVideoParts");
    auto r = FrameRequest(asset, 640, 360);
    // Registered before the call is sent: the picture may arrive before the RPC answer does, and
    // it needs a receiver by then.
    cluster->AddRequest(weak, r.id);
    std::printf("asking: RenderVideo %s of 640 x 360 in %u part%s\n", r.id.AsUTF8String().c_str(),
                parts, parts == 1 ? "" : "s");
    if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_RenderVideo, &zp::RenderVideo, r)))
      return Missing("the answer to RenderVideo");
    expected.push_back({parts == 1 ? "the single frame" : "the three-part frame", r.id, r.frameID,
                        ZelMedia::Cache::GetVideoFrameFolder()});
  }
  // The GOP below is to come in one piece again.
  setParts(1);

  auto gop = FrameRequest(asset, 320, 180);
  const int64_t tpf = moxmediatypes::TickTime::kTicksPerSecond / 30;
  // The end of the range belongs to the range. With frames numbered from 0, tick 8 * tpf would
  // already be in frame 8, so one tick less ends the range inside frame 7 and gives eight frames.
  zp::ZelMediaRenderVideoFrameRequestEx ex(gop, 0,
                                           moxmediatypes::TickTime::TicksToTime(8 * tpf - 1));
  cluster->AddRequest(weak, gop.id);
  std::printf("asking: RenderVideoEx %s, GOP %s of 320 x 180\n", gop.id.AsUTF8String().c_str(),
              gop.frameID.AsUTF8String().c_str());
  if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_RenderVideoEx, &zp::RenderVideoEx, ex)))
    return Missing("the answer to RenderVideoEx");
  expected.push_back(
      {"the 8-frame GOP", gop.id, gop.frameID, ZelMedia::Cache::GetVideoGOPFolder()});

  // The cluster fills in this id when it registers the index request, so it is printed and sent
  // only after that call. The other requests bring ids of their own.
  Guid indexRequest;
  cluster->AddOutstandingGOPIndexRequest(indexRequest, asset, weak);
  std::printf("asking: GetGOPIndex %s\n", indexRequest.AsUTF8String().c_str());
  if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_GetGOPIndex, &zp::GetGOPIndex, asset,
                              indexRequest)))
    return Missing("the answer to GetGOPIndex");
  // The null key takes the index out of the disk check below.
  expected.push_back({"the GOP index", indexRequest, Guid(), {}});

  zp::ZelMediaPrefetchAudioRequest audio;
  audio.source = asset;
  audio.channelLayout.resize(2);
  audio.samplesPerBuffer = 65536 * 2;  // a whole block for every channel
  audio.id = Guid::CreateUnique();
  // Two consecutive map entries with ids of their own. A block's id is also its key in the audio
  // cache; the id of block 0 stands for the pair in the disk check.
  for (uint32_t b = 0; b < 2; ++b)
    audio.blockMap[b] = zp::ZelMediaAudioBlock(
        moxmediatypes::TickTime::TicksToTime(b * moxmediatypes::TickTime::kTicksPerSecond / 10),
        Guid::CreateUnique());
  cluster->AddRequest(weak, audio.id);
  std::printf("asking: PrefetchAudio %s, blocks 0 and 1\n", audio.id.AsUTF8String().c_str());
  if (!Ask(rpc,
           zp::BuildCall(zp::kZelMediaMarshalRequest_PrefetchAudio, &zp::PrefetchAudio, audio)))
    return Missing("the answer to PrefetchAudio");
  expected.push_back(
      {"the two-block audio", audio.id, audio.blockMap[0].id, ZelMedia::Cache::GetAudioFolder()});

  std::string missing;
  std::vector<const Expected*> arrived;
  // One deadline for all the waits, so the total is limited to 60 s however many answers are
  // missing. A request that arrived while an earlier one was awaited is found immediately.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (const auto& e : expected) {
    auto arrival = receiver->Wait(e.request, deadline);
    // A missing or broken answer is noted and the loop goes on, so a single run names everything
    // that went wrong.
    if (!arrival) {
      missing += std::string(missing.empty() ? "" : ", ") + e.what + " (no arrival)";
      continue;
    }
    // Noted before decoding, so an item that does not decode is still looked for on disk, while
    // one that never arrived is not reported twice.
    arrived.push_back(&e);
    std::string decoded = Decode(*arrival);
    if (decoded.empty())
      missing += std::string(missing.empty() ? "" : ", ") + e.what + " (does not decode)";
    else
      std::printf("decoded: %-9s %s\n", arrival->kind.c_str(), decoded.c_str());
  }

  // Writes to the caches may still be pending. Without the flush the listing below could miss
  // items that are just about to be written.
  for (const auto& c :
       {cluster->GetVideoFrameCache(), cluster->GetVideoGOPCache(), cluster->GetAudioBufferCache()})
    if (c) c->Flush();
  std::printf("disk caches under %s:\n", ZelMedia::Cache::GetVersionFolder().c_str());
  std::map<std::filesystem::path, std::map<std::string, std::vector<std::string>>> onDisk;
  for (const auto& folder :
       {ZelMedia::Cache::GetVideoFrameFolder(), ZelMedia::Cache::GetVideoGOPFolder(),
        ZelMedia::Cache::GetAudioFolder()})
    onDisk[folder] = ListDiskCache(folder);
  // The listing's keys are decoded folder names, so the item's id is compared in its text form.
  for (const Expected* e : arrived)
    if (!e->cacheKey.IsNull() && !onDisk[e->folder].count(e->cacheKey.AsUTF8String()))
      missing += std::string(missing.empty() ? "" : ", ") + e->what + " (not in " +
                 e->folder.filename().string() + ")";

  for (const auto& e : expected) cluster->RemoveRequest(e.request);
  cluster->RemoveSource(info->Id());
  if (!missing.empty()) {
    std::printf("FAILED: missing %s\n", missing.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The source road: frames of the catalog's demo asset through a real media
// source, checked against the simulator's moving pattern.

constexpr int kThumbnailDCTFrames = 8;
constexpr double kPSNRFloor = 30.0;
// Counted from 0: with GOPs of 15 frames this is frames 45 to 59, which DCTFrameNumbers must keep
// away from.
constexpr uint32_t kGOPIndex = 3;  // the GOP the asynchronous request lands in

std::string DefaultCatalog() {
#ifdef ZEL_SOURCE_DIR
  // The build can supply the absolute source folder; without it the path is relative, and the
  // program has to be started from the source root.
  return std::string(ZEL_SOURCE_DIR) + "/tests/peers/catalog/assets.json";
#else
  return "tests/peers/catalog/assets.json";
#endif
}

using Clock = std::chrono::steady_clock;
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest rank; 0 for no samples.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 8 samples, p50 takes rank 4 and p95 takes ceil(7.6) = 8, the largest. The clamp keeps a
  // percentile of 0 from reaching before the first element. The vector is a copy, so sorting
  // leaves the caller's order alone.
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The decode times of the performance-measurement trace, one per request
// answered by the node (the frames of a GOP share their request's), by the
// frame number of its first line; every line still goes to standard error.
class TimingTraces {
 public:
  void Start() {
    // The decode times exist only as trace text, so the level that prints them is switched on if
    // it is not already. The user's own specification is put in front, which keeps the other
    // categories as they were set.
    if (!moxcore::trace::IsEnabled("ZelMediaSource", 5)) {
      const char* spec = std::getenv("ZELMEDIA_TRACE");
      moxcore::trace::Configure(std::string(spec ? spec : "") +
                                ",ZelMediaSource=5,ZelMediaSource.Audio=6");
    }
    // The sink replaces the usual output, so it has to print the lines itself. It captures this,
    // so the object must live until Stop; Timings keeps it for the whole program.
    moxcore::trace::SetSink([this](const std::string& category, int, const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      if (category == "ZelMediaSource") Parse(line);
    });
  }
  void Stop() { moxcore::trace::SetSink(nullptr); }
  // Selects by frame number through the caller's predicate, as the trace does not say whether a
  // request was for a DCT frame or for a GOP.
  std::vector<double> DecodeMillis(const std::function<bool(int64_t frame)>& of) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<double> out;
    for (const auto& [request, t] : mDecode)
      if (of(t.frame)) out.push_back(t.ms);
    return out;
  }

 private:
  struct Decode {
    int64_t frame;
    double ms;
  };
  void Parse(const std::string& line) {
    // The numbers added to the positions below are the lengths of these markers: 7, 8 and 9
    // characters. From " Frame:52, ReqID:ab Remote:1, decode:3.5" the result is frame 52, request
    // "ab" and 3.5 ms. Lines that lack one of the markers are not measurements and are skipped.
    const size_t f = line.find(" Frame:"), q = line.find(", ReqID:"), d = line.find(", decode:");
    // Renders completed here (placeholders, memory) carry " Remote:0".
    if (f == std::string::npos || q == std::string::npos || d == std::string::npos ||
        line.find(" Remote:1") == std::string::npos)
      return;
    const std::string request = line.substr(q + 8, line.find(' ', q + 8) - (q + 8));
    std::lock_guard<std::mutex> lock(mMutex);
    // emplace keeps the first entry for a request. The later lines of a GOP name the same request
    // and would otherwise count its decode time again.
    mDecode.emplace(request,
                    Decode{std::atoll(line.c_str() + f + 7), std::atof(line.c_str() + d + 9)});
  }
  std::mutex mMutex;
  std::map<std::string, Decode> mDecode;
};
TimingTraces& Timings() {
  static TimingTraces t;
  return t;
}

// Asks the simulator for the calls it has answered so far and counts those with this name. The
// number covers more than the current step, so callers take it before and after and use the
// difference. It is also 0 when the simulator does not answer.
size_t CountCalls(Simulator& sim, const char* name) {
  auto answers = sim.Call("sim.Answers");
  if (!answers || !ser::IsArray(*answers)) return 0;
  size_t n = 0;
  for (const auto& a : ser::AsArray(*answers)) {
    auto v = ser::GetVariantInObject(a, "name");
    if (v && v->type() == typeid(std::string) && boost::any_cast<std::string>(*v) == name) ++n;
  }
  return n;
}

// The frame's strip number and its PSNR against the pattern; the problem, or empty.
std::string CheckPattern(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, int64_t number,
                         double& psnr) {
  // Two independent checks: the strip says which frame this is, and the PSNR says whether its
  // picture is good. The strip holds the low 16 bits of the number, so frame 65,541 would read 5.
  // psnr is set even when the strip is wrong, because callers print it.
  const int64_t strip = zeltest::ReadPatternNumber(frame);
  psnr = zeltest::PatternPsnr(frame, number);
  char why[128] = "";
  if (strip != (number & 0xFFFF))
    std::snprintf(why, sizeof why, "its strip reads %lld", static_cast<long long>(strip));
  else if (psnr < kPSNRFloor)
    std::snprintf(why, sizeof why, "PSNR %.1f dB against the pattern, below %.0f dB", psnr,
                  kPSNRFloor);
  return why;
}

// What the steps of the source road share: the source and the format they ask with, the
// thumbnails, the timings and the first failure. It refers to the catalog's asset without copying
// it, so the catalog must outlive the run.
struct SourceRun {
  explicit SourceRun(const zeltest::CatalogAsset& a) : asset(a) {}
  const zeltest::CatalogAsset& asset;
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
  Tn::FrameFormat format;
  zeltools::FramesPicture picture;
  std::vector<double> dctMillis, gopMillis, placeholderMillis, hitMicros;
  std::string failure;  // the first frame that is missing or wrong

  // Always returns false, so a step can leave with "return run.Fail(...)" or carry on with "ok =
  // run.Fail(...)". Each failure is printed but only the first is kept, and a non-empty failure is
  // what makes the exit status 1 at the end.
  bool Fail(const std::string& what) {
    if (failure.empty()) failure = what;
    std::printf("FAILED: %s\n", what.c_str());
    return false;
  }
  moxmediatypes::TickTime TimeOf(int64_t frame) const { return asset.FrameTime(frame); }
};

// A synchronous frame request; the frame, or a failure naming it.
Olm::InterfaceRef<Kw::IVideoFrame> GetFrame(SourceRun& run, int64_t number, const char* kind,
                                            std::vector<double>* millis) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  const auto start = Clock::now();
  // The fourth argument is false here and true where AskGOP and SecondPass want a frame from
  // memory. The measured time includes waiting for the node if the source has to ask it.
  Olm::Result r =
      run.source->GetVideoFrame(run.TimeOf(number), run.format, Kw::BinaryData(), false, frame);
  const double ms = MillisecondsSince(start);
  char what[160];
  // Negative results are errors. A result that is not negative can still come without a frame, so
  // both are tested.
  if (r < 0 || !frame) {
    std::snprintf(what, sizeof what, "%s frame %lld: GetVideoFrame answered 0x%08X after %.0f ms",
                  kind, static_cast<long long>(number), uint32_t(r), ms);
    run.Fail(what);
    return {};
  }
  const Kw::Rect b = frame->GetBounds();
  if (b.Width() != run.asset.width || b.Height() != run.asset.height) {
    std::snprintf(what, sizeof what, "%s frame %lld: %d x %d instead of %d x %d", kind,
                  static_cast<long long>(number), b.Width(), b.Height(), run.asset.width,
                  run.asset.height);
    run.Fail(what);
    return {};
  }
  // Samples are taken from frames that passed the checks above, so failures do not distort the
  // percentiles. Callers that do not measure pass null.
  if (millis) millis->push_back(ms);
  return frame;
}

// The blue, green and red of the frame's centre pixel; false when unreadable.
bool CentreBGR(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint8_t out[3]) {
  auto bgra = zeltest::AsBGRA(frame);
  Jd::FrameMemory m;
  if (!bgra || !Jd::GetFrameMemory(bgra.Get(), &m)) return false;
  // Middle row and middle column at 4 bytes per pixel: in a 1920 x 1080 picture that is row 540,
  // byte 3840. bgra has to stay in scope while its memory is read, and the fourth byte is not
  // copied.
  const uint8_t* p = m.pixels + ptrdiff_t(m.height / 2) * m.rowBytes + 4 * (m.width / 2);
  std::copy(p, p + 3, out);
  return true;
}

// Step: one frame while the asset is pending: the pending placeholder.
bool AskPlaceholder(SourceRun& run) {
  const int64_t number = 700;
  auto frame = GetFrame(run, number, "placeholder", &run.placeholderMillis);
  if (!frame) return false;
  uint8_t p[3];
  if (!CentreBGR(frame, p)) return run.Fail("placeholder frame 700: cannot be read");
  std::printf("placeholder: frame %lld while the asset is pending: %d x %d, BGRA %u, %u, %u\n",
              static_cast<long long>(number), frame->GetBounds().Width(),
              frame->GetBounds().Height(), p[0], p[1], p[2]);
  // The pending picture is mid-grey. Two steps of tolerance per channel, 126 to 130, leave room
  // for rounding in colour conversion. The real pattern is not compared here.
  if (std::abs(p[0] - 128) > 2 || std::abs(p[1] - 128) > 2 || std::abs(p[2] - 128) > 2)
    return run.Fail("placeholder frame 700: not the pending picture");
  run.picture.Add(frame, uint64_t(number));
  return true;
}

std::vector<int64_t> DCTFrameNumbers(const zeltest::CatalogAsset& asset) {
  // Spread over the asset, clear of the GOP the asynchronous request renders.
  std::vector<int64_t> out;
  // For 1500 frames this gives 100, 282, 464, 646, 828, 1010, 1192 and 1374: steps of 175 plus 7,
  // so the frames do not fall on a regular grid. The list depends on the asset alone, which lets
  // the second pass and the timings name the same frames again.
  const int64_t count = asset.FrameCount();
  for (int i = 0; i < kThumbnailDCTFrames; ++i)
    out.push_back(
        std::min<int64_t>(count - 1, 100 + i * (count - 100) / kThumbnailDCTFrames + 7 * i));
  return out;
}

// Steps: eight DCT frames; the first one also asks for the GOP index.
bool AskDCTFrames(SourceRun& run, Simulator& sim) {
  // Counted before the first request so that the differences below belong to this step.
  const size_t renders = CountCalls(sim, "RenderVideo"), indexes = CountCalls(sim, "GetGOPIndex");
  bool ok = true;
  for (int64_t number : DCTFrameNumbers(run.asset)) {
    auto frame = GetFrame(run, number, "DCT", &run.dctMillis);
    if (!frame) {
      ok = false;
      continue;
    }
    double psnr = 0;
    const std::string why = CheckPattern(frame, number, psnr);
    std::printf("frame %5lld: %d x %d, label %s, strip %lld, PSNR %.1f dB, %.0f ms\n",
                static_cast<long long>(number), frame->GetBounds().Width(),
                frame->GetBounds().Height(), frame->GetFrameLabel().c_str(),
                static_cast<long long>(zeltest::ReadPatternNumber(frame)), psnr,
                run.dctMillis.back());
    // A bad picture is recorded but still drawn into the overview image, where it can be looked
    // at.
    if (!why.empty()) ok = run.Fail("DCT frame " + std::to_string(number) + ": " + why);
    run.picture.Add(frame, uint64_t(number));
  }
  const size_t sent = CountCalls(sim, "RenderVideo") - renders;
  const size_t asked = CountCalls(sim, "GetGOPIndex") - indexes;
  std::printf("render node: the source sent %zu RenderVideo and %zu GetGOPIndex\n", sent, asked);
  // Eight frames of one asset must lead to one index request, not one per frame. The number of
  // RenderVideo calls is just printed, because frames can also come from a disk cache that was
  // used before.
  if (asked != 1) ok = run.Fail("the source sent " + std::to_string(asked) + " GetGOPIndex, not 1");
  return ok;
}

// Steps: once the index is registered, one asynchronous request inside GOP 3
// renders the whole GOP; its 15 frames are then in memory.
bool AskGOP(SourceRun& run, Simulator& sim) {
  ZelMedia::Utils::GOPIndexPtr index;
  // The index asked for during the DCT step arrives in the background. The GOP request depends on
  // it, since the source needs the index to know which range a frame belongs to.
  if (!Within([&] {
        return (index = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(
                    run.asset.Identifier())) != nullptr;
      }))
    return run.Fail("the GOP index was not registered within 10 s");
  if (index->size() <= kGOPIndex) return run.Fail("the GOP index has no GOP 3");
  std::printf("GOP index: %zu GOPs registered for the asset\n", index->size());

  // The end tick lies inside the GOP's last frame, so last is inclusive. GOP 3 gives first 45,
  // last 59 and asked 45 + 14 / 2 = 52. A frame from the middle shows that the whole GOP is
  // rendered, not just the part from the asked frame on.
  const auto& gop = (*index)[kGOPIndex];
  const int64_t first = run.asset.FrameAt(gop.start), last = run.asset.FrameAt(gop.end);
  const int64_t asked = first + (last - first) / 2;
  const size_t exBefore = CountCalls(sim, "RenderVideoEx");
  auto client = DemoFrameClient::Create();
  Tn::FrameFormat format = run.format;
  // The DCT frames were asked at quality 4. The memory lookups below use this same format, as a
  // frame of another quality would not be the one this GOP delivered.
  format.renderQuality = 2;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  uint32_t hostID = 0;
  const auto start = Clock::now();
  Olm::Result r = run.source->RenderVideo(run.asset.Identifier(), run.TimeOf(asked), format,
                                          pkRenderContext(), client, 0, frame, &hostID);
  if (r < 0) return run.Fail("GOP frame " + std::to_string(asked) + ": RenderVideo failed");
  // RenderVideo may hand over the frame at once. Then nothing is pending, there is no ending to
  // wait for, and no GOP time is recorded.
  if (!frame) {
    auto ending = client->Wait(hostID, Clock::now() + kStepTimeout);
    if (!ending) return run.Fail("GOP frame " + std::to_string(asked) + ": no answer within 10 s");
    if (!ending->frame)
      return run.Fail("GOP frame " + std::to_string(asked) + ": " + ending->how +
                      " without a frame");
    // Uses the moment noted when the request ended, so the time this thread needs to wake up is
    // not included.
    run.gopMillis.push_back(
        std::chrono::duration<double, std::milli>(ending->when - start).count());
  }
  bool ok = true;
  int decoded = 0;
  std::string label;
  for (int64_t n = first; n <= last; ++n) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    // With true the source must answer from memory, so each success proves that the one request
    // has brought in this frame too.
    Olm::Result got = run.source->GetVideoFrame(run.TimeOf(n), format, Kw::BinaryData(), true, f);
    if (got < 0 || !f) {
      ok = run.Fail("GOP frame " + std::to_string(n) + ": not in memory after the GOP arrived");
      continue;
    }
    double psnr = 0;
    const std::string why = CheckPattern(f, n, psnr);
    if (!why.empty()) ok = run.Fail("GOP frame " + std::to_string(n) + ": " + why);
    run.picture.Add(f, uint64_t(n));
    if (label.empty()) label = f->GetFrameLabel();
    ++decoded;
  }
  std::printf("GOP %u: %d frames decoded (%lld to %lld), label %s\n", kGOPIndex, decoded,
              static_cast<long long>(first), static_cast<long long>(last), label.c_str());
  // A documents folder used before holds the GOP already: then nothing is rendered.
  const size_t ex = CountCalls(sim, "RenderVideoEx") - exBefore;
  // The label begins with "Cached" when the frame came from disk. That decides how many renders
  // are right: none for a cached GOP, one otherwise.
  const bool cached = label.rfind("Cached", 0) == 0;
  std::printf("GOP %u: RenderVideo of frame %lld at quality 2: %zu RenderVideoEx%s, %.0f ms\n",
              kGOPIndex, static_cast<long long>(asked), ex,
              cached ? " (found in the VideoGOP disk cache)" : "",
              run.gopMillis.empty() ? 0.0 : run.gopMillis.back());
  if (ex != (cached ? 0u : 1u))
    ok = run.Fail("GOP " + std::to_string(kGOPIndex) + ": " + std::to_string(ex) +
                  " RenderVideoEx for a GOP " + (cached ? "in the disk cache" : "not cached"));
  return ok;
}

// Step: the same DCT frames again, from memory.
bool SecondPass(SourceRun& run, Simulator& sim) {
  // The same frames and format as in the DCT step, so that step has to run first. A frame that
  // failed there is reported here as not in memory.
  const size_t before = CountCalls(sim, "RenderVideo");
  bool ok = true;
  for (int64_t number : DCTFrameNumbers(run.asset)) {
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    const auto start = Clock::now();
    // Passes true like the GOP check, so the measured time is that of the memory lookup. It is
    // kept in microseconds because it is far below a millisecond.
    Olm::Result r =
        run.source->GetVideoFrame(run.TimeOf(number), run.format, Kw::BinaryData(), true, frame);
    const double micros = MillisecondsSince(start) * 1000.0;
    if (r < 0 || !frame)
      ok = run.Fail("DCT frame " + std::to_string(number) + ": not in memory");
    else
      run.hitMicros.push_back(micros);
  }
  const size_t again = CountCalls(sim, "RenderVideo") - before;
  std::printf("second pass: %zu memory hits, %zu new RenderVideo\n", run.hitMicros.size(), again);
  if (again) ok = run.Fail("the second pass sent RenderVideo");
  return ok;
}

void PrintTimings(SourceRun& run, int64_t gopFirst, int64_t gopLast) {
  // An empty list gets a line of its own, so that a percentile of 0 is not taken for a
  // measurement.
  auto line = [](const char* what, const char* unit, const std::vector<double>& v) {
    if (v.empty()) {
      std::printf("timing: %-36s no samples\n", what);
      return;
    }
    std::printf("timing: %-36s p50 %8.1f %s, p95 %8.1f %s (%zu)\n", what, Percentile(v, 50), unit,
                Percentile(v, 95), unit, v.size());
  };
  const auto dct = DCTFrameNumbers(run.asset);
  // The trace covers the whole run, hence the filter by frame number. dctMillis also holds frame
  // 421 from the offline step, which this filter leaves out, so the two DCT lines can show
  // different sample counts.
  const auto dctDecode = Timings().DecodeMillis(
      [&](int64_t f) { return std::find(dct.begin(), dct.end(), f) != dct.end(); });
  const auto gopDecode =
      Timings().DecodeMillis([&](int64_t f) { return f >= gopFirst && f <= gopLast; });
  line("DCT frame, request to completion", "ms", run.dctMillis);
  line("GOP, request to completion", "ms", run.gopMillis);
  line("placeholder, request to completion", "ms", run.placeholderMillis);
  line("DCT frame, decode", "ms", dctDecode);
  line("GOP, decode (all its frames)", "ms", gopDecode);
  line("memory hit", "us", run.hitMicros);
}

// Step: 3 s of the asset's audio in host-sized calls while the host plays,
// every sample against the signal; GetAudio cold, warm and from disk; the
// peaks of the whole asset as waveform.png; the Audio cache's items.
bool PlayAudio(SourceRun& run, Simulator& sim, const Guid& mediaInfo,
               const std::filesystem::path& out) {
  const zeltest::CatalogAsset& c = run.asset;
  // Holds pointers into the catalog asset's strings, which stay valid because the asset outlives
  // this function.
  const zeltest::AudioAsset a{c.name.c_str(), c.audioSampleRate, c.audioChannels,
                              c.audioCodec.c_str(), c.AudioSamples()};
  const int64_t ticksPerSample = moxmediatypes::TickTime::kTicksPerSecond / a.rate;
  auto at = [&](uint64_t n) {
    return moxmediatypes::TickTime::TicksToTime(int64_t(n) * ticksPerSample);
  };
  constexpr uint32_t kCall = 4096;
  const uint64_t first = 20000;  // 3 s from here cross the starts of blocks 1 and 2
  // Rounded up to whole calls. At 48,000 Hz, for example, 144,000 samples need 36 calls, which run
  // from sample 20,000 to 167,456 and so pass the block starts at 65,536 and 131,072.
  const uint32_t calls = (3 * a.rate + kCall - 1) / kCall;
  // Puts the host into the playing state before the first read. It is taken back after the loop,
  // so the warm and disk reads are made with the host stopped.
  ZelMedia::Utils::SetMostRecentLocalRenderContext({3, 1.0, 1.0});
  const size_t asked = CountCalls(sim, "PrefetchAudio");
  Pk::AudioBuffer buffer(kCall, false);
  std::vector<double> millis;
  // Reads one buffer and compares it with the computed signal. The clock stops before the
  // comparison, so the returned time is that of GetAudio alone. A wrong sample goes into run's
  // failure, and the reads continue.
  auto read = [&](ZelMedia::ZelMediaSource& source, uint64_t from) {
    buffer.Init(a.channels, kCall);
    const auto start = Clock::now();
    source.GetAudio(0, buffer, at(from));
    const double ms = MillisecondsSince(start);
    std::vector<const float*> got;
    for (uint32_t ch = 0; ch < a.channels; ++ch) got.push_back(buffer.GetChannel(ch));
    const std::string wrong = zeltest::CompareAudio(a, zeltest::ExpectedAudio(a, from, kCall), got);
    if (!wrong.empty()) run.Fail("audio from sample " + std::to_string(from) + ": " + wrong);
    return ms;
  };
  for (uint32_t i = 0; i < calls; ++i)
    millis.push_back(read(*run.source, first + uint64_t(i) * kCall));
  ZelMedia::Utils::SetMostRecentLocalRenderContext({-1, 1.0, 0.0});
  std::printf(
      "audio: %u calls of %u samples from sample %llu (%.2f s, across blocks 0 to 2): %s; "
      "%zu PrefetchAudio calls to the node, the read-ahead's among them "
      "(\"Audio spring request for\" in the trace)\n",
      calls, kCall, static_cast<unsigned long long>(first), double(calls) * kCall / a.rate,
      run.failure.empty() ? "every sample as the signal" : "WRONG",
      CountCalls(sim, "PrefetchAudio") - asked);
  // The first call of the loop found nothing in memory, and reading the same range again right
  // after playback finds it there.
  const double cold = millis.front();
  const double warm = read(*run.source, first);
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> second;
  ZelMedia::ZelMediaSource::Create(second, c.Identifier(), c.AudioDescription(),
                                   c.VideoDescription(), c.Duration(),
                                   ImmutableString("cluster-demo"), 0, mediaInfo);
  if (!second) return run.Fail("a second media source");
  // This source is not added to the media info, so no status would reach it; it is set online by
  // hand.
  second->SetMediaOnlineStatus(zp::kMediaOnlineStatus_Online, false);
  // Tells whether the read really came from disk. If the node was asked meanwhile, the timing line
  // says so instead of passing the figure off as a disk time.
  const size_t beforeDisk = CountCalls(sim, "PrefetchAudio");
  const double disk = read(*second, first);
  std::printf(
      "timing: GetAudio of %u samples: cold (from the node) %.2f ms, warm (memory) %.3f "
      "ms, from disk (a second source) %.2f ms%s\n",
      kCall, cold, warm, disk,
      CountCalls(sim, "PrefetchAudio") == beforeDisk ? "" : " (it asked the node)");
  second.Reset();

  // Peaks: one entry per 256 samples of every channel.
  const uint64_t entries = (a.samples + 255) / 256;
  const auto start = Clock::now();
  // The rate is given by the length of one step, 256 samples in ticks, so entry k covers the
  // samples from 256 * k on.
  auto peaks = run.source->GetPeakAudio(
      0, at(0), moxmediatypes::FrameRate::Create(256 * ticksPerSample), entries);
  const double peakMs = MillisecondsSince(start);
  if (!peaks || peaks->GetNumEntries() != entries || peaks->GetNumChannels() != a.channels)
    return run.Fail("the peaks of the asset");
  zeltools::RGBImage img;
  const int32_t width = 1200, band = 160;
  img.width = width;
  img.height = band * int32_t(a.channels);
  img.rgb.assign(size_t(img.width) * img.height * 3, 24);
  for (uint32_t ch = 0; ch < a.channels; ++ch) {
    const uint32_t* e = peaks->GetChannel(ch);
    for (int32_t x = 0; x < width; ++x) {
      // Each column covers the entries from lo up to but not including hi. With 11,250 entries and
      // 1200 columns, column 1 covers 9 to 17. With fewer entries than columns the range would be
      // empty, so hi is at least lo + 1 and neighbouring columns repeat an entry.
      const uint64_t lo = entries * uint64_t(x) / width,
                     hi = std::max(lo + 1, entries * uint64_t(x + 1) / width);
      // Starting at the opposite extremes lets the first entry replace both. If none was read, top
      // stays below bottom and the column is left blank.
      int32_t top = -32768, bottom = 32767;
      for (uint64_t k = lo; k < hi && k < entries; ++k) {
        top = std::max<int32_t>(top, ZelMedia::PeakEntryMax(e[k]));
        bottom = std::min<int32_t>(bottom, ZelMedia::PeakEntryMin(e[k]));
      }
      if (top < bottom) continue;
      // Large values go up, towards smaller rows. In a band of 160 rows, 0 lands on row 80, 32767
      // on row 2 and -32768 on row 158, so a column stays inside its channel's band. Silence still
      // draws one pixel.
      auto y = [&](int32_t v) {
        return int32_t(ch) * band + band / 2 - v * (band / 2 - 2) / 32767;
      };
      for (int32_t py = y(top); py <= y(bottom); ++py) {
        uint8_t* d = &img.rgb[(size_t(py) * width + x) * 3];
        d[0] = 90;
        d[1] = 200;
        d[2] = 120;
      }
    }
  }
  const std::string png = (out / "waveform.png").string();
  std::string error;
  if (!zeltools::WriteRGBImagePNG(img, png, &error)) return run.Fail("the waveform: " + error);
  std::printf("peaks: %llu entries per channel in %.1f ms; waveform: %s\n",
              static_cast<unsigned long long>(entries), peakMs, png.c_str());

  // The blocks and peaks may still be waiting to be written, and the listing below reads the
  // folder.
  if (auto cache = ZelMedia::ZelCluster::GetInstance()->GetAudioBufferCache()) cache->Flush();
  size_t blocks = 0, peakItems = 0;
  for (const auto& [key, subs] : ListDiskCache(ZelMedia::Cache::GetAudioFolder()))
    for (const auto& sub : subs) {
      blocks += sub == "0";
      peakItems += sub == "pek";
    }
  std::printf("audio cache %s: %zu \"0\" items (blocks), %zu \"pek\" items (peaks)\n",
              ZelMedia::Cache::GetAudioFolder().c_str(), blocks, peakItems);
  // Looks at the whole run, so it is also false when an earlier step had failed.
  return run.failure.empty();
}

// ---------------------------------------------------------------------------
// The connection as the media info sees it: the online status arriving, an
// offline report, a cancelled render, and a node that dies and comes back.

// Messages to the host's UI thread, as its main thread would deliver them.
class UIQueue {
 public:
  UIQueue() {
    // The observer captures this and is removed in the destructor. It can be called on a thread
    // other than the one that drains, so the list of ids has a mutex.
    mToken = Olm::StationUtils::AddObserver([this](const Olm::PostedMessage& m) {
      std::lock_guard<std::mutex> lock(mMutex);
      mIDs.push_back(m.message.id);
    });
  }
  ~UIQueue() { Olm::StationUtils::RemoveObserver(mToken); }
  // The messages of that id delivered since the last drain of it.
  size_t Drain(uint32_t id) {
    // Runs until nothing more is delivered, as handling one message may post another. The mutex is
    // taken only afterwards: the observer locks it too, and would deadlock if called from here
    // while it was held.
    while (Olm::MainThread::Drain(0) > 0) {
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts and removes the messages of this id. Others stay in the list for a later call with
    // their id.
    const size_t n = size_t(std::count(mIDs.begin(), mIDs.end(), id));
    mIDs.erase(std::remove(mIDs.begin(), mIDs.end(), id), mIDs.end());
    return n;
  }

 private:
  uint64_t mToken = 0;
  std::mutex mMutex;
  std::vector<uint32_t> mIDs;
};

// True means that the simulator accepted the order to notify. The notification travels to the
// source by itself, so callers wait for its effect.
bool NotifyStatus(Simulator& sim, const zp::RenderableSourceIdentifier& asset, uint32_t status) {
  auto p = ser::MakeArray();
  ser::AppendToArray(p, zp::ToVariant(zp::ZelMediaQualityOfService(asset, 0, status, 1)));
  return static_cast<bool>(sim.Call("sim.NotifyQualityOfService", p));
}

// The JSON text becomes the one parameter of the call, so it has to be a complete value, here an
// object.
bool Control(Simulator& sim, const char* method, const std::string& json) {
  auto p = ser::MakeArray();
  ser::AppendToArray(p, ser::JSONParse(json));
  return static_cast<bool>(sim.Call(method, p));
}

size_t ListSize(Simulator& sim, const char* method) {
  auto v = sim.Call(method);
  return v && ser::IsArray(*v) ? ser::AsArray(*v).size() : 0;
}

std::string Member(const ser::VariantPtr& o, const char* key) {
  auto m = o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : nullptr;
  return m && m->type() == typeid(std::string) ? boost::any_cast<std::string>(*m) : std::string();
}
// Accepts exactly an int64_t; a missing member or another type gives 0. The priority check in
// IdleGOPs still works, since 0 is not the value it expects.
int64_t Number(const ser::VariantPtr& o, const char* key) {
  auto m = o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : nullptr;
  return m && m->type() == typeid(int64_t) ? boost::any_cast<int64_t>(*m) : 0;
}

// The render calls of one method the simulator read, in order.
std::vector<ser::VariantPtr> Renders(Simulator& sim, const char* method) {
  std::vector<ser::VariantPtr> out;
  auto answers = sim.Call("sim.Answers");
  if (answers && ser::IsArray(*answers))
    for (const auto& a : ser::AsArray(*answers))
      if (Member(a, "name") == method) out.push_back(a);
  return out;
}

// Step: the media info connects and preflights; the node calls the asset
// pending, a placeholder shows it, and then the node's notification of
// online moves the source, with one changed message to the UI.
bool ComeOnline(SourceRun& run, Simulator& sim, zeltest::ConnectingMediaInfo& info, UIQueue& ui) {
  // Set before connecting, because the preflight asks for the status right after the connection is
  // made.
  if (!Control(sim, "sim.SetPreflight", R"({"asset": "demo", "mediaOnlineStatus": 101})"))
    return run.Fail("the simulator's answer to sim.SetPreflight");
  // Removes changed messages from before this step, so that those counted below belong to the
  // notification.
  ui.Drain(Tn::MediaInfoChangedMessage::MessageID());
  if (!info.Connect()) return run.Fail("the media info naming no node");
  if (!Within([&] { return !info.Preflights().empty(); }))
    return run.Fail("the preflight's answer within 10 s");
  std::printf("online status: pending (the preflight's metadata says %u)\n",
              info.Preflights().front().mediaOnlineStatus);
  // The result is not needed: a failure is recorded in the run, and the online step can be tried
  // regardless.
  AskPlaceholder(run);
  const auto start = Clock::now();
  if (!NotifyStatus(sim, run.asset.Identifier(), zp::kMediaOnlineStatus_Online))
    return run.Fail("the simulator's online notification");
  size_t changed = 0;
  // Each drain empties the queue, so the count is added up across polls. The message may be
  // drained in one poll and the source be online only in a later one.
  if (!Within([&] {
        changed += ui.Drain(Tn::MediaInfoChangedMessage::MessageID());
        return run.source->IsOnline() && changed > 0;
      }))
    return run.Fail("the source online, with a changed message, within 10 s");
  std::printf(
      "online status: online (a notification of 100) after %.0f ms, %zu changed "
      "message%s drained from the UI queue\n",
      MillisecondsSince(start), changed, changed == 1 ? "" : "s");
  return true;
}

// An asynchronous request whose answer the node withholds; its host id.
bool RequestWithheld(SourceRun& run, Simulator& sim, int64_t number,
                     const Olm::InterfaceRef<DemoFrameClient>& client, uint32_t& hostID) {
  // The caller must have told the simulator to withhold answers. A frame returned at once is a
  // failure, since nothing would be pending. Waiting until the node has read the call fixes the
  // order: without it, the offline report, cancel or restart that follows could overtake the
  // request.
  const size_t before = CountCalls(sim, "RenderVideo");
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  if (run.source->RenderVideo(run.asset.Identifier(), run.TimeOf(number), run.format,
                              pkRenderContext(), client, uint64_t(number), frame, &hostID) < 0 ||
      frame)
    return run.Fail("frame " + std::to_string(number) + ": not sent to the node");
  if (!Within([&] { return CountCalls(sim, "RenderVideo") > before; }))
    return run.Fail("frame " + std::to_string(number) + ": the node did not read it in 10 s");
  return true;
}

// Step: the node reports the asset offline while two renders wait for their
// answers: both complete with offline placeholders and the UI is told once.
// The source's own status stays, so the next frame comes from the node again.
bool GoOfflineAndBack(SourceRun& run, Simulator& sim, UIQueue& ui) {
  // The count of 2 matches the two requests below; the render after them is answered normally
  // again.
  if (!Control(sim, "sim.Script", R"({"method": "RenderVideo", "fault": "withhold", "count": 2})"))
    return run.Fail("the simulator's answer to sim.Script");
  // Neither frame was asked for earlier in the run, so memory cannot answer them.
  const int64_t numbers[2] = {420, 980};
  auto client = DemoFrameClient::Create();
  uint32_t hostIDs[2] = {};
  for (int i = 0; i < 2; ++i)
    if (!RequestWithheld(run, sim, numbers[i], client, hostIDs[i])) return false;
  ui.Drain(Tn::MediaInfoDeletedMessage::MessageID());
  if (!NotifyStatus(sim, run.asset.Identifier(), zp::kMediaOnlineStatus_Offline))
    return run.Fail("the simulator's offline notification");
  size_t deleted = 0;
  // The step goes on as soon as one message is seen; whether there are more is settled after both
  // renders have ended.
  if (!Within([&] { return (deleted += ui.Drain(Tn::MediaInfoDeletedMessage::MessageID())) > 0; }))
    return run.Fail("a deleted message within 10 s of the offline report");
  std::printf("offline: the node reported the asset offline with frames %lld and %lld waiting\n",
              static_cast<long long>(numbers[0]), static_cast<long long>(numbers[1]));
  for (int i = 0; i < 2; ++i) {
    auto ending = client->Wait(hostIDs[i], Clock::now() + kStepTimeout);
    if (!ending || !ending->frame)
      return run.Fail("frame " + std::to_string(numbers[i]) + " completing with a placeholder");
    // Zeroed in case the frame cannot be read. The colour is printed for information and not
    // checked.
    uint8_t p[3] = {};
    CentreBGR(ending->frame, p);
    std::printf("offline: frame %lld completed with the offline placeholder, BGR %u, %u, %u\n",
                static_cast<long long>(numbers[i]), p[0], p[1], p[2]);
    run.picture.Add(ending->frame, uint64_t(numbers[i]));
  }
  // Drained once more now that both renders are complete, to catch a second message. The asset
  // went offline once, so one message is right even though two renders were waiting.
  deleted += ui.Drain(Tn::MediaInfoDeletedMessage::MessageID());
  std::printf("offline: %zu deleted message%s drained from the UI queue\n", deleted,
              deleted == 1 ? "" : "s");
  if (deleted != 1) return run.Fail(std::to_string(deleted) + " deleted messages, not 1");
  if (!NotifyStatus(sim, run.asset.Identifier(), zp::kMediaOnlineStatus_Online))
    return run.Fail("the simulator's online notification");
  // Not asked for before, so it cannot come from memory. Its picture is checked against the
  // pattern, which a leftover placeholder would not pass.
  const int64_t again = 421;
  auto frame = GetFrame(run, again, "online again", &run.dctMillis);
  if (!frame) return false;
  double psnr = 0;
  const std::string why = CheckPattern(frame, again, psnr);
  if (!why.empty()) return run.Fail("frame " + std::to_string(again) + ": " + why);
  std::printf("online again: frame %lld from the node, label %s, PSNR %.1f dB\n",
              static_cast<long long>(again), frame->GetFrameLabel().c_str(), psnr);
  run.picture.Add(frame, uint64_t(again));
  return true;
}

// Step: a withheld render cancelled by its host id.
bool CancelWithheld(SourceRun& run, Simulator& sim) {
  const size_t cancels = ListSize(sim, "sim.Cancels");
  auto client = DemoFrameClient::Create();
  uint32_t hostID = 0;
  const int64_t number = 610;
  if (!RequestWithheld(run, sim, number, client, hostID)) return false;
  // The source recognises the render by the host id that RenderVideo filled in.
  run.source->CancelOne(&hostID);
  auto ending = client->Wait(hostID, Clock::now() + kStepTimeout);
  // The client also hears of completions, so the kind of ending is checked and named in the
  // message if it is another one.
  if (!ending || ending->how != "cancelled")
    return run.Fail("OnRenderCancelled for frame " + std::to_string(number) +
                    (ending ? ", it ended " + ending->how : " within 10 s"));
  std::printf("cancel: CancelOne of withheld frame %lld (host id %u): OnRenderCancelled\n",
              static_cast<long long>(number), hostID);
  // The host's callback does not prove that the node was told, so the node's own list is polled.
  // One cancelled render must give exactly one call there.
  if (!Within([&] { return ListSize(sim, "sim.Cancels") > cancels; }))
    return run.Fail("CancelRenderVideo at the node within 10 s");
  const size_t sent = ListSize(sim, "sim.Cancels") - cancels;
  std::printf("cancel: the node read %zu CancelRenderVideo\n", sent);
  if (sent != 1) return run.Fail(std::to_string(sent) + " CancelRenderVideo, not 1");
  return true;
}

// Step: three renders outstanding when the node dies; a new node on the
// same ports takes its place and answers them all.
bool ReconnectWithheld(SourceRun& run, Simulator& sim, zeltest::ConnectingMediaInfo& info) {
  const int64_t numbers[3] = {760, 761, 762};
  auto client = DemoFrameClient::Create();
  uint32_t hostIDs[3] = {};
  for (int i = 0; i < 3; ++i)
    if (!RequestWithheld(run, sim, numbers[i], client, hostIDs[i])) return false;
  // Taken before the restart, while the renders are still open. Their ids are compared below with
  // what the new node received.
  const auto outstanding = run.source->GetPendingRendersForTesting();
  std::printf("reconnect: frames %lld to %lld requested, %zu renders outstanding\n",
              static_cast<long long>(numbers[0]), static_cast<long long>(numbers[2]),
              outstanding.size());
  // The count is remembered because the source may still look online right after the kill. Only a
  // higher count together with the online status shows a new connection.
  const int reconnects = info.Reconnects();
  const auto start = Clock::now();
  if (!sim.Restart()) return run.Fail("the simulator starting again on its ports");
  std::printf("reconnect: the simulator was killed, a new one listens on rpc=%d bts=%d\n",
              sim.Port("rpc"), sim.Port("bts"));
  if (!Within([&] { return info.Reconnects() > reconnects && run.source->IsOnline(); }))
    return run.Fail("the media info reconnecting within 10 s");
  std::printf("reconnect: the media info connected again after %.0f ms\n",
              MillisecondsSince(start));
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    // The limit counts from the restart and is shared by the three waits.
    auto ending = client->Wait(hostIDs[i], start + kAnswerTimeout);
    if (!ending || !ending->frame) {
      ok = run.Fail("frame " + std::to_string(numbers[i]) +
                    " after the reconnect: " + (ending ? ending->how : std::string("no answer")));
      continue;
    }
    double psnr = 0;
    const std::string why = CheckPattern(ending->frame, numbers[i], psnr);
    if (!why.empty()) ok = run.Fail("frame " + std::to_string(numbers[i]) + ": " + why);
    run.picture.Add(ending->frame, uint64_t(numbers[i]));
  }
  if (!ok) return false;
  size_t resent = 0;
  // The new simulator's list holds just what it has read itself, so a matching id is a render that
  // was sent again. More matches than outstanding renders are accepted, fewer are not.
  for (const auto& r : Renders(sim, "RenderVideo"))
    for (const auto& [id, render] : outstanding)
      resent += Member(r, "request") == id.AsUTF8String();
  std::printf("reconnect: the new node read %zu re-sent RenderVideo; the three frames completed\n",
              resent);
  std::printf("timing: reconnect, restart to three frames completed %.0f ms\n",
              MillisecondsSince(start));
  if (resent < outstanding.size())
    return run.Fail(std::to_string(resent) + " re-sent renders, not " +
                    std::to_string(outstanding.size()));
  return true;
}

// Steps: the media info connects, the source plays, the asset goes offline
// and back, a render is cancelled and the node dies and returns.
bool RunConnection(SourceRun& run, Simulator& sim, zeltest::ConnectingMediaInfo& info,
                   UIQueue& ui) {
  // Runs after the other steps because it ends with the original node being killed, and with it
  // the calls it had counted.
  if (!GoOfflineAndBack(run, sim, ui)) return false;
  // One withheld render for the cancel and three for the reconnect. A different number of requests
  // in those steps needs a different count here.
  if (!Control(sim, "sim.Script", R"({"method": "RenderVideo", "fault": "withhold", "count": 4})"))
    return run.Fail("the simulator's answer to sim.Script");
  return CancelWithheld(run, sim) && ReconnectWithheld(run, sim, info);
}

// ---------------------------------------------------------------------------
// The idle-time GOP requestor: two positions shown, then the user idle.

size_t FilesUnder(const std::filesystem::path& folder) {
  // Serves the progress lines. A folder that does not exist yet gives 0, because errors end the
  // walk instead of throwing.
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec))
    n += it->is_regular_file();
  return n;
}

// Step: after two positions and 3 s of idleness the requestor asks the
// uncached GOPs one at a time, from the GOP shown last onwards, then the
// earlier ones; user activity stops it within one GOP.
bool IdleGOPs(SourceRun& shownIn, Simulator& sim, const zeltest::CatalogAsset& asset) {
  // Only assets with a media locator are prefetched while idle.
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  auto info = zeltest::ConnectingMediaInfo::Create(cluster, asset.Identifier());
  // A run of its own for the second asset. What goes wrong has to be handed to shownIn as well,
  // since that one decides the exit status and owns the picture.
  SourceRun run(asset);
  ZelMedia::ZelMediaSource::Create(run.source, asset.Identifier(), asset.AudioDescription(),
                                   asset.VideoDescription(), asset.Duration(),
                                   ImmutableString("cluster-demo"), 0, info->Id());
  if (!run.source) return shownIn.Fail("the media source of " + asset.name);
  info->AddSource(run.source);
  run.format = shownIn.format;
  run.format.frameRect = {0, 0, asset.width, asset.height};
  if (!info->Connect() || !Within([&] { return run.source->IsOnline(); }))
    return shownIn.Fail("the source of " + asset.name + " online within 10 s");
  std::printf("idle: source %s, %d x %d, %g s, GOPs of %d, online\n",
              asset.Identifier().AsUTF8String().c_str(), asset.width, asset.height,
              asset.durationSeconds, asset.gopSize);
  // Stops the requestor on the way out, so that its background requests do not disturb the counts
  // of later steps.
  auto fail = [&](const std::string& what) {
    ZelMedia::IdleTimeGOPRequestor::GetInstance().Stop();
    return shownIn.Fail(what);
  };
  // Showing a frame makes the source ask for the GOP index, which the next wait depends on.
  Olm::InterfaceRef<Kw::IVideoFrame> first = GetFrame(run, 130, "shown", nullptr);
  if (!first) return fail(run.failure);
  shownIn.picture.Add(first, 130);
  ZelMedia::Utils::GOPIndexPtr index;
  if (!Within([&] {
        return (index = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(asset.Identifier())) !=
               nullptr;
      }) ||
      index->empty())
    return fail("the GOP index of " + asset.name + " registered within 10 s");
  const int64_t gopSize = run.asset.gopSize;
  // The second position lies in the last GOP but one. With 20 GOPs of 15 frames it is 18 * 15 + 3
  // = 273, so two GOPs remain ahead, 18 and 19.
  const int64_t shown[2] = {130, int64_t(index->size() - 2) * gopSize + 3};
  for (int64_t number : shown) {
    if (number != shown[0]) {
      auto frame = GetFrame(run, number, "shown", nullptr);
      if (!frame) return fail(run.failure);
      shownIn.picture.Add(frame, uint64_t(number));
    }
    std::printf("idle: frame %lld shown (GOP %lld)\n", static_cast<long long>(number),
                static_cast<long long>(number / gopSize));
  }
  // The order the requestor owes: from the last shown GOP to the end, then
  // back from the one before it.
  std::vector<int64_t> owed;
  const int64_t last = shown[1] / gopSize;
  for (int64_t g = last; g < int64_t(index->size()); ++g) owed.push_back(g);
  for (int64_t g = last - 1; g >= 0; --g) owed.push_back(g);

  // Render calls from earlier steps are in the same list, so this one starts reading behind them.
  const size_t before = Renders(sim, "RenderVideoEx").size();
  const std::filesystem::path folder = ZelMedia::Cache::GetVideoGOPFolder();
  const auto idleSince = Clock::now();
  std::printf("idle: no activity from now; the requestor waits 3 s\n");
  // Two more than the GOPs that remain ahead of the last position, so the turn back to earlier
  // ones can be seen as well.
  constexpr size_t kShown = 4;
  std::vector<int64_t> asked;
  const auto deadline = idleSince + kAnswerTimeout;
  while (asked.size() < kShown && Clock::now() < deadline) {
    const auto ex = Renders(sim, "RenderVideoEx");
    // The start index skips what was handled in earlier polls, so each call is looked at once even
    // though the full list is fetched every time.
    for (size_t i = before + asked.size(); i < ex.size() && asked.size() < kShown; ++i) {
      const int64_t ticks = Number(ex[i], "time");
      // The request names a time, which is turned into a frame and then into a GOP number: frame
      // 273 with GOPs of 15 gives 18.
      const int64_t gop = run.asset.FrameAt(moxmediatypes::TickTime::TicksToTime(ticks)) / gopSize;
      asked.push_back(gop);
      std::printf(
          "idle: RenderVideoEx GOP %lld at %.2f s, priority %lld, after %.1f s idle; "
          "%zu files in %s\n",
          static_cast<long long>(gop),
          double(ticks) / double(moxmediatypes::TickTime::kTicksPerSecond),
          static_cast<long long>(Number(ex[i], "priority")), MillisecondsSince(idleSince) / 1000.0,
          FilesUnder(folder), folder.filename().c_str());
      // Idle-time work has to stay behind what the user asks for, which this low priority
      // expresses.
      if (Number(ex[i], "priority") != -10000)
        return fail("an idle-time GOP request of priority other than -10000");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (asked.size() < kShown)
    return fail("the idle-time requestor asked " + std::to_string(asked.size()) + " GOPs, not " +
                std::to_string(kShown));
  auto at = owed.begin();
  for (int64_t gop : asked) {
    // The search goes on from behind the last match, so GOPs may be missing, as cached ones are
    // not asked for, but none may come twice or too early. With 20 GOPs, 18, 19, 17, 15 passes and
    // 18, 17, 19 does not.
    at = std::find(at, owed.end(), gop);
    if (at == owed.end()) return fail("GOP " + std::to_string(gop) + " asked out of order");
    ++at;
  }
  std::printf("idle: the order is the shown GOP, the later ones, then the earlier ones\n");

  ZelMedia::IdleTimeGOPRequestor::GetInstance().NotifyNotIdle();
  // Counted after the notification, so a request that the node had read by then is not held
  // against the requestor.
  const size_t atNotIdle = Renders(sim, "RenderVideoEx").size();
  // One GOP in flight may still finish; none starts after it within the
  // time the requestor needs for two more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const size_t after = Renders(sim, "RenderVideoEx").size() - atNotIdle;
  std::printf("idle: NotifyNotIdle; %zu RenderVideoEx after it in 2.5 s; %zu files in %s\n", after,
              FilesUnder(folder), folder.filename().c_str());
  // Later steps make their own requests, undisturbed.
  ZelMedia::IdleTimeGOPRequestor::GetInstance().Stop();
  // The source goes before the media info it was created with.
  run.source.Reset();
  info.Reset();
  if (after > 1) return shownIn.Fail("the requests went on after NotifyNotIdle");
  return true;
}

int RunSource(Simulator& sim, const std::string& catalogPath, const std::filesystem::path& out) {
  zeltest::AssetCatalog catalog;
  try {
    // A missing or malformed catalog shows up as an exception, whose text becomes the failure
    // message.
    catalog = zeltest::AssetCatalog::FromFile(catalogPath);
  } catch (const std::exception& e) {
    return Missing(e.what());
  }
  const zeltest::CatalogAsset& asset = catalog.Named("demo");
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  if (!cluster) return Missing("the cluster");
  auto info = zeltest::ConnectingMediaInfo::Create(cluster, asset.Identifier());
  SourceRun run(asset);
  ZelMedia::ZelMediaSource::Create(run.source, asset.Identifier(), asset.AudioDescription(),
                                   asset.VideoDescription(), asset.Duration(),
                                   ImmutableString("cluster-demo"), 0, info->Id());
  if (!run.source) return Missing("the media source");
  // Lets the media info pass the status on to the source. ComeOnline depends on it.
  info->AddSource(run.source);
  // Set up before the connection is made, so no message from it is missed, and kept until the
  // function returns.
  UIQueue ui;
  std::printf("source: %s, %d x %d at %g fps, %g s, GOPs of %d\n",
              asset.Identifier().AsUTF8String().c_str(), asset.width, asset.height,
              asset.FramesPerSecond(), asset.durationSeconds, asset.gopSize);
  run.format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
  run.format.frameRect = {0, 0, asset.width, asset.height};
  run.format.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
  run.format.renderQuality = 4;

  std::error_code ec;
  // An error is ignored at this point; if the folder is unusable, writing the PNG files fails and
  // is reported there.
  std::filesystem::create_directories(out, ec);
  // The one step that ends the run at once, since without a connected source the others have
  // nothing to work with. The later steps record their failures and let the next one run, so one
  // run can show several.
  if (!ComeOnline(run, sim, *info, ui)) return 1;
  AskDCTFrames(run, sim);
  // Computed from the constant and not taken from AskGOP, so the timings can be printed even if
  // that step failed: 45 to 59 for GOPs of 15.
  int64_t gopFirst = int64_t(kGOPIndex) * asset.gopSize, gopLast = gopFirst + asset.gopSize - 1;
  AskGOP(run, sim);
  SecondPass(run, sim);
  PlayAudio(run, sim, info->Id(), out);
  IdleGOPs(run, sim, catalog.Named("locator"));
  RunConnection(run, sim, *info, ui);

  const std::string png = (out / "frames.png").string();
  std::string error;
  if (!run.picture.WritePNG(png, &error))
    run.Fail("the picture: " + error);
  else
    std::printf("picture: %s, %zu thumbnails\n", png.c_str(), run.picture.Count());
  PrintTimings(run, gopFirst, gopLast);

  // The source is released while the cluster and its media info still exist; Run terminates the
  // cluster afterwards.
  run.source.Reset();
  info.Reset();
  return run.failure.empty() ? 0 : 1;
}

int Run(const std::string& program, const std::string& catalog, const std::filesystem::path& out) {
  // Given to the simulator and to the node description below alike. The cluster is then asked for
  // the node by this id, so the two must agree.
  Guid uid = Guid::CreateUnique();
  Simulator sim;
  if (!sim.Start(program, uid, catalog)) return Missing("starting the render-node simulator");
  std::printf("simulator %s: rpc=%d bts=%d control=%d\n", program.c_str(), sim.Port("rpc"),
              sim.Port("bts"), sim.Port("control"));

  // Sources read their switches once, so they are set before any exists.
  auto* db = moxcore::debug::DebugDatabase::Instance();
  db->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
  db->SetEntry("ZelMediaSource.IsPerformanceMeasurementEnabled", "true");
  // Comes after the environment has been read by main and before the first source, so no decode
  // time is missed.
  Timings().Start();

  // The login and the bandwidth text have to be in place before the cluster is created, because
  // the first connection already carries the limit taken from them.
  ZelCL::Initialize();
  ZelCL::Testing::Reset();
  ZelCL::Testing::LogIn();
  ZelCL::Testing::SetEnclosureText(u"12.5");
  std::printf("client library: logged in, \"maximumBandwidth\" is \"12.5\"\n");

  ZelCL::RenderNode node;
  node.name = moxcore::utility::ImmutableString("sim");
  node.uid = uid;
  node.ip = "127.0.0.1";
  node.rpcPort = static_cast<uint16_t>(sim.Port("rpc"));
  node.btsPort = static_cast<uint16_t>(sim.Port("bts"));
  ZelMedia::InitializeZelCluster({node});
  std::printf("cluster: initialized with node %s\n", uid.AsUTF8String().c_str());

  int rc = 0;
  auto fail = [&](const char* step) {
    rc = Fail(step);
    return rc;
  };
  // A block that runs once, so that a failing step can break out of it and still reach the
  // teardown below.
  do {
    if (!Within([&] { return Available(uid); })) {
      fail("the node becoming available");
      break;
    }
    ZelCL::RenderNode got;
    ZelMedia::GetRenderNode(uid, got);
    std::printf("node available: %s at %s rpc=%u bts=%u\n", got.uid.AsUTF8String().c_str(),
                got.ip.c_str(), got.rpcPort, got.btsPort);

    // The last connection counts. Each link is checked, since the answer may be missing, empty or
    // without the member, and the cast below would throw on another type.
    auto connects = sim.Connects();
    auto rate = connects && !ser::AsArray(*connects).empty()
                    ? ser::GetVariantInObject(ser::AsArray(*connects).back(), "rateLimit")
                    : nullptr;
    if (!rate || rate->type() != typeid(double)) {
      fail("the simulator reporting ConnectToServer's rate limit");
      break;
    }
    std::printf("ConnectToServer carried rateLimit %g\n", boost::any_cast<double>(*rate));

    // The cluster reconnects at once, with no delay: the
    // simulator drops the first reconnect as well, so the outage lasts long
    // enough to be seen.
    auto p = ser::MakeArray();
    // The parameter is how many reconnects to drop in addition to the present session.
    ser::AppendToArray(p, ser::MakeValue(int64_t(1)));
    if (!sim.Call("sim.DropRPC", p)) {
      fail("the simulator dropping the RPC session");
      break;
    }
    std::printf(
        "simulator: dropped the node's RPC session, and will drop the first reconnect too "
        "(the cluster reconnects at once, so a single drop would be over before anyone "
        "could see the node unavailable)\n");
    if (!Within([&] { return !Available(uid); })) {
      fail("the node becoming unavailable");
      break;
    }
    std::printf("node unavailable: GetRenderNode is false\n");

    // Three connections are expected: the first one, the reconnect that is dropped and the one
    // that lasts. The count is tested before the availability, because the node could look
    // available for a moment on the connection about to be dropped.
    if (!Within([&] {
          auto c = sim.Connects();
          return c && ser::AsArray(*c).size() >= 3;
        }) ||
        !Within([&] { return Available(uid); })) {
      fail("the reconnect");
      break;
    }
    std::printf("node available again after %zu ConnectToServer calls: GetRenderNode is true\n",
                ser::AsArray(*sim.Connects()).size());
    rc = RunRequests(sim);
    // Runs only after the plain requests have succeeded, as the media source is built on the same
    // paths.
    if (rc == 0) rc = RunSource(sim, catalog, out);
  } while (false);

  // Taken down in the reverse order of use: the cluster first, while the client library and the
  // node still exist, then the library, then the simulator. The trace sink goes last, so lines
  // from the shutdown still reach standard error.
  ZelMedia::TerminateZelCluster();
  std::printf("cluster: terminated\n");
  ZelCL::Shutdown();
  std::printf("client library: shut down\n");
  sim.Stop();
  std::printf("simulator: stopped\n");
  Timings().Stop();
  return rc;
}

}  // namespace

constexpr const char* kUsage =
    "usage: cluster-demo [--out FOLDER] [SIMULATOR]\n"
    "\n"
    "Runs the cluster end to end on loopback against the render-node simulator (SIMULATOR,\n"
    "by default the build's peers/zel_render_node_cluster) started as a process of its own\n"
    "with the asset catalog tests/peers/catalog/assets.json: connection with the logged-in\n"
    "server's rate limit, a dropped RPC session and the reconnect, then a single frame, a\n"
    "three-part frame, an 8-frame GOP, the asset's GOP index and a two-block audio\n"
    "prefetch, each decoded, and what landed in the disk caches read back. Then a media\n"
    "source of the catalog's demo asset (1920 x 1080 at 25 fps, 60 s, GOPs of 15) plays:\n"
    "a placeholder while the asset is pending, eight DCT frames across the asset, one\n"
    "GOP of 15 frames, and the same frames again from memory; then the idle-time GOP\n"
    "requestor on the catalog's media-locator asset, an offline report, a cancelled\n"
    "render and the simulator replaced on its ports with three renders outstanding; each\n"
    "frame's number and\n"
    "picture are checked against the simulator's pattern, the frames are drawn into\n"
    "FOLDER/frames.png and timing figures are printed. The caches live under\n"
    "ZELMEDIA_DOCUMENTS (default: the documents folder). One line per step on standard\n"
    "output, traces on standard error (ZELMEDIA_TRACE, default \"ZelCluster=5\"). A step\n"
    "that does not happen in time, or a frame that is missing or wrong, is named after\n"
    "\"FAILED:\" and the exit status is 1.\n"
    "\n"
    "  --out FOLDER   where frames.png goes (default: cluster-demo-out)\n"
    "  --help         this text\n";

int main(int argc, char** argv) {
  std::string simulator = DefaultSimulator();
  std::filesystem::path out = "cluster-demo-out";
  bool haveSimulator = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An --out without a folder fails this test and falls to the usage error, as do unknown
    // options and a second simulator.
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a.empty() || a[0] == '-' || haveSimulator) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      simulator = a;
      haveSimulator = true;
    }
  }
  // The final 0 keeps a value the user has set. It has to happen before Run, where Timings reads
  // the variable.
  setenv("ZELMEDIA_TRACE", "ZelCluster=5", 0);
  // Line buffering keeps the steps appearing as they happen even when the output goes to a file or
  // a pipe, and in a sensible order next to the traces.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(simulator, DefaultCatalog(), out);
}
