/*
 * Presents one media item to the host, answering either from its own description, sources and
 * production or by passing the question to a media info it wraps. The wrapped object may be
 * another ZelMediaInfo or a plain local one, and the methods differ in which they accept: those
 * that describe the asset, such as paths, stream counts and document identity, forward only to
 * another ZelMediaInfo, while most others forward to whatever is wrapped. QueryInterfaceNoAddRef
 * offers several interfaces only if the wrapped object has them too. The source vectors,
 * production and metadata record are shared between threads, so they are copied under mMutex and
 * used after it is released.
 */
#include "mediainfo/ZelMediaInfo.h"

#include <algorithm>
#include <new>

#include "cluster/HashGuidBuilder.h"
#include "mediainfo/ZelMediaXMPUtils.h"
#include "moxcore/debug/Assert.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

// This ID has two uses: IsZelMedia compares a media's class with it, and QueryInterface accepts it
// as a private key through which FromUnknown gets from a bare interface back to the concrete
// object.
const Olm::ClassID& ZelMediaInfo::kClassID = internal::ClusterMediaInfo::kClassID;

// ---------------------------------------------------------------------------
// The object and its identity

ZelMediaInfo::ZelMediaInfo() : mGuid(Guid::CreateUnique()) {
  // The cast picks the same base that QueryInterfaceNoAddRef returns for Olm::OlmUnknown, so the
  // reference count and the object's public identity agree on one address.
  mOlmRefs.SetObject(static_cast<Tn::IMediaInfo*>(this));
}

ZelMediaInfo::~ZelMediaInfo() {
  std::vector<SourceRef> video, audio;
  {
    // The vectors are emptied under the lock, but the sources are cancelled and released after it,
    // so mMutex is not held while a source runs its own code.
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::~ZelMediaInfo");
    video.swap(mVideoSources);
    audio.swap(mAudioSources);
  }
  for (const SourceRef& s : video) Concrete(s).CancelAllRequests();
  for (const SourceRef& s : audio) Concrete(s).CancelAllRequests();
  video.clear();
  audio.clear();
  // No lock: the last reference is gone, so nothing else reads the state.
  if (mConnectionState != 1 && mCluster) mCluster->RemoveSource(mGuid);
}

Olm::InterfaceRef<ZelMediaInfo> ZelMediaInfo::Make() {
  auto* made = new (std::nothrow) ZelMediaInfo();
  return Olm::InterfaceRef<ZelMediaInfo>::Attach(made);
}

Olm::InterfaceRef<ZelMediaInfo> ZelMediaInfo::FromUnknown(Olm::OlmUnknown* unknown) {
  if (!unknown) return {};
  void* out = nullptr;
  if (unknown->QueryInterface(kClassID, &out) != Olm::kSuccess || !out) return {};
  // QueryInterface has already added a reference, and Attach takes that one over without adding
  // another. The pointer was stored as a ClusterMediaInfo, so it must be cast back to that type
  // first; with several base classes, going straight from void* to ZelMediaInfo could give a wrong
  // address.
  return Olm::InterfaceRef<ZelMediaInfo>::Attach(
      static_cast<ZelMediaInfo*>(static_cast<internal::ClusterMediaInfo*>(out)));
}

int32_t ZelMediaInfo::Release() {
  // The count is kept in a local because no member may be read once the object has deleted itself.
  int32_t n = mOlmRefs.Release();
  if (n == 0) delete this;
  return n;
}

Olm::Result ZelMediaInfo::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  if (r == Olm::kSuccess) AddRef();
  return r;
}

// Only tests whether the wrapped media offers an interface. A successful query adds a reference,
// which is given back at once; without that Release each probe would leak one.
bool ZelMediaInfo::WrappedAnswers(const Olm::InterfaceID& iid) const {
  Olm::InterfaceRef<Tn::IMediaInfo> wrapped = Wrapped();
  if (!wrapped) return false;
  void* probe = nullptr;
  if (wrapped->QueryInterface(iid, &probe) != Olm::kSuccess || !probe) return false;
  static_cast<Olm::OlmUnknown*>(probe)->Release();
  return true;
}

// What is offered depends on the current state, so the same query can succeed at one time and fail
// at another. IMediaFile and IMediaAnalysis are refused only when something is wrapped that lacks
// them. IMediaTrim and ICircularDependencyOwner need a wrapped object that has them.
// IMediaMetaData is also offered once mHasMetaData is set, even if the wrapped media lacks it.
Olm::Result ZelMediaInfo::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (!out) return Olm::kResultFailure;
  *out = nullptr;
  const bool wraps = !mWrappedMediaInfo.IsEmpty();
  if (iid == Olm::IWeakReferenceCapable::IID())
    *out = static_cast<Olm::IWeakReferenceCapable*>(this);
  else if (iid == Tn::IMediaInfo::IID())
    *out = static_cast<Tn::IMediaInfo*>(this);
  else if (iid == Tn::IMediaFile::IID()) {
    if (!wraps || WrappedAnswers(iid)) *out = static_cast<Tn::IMediaFile*>(this);
  } else if (iid == Tn::IMediaMetaData::IID()) {
    if (mHasMetaData.load() || WrappedAnswers(iid)) *out = static_cast<Tn::IMediaMetaData*>(this);
  } else if (iid == Tn::IMediaAnalysis::IID()) {
    if (!wraps || WrappedAnswers(iid)) *out = static_cast<Tn::IMediaAnalysis*>(this);
  } else if (iid == Ry::IMediaTrim::IID()) {
    if (WrappedAnswers(iid)) *out = static_cast<Ry::IMediaTrim*>(this);
  } else if (iid == Tn::ICircularDependencyOwner::IID()) {
    if (WrappedAnswers(iid)) *out = static_cast<Tn::ICircularDependencyOwner*>(this);
  } else if (iid == IZelMediaInfo::IID())
    *out = static_cast<IZelMediaInfo*>(this);
  else if (iid == kClassID)
    *out = static_cast<internal::ClusterMediaInfo*>(this);
  else if (iid == Olm::OlmUnknown::IID())
    *out = static_cast<Olm::OlmUnknown*>(static_cast<Tn::IMediaInfo*>(this));
  return *out ? Olm::kSuccess : Olm::kResultNoInterface;
}

// Empty in two cases, nothing wrapped or a wrapped object of another kind; IsLocalMedia tells them
// apart. The temporary reference from Wrapped() lives until the call ends, so the raw pointer
// stays valid throughout.
Olm::InterfaceRef<ZelMediaInfo> ZelMediaInfo::WrappedZelMedia() const {
  return FromUnknown(Wrapped().Get());
}

bool ZelMediaInfo::IsLocalMedia() { return Wrapped() && !WrappedZelMedia(); }

bool IsZelMedia(const Guid& classID) { return classID == ZelMediaInfo::kClassID; }

// Asks the media for its class ID instead of querying an interface, so no media info is fetched.
// The reference must not be empty.
bool IsZelMedia(const Olm::InterfaceRef<Tn::IMedia>& media) {
  Guid classID;
  media->GetMediaInfoClassID(classID);
  return IsZelMedia(classID);
}

// ---------------------------------------------------------------------------
// The source vectors

std::vector<ZelMediaInfo::SourceRef> ZelMediaInfo::CopyVideoSources() {
  // The returned copy holds its own references, so a caller can call into the sources without the
  // lock even if the vector changes meanwhile.
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyVideoSources");
  return mVideoSources;
}

std::vector<ZelMediaInfo::SourceRef> ZelMediaInfo::CopyAudioSources() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyAudioSources");
  return mAudioSources;
}

// Lists the video sources, then the audio sources not already among them, since one source may
// serve both kinds. Video {A, B} with audio {B, C} gives {A, B, C}, so B is asked once.
std::vector<ZelMediaInfo::SourceRef> ZelMediaInfo::CopyDistinctSources() {
  std::vector<SourceRef> all;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyDistinctSources");
    all = mVideoSources;
    for (const SourceRef& a : mAudioSources)
      if (std::find(mVideoSources.begin(), mVideoSources.end(), a) == mVideoSources.end())
        all.push_back(a);
  }
  return all;
}

ZelMediaInfo::SourceRef ZelMediaInfo::FirstSource() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::FirstSource");
  if (!mVideoSources.empty()) return mVideoSources.front();
  if (!mAudioSources.empty()) return mAudioSources.front();
  return {};
}

// Gets the concrete source without adding a reference, so the result is usable only while the
// caller holds one of its own. Throws for null and for an object that is not a ZelMediaSource. The
// cast goes through ClusterMediaSource first, for the same reason as in FromUnknown.
ZelMediaSource& ZelMediaInfo::ConcreteOf(Olm::OlmUnknown* source) {
  void* out = nullptr;
  if (!source || source->QueryInterfaceNoAddRef(ZelMediaSource::kClassID, &out) != Olm::kSuccess ||
      !out)
    throw Olm::NullInterfaceException();
  return *static_cast<ZelMediaSource*>(static_cast<internal::ClusterMediaSource*>(out));
}

ZelMediaInfo::SourceRef ZelMediaInfo::GetSourceForStreamGroup(uint64_t groupIndex) {
  if (groupIndex >= mSourceDescription.mStreamGroups.size()) return {};
  const StreamGroupDescription& group = mSourceDescription.mStreamGroups[groupIndex];
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::GetSourceForStreamGroup");
  // A group with video is represented by its video source, and the audio index counts only if
  // there is no video. A video index beyond the vector gives an empty result and does not fall
  // back to audio. The bounds are tested because the description can name streams for which no
  // source is held.
  if (group.mVideoIndex != kStreamIndex_None) {
    if (group.mVideoIndex < mVideoSources.size()) return mVideoSources[group.mVideoIndex];
    return {};
  }
  if (group.mAudioIndex < mAudioSources.size()) return mAudioSources[group.mAudioIndex];
  return {};
}

// ---------------------------------------------------------------------------
// Tn::IMediaInfo

int32_t ZelMediaInfo::GetStreamCount(const Guid& mediaType) {
  // A wrapped local file is not asked here: the count then still comes from this object's own
  // description. With one video and two audio streams, the video type gives 1, audio gives 2 and
  // any other type gives the sum, 3.
  if (auto z = WrappedZelMedia()) return z->GetStreamCount(mediaType);
  const auto video = static_cast<int32_t>(mSourceDescription.mVideoStreams.size());
  const auto audio = static_cast<int32_t>(mSourceDescription.mAudioStreams.size());
  if (mediaType == Kw::kMediaType_Video) return video;
  if (mediaType == Kw::kMediaType_Audio) return audio;
  return video + audio;
}

void ZelMediaInfo::GetSource(Olm::InterfaceRef<Kw::ISource>& out, const Guid& mediaType,
                             uint64_t streamIndex) {
  if (auto wrapped = Wrapped()) return wrapped->GetSource(out, mediaType, streamIndex);
  // Cleared before the lookup, so that an unknown media type or an index past the end returns an
  // empty source and not the caller's old one.
  out.Reset();
  std::vector<SourceRef> sources;
  if (mediaType == Kw::kMediaType_Video)
    sources = CopyVideoSources();
  else if (mediaType == Kw::kMediaType_Audio)
    sources = CopyAudioSources();
  if (streamIndex >= sources.size()) return;
  out = Olm::InterfaceRef<Kw::ISource>(static_cast<Kw::ISource*>(&Concrete(sources[streamIndex])));
}

uint64_t ZelMediaInfo::GetStreamGroupCount() {
  if (auto z = WrappedZelMedia()) return z->GetStreamGroupCount();
  return mSourceDescription.mStreamGroups.size();
}

void ZelMediaInfo::GetStreamGroup(uint64_t groupIndex, uint64_t& audioIndex, uint64_t& videoIndex) {
  if (auto z = WrappedZelMedia()) z->GetStreamGroup(groupIndex, audioIndex, videoIndex);
  if (groupIndex >= mSourceDescription.mStreamGroups.size()) return;
  audioIndex = mSourceDescription.mStreamGroups[groupIndex].mAudioIndex;
  videoIndex = mSourceDescription.mStreamGroups[groupIndex].mVideoIndex;
}

void ZelMediaInfo::GetMediaPath(std::u16string& out) {
  if (auto z = WrappedZelMedia()) return z->GetMediaPath(out);
  // The locator form is preferred when there is a locator ID. GetFilePath differs: it uses the
  // described form in either case, and the document hashes are built on that same text.
  if (mSourceIdentifier.source.HasMediaLocatorID())
    out = WriteMediaLocatorIDPath(mSourceIdentifier.source.GetMediaLocatorID());
  else
    out = WriteDescribedSourceIdentifierPath(mSourceIdentifier);
}

void ZelMediaInfo::GetStreamGroupTitle(std::u16string& out, uint64_t groupIndex) {
  if (auto z = WrappedZelMedia()) return z->GetStreamGroupTitle(out, groupIndex);
  if (groupIndex < mSourceDescription.mStreamGroups.size())
    out = mSourceDescription.mStreamGroups[groupIndex].mTitle;
  else
    out.clear();
}

void ZelMediaInfo::GetStationID(ImmutableString& out) {
  if (auto wrapped = Wrapped()) return wrapped->GetStationID(out);
  out = mStation.GetStationID();
}

void ZelMediaInfo::GetAuxiliaryData(Kw::BinaryData& out) {
  if (auto wrapped = Wrapped()) return wrapped->GetAuxiliaryData(out);
  out = Kw::BinaryData();
}

bool ZelMediaInfo::QueryFlagA() {
  if (auto wrapped = Wrapped()) return wrapped->QueryFlagA();
  return false;
}

bool ZelMediaInfo::QueryFlagB() {
  if (auto wrapped = Wrapped()) return wrapped->QueryFlagB();
  return false;
}

bool ZelMediaInfo::QueryFlagC() {
  if (auto wrapped = Wrapped()) return wrapped->QueryFlagC();
  return false;
}

uint32_t ZelMediaInfo::ForwardedQuery(V a, V b, V c, Tn::HostRef reference, V d, V e, V f) {
  if (auto wrapped = Wrapped()) return wrapped->ForwardedQuery(a, b, c, reference, d, e, f);
  return 0;
}

// Without a wrapped media, being online takes connection state 3 and no source that says it is
// offline. In state 3 with no sources at all the loop finds nothing and the answer is online. The
// sources are asked from a copy, outside the lock.
bool ZelMediaInfo::IsOffline() {
  if (auto wrapped = Wrapped()) return wrapped->IsOffline();
  if (GetConnectionState() != 3) return true;
  for (const SourceRef& s : CopyDistinctSources())
    if (Concrete(s).IsOffline()) return true;
  return false;
}

bool ZelMediaInfo::QueryFlagD() {
  if (auto wrapped = Wrapped()) return wrapped->QueryFlagD();
  return true;
}

void ZelMediaInfo::SetValueA(V, V b) {
  if (auto wrapped = Wrapped()) wrapped->SetValueB(b);
}

void ZelMediaInfo::SetValueB(V a) {
  if (auto wrapped = Wrapped()) wrapped->SetValueB(a);
}

// ---------------------------------------------------------------------------
// IZelMediaInfo

Olm::Result ZelMediaInfo::GetXMP(Kw::BinaryData& out) {
  ZelCL::ProductionPtr production = GetProduction();
  // ReadMetaDatum relies on this failure to move on to the wrapped media when there is no
  // production.
  if (!production) return Olm::kResultFailure;
  return XMPUtils::GetXMPFromProduction(GetMediaLocatorID(), production, out);
}

Olm::Result ZelMediaInfo::WriteMetaDatum(const Kw::BinaryData& packet, bool flag,
                                         uint32_t* outRequestID) {
  // The messages name this object, so it must outlive the posting.
  Olm::InterfaceRef<Tn::IMediaMetaData> target = OwnMetaData();
  auto writer = ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(GetProduction());
  if (!writer) return Olm::kResultFailure;
  ImmutableString station;
  // When something is wrapped this is the wrapped media's station, not mStation.
  GetStationID(station);
  return XMPUtils::WriteMetaDatum(station, target, writer, GetMediaLocatorID(), 0, packet, flag,
                                  outRequestID);
}

void ZelMediaInfo::GetLocalMediaPath(std::u16string& out) {
  if (auto z = WrappedZelMedia()) return z->GetLocalMediaPath(out);
  // Three cases meet here: another ZelMediaInfo answers for itself above, a wrapped local file
  // gives its own path, and with nothing wrapped the text is cleared.
  if (IsLocalMedia())
    Wrapped()->GetMediaPath(out);
  else
    out.clear();
}

bool ZelMediaInfo::GetMediaLocatorContext(LocalMediaLocatorContext& out) {
  if (auto z = WrappedZelMedia()) return z->GetMediaLocatorContext(out);
  // On false the caller's context is left untouched, so the return value must be checked before
  // reading it.
  if (!mLocalMediaLocatorContext.IsValid()) return false;
  out = mLocalMediaLocatorContext;
  return true;
}

void ZelMediaInfo::SetProduction(const ZelCL::ProductionPtr& production) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::SetProduction");
  mProduction = production;
}

ZelCL::ProductionPtr ZelMediaInfo::GetProduction() {
  // The copy keeps the production alive for the caller even if SetProduction replaces it a moment
  // later.
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::GetProduction");
  return mProduction;
}

// ---------------------------------------------------------------------------
// Document identity. The host stores both hashes with its projects, so the
// seeds, the text and the order of mixing are fixed.

std::u16string ZelMediaInfo::DescribedPath() const {
  return WriteDescribedSourceIdentifierPath(mSourceIdentifier);
}

// Depends only on the seed and the described path, so equal identifiers and descriptions give
// equal IDs in every session. GetDocumentID and GetContentState hash the same text and differ only
// in the seed, which keeps the two values apart.
Guid ZelMediaInfo::DescribedPathHash(const char* seed) const {
  HashGuidBuilder hash(seed);
  hash.MixUTF16(DescribedPath());
  return hash.ToGuid();
}

void ZelMediaInfo::GetFilePath(std::u16string& out) {
  if (auto z = WrappedZelMedia()) return z->GetFilePath(out);
  out = DescribedPath();
}

void ZelMediaInfo::GetDocumentID(Guid& out) {
  if (auto z = WrappedZelMedia()) return z->GetDocumentID(out);
  out = DescribedPathHash("Velmora Link Document ID");
}

void ZelMediaInfo::GetContentState(Guid& out) {
  if (auto z = WrappedZelMedia()) return z->GetContentState(out);
  out = DescribedPathHash("ZelMediaInfo Content State");
}

// ---------------------------------------------------------------------------
// Tn::IMediaFile after the document identity

void ZelMediaInfo::PassValuePair(V a, V b) { TakeValuePair(a, b); }

void ZelMediaInfo::TakeValuePair(V a, V b) {
  // WrappedOrThrow throws if something is wrapped that lacks IMediaFile. A host that came through
  // QueryInterface does not get that far, because the interface is refused in that case. The other
  // IMediaFile forwards below follow the same pattern.
  if (Wrapped()) WrappedOrThrow<Tn::IMediaFile>()->TakeValuePair(a, b);
}

uint32_t ZelMediaInfo::QueryValueQuad(V a, V b, V c, V d) {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaFile>()->QueryValueQuad(a, b, c, d);
  return 0;
}

Olm::Result ZelMediaInfo::ApplyValuePair(V a, V b) {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaFile>()->ApplyValuePair(a, b);
  return Olm::kResultFailure;
}

bool ZelMediaInfo::QueryFileFlag() {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaFile>()->QueryFileFlag();
  return false;
}

// ---------------------------------------------------------------------------
// Tn::IMediaMetaData. It forwards only to a wrapped media that offers it;
// otherwise the preflight record answers, copied under the lock its
// completion stores it under.

ZelMediaProtocol::ZelMediaMetaData ZelMediaInfo::CopyMetaData() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyMetaData");
  return mMetaData;
}

bool ZelMediaInfo::QueryMetaDataFlagA() {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->QueryMetaDataFlagA();
  return false;
}

Olm::Result ZelMediaInfo::ApplyValueOctet(V a, V b, V c, V d, V e, V f, V g, V h) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->ApplyValueOctet(a, b, c, d, e, f, g, h);
  return Olm::kResultUnsupported;
}

void ZelMediaInfo::GetOriginalTime(moxmediatypes::TickTime& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetOriginalTime(out);
  // The whole record is copied for one field, here and in the getters that follow. Each call takes
  // a fresh copy, so two getters called in turn can answer from different records if the preflight
  // finishes between them.
  out = CopyMetaData().origTime;
}

void ZelMediaInfo::GetAlternateTime(moxmediatypes::TickTime& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetAlternateTime(out);
  out = CopyMetaData().altTime;
}

void ZelMediaInfo::GetLogComment(std::u16string& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetLogComment(out);
  out = CopyMetaData().logComment;
}

void ZelMediaInfo::GetOriginalReel(std::u16string& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetOriginalReel(out);
  out = CopyMetaData().origReel;
}

void ZelMediaInfo::GetAlternateReel(std::u16string& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetAlternateReel(out);
  out = CopyMetaData().altReel;
}

bool ZelMediaInfo::IsDropFrame() {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->IsDropFrame();
  return CopyMetaData().isDropFrame;
}

bool ZelMediaInfo::QueryMetaDataFlagB() { return false; }

// Separates two kinds of "no stream". Null means there is no source or no stream group, and the
// callers use their own fallback values. A first group without usable video gives kNoVideo, whose
// default-built fields are then the answer. The pointer refers to a static or to
// mSourceDescription, so callers must neither free it nor keep it beyond this object's life.
const VideoStreamDescription* ZelMediaInfo::FirstSourceVideoStream() {
  // The source keeps a copy of the stream it was made from; until it answers
  // its own pixel aspect ratio and field type, that stream answers for it.
  if (!FirstSource() || mSourceDescription.mStreamGroups.empty()) return nullptr;
  static const VideoStreamDescription kNoVideo{};
  const uint64_t video = mSourceDescription.mStreamGroups.front().mVideoIndex;
  if (video == kStreamIndex_None || video >= mSourceDescription.mVideoStreams.size())
    return &kNoVideo;
  return &mSourceDescription.mVideoStreams[video];
}

void ZelMediaInfo::GetPixelAspectRatio(moxmediatypes::PixelAspectRatio& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetPixelAspectRatio(out);
  const VideoStreamDescription* video = FirstSourceVideoStream();
  // The DV NTSC ratio is used only for a null stream; a group without video takes the default
  // ratio of kNoVideo.
  out = video ? video->mPixelAspectRatio : moxmediatypes::kPixelAspectRatio_DVNTSC;
}

uint32_t ZelMediaInfo::GetFieldType() {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetFieldType();
  const VideoStreamDescription* video = FirstSourceVideoStream();
  return video ? static_cast<uint32_t>(video->mFieldType) : 4u;
}

bool ZelMediaInfo::UseAlternateStart() {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->UseAlternateStart();
  return CopyMetaData().useAlternateStart;
}

Olm::Result ZelMediaInfo::ApplyReferencePair(Tn::HostRef a, Tn::HostRef b) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->ApplyReferencePair(a, b);
  return Olm::kResultUnsupported;
}

Olm::Result ZelMediaInfo::ApplyValueDecad(V a, V b, V c, V d, V e, V f, V g, V h, V i, V j) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>())
    return m->ApplyValueDecad(a, b, c, d, e, f, g, h, i, j);
  return Olm::kResultUnsupported;
}

Olm::Result ZelMediaInfo::ApplyFlag(bool flag) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->ApplyFlag(flag);
  return Olm::kResultUnsupported;
}

Olm::Result ZelMediaInfo::ReadMetaDatum(const Kw::BinaryData& request, uint32_t datumType,
                                        V further, Kw::BinaryData& out) {
  // Datum type 0 is tried on the production first, and the wrapped media is asked only if that
  // fails. Other types start out as failed and so go straight to the wrapped media. If nothing
  // wrapped offers metadata, the first failure is returned; a failure of the wrapped call raises
  // the assertion and is returned as well.
  Olm::Result result = datumType == 0 ? GetXMP(out) : Olm::kResultFailure;
  if (Olm::ResultFailed(result)) {
    if (auto m = WrappedAs<Tn::IMediaMetaData>()) {
      result = m->ReadMetaDatum(request, datumType, further, out);
      MOX_ASSERT(Olm::ResultSucceeded(result),
                 "Failed to call ReadMetaDatum from local media info!",
                 "ZelMedia::ZelMediaInfo::ReadMetaDatum");
    }
  }
  return result;
}

Olm::Result ZelMediaInfo::WriteMetaDatum(V first, uint32_t datumType, V third,
                                         const Kw::BinaryData& packet, bool flag, bool sixth,
                                         uint32_t* outRequestID, V eighth) {
  // Unlike reading, writing picks its target up front: an asset with a locator ID writes to its
  // production and never falls back to the wrapped media. For such an asset a datum type of 1
  // fails even if the wrapped media could take it.
  if (mSourceIdentifier.source.HasMediaLocatorID())
    return datumType == 0 ? WriteMetaDatum(packet, flag, outRequestID) : Olm::kResultFailure;
  if (auto m = WrappedAs<Tn::IMediaMetaData>())
    return m->WriteMetaDatum(first, datumType, third, packet, flag, sixth, outRequestID, eighth);
  return Olm::kResultFailure;
}

void ZelMediaInfo::GetTextList(std::vector<std::u16string>& out) {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetTextList(out);
  out.clear();
}

bool ZelMediaInfo::QueryMetaDataFlagC() {
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->QueryMetaDataFlagC();
  return false;
}

Olm::Result ZelMediaInfo::GetMetaDataHash(uint32_t (&out)[4], const std::string& partPath) {
  // A production takes precedence over the wrapped media, and the hash is then made through this
  // object's own metadata interface.
  if (GetProduction()) return XMPUtils::GetMetaDataHash(OwnMetaData(), out, partPath);
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->GetMetaDataHash(out, partPath);
  return Olm::kResultFailure;
}

bool ZelMediaInfo::CanWriteMetaData() {
  // With a production the answer depends only on whether it offers the writer interface, the same
  // query that WriteMetaDatum makes before it writes.
  if (auto production = GetProduction())
    return ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(production) != nullptr;
  if (auto m = WrappedAs<Tn::IMediaMetaData>()) return m->CanWriteMetaData();
  return true;
}

Olm::InterfaceRef<Tn::IMediaMetaData> ZelMediaInfo::OwnMetaData() {
  // Built by a direct cast and not by QueryInterface, so it works even while this object does not
  // offer IMediaMetaData to outsiders. The reference it holds keeps the object alive for as long
  // as the receiver needs it.
  return Olm::InterfaceRef<Tn::IMediaMetaData>(static_cast<Tn::IMediaMetaData*>(this));
}

// ---------------------------------------------------------------------------
// Tn::IMediaAnalysis: a wrapped media answers; otherwise the diagnostics do.

Olm::Result ZelMediaInfo::GetImporterTestingInfo(V a, V b, V c, V d, V e, V f, V g, V h, V i,
                                                 std::vector<std::u16string>& lines) {
  // As with IMediaFile, a wrapped media without IMediaAnalysis makes this throw, and
  // QueryInterfaceNoAddRef refuses the interface then. The object's own lines are given only if
  // nothing is wrapped.
  if (Wrapped())
    return WrappedOrThrow<Tn::IMediaAnalysis>()->GetImporterTestingInfo(a, b, c, d, e, f, g, h, i,
                                                                        lines);
  return OwnImporterTestingInfo(lines);
}

bool ZelMediaInfo::QueryAnalysisFlag() {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaAnalysis>()->QueryAnalysisFlag();
  return false;
}

uint32_t ZelMediaInfo::QueryAnalysisQuad(V a, V b, V c, V d) {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaAnalysis>()->QueryAnalysisQuad(a, b, c, d);
  return 0x80000000u;
}

void ZelMediaInfo::GetImporterTestingTitle(std::u16string& out) {
  if (Wrapped()) return WrappedOrThrow<Tn::IMediaAnalysis>()->GetImporterTestingTitle(out);
  out = u"ZelMediaInfo::GetImporterTestingInfo";
}

// ---------------------------------------------------------------------------
// Ry::IMediaTrim: offered only when the wrapped media offers it, so every slot
// forwards.

Olm::Result ZelMediaInfo::TrimSlot1(V a) { return Trim()->TrimSlot1(a); }
Olm::Result ZelMediaInfo::TrimSlot2(V a, V b) { return Trim()->TrimSlot2(a, b); }
Olm::Result ZelMediaInfo::TrimSlot3(V a, V b) { return Trim()->TrimSlot3(a, b); }
Olm::Result ZelMediaInfo::TrimSlot4(Ref a) { return Trim()->TrimSlot4(a); }
Olm::Result ZelMediaInfo::TrimSlot5(V a, V b, V c) { return Trim()->TrimSlot5(a, b, c); }
Olm::Result ZelMediaInfo::TrimSlot6(V a) { return Trim()->TrimSlot6(a); }
Olm::Result ZelMediaInfo::TrimSlot7(V a, V b) { return Trim()->TrimSlot7(a, b); }
Olm::Result ZelMediaInfo::TrimSlot8(Ref a, V b) { return Trim()->TrimSlot8(a, b); }
Olm::Result ZelMediaInfo::TrimSlot9(V a) { return Trim()->TrimSlot9(a); }
Olm::Result ZelMediaInfo::TrimSlot10(V a, V b, V c, V d) { return Trim()->TrimSlot10(a, b, c, d); }
Olm::Result ZelMediaInfo::TrimSlot11(V a) { return Trim()->TrimSlot11(a); }
Olm::Result ZelMediaInfo::TrimSlot12(V a, V b) { return Trim()->TrimSlot12(a, b); }
Olm::Result ZelMediaInfo::TrimSlot13(V a) { return Trim()->TrimSlot13(a); }
bool ZelMediaInfo::TrimSlot14() { return Trim()->TrimSlot14(); }

// ---------------------------------------------------------------------------
// Tn::ICircularDependencyOwner

bool ZelMediaInfo::DependsOn(const Guid& id) {
  // The wrapped media alone decides; with nothing wrapped there is no dependency to report. It is
  // handed a temporary copy of the ID, not the caller's object.
  if (Wrapped()) return WrappedOrThrow<Tn::ICircularDependencyOwner>()->DependsOn(Guid(id));
  return false;
}

}  // namespace ZelMedia
