#pragma once
// The render-node simulator on ports that outlive it, a cluster connected to
// it and a connecting media info whose sources the tests make.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "cluster/RenderRequests.h"
#include "moxcore/serialization/Serialization.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "olm/DirectoryRegistry.h"
#include "peers/support/ConnectingMediaInfo.h"

namespace zeltest {

// The simulator, which can be killed and started again on the same ports.
class RestartableNode {
 public:
  RestartableNode() : mUid(moxcore::utility::Guid::CreateUnique()) { Start({}); }
  ~RestartableNode() { Disconnect(); }

  bool Ok() const { return static_cast<bool>(mControl); }
  const moxcore::utility::Guid& Uid() const { return mUid; }
  ZelCL::RenderNode Node() const {
    ZelCL::RenderNode n;
    n.name = moxcore::utility::ImmutableString("sim");
    n.uid = mUid;
    n.ip = "127.0.0.1";
    n.rpcPort = static_cast<uint16_t>(mPorts[0]);
    n.btsPort = static_cast<uint16_t>(mPorts[1]);
    return n;
  }

  // A new node on the same ports takes the place of this one, which is then
  // killed, as a crashed node would end. The cluster tries a lost node once,
  // at once, so the new one listens before the old one dies.
  bool KillAndRestart() {
    if (!Call("sim.StopListening")) return false;
    Disconnect();
    std::unique_ptr<PeerProcess> old = std::move(mPeer);
    const bool started = Start(std::to_string(mPorts[0]) + "," + std::to_string(mPorts[1]) + "," +
                               std::to_string(mPorts[2]));
    old->Kill();
    return started;
  }

  // The "value" of the control call's result; empty on error or time-out.
  ser::VariantPtr Call(const char* method, const ser::VariantPtr& params = ser::MakeArray()) {
    return mControl ? CallControl(*mControl, method, params) : nullptr;
  }
  ser::VariantPtr Call1(const char* method, const ser::VariantPtr& arg) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, arg);
    return Call(method, p);
  }
  // A JSON object text as the one argument.
  bool Control(const char* method, const std::string& json) {
    return static_cast<bool>(Call1(method, ser::JSONParse(json)));
  }
  std::vector<std::string> Cancels() {
    std::vector<std::string> out;
    if (auto v = Call("sim.Cancels"); v && ser::IsArray(*v))
      for (const auto& id : ser::AsArray(*v)) out.push_back(boost::any_cast<std::string>(*id));
    return out;
  }
  std::vector<ser::VariantPtr> List(const char* method) {
    auto v = Call(method);
    return v && ser::IsArray(*v) ? ser::AsArray(*v) : std::vector<ser::VariantPtr>();
  }
  // Render calls the node read, of one method ("" every one).
  std::vector<ser::VariantPtr> Renders(const std::string& method = "RenderVideo") {
    std::vector<ser::VariantPtr> out;
    for (const auto& c : List("sim.Answers"))
      if (method.empty() || Member(c, "name") == method) out.push_back(c);
    return out;
  }
  size_t RendersOf(const moxcore::utility::Guid& request) {
    size_t n = 0;
    for (const auto& c : Renders(""))
      if (Member(c, "request") == request.AsUTF8String()) ++n;
    return n;
  }
  bool Notify(const ZelMediaProtocol::ZelMediaQualityOfService& report) {
    return static_cast<bool>(
        Call1("sim.NotifyQualityOfService", ZelMediaProtocol::ToVariant(report)));
  }
  static std::string Member(const ser::VariantPtr& o, const char* key) {
    auto m = o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : nullptr;
    return m && m->type() == typeid(std::string) ? boost::any_cast<std::string>(*m) : std::string();
  }

 private:
  bool Start(const std::string& ports) {
    mPeer = std::make_unique<PeerProcess>();
    std::vector<std::string> args{mUid.AsUTF8String(), "--catalog", CatalogPath()};
    if (!ports.empty()) {
      args.push_back("--ports");
      args.push_back(ports);
    }
    if (!mPeer->Start(PeerPath("zel_render_node_cluster"), args)) return false;
    for (int i = 0; i < 3; ++i)
      mPorts[i] = mPeer->Port(i == 0 ? "rpc" : i == 1 ? "bts" : "control");
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPorts[2]));
    if (s) mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
    return Ok();
  }
  void Disconnect() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mTransport.reset();
  }

  moxcore::utility::Guid mUid;
  std::unique_ptr<PeerProcess> mPeer;
  int mPorts[3] = {0, 0, 0};
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
};

// A cluster connected to the simulator, with a connecting media info of the
// asset registered on it. Caching is off, so nothing touches the disk. At
// teardown every render made has ended exactly once.
class QualityFixture {
 public:
  // With a documents folder the cluster keeps its disk caches there.
  explicit QualityFixture(P::RenderableSourceIdentifier asset = AssetID(),
                          std::filesystem::path documents = {})
      : mDocuments(std::move(documents)) {
    if (!mDocuments.empty())
      Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", mDocuments);
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled",
                                                        mDocuments.empty() ? "false" : "true");
    ForgetSharedFrameState();
    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    mNode = std::make_unique<RestartableNode>();
    if (!mNode->Ok()) {
      mFailure = "the render-node simulator did not start";
      return;
    }
    ZelMedia::InitializeZelCluster({mNode->Node()});
    mCluster = ZelMedia::ZelCluster::GetInstance();
    if (auto up = WaitAvailable(mCluster, mNode->Uid()); !up) {
      mFailure = up.message();
      return;
    }
    mMediaInfo = ConnectingMediaInfo::Create(mCluster, std::move(asset));
  }
  ~QualityFixture() {
    size_t pending = 0;
    for (const Olm::WeakReference& weak : mSources)
      if (auto source = weak.ResolveAs<ZelMedia::internal::ClusterMediaSource>())
        pending += static_cast<ZelMedia::ZelMediaSource*>(source.Get())->GetPendingRenderCount();
    EXPECT_EQ(pending, 0u) << "pending renders left at teardown";
    EXPECT_TRUE(mBalance.Balanced(pending));
    mMediaInfo.Reset();
    mCluster.reset();
    ZelMedia::TerminateZelCluster();
    ZelCL::Shutdown();
    mNode.reset();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
    if (!mDocuments.empty()) Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
    ForgetSharedFrameState();
  }
  const std::string& Failure() const { return mFailure; }

  // A source of the media info's asset (or of `id`), known to the media info.
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> MakeSource(
      const ZelMedia::VideoStreamDescription& video = VideoAt(64, 36, 25),
      const P::RenderableSourceIdentifier* id = nullptr) {
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> out;
    ZelMedia::ZelMediaSource::Create(out, id ? *id : mMediaInfo->GetSourceIdentifier(), {}, video,
                                     Seconds(10), mStation.GetStationID(), 0, mMediaInfo->Id());
    if (!out) return out;
    mSources.push_back(out->GetWeakReference());
    mMediaInfo->AddSource(out);
    return out;
  }
  // Registers, sets 3 and preflights; true when the node was named.
  bool Connect() { return mMediaInfo->Connect(); }

  RestartableNode& Node() { return *mNode; }
  ConnectingMediaInfo& MediaInfo() { return *mMediaInfo; }
  const ZelMedia::ZelCluster::Ptr& Cluster() const { return mCluster; }
  const RenderBalance& Balance() const { return mBalance; }

 private:
  RenderBalance mBalance;
  std::vector<Olm::WeakReference> mSources;
  std::unique_ptr<RestartableNode> mNode;
  ZelMedia::ZelCluster::Ptr mCluster;
  Olm::InterfaceRef<ConnectingMediaInfo> mMediaInfo;
  Olm::StationUtils::ManagedStation mStation;
  std::filesystem::path mDocuments;
  std::string mFailure;
};

// A source of the catalog's small "raw" asset, online on a node that accepts
// its renders and withholds their answers, so that they stay pending.
class WithheldRenders : public ::testing::Test {
 protected:
  WithheldRenders()
      : mRaw(AssetCatalog::FromFile(CatalogPath()).Named("raw")), mFixture(mRaw.Identifier()) {}
  void SetUp() override {
    ASSERT_EQ(mFixture.Failure(), "");
    ASSERT_TRUE(
        mFixture.Node().Control("sim.Script", R"({"method": "RenderVideo", "fault": "withhold"})"));
    mSource = mFixture.MakeSource(VideoAt(mRaw.width, mRaw.height, kRawFps));
    ASSERT_TRUE(mFixture.Connect());
    ASSERT_TRUE(WaitUntil([&] { return mSource->IsOnline(); }));
  }
  void TearDown() override {
    if (mSource) mSource->CancelAllRenders();
    mSource.Reset();
  }
  // An asynchronous request of the frame; without hostID the waiter has host id 0.
  void Request(int64_t frame, const Olm::InterfaceRef<RecordingFrameClient>& client,
               uint32_t* hostID) {
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    ASSERT_EQ(
        mSource->RenderVideo(mSource->GetRenderableSourceIdentifier(), FrameTime(frame, kRawFps),
                             Format(mRaw.width, mRaw.height), {2, 1.0, 0.0},
                             Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()),
                             uint64_t(frame), out, hostID),
        0);
  }

  static constexpr int64_t kRawFps = 25;
  CatalogAsset mRaw;
  QualityFixture mFixture;
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> mSource;
};

}  // namespace zeltest
