#pragma once
// The object the host holds for one asset: a remote asset with one source
// per stream group, a local file the host's importer opened, or a wrapper
// that adds a production to another media info.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/ClusterContracts.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaMetaData.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "mediainfo/LocalMediaLocatorContext.h"
#include "mediainfo/ZelMediaPath.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "olm/OlmUnknown.h"
#include "olm/Station.h"
#include "ry/MediaTrim.h"
#include "tn/MediaInfo.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia {

class ZelMediaSource;

// 1 not connected, 2 connecting, 3 connected.
using ConnectionState = uint32_t;

namespace internal {
class MediaInfoTestAccess;
}

// The cluster's base comes first: the class id answers with that base, and
// callers that reach the object through it cast the same address to either.
class ZELMEDIA_EXPORT ZelMediaInfo final : public internal::ClusterMediaInfo,
                                           public Tn::IMediaInfo,
                                           public Tn::IMediaFile,
                                           public Tn::IMediaMetaData,
                                           public Tn::IMediaAnalysis,
                                           public Ry::IMediaTrim,
                                           public Tn::ICircularDependencyOwner {
 public:
  using Guid = moxcore::utility::Guid;
  using ImmutableString = moxcore::utility::ImmutableString;
  using SourceRef = Olm::InterfaceRef<IZelMediaSource>;
  using V = Olm::HostValue;

  static const Olm::ClassID& kClassID;
  static const Olm::InterfaceID& IID() { return internal::ClusterMediaInfo::kClassID; }

  // A description past these is refused before any source is made: each group
  // becomes a source and each channel sizes its audio buffers.
  static constexpr size_t kMaxStreamGroups = 1024;
  static constexpr size_t kMaxAudioChannels = 256;

  static Olm::Result CreateFromSourceIdentifier(const DescribedSourceIdentifier& identifier,
                                                Olm::InterfaceRef<ZelMediaInfo>& out);
  static Olm::Result CreateFromLocalMedia(const Olm::InterfaceRef<Tn::IMediaInfo>& hostMediaInfo,
                                          const Kw::BinaryData& hostData,
                                          const ImmutableString& descriptionText,
                                          Olm::InterfaceRef<ZelMediaInfo>& out);
  // The object behind any of its interfaces; empty for anything else.
  static Olm::InterfaceRef<ZelMediaInfo> FromUnknown(Olm::OlmUnknown* unknown);

  // Component model.
  int32_t AddRef() override { return mOlmRefs.AddRef(); }
  int32_t Release() override;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }
  Olm::InterfaceRef<ZelMediaInfo> GetInterfaceRef() {
    return Olm::InterfaceRef<ZelMediaInfo>(this);
  }

  // Tn::IMediaInfo
  int32_t GetStreamCount(const Guid& mediaType) override;
  void GetSource(Olm::InterfaceRef<Kw::ISource>& out, const Guid& mediaType,
                 uint64_t streamIndex) override;
  uint64_t GetStreamGroupCount() override;
  void GetStreamGroup(uint64_t groupIndex, uint64_t& audioIndex, uint64_t& videoIndex) override;
  void GetClassID(Guid& out) override { out = kClassID; }
  void GetMediaPath(std::u16string& out) override;
  void GetStreamGroupTitle(std::u16string& out, uint64_t groupIndex) override;
  void GetStationID(ImmutableString& out) override;
  void GetAuxiliaryData(Kw::BinaryData& out) override;
  Olm::Result CreateSource(const Guid& mediaType, uint64_t streamIndex,
                           const Kw::BinaryData& importerPrefs, V argument,
                           const std::u16string& text,
                           Olm::InterfaceRef<Kw::ISource>& out) override;
  Olm::Result GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                  const Kw::BinaryData& data) override;
  bool QueryFlagA() override;
  bool QueryFlagB() override;
  bool QueryFlagC() override;
  uint32_t ForwardedQuery(V a, V b, V c, Tn::HostRef reference, V d, V e, V f) override;
  bool IsOffline() override;  // also IZelMediaInfo's
  bool QueryFlagD() override;
  void SetValueA(V a, V b) override;
  void SetValueB(V a) override;
  void GetExtraText(std::u16string& out) override { out.clear(); }

  // IZelMediaInfo
  bool IsOnline() override { return !IsOffline(); }
  Olm::Result GetXMP(Kw::BinaryData& out) override;
  Olm::Result WriteMetaDatum(const Kw::BinaryData& packet, bool flag,
                             uint32_t* outRequestID) override;
  Olm::Result CreateRemoteSources(const Kw::BinaryData& data) override;
  bool IsLocalMedia() override;
  void GetLocalMediaPath(std::u16string& out) override;
  bool GetMediaLocatorContext(LocalMediaLocatorContext& out) override;
  ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() override {
    return mSourceIdentifier.source;
  }
  void SetProduction(const ZelCL::ProductionPtr& production) override;
  ZelCL::ProductionPtr GetProduction() override;

  // The cluster's contract, and connecting.
  void Reconnect() override;
  void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report) override;
  void EstablishRemoteSourceConnection();
  void SetConnectionState(ConnectionState state);
  ConnectionState GetConnectionState();
  void PreflightSourceCompleted(const ZelMediaProtocol::ZelMediaMetaData& metaData);
  static void WeakRefToStrongRefCall_PreflightSourceCompleted(
      const Olm::WeakReference& weak, const ZelMediaProtocol::ZelMediaMetaData& metaData);

  // Tn::IMediaFile
  void GetFilePath(std::u16string& out) override;
  void GetDocumentID(Guid& out) override;
  void GetContentState(Guid& out) override;
  void PassValuePair(V a, V b) override;
  void TakeValuePair(V a, V b) override;
  uint32_t QueryValueQuad(V a, V b, V c, V d) override;
  Olm::Result ApplyValuePair(V a, V b) override;
  bool QueryFileFlag() override;

  // Tn::IMediaMetaData
  bool QueryMetaDataFlagA() override;
  Olm::Result ApplyValueOctet(V a, V b, V c, V d, V e, V f, V g, V h) override;
  void GetOriginalTime(moxmediatypes::TickTime& out) override;
  void GetAlternateTime(moxmediatypes::TickTime& out) override;
  void GetLogComment(std::u16string& out) override;
  void GetOriginalReel(std::u16string& out) override;
  void GetAlternateReel(std::u16string& out) override;
  bool IsDropFrame() override;
  bool QueryMetaDataFlagB() override;
  void GetPixelAspectRatio(moxmediatypes::PixelAspectRatio& out) override;
  uint32_t GetFieldType() override;
  bool UseAlternateStart() override;
  Olm::Result ApplyReferencePair(Tn::HostRef a, Tn::HostRef b) override;
  Olm::Result ApplyValueDecad(V a, V b, V c, V d, V e, V f, V g, V h, V i, V j) override;
  Olm::Result ApplyFlag(bool flag) override;
  Olm::Result ReadMetaDatum(const Kw::BinaryData& request, uint32_t datumType, V further,
                            Kw::BinaryData& out) override;
  Olm::Result WriteMetaDatum(V first, uint32_t datumType, V third, const Kw::BinaryData& packet,
                             bool flag, bool sixth, uint32_t* outRequestID, V eighth) override;
  void GetTextList(std::vector<std::u16string>& out) override;
  bool QueryMetaDataFlagC() override;
  Olm::Result GetMetaDataHash(uint32_t (&out)[4], const std::string& partPath) override;
  bool CanWriteMetaData() override;

  // Tn::IMediaAnalysis
  Olm::Result GetImporterTestingInfo(V a, V b, V c, V d, V e, V f, V g, V h, V i,
                                     std::vector<std::u16string>& lines) override;
  bool QueryAnalysisFlag() override;
  uint32_t QueryAnalysisQuad(V a, V b, V c, V d) override;
  void GetImporterTestingTitle(std::u16string& out) override;

  // Ry::IMediaTrim
  Olm::Result TrimSlot1(V) override;
  Olm::Result TrimSlot2(V, V) override;
  Olm::Result TrimSlot3(V, V) override;
  Olm::Result TrimSlot4(Ref) override;
  Olm::Result TrimSlot5(V, V, V) override;
  Olm::Result TrimSlot6(V) override;
  Olm::Result TrimSlot7(V, V) override;
  Olm::Result TrimSlot8(Ref, V) override;
  Olm::Result TrimSlot9(V) override;
  Olm::Result TrimSlot10(V, V, V, V) override;
  Olm::Result TrimSlot11(V) override;
  Olm::Result TrimSlot12(V, V) override;
  Olm::Result TrimSlot13(V) override;
  bool TrimSlot14() override;

  // Tn::ICircularDependencyOwner
  bool DependsOn(const Guid& id) override;

  // Diagnostics.
  std::string GetLocationText();
  // Writes the level-5 trace "Media successfully connected: " with the text.
  void GetConnectionDescription(const std::u16string& assetURL, const std::string& renderNodeIP,
                                uint16_t videoPort, uint16_t audioPort);
  // Hands the packet to the production and posts the write-complete message
  // only; false for every failure.
  bool CacheXMP(const Kw::BinaryData& packet, int32_t requestID);
  // Null entries raise Olm::NullInterfaceException; a source of a group with
  // both streams counts in both.
  size_t GetPendingVideoRenderCount();
  size_t GetPendingAudioRenderCount();

  // What the diagnostics and the frame renderer read.
  SourceRef GetSourceForStreamGroup(uint64_t groupIndex);
  ImmutableString GetMediaLocatorID() const { return mSourceIdentifier.source.GetMediaLocatorID(); }
  const Guid& GetGuid() const { return mGuid; }

 private:
  friend class internal::MediaInfoTestAccess;
  friend Olm::InterfaceRef<IZelMediaInfo> WrapZelMediaAroundRemoteMedia(
      const Olm::InterfaceRef<IZelMediaInfo>& media, const ZelCL::ProductionPtr& production);

  ZelMediaInfo();
  ~ZelMediaInfo() override;

  // Makes an object as every form starts; empty when memory runs out.
  static Olm::InterfaceRef<ZelMediaInfo> Make();
  Olm::Result InitializeRemote(const DescribedSourceIdentifier& identifier,
                               const ZelCluster::Ptr& cluster);
  Olm::Result InitializeLocal(const Olm::InterfaceRef<Tn::IMediaInfo>& hostMediaInfo,
                              const Kw::BinaryData& hostData,
                              const ImmutableString& descriptionText,
                              const ZelCluster::Ptr& cluster);
  void InitializeWrapper(const Olm::InterfaceRef<Tn::IMediaInfo>& media, ZelMediaInfo* copyFrom,
                         const ZelCL::ProductionPtr& production);

  // The forwarding tests. Wrapped: anything is wrapped. Wrapped ZelMedia: the
  // wrapped media is itself a media info of ours, which it then returns.
  Olm::InterfaceRef<Tn::IMediaInfo> Wrapped() const { return mWrappedMediaInfo; }
  Olm::InterfaceRef<ZelMediaInfo> WrappedZelMedia() const;
  bool WrappedAnswers(const Olm::InterfaceID& iid) const;

  // Copies taken under mMutex, so that a vector growing on another thread is
  // never read while it moves; callers call the sources without the lock.
  std::vector<SourceRef> CopyVideoSources();
  std::vector<SourceRef> CopyAudioSources();
  // Video sources, then audio sources not also among them.
  std::vector<SourceRef> CopyDistinctSources();
  SourceRef FirstSource();
  // The source behind a reference; Olm::NullInterfaceException for an empty
  // one or one that is not a media source of ours.
  static ZelMediaSource& Concrete(const SourceRef& source) { return ConcreteOf(source.Get()); }
  static ZelMediaSource& ConcreteOf(Olm::OlmUnknown* source);

  // The wrapped media's interface, empty when it has none or nothing is
  // wrapped; the OrThrow form raises Olm::NullInterfaceException instead.
  template <class I>
  Olm::InterfaceRef<I> WrappedAs() const {
    Olm::InterfaceRef<Tn::IMediaInfo> wrapped = Wrapped();
    if (!wrapped) return {};
    void* out = nullptr;
    if (wrapped->QueryInterface(I::IID(), &out) != Olm::kSuccess || !out) return {};
    return Olm::InterfaceRef<I>::Attach(static_cast<I*>(out));
  }
  template <class I>
  Olm::InterfaceRef<I> WrappedOrThrow() const {
    Olm::InterfaceRef<I> ref = WrappedAs<I>();
    if (!ref) throw Olm::NullInterfaceException();
    return ref;
  }
  Olm::InterfaceRef<Ry::IMediaTrim> Trim() const { return WrappedOrThrow<Ry::IMediaTrim>(); }
  Olm::InterfaceRef<Tn::IMediaMetaData> OwnMetaData();
  ZelMediaProtocol::ZelMediaMetaData CopyMetaData();
  // The stream the first source was made from; null without a first source.
  const VideoStreamDescription* FirstSourceVideoStream();
  Olm::Result OwnImporterTestingInfo(std::vector<std::u16string>& lines);
  static size_t PendingRenderCount(const std::vector<SourceRef>& sources);

  Olm::Result CreateRemoteSourcesOwn();
  Olm::Result CheckDescriptionLimits() const;
  void DiscardLeftoverSources();
  void PostMediaInfoChanged();
  void PostMetaDataChanged();
  std::u16string DescribedPath() const;
  Guid DescribedPathHash(const char* seed) const;

  // Where the source does not yet offer what the media info hands it, these
  // helpers stand in; each names the source operation that replaces it.
  static void ApplyImporterPrefs(ZelMediaSource& source, const Kw::BinaryData& importerPrefs);
  struct AudioFacts {
    moxmediatypes::FrameRate audioFrameRate;
    std::vector<moxmediatypes::AudioChannelDescription> channels;
    moxmediatypes::TickTime duration;
  };
  AudioFacts GatherAudioFacts(ZelMediaSource& source, uint64_t streamIndex);
  static void HandPixelFormats(ZelMediaSource& source,
                               const std::vector<moxmediatypes::PixelFormat>& formats);
  void PostPreflight(const SourceRef& first);

  Olm::ReferenceCount mOlmRefs;
  moxcore::threads::RecursiveMutex mMutex;
  Olm::StationUtils::ManagedStation mStation;
  std::vector<SourceRef> mVideoSources;  // (locked)
  std::vector<SourceRef> mAudioSources;  // (locked)
  Guid mGuid;
  Guid mClusterSessionID;                // (locked)
  ConnectionState mConnectionState = 1;  // (locked)
  DescribedSourceIdentifier mSourceIdentifier;
  ZelMediaSourceDescription mSourceDescription;
  ZelCL::ProductionPtr mProduction;  // (locked)
  ZelCluster::Ptr mCluster;
  Olm::InterfaceRef<Tn::IMediaInfo> mWrappedMediaInfo;
  LocalMediaLocatorContext mLocalMediaLocatorContext;
  ZelMediaProtocol::ZelMediaMetaData mMetaData;  // (locked)
  std::atomic<bool> mCreatingSources{false};
  std::atomic<bool> mHasSources{false};
  std::atomic<bool> mHasMetaData{false};
};

ZELMEDIA_EXPORT bool IsZelMedia(const moxcore::utility::Guid& classID);
// Raises Olm::NullInterfaceException for an empty media.
ZELMEDIA_EXPORT bool IsZelMedia(const Olm::InterfaceRef<Tn::IMedia>& media);

// A new media info that wraps the given one and holds the production; empty
// when the media is empty or no object can be made.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelMediaInfo> WrapZelMediaAroundRemoteMedia(
    const Olm::InterfaceRef<IZelMediaInfo>& media, const ZelCL::ProductionPtr& production);

}  // namespace ZelMedia
