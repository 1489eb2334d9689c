#pragma once
// The pieces a program needs to drive the cluster against the render-node
// simulator: the simulator steered over its control port, and a media info
// that requests can belong to. The demo and the road benchmarks share them.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tests/peers/support/PeerProcess.h"
#include "../tests/peers/support/StandInMediaInfo.h"
#include "cluster/ClusterContracts.h"
#include "cluster/ZelCluster.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "ry/RenderFrameClient.h"

namespace zeltools {

// The build's render-node simulator, for programs built with ZEL_BINARY_DIR.
inline std::string DefaultSimulator() {
#ifdef ZEL_BINARY_DIR
  return std::string(ZEL_BINARY_DIR) + "/peers/zel_render_node_cluster";
#else
  return "zel_render_node_cluster";
#endif
}

// The simulator steered over its control port.
class Simulator {
 public:
  using Guid = moxcore::utility::Guid;
  static constexpr auto kCallTimeout = std::chrono::seconds(10);

  bool Start(const std::string& program, const Guid& uid, const std::string& catalog) {
    mArgs = {uid.AsUTF8String(), "--catalog", catalog};
    mProgram = program;
    return Launch({});
  }
  void Stop() {
    Disconnect();
    if (mPeer) mPeer->Stop();
  }
  int Port(const char* key) const { return mPeer ? mPeer->Port(key) : 0; }

  // A new simulator on the same ports takes this one's place, and this one
  // is killed, as a crashed node ends. The cluster tries a lost node once, at
  // once, so the new one listens before the old one dies.
  bool Restart() {
    if (!Call("sim.StopListening")) return false;
    Disconnect();
    const std::string ports = std::to_string(Port("rpc")) + "," + std::to_string(Port("bts")) +
                              "," + std::to_string(Port("control"));
    std::unique_ptr<zeltest::PeerProcess> old = std::move(mPeer);
    const bool started = Launch(ports);
    old->Kill();
    return started;
  }

  // The "value" of the call's result; empty on error or time-out.
  moxcore::serialization::VariantPtr Call(
      const char* method,
      const moxcore::serialization::VariantPtr& params = moxcore::serialization::MakeArray()) {
    if (!mControl) return nullptr;
    auto promise = std::make_shared<std::promise<moxcore::serialization::VariantPtr>>();
    auto future = promise->get_future();
    mControl->SendRequest(
        moxcore::serialization::BuildCall(method, params),
        [promise](const moxcore::serialization::VariantPtr& r, int64_t) {
          moxcore::serialization::VariantPtr v =
              r && moxcore::serialization::IsObject(*r)
                  ? moxcore::serialization::GetVariantInObject(r, "value")
                  : nullptr;
          promise->set_value(v ? v : moxcore::serialization::MakeNull());
        },
        [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(nullptr); });
    if (future.wait_for(kCallTimeout) != std::future_status::ready) return nullptr;
    return future.get();
  }
  moxcore::serialization::VariantPtr Connects() {
    auto v = Call("sim.Connects");
    return v && moxcore::serialization::IsArray(*v) ? v : nullptr;
  }

 private:
  bool Launch(const std::string& ports) {
    std::vector<std::string> args = mArgs;
    if (!ports.empty()) args.insert(args.end(), {"--ports", ports});
    mPeer = std::make_unique<zeltest::PeerProcess>();
    if (!mPeer->Start(mProgram, args)) return false;
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPeer->Port("control")));
    if (!s) return false;
    mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
    return true;
  }
  void Disconnect() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mTransport.reset();
  }

  std::string mProgram;
  std::vector<std::string> mArgs;
  std::unique_ptr<zeltest::PeerProcess> mPeer;
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
};

// The media info the demo's requests belong to; it gets the node's RPC client.
class DemoMediaInfo final : public zeltest::StandInMediaInfo {
 public:
  using Guid = moxcore::utility::Guid;
  static Olm::InterfaceRef<DemoMediaInfo> Create(ZelMediaProtocol::RenderableSourceIdentifier id) {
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
  ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() override {
    return mIdentifier;
  }
  void Reconnect() override {
    if (auto cluster = ZelMedia::ZelCluster::GetInstance()) Register(cluster);
  }
  void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService&) override {}
  // The rest of the media info's own interface is the stand-in's: offline,
  // since nothing sets it online.

  ZelMedia::ZelCluster::RPCClientPtr Register(const ZelMedia::ZelCluster::Ptr& cluster) {
    return cluster->AddSource(GetWeakReference(), mGuid);
  }
  const Guid& Id() const { return mGuid; }

 private:
  explicit DemoMediaInfo(ZelMediaProtocol::RenderableSourceIdentifier id)
      : mIdentifier(std::move(id)), mGuid(Guid::CreateUnique()) {
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaInfo*>(this));
  }
  Olm::ReferenceCount mOlmRefs;
  ZelMediaProtocol::RenderableSourceIdentifier mIdentifier;
  Guid mGuid;
};

// The host's side of asynchronous requests: when and how each ended.
class DemoFrameClient final : public Ry::IRenderFrameClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Ending {
    std::string how;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    Clock::time_point when;
  };
  static Olm::InterfaceRef<DemoFrameClient> Create() {
    return Olm::InterfaceRef<DemoFrameClient>::Attach(new DemoFrameClient);
  }
  static const Olm::InterfaceID& IID() {
    static const Olm::InterfaceID id("6F1D0C52-8B7E-4A39-9D24-3E5A71C08B6D");
    return id;
  }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == IID() || iid == Ry::IRenderFrameClient::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Ry::IRenderFrameClient*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    return Olm::kResultNoInterface;
  }
  void OnRenderCompleted(uint64_t, uint32_t id, moxmediatypes::TickTime,
                         Kw::IVideoFrame* frame) override {
    End(id, {"completed", Olm::InterfaceRef<Kw::IVideoFrame>(frame), Clock::now()});
  }
  void OnRenderCancelled(uint64_t, uint32_t id, moxmediatypes::TickTime) override {
    End(id, {"cancelled", {}, Clock::now()});
  }
  void OnRenderError(uint64_t, uint32_t id, moxmediatypes::TickTime, Olm::Result r) override {
    char how[32];
    std::snprintf(how, sizeof how, "error 0x%08X", uint32_t(r));
    End(id, {how, {}, Clock::now()});
  }
  // How the request of that host id ended, or nothing when the deadline passed.
  std::optional<Ending> Wait(uint32_t id, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_until(lock, deadline, [&] { return mEndings.count(id) > 0; }))
      return std::nullopt;
    return mEndings[id];
  }
  // Waits until n requests have ended; false on a time-out or when one ended without a frame.
  bool WaitForCount(size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_until(lock, deadline, [&] { return mEnded >= n; }) && mWithoutFrame == 0;
  }

 private:
  DemoFrameClient() { mOlmRefs.SetObject(static_cast<Ry::IRenderFrameClient*>(this)); }
  void End(uint32_t id, Ending e) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mEnded;
    if (!e.frame) ++mWithoutFrame;
    mEndings.emplace(id, std::move(e));
    mChanged.notify_all();
  }
  Olm::ReferenceCount mOlmRefs;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<uint32_t, Ending> mEndings;
  size_t mEnded = 0, mWithoutFrame = 0;
};

}  // namespace zeltools
