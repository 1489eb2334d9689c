// The cluster on loopback: the render-node simulator in a process of its own,
// the connection that carries the logged-in server's rate limit, a dropped RPC
// session and the reconnect; then a single frame, a three-part frame, an
// 8-frame GOP, the asset's GOP index and a two-block audio prefetch asked for
// through the node's RPC client, each arrival decoded, and what landed in the
// disk caches read back. One line per step on stdout, traces on stderr.
#include <boost/any.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/peers/support/PeerProcess.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ClusterContracts.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/RenderRequests.h"
#include "cluster/VideoGOPInfo.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaCache.h"
#include "codec/ZelCodec.h"
#include "kw/DataCache.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/RPCClient.h"
#include "moxmediatypes/PixelFormats.h"
#include "moxtransport/SocketTransport.h"
#include "zelcl/ZelCL.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;

constexpr auto kStepTimeout = std::chrono::seconds(10);
// For all answers together: coding a GOP on a loaded machine, or under a
// sanitizer, takes a while.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);
namespace zp = ZelMediaProtocol;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

// The simulator steered over its control port.
class Simulator {
 public:
  bool Start(const std::string& program, const Guid& uid) {
    if (!mPeer.Start(program, {uid.AsUTF8String()})) return false;
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPeer.Port("control")));
    if (!s) return false;
    mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
    return true;
  }
  void Stop() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mTransport.reset();
    mPeer.Stop();
  }
  int Port(const char* key) const { return mPeer.Port(key); }

  // The "value" of the call's result; empty on error or time-out.
  ser::VariantPtr Call(const char* method, const ser::VariantPtr& params = ser::MakeArray()) {
    auto promise = std::make_shared<std::promise<ser::VariantPtr>>();
    auto future = promise->get_future();
    mControl->SendRequest(
        ser::BuildCall(method, params),
        [promise](const ser::VariantPtr& r, int64_t) {
          ser::VariantPtr v =
              r && ser::IsObject(*r) ? ser::GetVariantInObject(r, "value") : nullptr;
          promise->set_value(v ? v : ser::MakeNull());
        },
        [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(nullptr); });
    if (future.wait_for(kStepTimeout) != std::future_status::ready) return nullptr;
    return future.get();
  }
  ser::VariantPtr Connects() {
    auto v = Call("sim.Connects");
    return v && ser::IsArray(*v) ? v : nullptr;
  }

 private:
  zeltest::PeerProcess mPeer;
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
};

// The cluster's state is only observable by asking, so steps are bounded polls.
template <class F>
bool Within(F&& cond) {
  auto end = std::chrono::steady_clock::now() + kStepTimeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Available(const Guid& uid) {
  ZelCL::RenderNode n;
  return ZelMedia::GetRenderNode(uid, n);
}

std::string DefaultSimulator() {
#ifdef ZEL_BINARY_DIR
  return std::string(ZEL_BINARY_DIR) + "/peers/zel_render_node_cluster";
#else
  return "zel_render_node_cluster";
#endif
}

int Fail(const char* step) {
  std::printf("FAILED: %s did not happen within 10 s\n", step);
  std::fflush(stdout);
  return 1;
}

int Missing(const char* what) {
  std::printf("FAILED: missing %s\n", what);
  std::fflush(stdout);
  return 1;
}

// Stands where a media source stands: prints every arrival and keeps it.
class PrintingReceiver final : public ZelMedia::internal::ClusterMediaSource {
 public:
  struct Arrival {
    std::string kind;
    RecycledMemory::Ptr bytes;  // the whole message, or the GOP index payload
  };
  static Olm::InterfaceRef<PrintingReceiver> Create(zp::RenderableSourceIdentifier id) {
    return Olm::InterfaceRef<PrintingReceiver>::Attach(new PrintingReceiver(std::move(id)));
  }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == kClassID)
      *out = static_cast<ClusterMediaSource*>(this);
    else if (iid == ZelMedia::IZelMediaSource::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Olm::OlmUnknown*>(static_cast<ZelMedia::IZelMediaSource*>(this));
    else
      return *out = nullptr, Olm::kResultNoInterface;
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }

  Olm::Result OnReceiveVideoMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    zp::ZelMediaVideoBinaryTransferResponseHeader h;
    uint64_t offset = 0;
    if (!ZelCluster::ReadVideoBinaryTransferResponseHeader(m->GetData(), m->GetSize(), offset, h))
      return Olm::kResultFailure;
    Arrive(id, h.mRenderVideoResponseHeader.frames.size() > 1 ? "GOP" : "frame", m,
           h.mBinaryTransferResponseHeader.parts);
    return Olm::kSuccess;
  }
  void OnReceiveGOPIndexMessageBuffer(const Guid& id, const RecycledMemory::Ptr& payload,
                                      const zp::ZelMediaQualityOfService&) override {
    Arrive(id, "GOP index", payload, 1);
  }
  bool IsSourceReady() override { return false; }
  Olm::Result RenderVideo(const zp::RenderableSourceIdentifier&, moxmediatypes::TickTime,
                          const Tn::FrameFormat&, const pkRenderContext&,
                          const Olm::InterfaceRef<Ry::IRenderFrameClient>&, uint64_t,
                          Olm::InterfaceRef<Kw::IVideoFrame>&, uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result PrefetchVideo(const zp::RenderableSourceIdentifier&, moxmediatypes::TickTime,
                            const Tn::FrameFormat&, const pkRenderContext&,
                            const Olm::InterfaceRef<Ry::IRenderFrameClient>&, uint64_t,
                            uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  void CancelAllRenders() override {}
  void CancelOne(const uint32_t*) override {}
  Olm::Result OnReceiveAudioMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    Arrive(id, "audio", m, 1);
    return Olm::kSuccess;
  }
  void UpdateQualityOfService(const zp::ZelMediaQualityOfService&, bool) override {}
  void CancelAllRequests() override {}

  // The arrival for the request, or nothing when the deadline passed.
  std::optional<Arrival> Wait(const Guid& request, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mArrived.wait_until(lock, deadline, [&] { return mArrivals.count(request) > 0; }))
      return std::nullopt;
    return mArrivals[request];
  }

 private:
  explicit PrintingReceiver(zp::RenderableSourceIdentifier id) : ClusterMediaSource(std::move(id)) {
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaSource*>(this));
  }
  void Arrive(const Guid& id, const char* kind, const RecycledMemory::Ptr& bytes, uint32_t parts) {
    std::printf("arrived: %-9s request %s, %zu bytes, %u part%s assembled\n", kind,
                id.AsUTF8String().c_str(), bytes->GetSize(), parts, parts == 1 ? "" : "s");
    std::lock_guard<std::mutex> lock(mMutex);
    mArrivals[id] = {kind, bytes};
    mArrived.notify_all();
  }
  Olm::ReferenceCount mOlmRefs;
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::map<Guid, Arrival> mArrivals;
};

// The media info the demo's requests belong to; it gets the node's RPC client.
class DemoMediaInfo final : public ZelMedia::internal::ClusterMediaInfo {
 public:
  static Olm::InterfaceRef<DemoMediaInfo> Create(zp::RenderableSourceIdentifier id) {
    return Olm::InterfaceRef<DemoMediaInfo>::Attach(new DemoMediaInfo(std::move(id)));
  }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == kClassID)
      *out = static_cast<ClusterMediaInfo*>(this);
    else if (iid == ZelMedia::IZelMediaInfo::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Olm::OlmUnknown*>(static_cast<ZelMedia::IZelMediaInfo*>(this));
    else
      return *out = nullptr, Olm::kResultNoInterface;
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }
  zp::RenderableSourceIdentifier GetSourceIdentifier() override { return mIdentifier; }
  void Reconnect() override {
    if (auto cluster = ZelMedia::ZelCluster::GetInstance()) Register(cluster);
  }
  void UpdateQualityOfService(const zp::ZelMediaQualityOfService&) override {}
  // The rest of the media info's own interface has nothing to do here.
  bool IsOnline() override { return false; }
  bool IsOffline() override { return true; }
  Olm::Result GetXMP(Kw::BinaryData&) override { return Olm::kResultUnsupported; }
  Olm::Result WriteMetaDatum(const Kw::BinaryData&, bool, uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result CreateRemoteSources(const Kw::BinaryData&) override {
    return Olm::kResultUnsupported;
  }
  bool IsLocalMedia() override { return false; }
  void GetLocalMediaPath(std::u16string& out) override { out.clear(); }
  bool GetMediaLocatorContext(ZelMedia::LocalMediaLocatorContext&) override { return false; }
  void SetProduction(const ZelCL::ProductionPtr&) override {}
  ZelCL::ProductionPtr GetProduction() override { return {}; }

  ZelMedia::ZelCluster::RPCClientPtr Register(const ZelMedia::ZelCluster::Ptr& cluster) {
    return cluster->AddSource(GetWeakReference(), mGuid);
  }
  const Guid& Id() const { return mGuid; }

 private:
  explicit DemoMediaInfo(zp::RenderableSourceIdentifier id)
      : mIdentifier(std::move(id)), mGuid(Guid::CreateUnique()) {
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaInfo*>(this));
  }
  Olm::ReferenceCount mOlmRefs;
  zp::RenderableSourceIdentifier mIdentifier;
  Guid mGuid;
};

// Sends a call and waits for its answer; false on an RPC error or a time-out.
bool Ask(const std::shared_ptr<moxmarshal::RPCClient>& rpc, const ser::VariantPtr& call) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  rpc->SendRequest(
      call, [promise](const ser::VariantPtr&, int64_t) { promise->set_value(true); },
      [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(false); });
  return future.wait_for(kStepTimeout) == std::future_status::ready && future.get();
}

zp::ZelMediaRenderVideoFrameRequest FrameRequest(const zp::RenderableSourceIdentifier& source,
                                                 int32_t w, int32_t h) {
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
      if (uint64_t(b.offset) + b.size > a.bytes->GetSize() - offset) return {};
      const uint8_t* p = a.bytes->GetData() + offset + b.offset;
      auto codec = ZelCodec::CreateAudioBlockCodec(const_cast<uint8_t*>(p), int(b.size));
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
  std::vector<uint8_t> payload(a.bytes->GetData() + offset,
                               a.bytes->GetData() + a.bytes->GetSize());
  if (a.kind == "GOP") {
    auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
    uint32_t w = 0, hgt = 0, n = 0;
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
  auto cache = Kw::CreateDataCacheInFilesystemAndManageDirectory(folder, managed, false);
  if (!cache) return items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string key;
    if (!it->is_directory() || !Kw::DecodeDataCacheFileName(it->path().filename().string(), key))
      continue;
    for (const auto& sub : cache->GetSubKeys(ImmutableString(key))) {
      RecycledMemory::Ptr bytes;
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
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  zp::RenderableSourceIdentifier asset(ImmutableString("Demo Production"), ImmutableString("1"),
                                       ImmutableString("Interview A-Cam"));
  auto info = DemoMediaInfo::Create(asset);
  auto receiver = PrintingReceiver::Create(asset);
  auto node = cluster ? info->Register(cluster) : nullptr;
  if (!node) return Missing("the node's RPC client");
  auto rpc = node->GetRPCClient();
  auto weak = receiver->GetWeakReference();

  struct Expected {
    const char* what;
    Guid request;
    Guid cacheKey;  // null: not stored
    std::filesystem::path folder;
  };
  std::vector<Expected> expected;
  auto setParts = [&](int64_t n) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(n));
    return static_cast<bool>(sim.Call("sim.SetVideoParts", p));
  };

  for (uint32_t parts : {1u, 3u}) {
    if (!setParts(parts)) return Missing("the simulator's answer to sim.SetVideoParts");
    auto r = FrameRequest(asset, 640, 360);
    cluster->AddRequest(weak, r.id);
    std::printf("asking: RenderVideo %s of 640 x 360 in %u part%s\n", r.id.AsUTF8String().c_str(),
                parts, parts == 1 ? "" : "s");
    if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_RenderVideo, &zp::RenderVideo, r)))
      return Missing("the answer to RenderVideo");
    expected.push_back({parts == 1 ? "the single frame" : "the three-part frame", r.id, r.frameID,
                        ZelMedia::Cache::GetVideoFrameFolder()});
  }
  setParts(1);

  auto gop = FrameRequest(asset, 320, 180);
  const int64_t tpf = moxmediatypes::TickTime::kTicksPerSecond / 30;
  zp::ZelMediaRenderVideoFrameRequestEx ex(gop, 0,
                                           moxmediatypes::TickTime::TicksToTime(8 * tpf - 1));
  cluster->AddRequest(weak, gop.id);
  std::printf("asking: RenderVideoEx %s, GOP %s of 320 x 180\n", gop.id.AsUTF8String().c_str(),
              gop.frameID.AsUTF8String().c_str());
  if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_RenderVideoEx, &zp::RenderVideoEx, ex)))
    return Missing("the answer to RenderVideoEx");
  expected.push_back(
      {"the 8-frame GOP", gop.id, gop.frameID, ZelMedia::Cache::GetVideoGOPFolder()});

  Guid indexRequest;
  cluster->AddOutstandingGOPIndexRequest(indexRequest, asset, weak);
  std::printf("asking: GetGOPIndex %s\n", indexRequest.AsUTF8String().c_str());
  if (!Ask(rpc, zp::BuildCall(zp::kZelMediaMarshalRequest_GetGOPIndex, &zp::GetGOPIndex, asset,
                              indexRequest)))
    return Missing("the answer to GetGOPIndex");
  expected.push_back({"the GOP index", indexRequest, Guid(), {}});

  zp::ZelMediaPrefetchAudioRequest audio;
  audio.source = asset;
  audio.channelLayout.resize(2);
  audio.samplesPerBuffer = 4800;
  audio.id = Guid::CreateUnique();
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
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (const auto& e : expected) {
    auto arrival = receiver->Wait(e.request, deadline);
    if (!arrival) {
      missing += std::string(missing.empty() ? "" : ", ") + e.what + " (no arrival)";
      continue;
    }
    arrived.push_back(&e);
    std::string decoded = Decode(*arrival);
    if (decoded.empty())
      missing += std::string(missing.empty() ? "" : ", ") + e.what + " (does not decode)";
    else
      std::printf("decoded: %-9s %s\n", arrival->kind.c_str(), decoded.c_str());
  }

  for (const auto& c :
       {cluster->GetVideoFrameCache(), cluster->GetVideoGOPCache(), cluster->GetAudioBufferCache()})
    if (c) c->Flush();
  std::printf("disk caches under %s:\n", ZelMedia::Cache::GetVersionFolder().c_str());
  std::map<std::filesystem::path, std::map<std::string, std::vector<std::string>>> onDisk;
  for (const auto& folder :
       {ZelMedia::Cache::GetVideoFrameFolder(), ZelMedia::Cache::GetVideoGOPFolder(),
        ZelMedia::Cache::GetAudioFolder()})
    onDisk[folder] = ListDiskCache(folder);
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

int Run(const std::string& program) {
  Guid uid = Guid::CreateUnique();
  Simulator sim;
  if (!sim.Start(program, uid)) return Missing("starting the render-node simulator");
  std::printf("simulator %s: rpc=%d bts=%d control=%d\n", program.c_str(), sim.Port("rpc"),
              sim.Port("bts"), sim.Port("control"));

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
  do {
    if (!Within([&] { return Available(uid); })) {
      fail("the node becoming available");
      break;
    }
    ZelCL::RenderNode got;
    ZelMedia::GetRenderNode(uid, got);
    std::printf("node available: %s at %s rpc=%u bts=%u\n", got.uid.AsUTF8String().c_str(),
                got.ip.c_str(), got.rpcPort, got.btsPort);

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
  } while (false);

  ZelMedia::TerminateZelCluster();
  std::printf("cluster: terminated\n");
  ZelCL::Shutdown();
  std::printf("client library: shut down\n");
  sim.Stop();
  std::printf("simulator: stopped\n");
  return rc;
}

}  // namespace

constexpr const char* kUsage =
    "usage: cluster-demo [SIMULATOR]\n"
    "\n"
    "Runs the cluster end to end on loopback against the render-node simulator (SIMULATOR,\n"
    "by default the build's peers/zel_render_node_cluster) started as a process of its own:\n"
    "connection with the logged-in server's rate limit, a dropped RPC session and the\n"
    "reconnect, then a single frame, a three-part frame, an 8-frame GOP, the asset's GOP\n"
    "index and a two-block audio prefetch, each decoded, and what landed in the disk\n"
    "caches read back. The caches live under ZELMEDIA_DOCUMENTS (default: the documents\n"
    "folder). One line per step on standard output, traces on standard error\n"
    "(ZELMEDIA_TRACE, default \"ZelCluster=5\"). A step that does not happen in time is\n"
    "named after \"FAILED:\" and the exit status is 1.\n"
    "\n"
    "  --help   this text\n";

int main(int argc, char** argv) {
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  setenv("ZELMEDIA_TRACE", "ZelCluster=5", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(argc > 1 ? argv[1] : DefaultSimulator());
}
