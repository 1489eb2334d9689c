// The three forms of a media info, its remote sources, and the two host
// operations that hand out sources and derived media infos.
#include <exception>
#include <new>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "mediainfo/ZelMediaInfo.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "ry/AudioSourcePool.h"
#include "ry/ImportedAudioSource.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaSourceDescriptionBuilder.h"
#include "source/ZelMediaUtils.h"
#include "zelurl/ZelURL.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
namespace P = ZelMediaProtocol;

namespace {

// Callers pass their own line and function name, since __LINE__ taken here would point at this
// helper. __FILE__ can be taken here because the helper is local to this file.
void Assert(const char* condition, const std::string& message, int line, const char* function) {
  moxcore::debug::ReportAssertion({condition, message, __FILE__, line, function});
}

// Builds the zelmedia URL of a local file from this host's mount point label and the path, then
// derives the locator ID from the path. A missing host name is only traced, while a URL that
// cannot be formed also raises an assertion.
Olm::Result CreateLocalMediaLocatorContext(const std::u16string& path,
                                           LocalMediaLocatorContext& out) {
  std::u16string label;
  try {
    label = ::ZelCluster::GetLocalHostMountPointLabel().ToString();
  } catch (const std::exception& e) {
    MOX_TRACE("ZelMediaInfo", 5, "CreateLocalMediaLocatorContext: no host name: " << e.what());
    return Olm::kResultFailure;
  }
  zelurl::zelmedia::URL url;
  if (!zelurl::zelmedia::CreateFromMountPointAndPath(label, path, url)) {
    Assert("false", "Failed to create zelmedia URL!", __LINE__,
           "`anonymous-namespace'::CreateLocalMediaLocatorContext");
    return Olm::kResultFailure;
  }
  // Filled in a local and moved at the end, so out keeps its former value on each failure above.
  LocalMediaLocatorContext context;
  context.mZelMediaURI = ImmutableString(url.GetURIString());
  context.mMediaLocatorID =
      Utils::GetMediaLocatorIDForFilePath(path, context.mDocumentID, context.mContentState);
  out = std::move(context);
  return Olm::kSuccess;
}

// A message whose ID and type name say everything leaves the payload empty, as
// PostMediaInfoChanged does.
void PostMessage(const ImmutableString& station, uint32_t id, const std::string& typeName,
                 std::shared_ptr<void> payload = {}) {
  Olm::Message message;
  message.id = id;
  message.typeName = typeName;
  message.payload = std::move(payload);
  Olm::StationUtils::PostMessageToUIThread(station, message, false);
}

}  // namespace

void ZelMediaInfo::PostMediaInfoChanged() {
  ImmutableString station;
  GetStationID(station);
  PostMessage(station, Tn::MediaInfoChangedMessage::MessageID(),
              Tn::MediaInfoChangedMessage::TypeName());
}

void ZelMediaInfo::PostMetaDataChanged() {
  ImmutableString station;
  GetStationID(station);
  auto payload = std::make_shared<Tn::MediaMetaDataChangedMessage>();
  // The payload holds a reference to this media info, so the target stays alive until the UI
  // thread has dealt with the message.
  payload->target = Olm::InterfaceRef<Tn::IMediaMetaData>(static_cast<Tn::IMediaMetaData*>(this));
  payload->requestIDs = {0};
  PostMessage(station, Tn::MediaMetaDataChangedMessage::MessageID(),
              Tn::MediaMetaDataChangedMessage::TypeName(), std::move(payload));
}

// ---------------------------------------------------------------------------
// The creators

Olm::Result ZelMediaInfo::CreateFromSourceIdentifier(const DescribedSourceIdentifier& identifier,
                                                     Olm::InterfaceRef<ZelMediaInfo>& out) {
  static const char* const kFunction = "ZelMedia::ZelMediaInfo::CreateFromSourceIdentifier";
  // Emptied first and filled only after initialization succeeds, so the caller gets either a
  // complete media info or none.
  out.Reset();
  ZelCluster::Ptr zelCluster = ZelCluster::GetInstance();
  if (!zelCluster) {
    Assert("zelCluster != NULL", "ZelMediaInfo::Create: Failed to get ZelCluster!", __LINE__,
           kFunction);
    return Olm::kResultFailure;
  }
  Olm::InterfaceRef<ZelMediaInfo> made = Make();
  if (!made) return Olm::kResultOutOfMemory;
  Olm::Result result = made->InitializeRemote(identifier, zelCluster);
  // Negative results are failures. The half-initialized object is released when made goes out of
  // scope, and the caller receives the original result code.
  if (result < 0) {
    Assert("false", "Failed to initialize ZelMediaInfo!", __LINE__, kFunction);
    return result;
  }
  out = std::move(made);
  return Olm::kSuccess;
}

// Takes the same steps as CreateFromSourceIdentifier but ends in InitializeLocal, which wraps the
// host's media info and makes no remote sources.
Olm::Result ZelMediaInfo::CreateFromLocalMedia(
    const Olm::InterfaceRef<Tn::IMediaInfo>& hostMediaInfo, const Kw::BinaryData& hostData,
    const ImmutableString& descriptionText, Olm::InterfaceRef<ZelMediaInfo>& out) {
  static const char* const kFunction = "ZelMedia::ZelMediaInfo::CreateFromLocalMedia";
  out.Reset();
  ZelCluster::Ptr zelCluster = ZelCluster::GetInstance();
  if (!zelCluster) {
    Assert("zelCluster != NULL", "ZelMediaInfo::Create: Failed to get ZelCluster!", __LINE__,
           kFunction);
    return Olm::kResultFailure;
  }
  Olm::InterfaceRef<ZelMediaInfo> made = Make();
  if (!made) return Olm::kResultOutOfMemory;
  Olm::Result result = made->InitializeLocal(hostMediaInfo, hostData, descriptionText, zelCluster);
  if (result < 0) {
    Assert("false", "Failed to initialize ZelMediaInfo!", __LINE__, kFunction);
    return result;
  }
  out = std::move(made);
  return Olm::kSuccess;
}

// Describes the host's media, turns the description into JSON and creates the local form from it.
// An empty reference stands for each failure, so the caller learns that it failed but not why.
Olm::InterfaceRef<IZelMediaInfo> CreateZelMediaInfoFromLocalMedia(
    const Olm::InterfaceRef<Tn::IMedia>& media) {
  if (!media) return {};
  Olm::InterfaceRef<Tn::IMediaInfo> hostMediaInfo = media->GetMediaInfo();
  if (!hostMediaInfo) return {};
  ZelMediaSourceDescription description;
  if (!Utils::CreateZelMediaSourceDescription(media, description)) return {};
  Olm::InterfaceRef<ZelMediaInfo> made;
  try {
    // The description travels as text because the media info keeps that text in its source
    // identifier and parses its own description from it, so the two agree.
    const ImmutableString text(ToSerializerWrappedJSON(description));
    if (ZelMediaInfo::CreateFromLocalMedia(hostMediaInfo, media->GetMediaData(), text, made) < 0)
      return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
  return Olm::InterfaceRef<IZelMediaInfo>(static_cast<IZelMediaInfo*>(made.Get()));
}

Olm::InterfaceRef<IZelMediaInfo> WrapZelMediaAroundRemoteMedia(
    const Olm::InterfaceRef<IZelMediaInfo>& media, const ZelCL::ProductionPtr& production) {
  // A wrapper around nothing would answer as an empty remote asset.
  auto asMediaInfo = Olm::InterfaceRef<Tn::IMediaInfo>::QueryFrom(media);
  if (!asMediaInfo) return {};
  Olm::InterfaceRef<ZelMediaInfo> made = ZelMediaInfo::Make();
  if (!made) return {};
  // Empty when the media is some other implementation of the interface. InitializeWrapper then has
  // nothing to copy and sets just the wrapped media and the production.
  Olm::InterfaceRef<ZelMediaInfo> wrapped = ZelMediaInfo::FromUnknown(media.Get());
  made->InitializeWrapper(asMediaInfo, wrapped.Get(), production);
  return Olm::InterfaceRef<IZelMediaInfo>(static_cast<IZelMediaInfo*>(made.Get()));
}

// ---------------------------------------------------------------------------
// The initializations

Olm::Result ZelMediaInfo::InitializeRemote(const DescribedSourceIdentifier& identifier,
                                           const ZelCluster::Ptr& cluster) {
  if (!identifier.IsValid() || !cluster) return Olm::kResultFailure;
  mSourceIdentifier = identifier;
  mCluster = cluster;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::InitializeRemote");
    // Remembering the session now means EstablishRemoteSourceConnection later sees a change only
    // if the cluster has moved to another session since.
    mClusterSessionID = cluster->GetSessionID();
  }
  mSourceDescription = ReadZelMediaSourceDescriptionJSON(identifier.desc.UTF8());
  // Nothing is wrapped in this form, so the sources are made by this object itself. If they cannot
  // be made, the whole creation fails.
  return CreateRemoteSources(Kw::BinaryData());
}

Olm::Result ZelMediaInfo::InitializeLocal(const Olm::InterfaceRef<Tn::IMediaInfo>& hostMediaInfo,
                                          const Kw::BinaryData& hostData,
                                          const ImmutableString& descriptionText,
                                          const ZelCluster::Ptr& cluster) {
  if (!hostMediaInfo || !cluster) return Olm::kResultFailure;
  Olm::InterfaceRef<Tn::IMediaInfo> obtained;
  // The host is asked for the media info that belongs to this data, and that answer is what gets
  // wrapped, not the object passed in.
  Olm::Result result = hostMediaInfo->GetMediaInfoForData(obtained, hostData);
  if (result < 0) return result;
  // A host that succeeds without a media info gives nothing to wrap.
  if (!obtained) return Olm::kResultFailure;
  std::u16string path;
  obtained->GetMediaPath(path);
  LocalMediaLocatorContext context;
  result = CreateLocalMediaLocatorContext(path, context);
  if (result < 0) return result;

  // Members are written from here on, after the steps that can return a failure, so a failed call
  // leaves the object as it was made.
  mWrappedMediaInfo = obtained;
  mLocalMediaLocatorContext = context;
  mCluster = cluster;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::InitializeLocal");
    mClusterSessionID = cluster->GetSessionID();
  }
  // The identifier joins the locator ID derived from the path with the host's own data, at stream
  // index 0.
  mSourceIdentifier.source = P::RenderableSourceIdentifier(context.mMediaLocatorID, hostData, 0);
  mSourceIdentifier.desc = descriptionText;
  mSourceDescription = ReadZelMediaSourceDescriptionJSON(descriptionText.UTF8());
  // For local media the metadata comes from the wrapped object, so the flag depends on whether
  // that object offers the metadata interface.
  mHasMetaData = WrappedAnswers(Tn::IMediaMetaData::IID());
  return Olm::kSuccess;
}

// A wrapper copies the identity of copyFrom (locator context, cluster, identifier and description)
// but not its sources, because CreateSource and CreateRemoteSources forward to what is wrapped.
// With a null copyFrom there is no cluster, and the session ID is left alone.
void ZelMediaInfo::InitializeWrapper(const Olm::InterfaceRef<Tn::IMediaInfo>& media,
                                     ZelMediaInfo* copyFrom,
                                     const ZelCL::ProductionPtr& production) {
  mWrappedMediaInfo = media;
  if (copyFrom) {
    mLocalMediaLocatorContext = copyFrom->mLocalMediaLocatorContext;
    mCluster = copyFrom->mCluster;
    mSourceIdentifier = copyFrom->mSourceIdentifier;
    mSourceDescription = copyFrom->mSourceDescription;
  }
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::InitializeWrapper");
  // Read afresh from the cluster instead of copied, so the wrapper starts with the session current
  // at this moment.
  if (mCluster) mClusterSessionID = mCluster->GetSessionID();
  mProduction = production;
}

Olm::Result ZelMediaInfo::GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                              const Kw::BinaryData& data) {
  // Without a production, or for local media, this object answers for all data and returns itself.
  // Otherwise the wrapped object is asked and its answer gets a new wrapper with the same
  // production, so the production carries over to derived media infos.
  ZelCL::ProductionPtr production = GetProduction();
  if (!production || IsLocalMedia()) {
    out = Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(this));
    return Olm::kSuccess;
  }
  Olm::InterfaceRef<Tn::IMediaInfo> obtained;
  if (auto wrapped = Wrapped()) {
    Olm::Result result = wrapped->GetMediaInfoForData(obtained, data);
    if (result < 0) return result;
  }
  // Reached with nothing in hand when there is no wrapped object or when it succeeded without an
  // answer. Both count as a failure, since a wrapper needs something to wrap.
  if (!obtained) return Olm::kResultFailure;
  // Out of memory is a result here, not an exception through the host's call.
  Olm::InterfaceRef<ZelMediaInfo> made = Make();
  if (!made) return Olm::kResultOutOfMemory;
  made->InitializeWrapper(obtained, this, production);
  out = Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(made.Get()));
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Remote sources

Olm::Result ZelMediaInfo::CheckDescriptionLimits() const {
  // A count equal to the limit passes; one more is refused. The test runs before leftovers are
  // discarded, so a refused description leaves the existing sources in place.
  if (mSourceDescription.mStreamGroups.size() > kMaxStreamGroups) {
    MOX_TRACE("ZelMediaInfo", 5,
              "CreateRemoteSources: " << mSourceDescription.mStreamGroups.size()
                                      << " stream groups exceed the limit of " << kMaxStreamGroups);
    return Olm::kResultFailure;
  }
  for (const AudioStreamDescription& audio : mSourceDescription.mAudioStreams) {
    if (audio.mAudioChannelLayout.size() > kMaxAudioChannels) {
      MOX_TRACE("ZelMediaInfo", 5,
                "CreateRemoteSources: an audio stream of " << audio.mAudioChannelLayout.size()
                                                           << " channels exceeds the limit of "
                                                           << kMaxAudioChannels);
      return Olm::kResultFailure;
    }
  }
  return Olm::kSuccess;
}

// A failed attempt leaves its sources; a new one starts from none, so that
// entry i of each vector belongs to stream i again.
void ZelMediaInfo::DiscardLeftoverSources() {
  // The lists are swapped out under the lock, which empties the members at once, and the requests
  // are cancelled after it is released so that the sources are not called with it held here.
  std::vector<SourceRef> video, audio;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::DiscardLeftoverSources");
    video.swap(mVideoSources);
    audio.swap(mAudioSources);
  }
  for (const SourceRef& s : video) Concrete(s).CancelAllRequests();
  // A source with both audio and video is in both lists and was already cancelled in the loop
  // above.
  for (const SourceRef& s : audio)
    if (std::find(video.begin(), video.end(), s) == video.end()) Concrete(s).CancelAllRequests();
}

// Makes the sources once. A wrapper around another ZelMediaInfo passes the call on. Otherwise a
// call fails if sources already exist or another thread is making them; it does not wait for that
// thread.
Olm::Result ZelMediaInfo::CreateRemoteSources(const Kw::BinaryData& data) {
  if (auto z = WrappedZelMedia()) return z->CreateRemoteSources(data);
  if (mHasSources.load()) return Olm::kResultFailure;
  bool expected = false;
  if (!mCreatingSources.compare_exchange_strong(expected, true)) return Olm::kResultFailure;
  // A success may have ended between the first test and the swap.
  if (mHasSources.load()) {
    mCreatingSources = false;
    return Olm::kResultFailure;
  }
  Olm::Result result = Olm::kResultFailure;
  try {
    result = CreateRemoteSourcesOwn();
  } catch (...) {
    // Cleared before rethrowing, since a flag left set would make each later attempt fail at the
    // swap.
    mCreatingSources = false;
    throw;
  }
  bool any = false;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CreateRemoteSources");
    any = !mVideoSources.empty() || !mAudioSources.empty();
  }
  // Written before mCreatingSources is cleared, so a thread that wins the swap afterwards sees the
  // finished sources in its second test. A description with no stream groups succeeds but leaves
  // this false, so the call may be repeated.
  mHasSources = result >= 0 && any;
  mCreatingSources = false;
  if (result < 0) return result;
  // With nothing wrapped the flag starts false and is raised when the first source's preflight
  // completes.
  mHasMetaData = !Wrapped().IsEmpty();
  PostMediaInfoChanged();
  return Olm::kSuccess;
}

// Makes one source per stream group. If group 0 has video and audio and group 1 has audio alone,
// two sources result: the first goes into both lists, the second into the audio list.
Olm::Result ZelMediaInfo::CreateRemoteSourcesOwn() {
  if (Olm::Result limits = CheckDescriptionLimits(); limits < 0) return limits;
  DiscardLeftoverSources();
  const ZelMediaSourceDescription& d = mSourceDescription;
  const P::RenderableSourceIdentifier& asset = mSourceIdentifier.source;
  ImmutableString station;
  GetStationID(station);
  for (size_t i = 0; i < d.mStreamGroups.size(); ++i) {
    const StreamGroupDescription& group = d.mStreamGroups[i];
    const bool hasAudio = group.mAudioIndex != kStreamIndex_None;
    const bool hasVideo = group.mVideoIndex != kStreamIndex_None;
    // Indices come from the description and are checked before use. With two audio streams the
    // valid values are 0 and 1, so 2 fails the whole call. The marker for no stream is tested
    // first and skips the check.
    if (hasAudio && group.mAudioIndex >= d.mAudioStreams.size()) return Olm::kResultFailure;
    if (hasVideo && group.mVideoIndex >= d.mVideoStreams.size()) return Olm::kResultFailure;
    const AudioStreamDescription audio =
        hasAudio ? d.mAudioStreams[group.mAudioIndex] : AudioStreamDescription();
    const VideoStreamDescription video =
        hasVideo ? d.mVideoStreams[group.mVideoIndex] : VideoStreamDescription();
    const auto index = static_cast<uint32_t>(i);
    // Each group gets an identifier of its own that differs in the group index. An asset without a
    // locator ID is passed on unchanged for all groups.
    const P::RenderableSourceIdentifier identifier =
        asset.HasMediaLocatorID() ? P::RenderableSourceIdentifier(asset.GetMediaLocatorID(),
                                                                  asset.GetLocatorData(), index)
                                  : asset;
    Olm::InterfaceRef<ZelMediaSource> source;
    ZelMediaSource::Create(source, identifier, audio, video, d.mDuration, station, index, mGuid);
    // Creation is judged by whether a source came back. On failure the sources already added stay
    // until the next attempt discards them.
    if (!source) return Olm::kResultFailure;
    SourceRef ref(static_cast<IZelMediaSource*>(source.Get()));
    // Taken for the two insertions only, so the lock is not held while a source is being created.
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CreateRemoteSources");
    if (hasAudio) mAudioSources.push_back(ref);
    if (hasVideo) mVideoSources.push_back(ref);
  }
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Handing out sources

Olm::Result ZelMediaInfo::CreateSource(const Guid& mediaType, uint64_t streamIndex,
                                       const Kw::BinaryData& importerPrefs, V argument,
                                       const std::u16string& text,
                                       Olm::InterfaceRef<Kw::ISource>& out) {
  // Local media and wrappers leave the whole request to the wrapped object. What follows serves
  // media infos that own their sources.
  if (auto wrapped = Wrapped())
    return wrapped->CreateSource(mediaType, streamIndex, importerPrefs, argument, text, out);
  Olm::InterfaceRef<Kw::ISource> source;
  GetSource(source, mediaType, streamIndex);
  if (!source) return Olm::kResultFailure;
  ZelMediaSource& concrete = ConcreteOf(source.Get());
  // The prefs are handed over before connecting, so the source has them before this call can post
  // a preflight.
  ApplyImporterPrefs(concrete, importerPrefs);
  EstablishRemoteSourceConnection();
  // Video sources go out directly. Any other media type is treated as audio and goes through the
  // pool.
  if (mediaType == Kw::kMediaType_Video) {
    out = source;
    return Olm::kSuccess;
  }

  Guid contentState, documentID;
  GetContentState(contentState);
  GetDocumentID(documentID);
  const std::string hashText = mSourceIdentifier.source.GetHash().AsUTF8String();
  const AudioFacts facts = GatherAudioFacts(concrete, streamIndex);
  Ry::AudioSourcePool::Ptr pool = Ry::AudioSourcePool::Create();
  // A source already in the pool for the same document, stream, content state, prefs and audio
  // facts is handed out again instead of making a second one.
  if (auto found =
          pool->FindAudioSource(documentID, streamIndex, facts.audioFrameRate, facts.duration,
                                contentState, importerPrefs, facts.channels)) {
    out = Olm::InterfaceRef<Kw::ISource>::QueryFrom(found);
    return Olm::kSuccess;
  }
  Olm::InterfaceRef<Pk::IAudioSource> asAudio(static_cast<Pk::IAudioSource*>(&concrete));
  std::u16string title;
  GetStreamGroupTitle(title, streamIndex);
  ImmutableString station;
  GetStationID(station);
  const Ry::AudioSourceShape shape{facts.duration, facts.channels};
  Olm::InterfaceRef<Pk::IAudioSource> made;
  // The two calls differ in the text alone: an empty text selects the form that takes none.
  Olm::Result result =
      text.empty()
          ? Ry::ImportedAudioSource::Create(asAudio, importerPrefs, facts.audioFrameRate, made,
                                            title, contentState, documentID, hashText, streamIndex,
                                            station.UTF8(), true, shape)
          : Ry::ImportedAudioSource::Create(asAudio, importerPrefs, text, facts.audioFrameRate,
                                            made, title, contentState, documentID, hashText,
                                            streamIndex, station.UTF8(), true, shape);
  // On failure out is left as the caller passed it, and the result code tells why.
  if (result >= 0) out = Olm::InterfaceRef<Kw::ISource>::QueryFrom(made);
  return result;
}

void ZelMediaInfo::ApplyImporterPrefs(ZelMediaSource& source, const Kw::BinaryData& importerPrefs) {
  source.SetImporterPrefs(importerPrefs);
}

// Gathered once so that the pool lookup and the creation of a new imported source work from the
// same duration, frame rate and channels.
ZelMediaInfo::AudioFacts ZelMediaInfo::GatherAudioFacts(ZelMediaSource& source, uint64_t) {
  AudioFacts facts;
  source.GetDuration(facts.duration);
  facts.audioFrameRate = source.GetAudioFrameRate();
  source.GetAudioChannelDescriptions(facts.channels);
  return facts;
}

}  // namespace ZelMedia
