#pragma once
// A cluster for in-process source tests, the sources made against it, and the
// switches and queues a test needs back as it found them.
#include <string>
#include <vector>

#include "cluster/ClusterTestPeers.h"
#include "cluster/ZelCluster.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "olm/Station.h"
#include "source/ZelMediaSource.h"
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
    ZelMedia::InitializeZelCluster({});
  }
  explicit SourceFixture(LiveCluster) : mNode(std::make_unique<SimNode>()) {
    DisableCaching();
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
    // The media info unregisters itself while the cluster still stands.
    mMediaInfo.Reset();
    ZelMedia::TerminateZelCluster();
    if (mOwnsClientLibrary) ZelCL::Shutdown();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
  }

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
    return out;
  }
  const moxcore::utility::ImmutableString& Station() const { return mStation.GetStationID(); }
  const moxcore::utility::Guid& MediaInfoGuid() const { return mMediaInfoGuid; }
  SimNode* Node() { return mNode.get(); }

 private:
  static void DisableCaching() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  }

  std::unique_ptr<SimNode> mNode;
  bool mOwnsClientLibrary = false;
  std::string mFailure;
  Olm::InterfaceRef<RecordingMediaInfo> mMediaInfo;
  Olm::StationUtils::ManagedStation mStation;
  moxcore::utility::Guid mMediaInfoGuid = moxcore::utility::Guid::CreateUnique();
};

}  // namespace zeltest
