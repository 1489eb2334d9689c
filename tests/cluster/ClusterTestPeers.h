/*
 * Runs a simulated render node as a child process and lets tests watch a cluster work against it.
 * SimNode starts the process, opens a control connection and turns each steering method into a
 * blocking request; Node() describes the same process to the cluster. NodeClusterTest starts the
 * process-wide cluster from such nodes, and WaitAvailable waits until it sees them.
 * RecordingMediaInfo registers as a source, counts reconnects and removes itself when destroyed.
 * Check Ok() before steering a SimNode, since a failed start leaves it without a control client.
 */
#pragma once
// The render-node simulator in its own process, steered over its control port,
// and a media info that records what the cluster tells it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/ClusterContracts.h"
#include "cluster/ZelCluster.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "peers/support/AssetCatalog.h"
#include "peers/support/PeerProcess.h"
#include "peers/support/StandInMediaInfo.h"
#include "support/TestSupport.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

namespace ser = moxcore::serialization;

// The "value" of a control call's result (an empty pointer on error or time-out).
inline ser::VariantPtr CallControl(moxmarshal::RPCClient& control, const char* method,
                                   const ser::VariantPtr& params) {
  // Shared with both callbacks, because one may still arrive after the wait below has timed out
  // and this function has returned.
  auto promise = std::make_shared<std::promise<ser::VariantPtr>>();
  auto future = promise->get_future();
  control.SendRequest(
      ser::BuildCall(method, params),
      [promise](const ser::VariantPtr& r, int64_t) {
        // A reply without a "value" becomes a null variant behind a non-empty pointer, so success
        // stays distinct from an error. SendRaw, Script and ClearScripts rely on this when they
        // turn the pointer into a bool.
        ser::VariantPtr v = r && ser::IsObject(*r) ? ser::GetVariantInObject(r, "value") : nullptr;
        promise->set_value(v ? v : ser::MakeNull());
      },
      [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(nullptr); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
  return future.get();
}

class SimNode {
 public:
  // The Guid is made here and passed on the command line, so the process and Node() agree on it.
  // An early return leaves mControl empty, which Ok() reports.
  SimNode() : mUid(moxcore::utility::Guid::CreateUnique()) {
    if (!mPeer.Start(PeerPath("zel_render_node_cluster"),
                     {mUid.AsUTF8String(), "--catalog", CatalogPath()}))
      return;
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPeer.Port("control")));
    if (s) mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
  }
  // Taken down in the reverse order of the start: the client goes before the transport it uses,
  // and the process stops last.
  ~SimNode() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mPeer.Stop();
  }
  bool Ok() const { return static_cast<bool>(mControl); }

  // Another ip can be given while the ports stay those of the running process, so one simulator
  // can be described under different addresses.
  ZelCL::RenderNode Node(const std::string& ip = "127.0.0.1") const {
    ZelCL::RenderNode n;
    n.name = moxcore::utility::ImmutableString("sim");
    n.uid = mUid;
    n.ip = ip;
    n.rpcPort = static_cast<uint16_t>(mPeer.Port("rpc"));
    n.btsPort = static_cast<uint16_t>(mPeer.Port("bts"));
    return n;
  }
  const moxcore::utility::Guid& Uid() const { return mUid; }

  // The "value" of the call's result (an empty pointer on error or time-out).
  ser::VariantPtr Call(const char* method, const ser::VariantPtr& params = ser::MakeArray()) {
    return mControl ? CallControl(*mControl, method, params) : nullptr;
  }
  // Waits for the simulator's answer, then drops it, so the next step of a test comes after the
  // command was answered or the wait ended. SetEcho, DropRPC, CloseBinary and Flood work the same
  // way.
  void SetReply(const std::string& mode, int64_t delayMs = 0) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(mode));
    ser::AppendToArray(p, ser::MakeValue(delayMs));
    Call("sim.SetReply", p);
  }
  void SetEcho(int64_t type, const std::string& mode) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(type));
    ser::AppendToArray(p, ser::MakeValue(mode));
    Call("sim.SetEcho", p);
  }
  void DropRPC(int64_t nextToo = 0) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(nextToo));
    Call("sim.DropRPC", p);
  }
  void CloseBinary(int64_t type) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(type));
    Call("sim.CloseBinary", p);
  }
  // Gives 0 for a failed call as well as for no connects.
  size_t ConnectCount() {
    auto v = Call("sim.Connects");
    return v && ser::IsArray(*v) ? ser::AsArray(*v).size() : 0;
  }
  // The list is taken to be oldest first, so the last entry is the newest; an empty pointer when
  // there is none.
  ser::VariantPtr LastConnect() {
    auto v = Call("sim.Connects");
    if (!v || !ser::IsArray(*v) || ser::AsArray(*v).empty()) return nullptr;
    return ser::AsArray(*v).back();
  }
  ser::VariantPtr Handshakes() { return Call("sim.Handshakes"); }
  // The bytes go as hex text because the call's parameters are JSON values: 0x2F has high nibble 2
  // and low nibble 15, giving "2f". True means the simulator answered without an error.
  bool SendRaw(int64_t type, const std::vector<uint8_t>& bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(type));
    ser::AppendToArray(p, ser::MakeValue(hex));
    return static_cast<bool>(Call("sim.SendRaw", p));
  }
  // Unsolicited video messages ("frames" or "parts"), count of them (0: until
  // the session closes), each with size payload bytes.
  void Flood(const std::string& mode, int64_t count, int64_t size) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(mode));
    ser::AppendToArray(p, ser::MakeValue(count));
    ser::AppendToArray(p, ser::MakeValue(size));
    Call("sim.Flood", p);
  }
  // Scripts an answer fault, delay or part count (see the simulator).
  bool Script(const ser::VariantPtr& script) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, script);
    return static_cast<bool>(Call("sim.Script", p));
  }
  bool ClearScripts() { return static_cast<bool>(Call("sim.ClearScripts")); }
  // Every render call the node read, in arrival order.
  std::vector<ser::VariantPtr> Answers() {
    // A failed call gives an empty list, the same as a node that read no calls.
    auto v = Call("sim.Answers");
    return v && ser::IsArray(*v) ? ser::AsArray(*v) : std::vector<ser::VariantPtr>();
  }
  // -1 marks a failed call or an unknown key, so it can't be mistaken for a real count of 0.
  int64_t Count(const char* key) {
    auto v = Call("sim.Counts");
    auto m = v && ser::IsObject(*v) ? ser::GetVariantInObject(v, key) : nullptr;
    return m ? ser::GetInt64(*m) : -1;
  }

 private:
  moxcore::utility::Guid mUid;
  PeerProcess mPeer;
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
};

// With available false it waits for the node to go away. The extra text is added only on failure,
// to tell which of the two states never came.
inline ::testing::AssertionResult WaitAvailable(
    const ZelMedia::ZelCluster::Ptr& c, const moxcore::utility::Guid& uid, bool available = true,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto r = WaitUntil(
      [&] {
        ZelCL::RenderNode n;
        return c->GetRenderNode(uid, n) == available;
      },
      timeout);
  if (!r) r << " (waiting for the node to be " << (available ? "available" : "unavailable") << ")";
  return r;
}

// A media info as the cluster sees one: counted, weak-referencable, answering
// its class id, and registering again when told to reconnect.
class RecordingMediaInfo final : public StandInMediaInfo {
 public:
  static Olm::InterfaceRef<RecordingMediaInfo> Create(
      ZelMedia::ZelCluster::Ptr cluster, ZelMediaProtocol::RenderableSourceIdentifier id = {}) {
    return Olm::InterfaceRef<RecordingMediaInfo>::Attach(
        new RecordingMediaInfo(std::move(cluster), std::move(id)));
  }
  static const Olm::InterfaceID& IID() { return kClassID; }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    // The casts matter because out is untyped: each one picks the base subobject whose address the
    // caller will use, and these can differ in a class with several bases.
    if (iid == kClassID) {
      *out = static_cast<ClusterMediaInfo*>(this);
    } else if (iid == ZelMedia::IZelMediaInfo::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Olm::OlmUnknown*>(static_cast<ZelMedia::IZelMediaInfo*>(this));
    } else {
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }

  ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() override {
    // The hook is taken out under the lock but run after its release, so it may call DropCluster
    // or SetIdentifierHook, which take the same non-recursive mutex. mIdentifier needs no lock, as
    // it is set only in the constructor.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      hook = std::move(mIdentifierHook);
    }
    if (hook) hook();
    return mIdentifier;
  }
  // The cluster is copied before the member may be reset, so this reconnect still registers even
  // when it drops the stored pointer. Registering happens outside the lock, so calls back into
  // this object can't deadlock on it.
  void Reconnect() override {
    ZelMedia::ZelCluster::Ptr cluster;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReconnects++;
      cluster = mCluster;
      if (mDropClusterInReconnect) mCluster.reset();
    }
    if (cluster) Register(cluster);
  }
  void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService&) override {}

  // Hands over a weak reference, so the registration need not keep this object alive; mGuid is the
  // key the destructor later removes it by.
  ZelMedia::ZelCluster::RPCClientPtr Register(const ZelMedia::ZelCluster::Ptr& cluster) {
    return cluster->AddSource(GetWeakReference(), mGuid);
  }
  int Reconnects() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReconnects;
  }
  const moxcore::utility::Guid& Id() const { return mGuid; }
  void SetIdentifierHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdentifierHook = std::move(hook);
  }
  // Takes effect at the next Reconnect, unlike DropCluster, which lets go at once.
  void DropClusterInReconnect() {
    std::lock_guard<std::mutex> lock(mMutex);
    mDropClusterInReconnect = true;
  }
  void DropCluster() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCluster.reset();
  }

 private:
  RecordingMediaInfo(ZelMedia::ZelCluster::Ptr cluster,
                     ZelMediaProtocol::RenderableSourceIdentifier id)
      : mCluster(std::move(cluster)),
        mIdentifier(std::move(id)),
        mGuid(moxcore::utility::Guid::CreateUnique()) {
    // Ties the counter to this object before Create hands it out, so that weak references taken
    // later can lead back to it.
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaInfo*>(this));
  }
  // The removal runs outside the lock. After DropCluster there is no pointer left, and the source
  // is then not removed from here.
  ~RecordingMediaInfo() override {
    ZelMedia::ZelCluster::Ptr cluster;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      cluster = mCluster;
    }
    if (cluster) cluster->RemoveSource(mGuid);
  }

  Olm::ReferenceCount mOlmRefs;
  std::mutex mMutex;
  ZelMedia::ZelCluster::Ptr mCluster;
  ZelMediaProtocol::RenderableSourceIdentifier mIdentifier;
  moxcore::utility::Guid mGuid;
  int mReconnects = 0;
  bool mDropClusterInReconnect = false;
  std::function<void()> mIdentifierHook;
};

// The process-wide cluster over simulated nodes, without disk caches.
class NodeClusterTest : public ::testing::Test {
 protected:
  // The cache switch is set here so that it is in place before a test calls Start.
  void SetUp() override {
    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  }
  // The cluster ends before the ZelCL layer is shut down. The entry is removed so that the setting
  // doesn't leak into later tests in the same process.
  void TearDown() override {
    ZelMedia::TerminateZelCluster();
    ZelCL::Shutdown();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
  }
  // The cluster is a process-wide instance, so it must be initialized with the nodes before
  // GetInstance is asked for it.
  ZelMedia::ZelCluster::Ptr Start(const std::vector<ZelCL::RenderNode>& nodes) {
    ZelMedia::InitializeZelCluster(nodes);
    return ZelMedia::ZelCluster::GetInstance();
  }
};

}  // namespace zeltest
