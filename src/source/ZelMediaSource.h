#pragma once
// The media source of one stream group of a remote asset, as the host, the
// cluster, the media info and the frame renderer see it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Export.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ClusterContracts.h"
#include "cluster/RenderRequests.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaMetaData.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "kw/BinaryData.h"
#include "kw/DataCache.h"
#include "kw/Source.h"
#include "kw/VideoFrame.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "pk/AudioSource.h"
#include "pk/pkRenderContext.h"
#include "ry/RenderFrameClient.h"
#include "source/PendingRender.h"
#include "tn/Tn.h"

namespace ZelMedia {

// Mirror of the media info's connection: 1 not connected, 2 connecting, 3 connected.
using ConnectionState = uint32_t;

// What a request is sent with, from its render context, kind and quality.
struct RenderSettings {
  int32_t quality = 0;
  int32_t priority = 0;
  bool useGOP = false;
};

class ZELMEDIA_EXPORT ZelMediaSource final : public internal::ClusterMediaSource,
                                             public Kw::ISource,
                                             public Tn::IVideoSource,
                                             public Tn::IAsyncVideoSource,
                                             public Pk::IAudioSource,
                                             public Pk::IAsyncAudioSource,
                                             public Pk::IPeakAudioSource {
 public:
  using Guid = moxcore::utility::Guid;
  using TickTime = moxmediatypes::TickTime;
  static const Olm::ClassID& kClassID;
  static const Olm::InterfaceID& IID() { return ClusterMediaSource::kClassID; }

  // Process-wide constants of the class.
  static constexpr double kStillImageDurationSeconds = 43200.0;
  static TickTime GetStillImageDuration();
  static moxmediatypes::PixelFormat GetDefaultPixelFormat();
  static uint64_t GetModuleStartTick();
  // Incremented for every frame request that asks for a host request id; the first is 1.
  static uint32_t NextHostRequestID();

  // Leaves `out` empty (with a trace) when no cluster exists.
  static void Create(Olm::InterfaceRef<ZelMediaSource>& out,
                     const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                     const AudioStreamDescription& audio, const VideoStreamDescription& video,
                     TickTime duration, moxcore::utility::ImmutableString stationID,
                     uint32_t streamGroupIndex, const Guid& clusterSourceID);

  // Switches, read once per process from the debug database.
  static bool IsPerformanceMeasurementEnabled();
  static bool IsCodeStampingEnabled();
  static bool IsGOPEnabled();
  static bool IsAudioSpringEnabled();
  static void ReReadSwitchesForTesting();

  // Component model.
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }
  Olm::InterfaceRef<ZelMediaSource> GetInterfaceRef() {
    return Olm::InterfaceRef<ZelMediaSource>(this);
  }

  // IZelMediaSource and the cluster's contract.
  Olm::Result OnReceiveVideoMessageBuffer(const moxcore::utility::RecycledMemory::Ptr& message,
                                          const Guid& requestID) override;
  void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report,
                              bool fromRequest) override;
  void OnReceiveGOPIndexMessageBuffer(
      const Guid& requestID, const moxcore::utility::RecycledMemory::Ptr& payload,
      const ZelMediaProtocol::ZelMediaQualityOfService& report) override;
  bool IsSourceReady() override;
  Olm::Result RenderVideo(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                          TickTime time, const Tn::FrameFormat& format,
                          const pkRenderContext& context,
                          const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                          uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                          uint32_t* hostRequestID) override;
  Olm::Result PrefetchVideo(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                            TickTime time, const Tn::FrameFormat& format,
                            const pkRenderContext& context,
                            const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                            uint64_t clientContext, uint32_t* hostRequestID) override;

  // Tn::IVideoSource and Tn::IAsyncVideoSource.
  moxmediatypes::FrameRate GetVideoFrameRate() override;
  Olm::Result GetVideoFrame(TickTime time, const Tn::FrameFormat& format,
                            const Kw::BinaryData& importerPrefs, bool cacheOnly,
                            Olm::InterfaceRef<Kw::IVideoFrame>& frame) override;
  Olm::Result RequestVideoFrameAsync(TickTime time, const Tn::FrameFormat& format,
                                     const Kw::BinaryData& importerPrefs) override;

  // The idle-time GOP requestor's road: a whole GOP into the disk cache.
  Olm::Result RequestGOPRender(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                               TickTime time, const Tn::FrameFormat& format,
                               const pkRenderContext& context,
                               const Olm::InterfaceRef<Ry::IRenderFrameClient>& client);

  // The one road of every frame request.
  Olm::Result RenderVideoInternal(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                  RenderType type, TickTime time, const Tn::FrameFormat& format,
                                  const Kw::BinaryData& importerPrefs,
                                  const pkRenderContext& context,
                                  const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                  uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                  uint32_t* hostRequestID);
  static RenderSettings ResolveRenderSettings(const pkRenderContext& context, RenderType type,
                                              int32_t quality);
  // Requests longer than this many frames are not expanded into one render per frame.
  static constexpr uint64_t kMaxGOPFramesExpanded = 1024;

  // Requests to the node.
  Olm::Result InitiateVideoRender(const PendingRenderPtr& render, uint32_t streamGroupIndex,
                                  const Tn::FrameFormat& format);
  Olm::Result CompleteWithPlaceholderFrame(uint32_t imageKind, const PendingRenderPtr& render);
  void OnRenderVideoFailed(int32_t code, const std::u16string& text, const Guid& requestID);
  // Re-sends each render in request-id order; one that cannot be sent ends as failed.
  void ResendRenderVideoFrameRequests(const PendingRenderMap& renders);
  // A render that could not be re-sent: out of the map and the cluster, ended as failed.
  void ResendRenderVideoFrameRequestsFailed(const PendingRenderPtr& render, Olm::Result result);
  // "(" + the node's address + ")", or "()" without a node.
  std::string GetRenderNodeLabel() const;

  // RPC results and errors. They keep only the weak reference and post their
  // work to the IO-bound executor, so that a disk wait in a handler never
  // holds up the node's other replies on the RPC client's dispatcher.
  static void WeakRefToStrongRefCall_QualityOfService(
      const Olm::WeakReference& weak, const moxcore::serialization::VariantPtr& result,
      int64_t rpcRequestNumber);
  static void WeakRefToStrongRefCall_RenderVideoFailed(const Olm::WeakReference& weak, int32_t code,
                                                       const std::u16string& text,
                                                       const Guid& requestID);
  void OnQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report);
  // The report under "value" of an RPC result; false, with a trace, for one that does not read.
  static bool ReadQualityOfServiceResult(const moxcore::serialization::VariantPtr& result,
                                         ZelMediaProtocol::ZelMediaQualityOfService& report);

  // Decoding and completion.
  Olm::Result DecodeCachedVideoMessage(const moxcore::utility::RecycledMemory::Ptr& message,
                                       const Guid& clientFrameHash, const Guid& requestID,
                                       Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  Olm::Result DecodeVideoMessage(const moxcore::utility::RecycledMemory::Ptr& message,
                                 const Guid& requestID, const Guid& clientFrameHash,
                                 const std::string& label, DecodedFrameList& out);
  static Olm::Result DecompressIFrame(const uint8_t* bytes, size_t size, uint64_t& decodeStart,
                                      uint64_t& decodeEnd,
                                      Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  static Olm::Result DecompressGOP(
      const uint8_t* bytes, size_t size,
      const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
      const PendingRenderPtr& render, const std::string& label, uint64_t& decodeStart,
      uint64_t& decodeEnd, DecodedFrameList& out);
  // Draws a and b into the frame when code stamping is on.
  static void StampFrame(Kw::IVideoFrame* frame, uint64_t a, uint64_t b);
  void FinishVideoRender(Olm::Result result, const PendingRenderPtr& render,
                         const DecodedFrameList& records, uint64_t decodeStart, uint64_t decodeEnd,
                         const Guid& requestID);

  // The disk road of a pending render.
  Olm::Result LoadVideoFrameFromDiskCache(const std::shared_ptr<Kw::DataCache>& cache,
                                          const Guid& firstKey, const Guid& secondKey,
                                          const PendingRenderPtr& render,
                                          Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  Olm::Result ReadCachedVideoBuffer(const std::shared_ptr<Kw::DataCache>& cache,
                                    const moxcore::utility::ImmutableString& itemKey,
                                    const moxcore::utility::ImmutableString& subKey,
                                    const Olm::WeakReference& weak, const Guid& clientFrameHash,
                                    const PendingRenderPtr& render,
                                    Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  // Where a synchronous disk read leaves its frame for the waiting caller.
  struct CachedFrameHolder {
    std::mutex mMutex;
    Olm::InterfaceRef<Kw::IVideoFrame> mFrame;
    Olm::Result mResult = 0;
  };
  static void ReceiveCachedVideoBuffer(Olm::Result result,
                                       const moxcore::utility::ImmutableString& itemKey,
                                       const moxcore::utility::ImmutableString& subKey,
                                       const moxcore::utility::RecycledMemory::Ptr& bytes,
                                       const Olm::WeakReference& weak, const Guid& clientFrameHash,
                                       const PendingRenderPtr& render,
                                       const std::shared_ptr<moxcore::threads::OpenOnceGate>& gate,
                                       const std::shared_ptr<CachedFrameHolder>& holder);

  // The only way a render ends. The renders are already out of the pending
  // map; under the lock each gets its frame, loses its completions and has its
  // gate opened, then the completions are told without the lock, and a GOP's
  // other-frame renders still pending end with the same outcome.
  void EndPendingRenders(EndingRenderList renders);
  // With the lock held: takes the render out of the pending map by request id.
  PendingRenderPtr TakePendingRenderLocked(const Guid& requestID);
  // With the lock held: the first pending render (by request id) of the hash.
  PendingRenderPtr FindPendingRenderByClientFrameHash(const Guid& clientFrameHash);
  size_t GetPendingRenderCount();

  // Reported (and counted) when a client, the cluster or an RPC send is
  // reached while the calling thread holds a source lock.
  static void AssertNoSourceLock(const char* what);
  static PendingRenderCounters GetPendingRenderCountersForTesting();
  // Fuzz targets and tests place renders under known request ids.
  void InsertPendingRenderForTesting(const PendingRenderPtr& render);
  PendingRenderMap GetPendingRendersForTesting();
  // The kind and the number of waiters of a pending render, read under the lock.
  bool GetPendingRenderStateForTesting(const Guid& requestID, uint32_t& type, size_t& waiters);
  Olm::Result OnReceiveAudioMessageBuffer(const moxcore::utility::RecycledMemory::Ptr& message,
                                          const Guid& requestID) override;
  void CancelAllRequests() override;

  // Copied under the source lock, since importer preferences replace its locator data.
  ZelMediaProtocol::RenderableSourceIdentifier GetRenderableSourceIdentifier();

  bool IsOnline() const { return mMediaOnlineStatus.load() == 100; }
  bool IsOffline() const { return !IsOnline(); }
  void SetMediaOnlineStatus(ZelMediaProtocol::MediaOnlineStatus status, bool post);
  ConnectionState GetConnectionState();
  void SetConnectionState(ConnectionState state);

  uint32_t GetAudioBlockCount() const { return mAudioBlockCount; }
  uint32_t GetAudioChannelCount() const { return mAudioChannelCount; }
  uint32_t GetStreamGroupIndex() const { return mStreamGroupIndex; }
  const Guid& GetClusterSourceID() const { return mClusterSourceID; }
  TickTime GetDuration() const { return mDuration; }
  const ZelCluster::Ptr& GetCluster() const { return mCluster; }
  // The node's client of the connection the asset's media info registered
  // with; empty when no node serves it.
  ZelCluster::RPCClientPtr GetRPCClient() const;

  // Frame identity. These key disk items across runs; their pieces are fixed.
  Guid GetContentState();
  Guid GetIdentifierForSourceVideo(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                   TickTime time, const Tn::FrameFormat& format,
                                   const Kw::BinaryData& importerPrefs);
  Guid GetIdentifierForSourceAudio(TickTime blockTime, moxmediatypes::FrameRate audioRate,
                                   uint32_t blockIndex);

  // The shared frame cache under the client hash, then under the remote hash the
  // node named for it. 0xA00F0003 for a miss of a memory-only request, else 0xA00F0001.
  static Olm::Result RetrieveFrameFromVFMemoryCache(const Guid& clientFrameHash, RenderType type,
                                                    Guid& remoteFrameHash,
                                                    Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  // Remembers the remote hash of each client hash a report names; a known
  // client hash keeps its remote hash and is refreshed.
  static void RememberRemoteFrameHashes(const ZelMediaProtocol::FrameHashPairList& frames,
                                        const char* lockLabel);
  static void ClearRemoteFrameHashesForTesting();

  // The cached size of `itemGuid` closest to the target; false when none fits.
  static bool SelectBestCachedQuality(const std::shared_ptr<Kw::DataCache>& cache,
                                      const Guid& itemGuid, const pkRenderContext& context,
                                      ZelMediaProtocol::RenderVideoQuality target,
                                      moxcore::utility::ImmutableString& itemKey,
                                      moxcore::utility::ImmutableString& subKey);

  // Every callback handed to another thread enters through this: `Method` runs
  // on the source while it lives; otherwise `name` is traced and the call dropped.
  template <auto Method, typename... Args>
  static bool WeakRefToStrongRefCall(const char* name, const Olm::WeakReference& weak,
                                     Args&&... args) {
    Olm::InterfaceRef<ZelMediaSource> self = Resolve(weak);
    if (!self) {
      MOX_TRACE("ZelMediaSource", 5, name << " called after strong reference destroyed.");
      return false;
    }
    (self.Get()->*Method)(std::forward<Args>(args)...);
    return true;
  }

  // How deeply the calling thread holds any source lock.
  static int GetSourceLockDepthForTesting();

  // Quality of service, cancellation, preflight and connection state.
  // Completes a report's render from the caches when the node names frames it already has.
  void RetrieveFrameFromCache(const ZelMediaProtocol::ZelMediaQualityOfService& report);
  void CancelAllRenders() override;
  void CancelOne(const uint32_t* hostRequestID) override;
  void CancelAsyncIO(const TickTime& time, const Tn::FrameFormat& format,
                     const Kw::BinaryData& importerPrefs) override;
  void CancelAllPendingRenderRequests(bool notifyWithError);
  // The render is out of the pending map already.
  void CancelOnePendingRenderRequest(const PendingRenderPtr& render, bool notifyWithError);
  void CancelOnePendingRenderRequestByRequestID(const Guid& requestID, bool serverOnly);
  void CancelRenderRequestOnServer(const Guid& requestID);
  void OnCancelAsyncIOFailed(int32_t code, const std::u16string& text, const Guid& requestID);
  static void WeakRefToStrongRefCall_CancelAsyncIOFailed(const Olm::WeakReference& weak,
                                                         int32_t code, const std::u16string& text,
                                                         const Guid& requestID);
  using PreflightCompletion = std::function<void(const ZelMediaProtocol::ZelMediaMetaData&)>;
  void PreflightSource(PreflightCompletion completion);
  void OnCompletedSourcePreflight(const moxcore::serialization::VariantPtr& result);
  void OnSourcePreflightError(int32_t code, const std::u16string& text);
  static void WeakRefToStrongRefCall_OnCompletedSourcePreflight(
      const Olm::WeakReference& weak, const moxcore::serialization::VariantPtr& result,
      int64_t rpcRequestNumber);
  static void WeakRefToStrongRefCall_OnSourcePreflightError(const Olm::WeakReference& weak,
                                                            int32_t code,
                                                            const std::u16string& text,
                                                            int64_t rpcRequestNumber);
  void CancelPrefightSource();
  void SetRemotePixelTypes(std::vector<moxmediatypes::PixelFormat> formats);
  std::vector<moxmediatypes::PixelFormat> GetRemotePixelTypesForTesting();
  Guid GetPreflightRequestIDForTesting();
  size_t GetSetAsidePendingRenderCountForTesting();

 private:
  explicit ZelMediaSource(const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
  ~ZelMediaSource() override;

  static Olm::InterfaceRef<ZelMediaSource> Resolve(const Olm::WeakReference& weak);
  static void ReadSwitchesOnce();

  // Every assignment of mSourceIdentifier goes through here, so that the
  // content states derived from it follow.
  void SetSourceIdentifierLocked(const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
  // Erases the render, sets its frame when it has none; the caller ends it
  // through the core after unlocking.
  void EraseAndFinishPendingRender(const Guid& requestID, const PendingRenderPtr& render,
                                   const Olm::InterfaceRef<Kw::IVideoFrame>& frame);
  uint64_t FrameNumberOf(TickTime time) const;
  // Quality of service, cancellation and preflight.
  // Tells completions taken out of a render that stays: the render itself does not end.
  void TellTakenCompletions(PendingRenderCompletions completions, TickTime time,
                            RenderOutcome outcome);
  void RunOfflinePath(const ZelMediaProtocol::ZelMediaQualityOfService& report);
  // Steps of the GOP road: where the request goes on.
  enum class GOPRoad { SendSingle, Joined, FromDisk };
  GOPRoad TakeGOPRoad(const PendingRenderPtr& render, const Tn::FrameFormat& format,
                      const Kw::BinaryData& importerPrefs, const Guid& clientFrameHash,
                      Olm::Result& result);
  Guid ContentStateLocked();
  Guid IdentifierHashLocked(const ZelMediaProtocol::RenderableSourceIdentifier& identifier);

  // The source lock, counted per thread.
  class SourceLock {
   public:
    SourceLock(ZelMediaSource& source, const char* label);
    ~SourceLock();
    SourceLock(const SourceLock&) = delete;
    SourceLock& operator=(const SourceLock&) = delete;

   private:
    moxcore::threads::RecursiveMutexLock mLock;
  };

  Olm::ReferenceCount mOlmRefs;
  ZelMediaProtocol::RenderableSourceIdentifier mSourceIdentifier;  // (locked)
  // What the frame hashes would otherwise recompute on every call: the content
  // state while not connected and while connected, and the hash of the last
  // identifier a frame hash was asked for.
  bool mContentStatesKnown = false;                                // (locked)
  Guid mContentStates[2];                                          // (locked)
  bool mHashedIdentifierKnown = false;                             // (locked)
  ZelMediaProtocol::RenderableSourceIdentifier mHashedIdentifier;  // (locked)
  Guid mHashedIdentifierHash;                                      // (locked)
  AudioStreamDescription mAudioStreamDescription;
  VideoStreamDescription mVideoStreamDescription;
  moxcore::threads::RecursiveMutex mMutex;
  uint32_t mAudioBlockCount = 0;
  uint32_t mAudioChannelCount = 0;
  uint32_t mStreamGroupIndex = 0;
  Guid mPreflightRequestID;              // (locked)
  ConnectionState mConnectionState = 1;  // (locked)
  Guid mClusterSourceID;
  TickTime mDuration = moxmediatypes::kTime_Invalid;
  PendingRenderMap mPendingRenders;                             // (locked)
  PendingRenderMap mSetAsidePendingRenders;                     // (locked)
  std::vector<moxmediatypes::PixelFormat> mRemotePixelFormats;  // (locked)
  moxcore::utility::ImmutableString mStationID;
  ZelCluster::Ptr mCluster;
  std::function<void(const ZelMediaProtocol::ZelMediaMetaData&)> mPreflightCompletion;  // (locked)
  std::atomic<uint32_t> mQualityOfServiceStatus{0};
  std::atomic<uint32_t> mMediaOnlineStatus{0};
};

// The audio block count of a duration: whole 65536-sample blocks plus one. An
// invalid or negative duration counts as none; a count past 32 bits saturates.
ZELMEDIA_EXPORT uint32_t AudioBlockCountForDuration(moxmediatypes::TickTime duration,
                                                    moxmediatypes::FrameRate audioRate);

}  // namespace ZelMedia
