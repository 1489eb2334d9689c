/*
 * Gives the media info tests objects in a chosen state and recorders for what happens around them.
 * MediaInfoTestAccess fills the private members itself, so a test gets a remote, local or wrapping
 * info and can then read or change single fields. RecordingPreflight and PostedMessages install a
 * callback on construction and take it away on destruction, collecting under a mutex in between.
 * The zeltest helpers supply a description and identifiers, and Described packs them in the JSON
 * form that MakeRemote parses.
 */
#pragma once
// Builds media infos as each form's initialization leaves them, without the
// creators, and reads what the object keeps to itself.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaInfoSeams.h"
#include "mediainfo/ZelMediaPath.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "olm/Station.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia::internal {

class MediaInfoTestAccess {
 public:
  using Ref = Olm::InterfaceRef<ZelMediaInfo>;

  // Remote: identifier, cluster, session id and description stored, one
  // source per stream group made.
  static Ref MakeRemote(const DescribedSourceIdentifier& identifier,
                        const ZelCluster::Ptr& cluster) {
    Ref info = ZelMediaInfo::Make();
    info->mSourceIdentifier = identifier;
    info->mCluster = cluster;
    if (cluster) info->mClusterSessionID = cluster->GetSessionID();
    // The description is parsed from the identifier's own JSON, and it is in place, with the
    // cluster and session, before the sources are created.
    info->mSourceDescription = ReadZelMediaSourceDescriptionJSON(identifier.desc.UTF8());
    // A negative result leaves mHasSources as Make set it and is not reported to the caller. On
    // success the flag is true if either list holds a source.
    if (info->CreateRemoteSourcesOwn() >= 0)
      info->mHasSources = !info->mVideoSources.empty() || !info->mAudioSources.empty();
    return info;
  }
  // Local: the host media info wrapped, with the context and description given.
  static Ref MakeLocal(const Olm::InterfaceRef<Tn::IMediaInfo>& host,
                       const LocalMediaLocatorContext& context, const std::string& description,
                       const ZelCluster::Ptr& cluster) {
    Ref info = ZelMediaInfo::Make();
    info->mWrappedMediaInfo = host;
    info->mLocalMediaLocatorContext = context;
    info->mCluster = cluster;
    if (cluster) info->mClusterSessionID = cluster->GetSessionID();
    // The identifier is built from the context's locator id with empty binary data and 0, so it
    // differs from LocatorIdentifier, which carries three bytes.
    info->mSourceIdentifier.source =
        ZelMediaProtocol::RenderableSourceIdentifier(context.mMediaLocatorID, {}, 0);
    info->mSourceIdentifier.desc = moxcore::utility::ImmutableString(description);
    info->mSourceDescription = ReadZelMediaSourceDescriptionJSON(description);
    // Asked after mWrappedMediaInfo is set, so the flag reflects the host given here. No sources
    // are created on this path.
    info->mHasMetaData = info->WrappedAnswers(Tn::IMediaMetaData::IID());
    return info;
  }
  static Ref MakeWrapper(const Ref& inner, const ZelCL::ProductionPtr& production) {
    Ref info = ZelMediaInfo::Make();
    // The same inner object is passed twice, as the interface and as the concrete media info.
    info->InitializeWrapper(
        Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(inner.Get())), inner.Get(),
        production);
    return info;
  }

  static void SetConnectionState(const Ref& info, ConnectionState state) {
    info->SetConnectionState(state);
  }
  static void SetHasMetaData(const Ref& info, bool value) { info->mHasMetaData = value; }
  static bool HasMetaData(const Ref& info) { return info->mHasMetaData.load(); }
  static bool HasSources(const Ref& info) { return info->mHasSources.load(); }
  static void SetCreatingSources(const Ref& info, bool value) { info->mCreatingSources = value; }
  static void SetDescription(const Ref& info, const ZelMediaSourceDescription& d) {
    info->mSourceDescription = d;
  }
  // Returns a reference into the info, as Wrapped does, so the caller must keep the info alive
  // while using it.
  static const ZelMediaSourceDescription& Description(const Ref& info) {
    return info->mSourceDescription;
  }
  static std::vector<ZelMediaInfo::SourceRef> VideoSources(const Ref& info) {
    return info->CopyVideoSources();
  }
  static std::vector<ZelMediaInfo::SourceRef> AudioSources(const Ref& info) {
    return info->CopyAudioSources();
  }
  static ZelMediaSource& Concrete(const ZelMediaInfo::SourceRef& s) {
    return ZelMediaInfo::Concrete(s);
  }
  static moxcore::utility::ImmutableString Station(const Ref& info) {
    return info->mStation.GetStationID();
  }
  static const Olm::InterfaceRef<Tn::IMediaInfo>& Wrapped(const Ref& info) {
    return info->mWrappedMediaInfo;
  }
  static ZelCluster::Ptr Cluster(const Ref& info) { return info->mCluster; }
  static ZelMediaProtocol::ZelMediaMetaData MetaData(const Ref& info) {
    // The returned copy is made while the lock is still held, because locals are destroyed after
    // the return value is built.
    moxcore::threads::RecursiveMutexLock lock(info->mMutex);
    return info->mMetaData;
  }
};

// Stands in for the first source's preflight: records each call and keeps
// its completion, which a test may answer.
class RecordingPreflight {
 public:
  // The previous hook is saved before it is replaced. The hook is process-wide and captures this,
  // so nested recorders must be destroyed in reverse order of construction.
  RecordingPreflight() : mPrevious(MediaInfoFirstSourcePreflight()) {
    // The hook stores the completion without calling it, so the preflight stays unanswered until
    // Answer is called.
    MediaInfoFirstSourcePreflight() = [this](ZelMediaSource& source, PreflightCompletion done) {
      std::lock_guard<std::mutex> lock(mMutex);
      mIdentifiers.push_back(source.GetRenderableSourceIdentifier());
      mCompletions.push_back(std::move(done));
    };
  }
  // The source's own preflight again for the tests that follow.
  ~RecordingPreflight() { MediaInfoFirstSourcePreflight() = mPrevious; }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompletions.size();
  }
  std::vector<ZelMediaProtocol::RenderableSourceIdentifier> Identifiers() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mIdentifiers;
  }
  // Answers the last preflight, as the node's reply would.
  void Answer(const ZelMediaProtocol::ZelMediaMetaData& metaData) {
    PreflightCompletion done;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mCompletions.empty()) return;
      // The completion is copied, not removed: Count stays the same, and a second Answer calls the
      // same completion again. With nothing recorded, Answer returns without effect.
      done = mCompletions.back();
    }
    // Called after the lock is released, so a completion that starts another preflight can enter
    // the hook without deadlocking on mMutex.
    done(metaData);
  }

 private:
  FirstSourcePreflight mPrevious;
  mutable std::mutex mMutex;
  std::vector<ZelMediaProtocol::RenderableSourceIdentifier> mIdentifiers;
  std::vector<PreflightCompletion> mCompletions;
};

}  // namespace ZelMedia::internal

namespace zeltest {

using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;

// Group 0 carries video and audio, group 1 audio only.
// Messages the UI thread delivers, drained by the test.
class PostedMessages {
 public:
  PostedMessages() {
    // Draining before the observer is added keeps messages left over from earlier work out of this
    // recording.
    Olm::MainThread::Drain();
    mToken = Olm::StationUtils::AddObserver([this](const Olm::PostedMessage& m) {
      std::lock_guard<std::mutex> lock(mMutex);
      mMessages.push_back(m);
    });
  }
  ~PostedMessages() { Olm::StationUtils::RemoveObserver(mToken); }
  std::vector<Olm::PostedMessage> Take() {
    // Drain runs before the lock is taken, because the observer locks mMutex itself when a message
    // is delivered.
    Olm::MainThread::Drain();
    std::lock_guard<std::mutex> lock(mMutex);
    // The list is left empty, so each message is returned by one Take.
    return std::exchange(mMessages, {});
  }

 private:
  uint64_t mToken = 0;
  std::mutex mMutex;
  std::vector<Olm::PostedMessage> mMessages;
};

inline ZelMedia::ZelMediaSourceDescription TwoGroupDescription() {
  ZelMedia::ZelMediaSourceDescription d;
  // After the name come the audio index and the video index: the second group uses audio stream 1
  // and no video.
  d.mStreamGroups = {{u"Main", 0, 0}, {u"Commentary", 1, ZelMedia::kStreamIndex_None}};
  d.mVideoStreams.resize(1);
  d.mVideoStreams[0].mVideoFrameRate = FrameRate::Create(TickTime::kTicksPerSecond / 25);
  d.mVideoStreams[0].mVideoFrameRect = {0, 0, 640, 360};
  d.mAudioStreams.resize(2);
  // Both audio streams first get one-sample frames at 48000 per second and two channels; the
  // second is then cut to a single channel.
  for (auto& a : d.mAudioStreams) {
    a.mAudioFrameRate = FrameRate::Create(TickTime::kTicksPerSecond / 48000);
    a.mAudioChannelLayout = {{1}, {2}};
  }
  d.mAudioStreams[1].mAudioChannelLayout = {{3}};
  d.mDuration = TickTime::TicksToTime(TickTime::kTicksPerSecond * 10);
  return d;
}

inline ZelMediaProtocol::RenderableSourceIdentifier LocatorIdentifier(const char* id = "LOC-1") {
  return ZelMediaProtocol::RenderableSourceIdentifier(
      moxcore::utility::ImmutableString(id), Kw::BinaryData(std::vector<uint8_t>{1, 2, 3}), 0);
}

inline ZelMediaProtocol::RenderableSourceIdentifier AssetIdentifier(uint32_t group = 5) {
  return ZelMediaProtocol::RenderableSourceIdentifier("prod", "v1", "asset", group);
}

inline ZelMedia::DescribedSourceIdentifier Described(
    const ZelMediaProtocol::RenderableSourceIdentifier& id,
    const ZelMedia::ZelMediaSourceDescription& d = TwoGroupDescription()) {
  return {id, moxcore::utility::ImmutableString(ZelMedia::ToSerializerWrappedJSON(d))};
}

}  // namespace zeltest
