#pragma once
// A cluster with caching on, in a documents folder of its own, connected to
// the render-node simulator, with the idle-time requestor's three switches on
// and a test clock that the requestor's idleness follows.
#include <memory>
#include <string>
#include <vector>

#include "../peers/support/RenderAnswers.h"
#include "SourceTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "olm/DirectoryRegistry.h"
#include "source/IdleTimeGOPRequestor.h"

namespace zeltest {

using HPT = moxcore::utility::HighPrecisionTime;
using SourceRef = Olm::InterfaceRef<ZelMedia::ZelMediaSource>;

constexpr uint64_t kIdleTicks = 3 * HPT::kTicksPerSecond;

inline Olm::InterfaceRef<Olm::OlmUnknown> AsUnknown(const SourceRef& s) {
  return Olm::InterfaceRef<Olm::OlmUnknown>(static_cast<ZelMedia::IZelMediaSource*>(s.Get()));
}

class IdleCluster {
 public:
  explicit IdleCluster(bool gopSwitch = true)
      : mGOP(gopSwitch), mNode(std::make_unique<SimNode>()) {
    auto* db = moxcore::debug::DebugDatabase::Instance();
    db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
    db->SetEntry("ZelC.IsIdleTimeGOPRequestorEnabled", "true");
    Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", mDocs.Path());
    HPT::SetTestClockForTesting(1000 * HPT::kTicksPerSecond);
    ForgetSharedFrameState();
    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    if (!mNode->Ok()) {
      mFailure = "the render-node simulator did not start";
      return;
    }
    ZelMedia::InitializeZelCluster({mNode->Node()});
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    if (auto up = WaitAvailable(cluster, mNode->Uid()); !up) {
      mFailure = up.message();
      return;
    }
    mMediaInfo = RecordingMediaInfo::Create(cluster);
    if (!mMediaInfo->Register(cluster)) mFailure = "AddSource gave no RPC client";
  }
  ~IdleCluster() {
    mMediaInfo.Reset();
    ZelMedia::TerminateZelCluster();
    ZelCL::Shutdown();
    HPT::ClearTestClockForTesting();
    auto* db = moxcore::debug::DebugDatabase::Instance();
    db->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
    db->RemoveEntry("ZelC.IsIdleTimeGOPRequestorEnabled");
    ForgetSharedFrameState();
    Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
  }
  const std::string& Failure() const { return mFailure; }
  SimNode& Node() { return *mNode; }
  static ZelMedia::IdleTimeGOPRequestor& Requestor() {
    return ZelMedia::IdleTimeGOPRequestor::GetInstance();
  }

  // An online source of the catalogued asset, as the media info would make it.
  SourceRef Source(const std::string& name) {
    const CatalogAsset& a = SourceFixture::Catalog().Named(name);
    SourceRef out;
    ZelMedia::ZelMediaSource::Create(
        out, a.Identifier(), a.AudioDescription(), a.VideoDescription(), a.Duration(),
        mStation.GetStationID(), a.group, mMediaInfo ? mMediaInfo->Id() : moxcore::utility::Guid());
    if (out) out->SetMediaOnlineStatus(100, false);
    return out;
  }
  // The first `count` GOPs of the asset, registered as its index.
  static ZelMedia::Utils::GOPIndexPtr RegisterIndex(const std::string& name, size_t count) {
    const CatalogAsset& a = SourceFixture::Catalog().Named(name);
    auto gops = AssetGOPs(a, a.Identifier());
    gops.resize(std::min(gops.size(), count));
    auto index = std::make_shared<const ZelMediaProtocol::VideoGOPInfoList>(gops);
    ZelMedia::Utils::RegisterVideoGOPIndexForAsset(a.Identifier(), index);
    return index;
  }
  // The middle of GOP k of the asset.
  static TickTime InGOP(const std::string& name, int64_t k) {
    const CatalogAsset& a = SourceFixture::Catalog().Named(name);
    return a.FrameTime(k * a.gopSize + a.gopSize / 2);
  }

  static bool IsCached(const ZelMediaProtocol::VideoGOPInfo& gop) {
    auto cache = ZelMedia::Cache::GetVideoGOPCache();
    return cache &&
           !cache->GetSubKeys(moxcore::utility::ImmutableString(gop.mIdentifier.AsUTF8String()))
                .empty();
  }
  static void PutInCache(const ZelMediaProtocol::VideoGOPInfo& gop) {
    auto cache = ZelMedia::Cache::GetVideoGOPCache();
    ASSERT_TRUE(cache);
    auto bytes = moxcore::utility::RecycledMemory::CreateCopy("gop", 3);
    cache->Store(moxcore::utility::ImmutableString(gop.mIdentifier.AsUTF8String()),
                 moxcore::utility::ImmutableString("64x36-2-32"), bytes);
  }

  // The GOP renders the simulator has seen, by start time.
  std::vector<SimCall> GOPCalls() { return SimCalls(*mNode, "RenderVideoEx"); }
  // Waits until the simulator has seen n GOP renders and the cluster holds no
  // request: each has been answered or failed.
  ::testing::AssertionResult WaitForAnsweredGOPs(size_t n) {
    auto done = WaitUntil([&] {
      if (GOPCalls().size() != n) return false;
      auto cluster = ZelMedia::ZelCluster::GetInstance();
      return cluster && cluster->GetRequestCount() == 0;
    });
    if (done) return done;
    auto calls = GOPCalls();
    size_t answered = 0;
    for (const SimCall& c : calls) answered += c.answered;
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    return done << "; waiting for " << n << " GOP renders answered, saw " << calls.size() << " ("
                << answered << " answered), the cluster holds "
                << (cluster ? cluster->GetRequestCount() : 0) << " requests";
  }

  // Idle from now on: the clock moves past the idle threshold.
  static void BecomeIdle() { HPT::AdvanceTestClockForTesting(kIdleTicks); }

 private:
  GOPSwitch mGOP;
  TempDir mDocs;
  AssertionCapture mAssertions;  // the caches are made again for every test
  std::unique_ptr<SimNode> mNode;
  std::string mFailure;
  Olm::InterfaceRef<RecordingMediaInfo> mMediaInfo;
  Olm::StationUtils::ManagedStation mStation;
};

}  // namespace zeltest
