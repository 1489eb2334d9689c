#pragma once
// A cluster for in-process source tests, the sources made against it, and the
// switches and queues a test needs back as it found them.
#include <string>
#include <vector>

#include "cluster/ZelCluster.h"
#include "cluster/cluster/ClusterTestPeers.h"
#include "jd/SharedVideoFrameCache.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/HighPrecisionTime.h"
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

// Asks the fixture for a cluster connected to the render-node simulator.
struct LiveCluster {};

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
  explicit SourceFixture(LiveCluster) : mNode(std::make_unique<SimNode>()) {
    DisableCaching();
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
  bool mOwnsClientLibrary = false;
  std::string mFailure;
  Olm::InterfaceRef<RecordingMediaInfo> mMediaInfo;
  Olm::StationUtils::ManagedStation mStation;
  moxcore::utility::Guid mMediaInfoGuid = moxcore::utility::Guid::CreateUnique();
};

}  // namespace zeltest
