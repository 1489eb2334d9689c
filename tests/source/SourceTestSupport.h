#pragma once
// A cluster for in-process source tests, the sources made against it, and the
// switches and queues a test needs back as it found them.
#include <string>
#include <vector>

#include "cluster/ZelCluster.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "olm/Station.h"
#include "source/ZelMediaSource.h"
#include "support/TestSupport.h"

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

// A node-less cluster with caching off, so nothing touches the disk.
class SourceFixture {
 public:
  SourceFixture() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
    ZelMedia::InitializeZelCluster({});
  }
  ~SourceFixture() {
    ZelMedia::TerminateZelCluster();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
  }

  Olm::InterfaceRef<ZelMedia::ZelMediaSource> MakeSource(
      const P::RenderableSourceIdentifier& id = AssetID(),
      const ZelMedia::AudioStreamDescription& audio = {},
      const ZelMedia::VideoStreamDescription& video = Video(),
      TickTime duration = moxmediatypes::kTime_Invalid) {
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> out;
    ZelMedia::ZelMediaSource::Create(out, id, audio, video, duration, mStation.GetStationID(), 0,
                                     mMediaInfoGuid);
    return out;
  }
  const moxcore::utility::ImmutableString& Station() const { return mStation.GetStationID(); }

 private:
  Olm::StationUtils::ManagedStation mStation;
  moxcore::utility::Guid mMediaInfoGuid = moxcore::utility::Guid::CreateUnique();
};

}  // namespace zeltest
