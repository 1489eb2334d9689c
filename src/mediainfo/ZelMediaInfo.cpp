#include "mediainfo/ZelMediaInfo.h"

#include <algorithm>
#include <new>

#include "cluster/HashGuidBuilder.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

const Olm::ClassID& ZelMediaInfo::kClassID = internal::ClusterMediaInfo::kClassID;

// ---------------------------------------------------------------------------
// The object and its identity

ZelMediaInfo::ZelMediaInfo() : mGuid(Guid::CreateUnique()) {
  mOlmRefs.SetObject(static_cast<Tn::IMediaInfo*>(this));
}

ZelMediaInfo::~ZelMediaInfo() {
  std::vector<SourceRef> video, audio;
  {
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
  return Olm::InterfaceRef<ZelMediaInfo>::Attach(
      static_cast<ZelMediaInfo*>(static_cast<internal::ClusterMediaInfo*>(out)));
}

int32_t ZelMediaInfo::Release() {
  int32_t n = mOlmRefs.Release();
  if (n == 0) delete this;
  return n;
}

Olm::Result ZelMediaInfo::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  if (r == Olm::kSuccess) AddRef();
  return r;
}

bool ZelMediaInfo::WrappedAnswers(const Olm::InterfaceID& iid) const {
  Olm::InterfaceRef<Tn::IMediaInfo> wrapped = Wrapped();
  if (!wrapped) return false;
  void* probe = nullptr;
  if (wrapped->QueryInterface(iid, &probe) != Olm::kSuccess || !probe) return false;
  static_cast<Olm::OlmUnknown*>(probe)->Release();
  return true;
}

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

Olm::InterfaceRef<ZelMediaInfo> ZelMediaInfo::WrappedZelMedia() const {
  return FromUnknown(Wrapped().Get());
}

bool ZelMediaInfo::IsLocalMedia() { return Wrapped() && !WrappedZelMedia(); }

bool IsZelMedia(const Guid& classID) { return classID == ZelMediaInfo::kClassID; }

bool IsZelMedia(const Olm::InterfaceRef<Tn::IMedia>& media) {
  Guid classID;
  media->GetMediaInfoClassID(classID);
  return IsZelMedia(classID);
}

// ---------------------------------------------------------------------------
// The source vectors

std::vector<ZelMediaInfo::SourceRef> ZelMediaInfo::CopyVideoSources() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyVideoSources");
  return mVideoSources;
}

std::vector<ZelMediaInfo::SourceRef> ZelMediaInfo::CopyAudioSources() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::CopyAudioSources");
  return mAudioSources;
}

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

Olm::Result ZelMediaInfo::GetXMP(Kw::BinaryData&) { return Olm::kResultUnsupported; }

Olm::Result ZelMediaInfo::WriteMetaDatum(const Kw::BinaryData&, bool, uint32_t*) {
  return Olm::kResultUnsupported;
}

void ZelMediaInfo::GetLocalMediaPath(std::u16string& out) {
  if (auto z = WrappedZelMedia()) return z->GetLocalMediaPath(out);
  if (IsLocalMedia())
    Wrapped()->GetMediaPath(out);
  else
    out.clear();
}

bool ZelMediaInfo::GetMediaLocatorContext(LocalMediaLocatorContext& out) {
  if (auto z = WrappedZelMedia()) return z->GetMediaLocatorContext(out);
  if (!mLocalMediaLocatorContext.IsValid()) return false;
  out = mLocalMediaLocatorContext;
  return true;
}

void ZelMediaInfo::SetProduction(const ZelCL::ProductionPtr& production) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::SetProduction");
  mProduction = production;
}

ZelCL::ProductionPtr ZelMediaInfo::GetProduction() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::GetProduction");
  return mProduction;
}

// ---------------------------------------------------------------------------
// Document identity. The host stores both hashes with its projects, so the
// seeds, the text and the order of mixing are fixed.

std::u16string ZelMediaInfo::DescribedPath() const {
  return WriteDescribedSourceIdentifierPath(mSourceIdentifier);
}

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
// The rest of the secondary interfaces answers as unsupported until their
// forwarding and metadata answers are built.

void ZelMediaInfo::PassValuePair(V, V) {}
void ZelMediaInfo::TakeValuePair(V, V) {}
uint32_t ZelMediaInfo::QueryValueQuad(V, V, V, V) { return 0; }
Olm::Result ZelMediaInfo::ApplyValuePair(V, V) { return Olm::kResultUnsupported; }
bool ZelMediaInfo::QueryFileFlag() { return false; }

bool ZelMediaInfo::QueryMetaDataFlagA() { return false; }
Olm::Result ZelMediaInfo::ApplyValueOctet(V, V, V, V, V, V, V, V) {
  return Olm::kResultUnsupported;
}
void ZelMediaInfo::GetOriginalTime(moxmediatypes::TickTime& out) { out = {}; }
void ZelMediaInfo::GetAlternateTime(moxmediatypes::TickTime& out) { out = {}; }
void ZelMediaInfo::GetLogComment(std::u16string& out) { out.clear(); }
void ZelMediaInfo::GetOriginalReel(std::u16string& out) { out.clear(); }
void ZelMediaInfo::GetAlternateReel(std::u16string& out) { out.clear(); }
bool ZelMediaInfo::IsDropFrame() { return false; }
bool ZelMediaInfo::QueryMetaDataFlagB() { return false; }
void ZelMediaInfo::GetPixelAspectRatio(moxmediatypes::PixelAspectRatio& out) { out = {}; }
uint32_t ZelMediaInfo::GetFieldType() { return 0; }
bool ZelMediaInfo::UseAlternateStart() { return false; }
Olm::Result ZelMediaInfo::ApplyReferencePair(Tn::HostRef, Tn::HostRef) {
  return Olm::kResultUnsupported;
}
Olm::Result ZelMediaInfo::ApplyValueDecad(V, V, V, V, V, V, V, V, V, V) {
  return Olm::kResultUnsupported;
}
Olm::Result ZelMediaInfo::ApplyFlag(bool) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::ReadMetaDatum(const Kw::BinaryData&, uint32_t, V, Kw::BinaryData&) {
  return Olm::kResultUnsupported;
}
Olm::Result ZelMediaInfo::WriteMetaDatum(V, uint32_t, V, const Kw::BinaryData&, bool, bool,
                                         uint32_t*, V) {
  return Olm::kResultUnsupported;
}
void ZelMediaInfo::GetTextList(std::vector<std::u16string>& out) { out.clear(); }
bool ZelMediaInfo::QueryMetaDataFlagC() { return false; }
Olm::Result ZelMediaInfo::GetMetaDataHash(uint32_t (&)[4], const std::string&) {
  return Olm::kResultUnsupported;
}
bool ZelMediaInfo::CanWriteMetaData() { return false; }

Olm::Result ZelMediaInfo::GetImporterTestingInfo(V, V, V, V, V, V, V, V, V,
                                                 std::vector<std::u16string>&) {
  return Olm::kResultUnsupported;
}
bool ZelMediaInfo::QueryAnalysisFlag() { return false; }
uint32_t ZelMediaInfo::QueryAnalysisQuad(V, V, V, V) { return 0; }
void ZelMediaInfo::GetImporterTestingTitle(std::u16string& out) { out.clear(); }

Olm::Result ZelMediaInfo::TrimSlot1(V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot2(V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot3(V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot4(Ref) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot5(V, V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot6(V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot7(V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot8(Ref, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot9(V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot10(V, V, V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot11(V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot12(V, V) { return Olm::kResultUnsupported; }
Olm::Result ZelMediaInfo::TrimSlot13(V) { return Olm::kResultUnsupported; }
bool ZelMediaInfo::TrimSlot14() { return false; }

bool ZelMediaInfo::DependsOn(const Guid&) { return false; }

}  // namespace ZelMedia
