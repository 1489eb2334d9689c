#pragma once
// A cluster for in-process source tests, the sources made against it, and the
// switches and queues a test needs back as it found them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/ClusterTestPeers.h"
#include "cluster/ZelCluster.h"
#include "jd/SharedVideoFrameCache.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "olm/DirectoryRegistry.h"
#include "olm/Station.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "support/RecordingFrameClient.h"
#include "support/TestSupport.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

namespace P = ZelMediaProtocol;
using moxmediatypes::TickTime;

inline P::RenderableSourceIdentifier AssetID(const char* version = "v1", uint32_t group = 0) {
  return P::RenderableSourceIdentifier("prod", version, "asset", group);
}

inline TickTime Seconds(int64_t s) { return TickTime::TicksToTime(s * TickTime::kTicksPerSecond); }

inline ZelMedia::AudioStreamDescription StereoAt48k() {
  ZelMedia::AudioStreamDescription a;
  a.mAudioFrameRate = moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / 48000);
  a.mAudioChannelLayout = {{1}, {2}};
  return a;
}

inline ZelMedia::VideoStreamDescription Video(bool still = false) {
  ZelMedia::VideoStreamDescription v;
  v.mIsStill = still;
  return v;
}

// A moving-picture stream of the size at the rate (frames per second, 0 for none).
inline ZelMedia::VideoStreamDescription VideoAt(int32_t w, int32_t h, int64_t fps) {
  ZelMedia::VideoStreamDescription v;
  v.mVideoFrameRect = {0, 0, w, h};
  v.mVideoFrameRate =
      moxmediatypes::FrameRate::Create(fps > 0 ? TickTime::kTicksPerSecond / fps : 0);
  return v;
}

inline TickTime FrameTime(int64_t frame, int64_t fps) {
  return TickTime::TicksToTime(frame * (TickTime::kTicksPerSecond / fps));
}

// A request's frame format: w x h at the render quality, in the pixel format.
inline Tn::FrameFormat Format(int32_t w, int32_t h, uint32_t quality = 4,
                              moxmediatypes::PixelFormat pixel = Kw::kPixelFormat_BGRA_4444_8u) {
  Tn::FrameFormat f;
  f.pixelFormat = pixel;
  f.frameRect = {0, 0, w, h};
  f.renderQuality = quality;
  return f;
}

// The render life cycle from the moment it was made: every render made has
// ended once, no gate opened and no completion told twice, and no client,
// cluster call or send was reached under a source lock.
class RenderBalance {
 public:
  RenderBalance() : mStart(Counters()) {}
  ::testing::AssertionResult Balanced(uint64_t stillPending = 0) const {
    const auto now = Counters();
    const uint64_t made = now.made - mStart.made, ended = now.ended - mStart.ended;
    if (made == ended + stillPending && now.endedTwice == mStart.endedTwice &&
        now.gateOpenedTwice == mStart.gateOpenedTwice &&
        now.completionCalledTwice == mStart.completionCalledTwice &&
        now.calledUnderSourceLock == mStart.calledUnderSourceLock)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "renders made " << made << ", ended " << ended << ", pending " << stillPending
           << "; ended twice " << now.endedTwice - mStart.endedTwice << ", gates opened twice "
           << now.gateOpenedTwice - mStart.gateOpenedTwice << ", completions told twice "
           << now.completionCalledTwice - mStart.completionCalledTwice
           << ", reached under a source lock "
           << now.calledUnderSourceLock - mStart.calledUnderSourceLock;
  }
  uint64_t Made() const { return Counters().made - mStart.made; }
  uint64_t CompletionsTold() const {
    return Counters().completionsCalled - mStart.completionsCalled;
  }

 private:
  static ZelMedia::PendingRenderCounters Counters() {
    return ZelMedia::ZelMediaSource::GetPendingRenderCountersForTesting();
  }
  ZelMedia::PendingRenderCounters mStart;
};

// "ZelMediaSource.IsGOPEnabled" as a test needs it, read again by the sources.
class GOPSwitch {
 public:
  explicit GOPSwitch(bool on) {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled",
                                                        on ? "true" : "false");
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  }
  ~GOPSwitch() {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  }
  GOPSwitch(const GOPSwitch&) = delete;
  GOPSwitch& operator=(const GOPSwitch&) = delete;
};

// Every test starts without frames, remote hashes or GOP indexes of another.
inline void ForgetSharedFrameState() {
  Jd::SharedVideoFrameCache::ClearForTesting();
  ZelMedia::ZelMediaSource::ClearRemoteFrameHashesForTesting();
  ZelMedia::Utils::ResetRegistriesForTesting();
}

// Posted messages, seen as the host's UI thread delivers them.
class PostedMessages {
 public:
  PostedMessages() {
    mToken = Olm::StationUtils::AddObserver([this](const Olm::PostedMessage& m) {
      std::lock_guard<std::mutex> lock(mMutex);
      mMessages.push_back(m);
    });
  }
  ~PostedMessages() { Olm::StationUtils::RemoveObserver(mToken); }
  std::vector<Olm::PostedMessage> Drain() {
    while (Olm::MainThread::Drain(0) > 0) {
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mMessages, {});
  }

 private:
  uint64_t mToken = 0;
  std::mutex mMutex;
  std::vector<Olm::PostedMessage> mMessages;
};

// Asks the fixture for a cluster connected to the render-node simulator;
// with a documents folder, the cluster keeps its disk caches there.
struct LiveCluster {
  std::filesystem::path documents;
};

// One render call as the simulator recorded it.
struct SimCall {
  std::string name, reply;
  moxcore::utility::Guid request, frameID;
  int64_t time = 0, timeEnd = 0;
  P::RenderVideoQuality quality;
  int64_t priority = 0;
  pkRenderContext context;
  bool answered = false;
};
inline std::vector<SimCall> SimCalls(SimNode& node, const std::string& name = "") {
  std::vector<SimCall> out;
  for (const ser::VariantPtr& v : node.Answers()) {
    auto text = [&](const char* key) {
      auto m = ser::GetVariantInObject(v, key);
      return m ? boost::any_cast<std::string>(*m) : std::string();
    };
    auto integer = [&](const ser::VariantPtr& o, const char* key) {
      auto m = o ? ser::GetVariantInObject(o, key) : nullptr;
      return m ? ser::GetInt64(*m) : int64_t{0};
    };
    SimCall c;
    c.name = text("name");
    if (!name.empty() && c.name != name) continue;
    c.reply = text("reply");
    c.request = moxcore::utility::Guid(text("request"));
    c.frameID = moxcore::utility::Guid(text("frameID"));
    c.time = integer(v, "time");
    c.timeEnd = integer(v, "timeEnd");
    auto q = ser::GetVariantInObject(v, "quality");
    c.quality =
        P::RenderVideoQuality(int32_t(integer(q, "render")), int32_t(integer(q, "compression")),
                              int32_t(integer(q, "w")), int32_t(integer(q, "h")));
    c.priority = integer(v, "priority");
    auto ctx = ser::GetVariantInObject(v, "context");
    c.context.intent = int32_t(integer(ctx, "intent"));
    if (auto r = ctx ? ser::GetVariantInObject(ctx, "ratio") : nullptr)
      c.context.ratio = boost::any_cast<double>(*r);
    if (auto r = ctx ? ser::GetVariantInObject(ctx, "rate") : nullptr)
      c.context.rate = boost::any_cast<double>(*r);
    auto answered = ser::GetVariantInObject(v, "answered");
    c.answered = answered && boost::any_cast<bool>(*answered);
    out.push_back(c);
  }
  return out;
}

// Holds the processing of what the nodes send (not its delivery) until
// released, so that requests can join a render whose answer is already there.
class HeldReceivedWork {
 public:
  explicit HeldReceivedWork(const ZelMedia::ZelCluster::Ptr& cluster)
      : mCluster(cluster), mGate(std::make_shared<moxcore::threads::Gate>()) {
    auto held = moxcore::threads::CreateSubExecutor(cluster->GetCPUExecutor(), 1);
    held->Post([gate = mGate] { gate->Wait(); });
    cluster->SetReceivedWorkExecutorForTesting(held);
  }
  ~HeldReceivedWork() { Release(); }
  void Release() {
    mGate->Open();
    if (mCluster) mCluster->SetReceivedWorkExecutorForTesting(nullptr);
    mCluster.reset();
  }

 private:
  ZelMedia::ZelCluster::Ptr mCluster;
  std::shared_ptr<moxcore::threads::Gate> mGate;
};

// A cluster with caching off, so nothing touches the disk: without nodes, or
// connected to the render-node simulator with a media info registered on it,
// under whose Guid the sources are made.
class SourceFixture {
 public:
  SourceFixture() {
    DisableCaching();
    ForgetSharedFrameState();
    ZelMedia::InitializeZelCluster({});
  }
  explicit SourceFixture(LiveCluster live)
      : mNode(std::make_unique<SimNode>()), mDocuments(live.documents) {
    if (mDocuments.empty()) {
      DisableCaching();
    } else {
      Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", mDocuments);
      moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
    }
    ForgetSharedFrameState();
    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    mOwnsClientLibrary = true;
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
    if (!mMediaInfo->Register(cluster)) {
      mFailure = "AddSource gave no RPC client";
      return;
    }
    mMediaInfoGuid = mMediaInfo->Id();
  }
  ~SourceFixture() {
    // The sources a test still holds keep their renders; every other render
    // made since the fixture stood has ended exactly once.
    size_t pending = 0;
    for (const Olm::WeakReference& weak : mSources)
      if (auto source = weak.ResolveAs<ZelMedia::internal::ClusterMediaSource>())
        pending += static_cast<ZelMedia::ZelMediaSource*>(source.Get())->GetPendingRenderCount();
    EXPECT_EQ(pending, mPendingAllowed) << "pending renders left at teardown";
    EXPECT_TRUE(mBalance.Balanced(pending));
    // The media info unregisters itself while the cluster still stands.
    mMediaInfo.Reset();
    ZelMedia::TerminateZelCluster();
    if (mOwnsClientLibrary) ZelCL::Shutdown();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
    if (!mDocuments.empty()) Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
    ForgetSharedFrameState();
  }
  // A test that leaves renders pending on purpose says how many.
  void AllowPendingAtTeardown(size_t n) { mPendingAllowed = n; }
  const RenderBalance& Balance() const { return mBalance; }

  // Empty when the fixture stands; otherwise what it waited for in vain.
  const std::string& Failure() const { return mFailure; }

  Olm::InterfaceRef<ZelMedia::ZelMediaSource> MakeSource(
      const P::RenderableSourceIdentifier& id = AssetID(),
      const ZelMedia::AudioStreamDescription& audio = {},
      const ZelMedia::VideoStreamDescription& video = Video(),
      TickTime duration = moxmediatypes::kTime_Invalid, uint32_t streamGroup = 0) {
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> out;
    ZelMedia::ZelMediaSource::Create(out, id, audio, video, duration, mStation.GetStationID(),
                                     streamGroup, mMediaInfoGuid);
    if (out) mSources.push_back(out->GetWeakReference());
    return out;
  }
  // A source of the catalogued asset, as the media info would make it.
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> MakeCatalogSource(const std::string& name) {
    const CatalogAsset& a = Catalog().Named(name);
    return MakeSource(a.Identifier(), a.AudioDescription(), a.VideoDescription(), a.Duration(),
                      a.group);
  }
  static const AssetCatalog& Catalog() {
    static const AssetCatalog catalog = AssetCatalog::FromFile(CatalogPath());
    return catalog;
  }
  // The media info leaves the cluster: its sources have no node any more.
  void UnregisterMediaInfo() {
    if (auto cluster = ZelMedia::ZelCluster::GetInstance()) cluster->RemoveSource(mMediaInfoGuid);
  }
  const moxcore::utility::ImmutableString& Station() const { return mStation.GetStationID(); }
  const moxcore::utility::Guid& MediaInfoGuid() const { return mMediaInfoGuid; }
  SimNode* Node() { return mNode.get(); }

 private:
  static void DisableCaching() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  }

  RenderBalance mBalance;
  std::vector<Olm::WeakReference> mSources;
  size_t mPendingAllowed = 0;
  std::unique_ptr<SimNode> mNode;
  std::filesystem::path mDocuments;
  bool mOwnsClientLibrary = false;
  std::string mFailure;
  Olm::InterfaceRef<RecordingMediaInfo> mMediaInfo;
  Olm::StationUtils::ManagedStation mStation;
  moxcore::utility::Guid mMediaInfoGuid = moxcore::utility::Guid::CreateUnique();
};

// Runs this test executable again, as a process of its own, with only the
// tests the filter names (disabled ones included) and the variable naming the
// documents folder the first process left its caches in. Fails unless that
// run passed exactly one test; the failure holds the run's output.
inline ::testing::AssertionResult RunSecondProcess(const char* variable,
                                                   const std::filesystem::path& documents,
                                                   const std::string& filter) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
    return ::testing::AssertionFailure() << "cannot name this executable";
  const std::string run = std::string(variable) + "='" + documents.string() + "' '" + self +
                          "' --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' 2>&1";
  FILE* child = popen(run.c_str(), "r");
  if (!child) return ::testing::AssertionFailure() << "cannot run " << run;
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
  const int status = pclose(child);
  if (status != 0)
    return ::testing::AssertionFailure()
           << "the second process ended with status " << status << ":\n"
           << output;
  if (output.find("[  PASSED  ] 1 test") == std::string::npos)
    return ::testing::AssertionFailure() << "the second process passed no test:\n" << output;
  return ::testing::AssertionSuccess();
}

}  // namespace zeltest
