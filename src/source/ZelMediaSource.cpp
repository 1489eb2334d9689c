#include "source/ZelMediaSource.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include "cluster/HashGuidBuilder.h"
#include "cluster/ZelMediaCache.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/ExpiringEntryMap.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "moxcore/utility/UTF.h"
#include "olm/Station.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

using moxcore::utility::Guid;
using moxcore::utility::HighPrecisionTime;
using moxcore::utility::ImmutableString;
namespace P = ZelMediaProtocol;

const Olm::ClassID& ZelMediaSource::kClassID = internal::ClusterMediaSource::kClassID;

namespace {

constexpr uint32_t kSamplesPerAudioBlock = 65536;

// The client hash names the frame; the node may know it under another.
struct ExpirableRemoteIdentifier {
  Guid remoteFrameHash;
  std::atomic<uint64_t> lastAccessTick{0};
};
using RemoteFrameHashMap =
    moxcore::utility::ExpiringEntryMap<Guid, std::shared_ptr<ExpirableRemoteIdentifier>>;

moxcore::threads::RecursiveMutex& RemoteFrameHashesLock() {
  static auto* m = new moxcore::threads::RecursiveMutex();
  return *m;
}
RemoteFrameHashMap& RemoteFrameHashes() {
  static auto* m = new RemoteFrameHashMap(120, 600, 0);
  return *m;
}

struct Switches {
  std::atomic<bool> performance{false};
  std::atomic<bool> codeStamping{false};
  std::atomic<bool> gop{false};
  std::atomic<bool> audioSpring{true};
  std::atomic<uint64_t> moduleStartTick{0};
};
Switches& TheSwitches() {
  static Switches s;
  return s;
}
std::once_flag& SwitchesOnce() {
  static std::once_flag once;
  return once;
}

// A bool in words ("true" / "false"); anything else is false.
bool ReadSwitch(const char* key, bool defaultValue) {
  std::string text =
      moxcore::debug::DebugDatabase::Instance()->GetEntry(key, defaultValue ? "true" : "false");
  std::istringstream in(text);
  bool value = false;
  in >> std::boolalpha >> value;
  if (in.fail() || !(in >> std::ws).eof()) return false;
  return value;
}

void ReadSwitches() {
  Switches& s = TheSwitches();
  s.performance = ReadSwitch("ZelMediaSource.IsPerformanceMeasurementEnabled", false);
  s.codeStamping = ReadSwitch("ZelMediaSource.IsCodeStampingEnabled", false);
  s.gop = ReadSwitch("ZelMediaSource.IsGOPEnabled", false);
  s.audioSpring = ReadSwitch("ZelMediaSource.IsAudioSpringEnabled", true);
  s.moduleStartTick = HighPrecisionTime::GetTickCount();
}

thread_local int tSourceLockDepth = 0;

void MixTicks(HashGuidBuilder& h, int64_t ticks) { h.MixLE(ticks); }

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide data

moxmediatypes::TickTime ZelMediaSource::GetStillImageDuration() {
  return TickTime::TicksToTime(static_cast<int64_t>(kStillImageDurationSeconds) *
                               TickTime::kTicksPerSecond);
}

moxmediatypes::PixelFormat ZelMediaSource::GetDefaultPixelFormat() {
  return Kw::kPixelFormat_BGRA_4444_8u;
}

uint64_t ZelMediaSource::GetModuleStartTick() {
  ReadSwitchesOnce();
  return TheSwitches().moduleStartTick.load();
}

uint32_t ZelMediaSource::NextHostRequestID() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1) + 1;
}

void ZelMediaSource::ReadSwitchesOnce() { std::call_once(SwitchesOnce(), ReadSwitches); }

bool ZelMediaSource::IsPerformanceMeasurementEnabled() {
  ReadSwitchesOnce();
  return TheSwitches().performance;
}
bool ZelMediaSource::IsCodeStampingEnabled() {
  ReadSwitchesOnce();
  return TheSwitches().codeStamping;
}
bool ZelMediaSource::IsGOPEnabled() {
  ReadSwitchesOnce();
  return TheSwitches().gop;
}
bool ZelMediaSource::IsAudioSpringEnabled() {
  ReadSwitchesOnce();
  return TheSwitches().audioSpring;
}
void ZelMediaSource::ReReadSwitchesForTesting() {
  ReadSwitchesOnce();
  ReadSwitches();
}

// ---------------------------------------------------------------------------
// Creation and the component model

uint32_t AudioBlockCountForDuration(moxmediatypes::TickTime duration,
                                    moxmediatypes::FrameRate audioRate) {
  int64_t ticksPerSample = audioRate.GetTicksPerFrame();
  int64_t ticksPerBlock = 0;
  if (ticksPerSample <= 0 ||
      __builtin_mul_overflow(ticksPerSample, int64_t{kSamplesPerAudioBlock}, &ticksPerBlock))
    return 1;
  int64_t blocks = 0;
  if (duration.IsValid() && duration.GetTicks() > 0) blocks = duration.ToFrame64(ticksPerBlock);
  constexpr int64_t kMaxBlocks = int64_t{std::numeric_limits<uint32_t>::max()} - 1;
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  return static_cast<uint32_t>(blocks) + 1;
}

ZelMediaSource::ZelMediaSource(const P::RenderableSourceIdentifier& identifier)
    : ClusterMediaSource(identifier) {
  mOlmRefs.SetObject(static_cast<IZelMediaSource*>(this));
  ReadSwitchesOnce();
}

ZelMediaSource::~ZelMediaSource() = default;

void ZelMediaSource::Create(Olm::InterfaceRef<ZelMediaSource>& out,
                            const P::RenderableSourceIdentifier& identifier,
                            const AudioStreamDescription& audio,
                            const VideoStreamDescription& video, TickTime duration,
                            ImmutableString stationID, uint32_t streamGroupIndex,
                            const Guid& clusterSourceID) {
  out.Reset();
  ZelCluster::Ptr cluster = ZelCluster::GetInstance();
  if (!cluster) {
    MOX_TRACE("ZelMediaSource", 5, "ZelCluster does not exist!");
    return;
  }
  // The base's copy of the identifier is fixed at construction, so the object
  // is made from the identifier directly rather than filled in afterwards.
  auto* source = new ZelMediaSource(identifier);
  Olm::InterfaceRef<ZelMediaSource> ref = Olm::InterfaceRef<ZelMediaSource>::Attach(source);
  {
    SourceLock lock(*source, "ZelMedia::ZelMediaSource::Create");
    source->SetSourceIdentifierLocked(identifier);
  }
  source->mAudioStreamDescription = audio;
  source->mVideoStreamDescription = video;
  if (!(audio.mAudioFrameRate == moxmediatypes::FrameRate())) {
    source->mAudioBlockCount = AudioBlockCountForDuration(duration, audio.mAudioFrameRate);
    source->mAudioChannelCount = static_cast<uint32_t>(audio.mAudioChannelLayout.size());
  }
  source->mStreamGroupIndex = streamGroupIndex;
  source->mStationID = std::move(stationID);
  source->mDuration = duration;
  source->mClusterSourceID = clusterSourceID;
  source->mCluster = std::move(cluster);
  out = std::move(ref);
}

Olm::Result ZelMediaSource::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (!out) return Olm::kResultFailure;
  if (iid == ClusterMediaSource::kClassID || iid == IZelMediaSource::IID())
    *out = static_cast<ClusterMediaSource*>(this);
  else if (iid == Olm::OlmUnknown::IID())
    *out = static_cast<Olm::OlmUnknown*>(static_cast<IZelMediaSource*>(this));
  else if (iid == Olm::IWeakReferenceCapable::IID())
    *out = static_cast<Olm::IWeakReferenceCapable*>(this);
  else if (iid == Kw::ISource::IID())
    *out = static_cast<Kw::ISource*>(this);
  else if (iid == Tn::IVideoSource::IID())
    *out = static_cast<Tn::IVideoSource*>(this);
  else if (iid == Tn::IAsyncVideoSource::IID())
    *out = static_cast<Tn::IAsyncVideoSource*>(this);
  else if (iid == Pk::IAudioSource::IID())
    *out = static_cast<Pk::IAudioSource*>(this);
  else if (iid == Pk::IAsyncAudioSource::IID())
    *out = static_cast<Pk::IAsyncAudioSource*>(this);
  else if (iid == Pk::IPeakAudioSource::IID())
    *out = static_cast<Pk::IPeakAudioSource*>(this);
  else {
    *out = nullptr;
    return Olm::kResultNoInterface;
  }
  return Olm::kSuccess;
}

Olm::InterfaceRef<ZelMediaSource> ZelMediaSource::Resolve(const Olm::WeakReference& weak) {
  Olm::InterfaceRef<Olm::OlmUnknown> strong = weak.Resolve();
  auto unknown = Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(strong.Get());
  if (!unknown) return {};
  void* raw = nullptr;
  if (unknown->QueryInterface(ClusterMediaSource::kClassID, &raw) != Olm::kSuccess || !raw)
    return {};
  return Olm::InterfaceRef<ZelMediaSource>::Attach(
      static_cast<ZelMediaSource*>(static_cast<ClusterMediaSource*>(raw)));
}

ZelMediaSource::SourceLock::SourceLock(ZelMediaSource& source, const char* label)
    : mLock(source.mMutex, label) {
  ++tSourceLockDepth;
}
ZelMediaSource::SourceLock::~SourceLock() { --tSourceLockDepth; }

int ZelMediaSource::GetSourceLockDepthForTesting() { return tSourceLockDepth; }

P::RenderableSourceIdentifier ZelMediaSource::GetRenderableSourceIdentifier() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetRenderableSourceIdentifier");
  return mSourceIdentifier;
}

ZelCluster::RPCClientPtr ZelMediaSource::GetRPCClient() const {
  return mCluster ? mCluster->GetRPCClient(mClusterSourceID) : nullptr;
}

// ---------------------------------------------------------------------------
// Status and connection state

bool ZelMediaSource::IsSourceReady() {
  return mQualityOfServiceStatus.load() > 100 && GetRenderableSourceIdentifier().HasValidVersion();
}

void ZelMediaSource::SetMediaOnlineStatus(P::MediaOnlineStatus status, bool post) {
  if (status == 0) return;
  uint32_t old = mMediaOnlineStatus.exchange(status);
  if (old == status || status != 100) return;
  MOX_TRACE("ZelMediaSource", 6,
            "Media is online: " << GetRenderableSourceIdentifier().AsUTF8String());
  if (post) {
    Olm::Message message;
    message.id = Tn::MediaInfoChangedMessage::MessageID();
    message.typeName = Tn::MediaInfoChangedMessage::TypeName();
    Olm::StationUtils::PostMessageToUIThread(mStationID, message, false);
  }
}

ConnectionState ZelMediaSource::GetConnectionState() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetConnectionState");
  return mConnectionState;
}

void ZelMediaSource::SetConnectionState(ConnectionState state) {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::SetConnectionState");
  mConnectionState = state;
}

void ZelMediaSource::UpdateQualityOfService(const P::ZelMediaQualityOfService& report, bool) {
  if (report.status == 100 || report.status == 320) mQualityOfServiceStatus = report.status;
  if (report.onlineStatus != 102 && mMediaOnlineStatus.load() != 100)
    SetMediaOnlineStatus(report.onlineStatus, true);
}

// ---------------------------------------------------------------------------
// The cluster's deliveries before their roads exist

Olm::Result ZelMediaSource::OnReceiveVideoMessageBuffer(
    const moxcore::utility::RecycledMemory::Ptr&, const Guid& requestID) {
  MOX_TRACE("ZelMediaSource", 6,
            "OnReceiveVideoMessageBuffer: no pending render for request " << requestID);
  return Olm::kSuccess;
}

void ZelMediaSource::OnReceiveGOPIndexMessageBuffer(const Guid& requestID,
                                                    const moxcore::utility::RecycledMemory::Ptr&,
                                                    const P::ZelMediaQualityOfService&) {
  MOX_TRACE("ZelMediaSource", 6, "OnReceiveGOPIndexMessageBuffer: request " << requestID);
}

Olm::Result ZelMediaSource::OnReceiveAudioMessageBuffer(
    const moxcore::utility::RecycledMemory::Ptr&, const Guid&) {
  return Olm::kResultUnsupported;
}

void ZelMediaSource::CancelAllRequests() {}

// ---------------------------------------------------------------------------
// Frame identity

namespace {

// The seed is mixed the same way on every call; the builders start from its state.
const HashGuidBuilder& ContentStateSeed() {
  static const HashGuidBuilder seeded("ZelMediaSource::GetContentState");
  return seeded;
}
const HashGuidBuilder& VideoIdentifierSeed() {
  static const HashGuidBuilder seeded("ZelMediaSource::GetIdentifierForSourceVideo");
  return seeded;
}
const HashGuidBuilder& AudioIdentifierSeed() {
  static const HashGuidBuilder seeded("ZelMediaSource::GetIdentifierForSourceAudio");
  return seeded;
}

}  // namespace

void ZelMediaSource::SetSourceIdentifierLocked(const P::RenderableSourceIdentifier& identifier) {
  mSourceIdentifier = identifier;
  mContentStatesKnown = false;
}

Guid ZelMediaSource::ContentStateLocked() {
  if (!mContentStatesKnown) {
    const Guid unversioned = mSourceIdentifier.GetUnversionedHash();
    for (uint8_t connected = 0; connected < 2; ++connected) {
      HashGuidBuilder h = ContentStateSeed();
      h.MixGuid(unversioned);
      h.MixLE<uint32_t>(mStreamGroupIndex);
      h.Mix(&connected, 1);
      mContentStates[connected] = h.ToGuid();
    }
    mContentStatesKnown = true;
  }
  return mContentStates[mConnectionState == 3 ? 1 : 0];
}

Guid ZelMediaSource::IdentifierHashLocked(const P::RenderableSourceIdentifier& identifier) {
  // Callers ask with the source's own identifier frame after frame; comparing
  // costs a fraction of hashing it again.
  if (!mHashedIdentifierKnown || !(mHashedIdentifier == identifier)) {
    mHashedIdentifier = identifier;
    mHashedIdentifierHash = identifier.GetHash();
    mHashedIdentifierKnown = true;
  }
  return mHashedIdentifierHash;
}

Guid ZelMediaSource::GetContentState() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetContentState");
  return ContentStateLocked();
}

Guid ZelMediaSource::GetIdentifierForSourceVideo(const P::RenderableSourceIdentifier& identifier,
                                                 TickTime time, const Tn::FrameFormat& format,
                                                 const Kw::BinaryData& importerPrefs) {
  const bool still = mVideoStreamDescription.mIsStill;
  const bool named = identifier.HasAssetName();
  Guid contentState, identifierHash;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetIdentifierForSourceVideo");
    contentState = ContentStateLocked();
    if (named) identifierHash = IdentifierHashLocked(identifier);
  }
  HashGuidBuilder h = VideoIdentifierSeed();
  if (!still) MixTicks(h, time.GetTicks());
  h.Mix(&format, sizeof format);
  h.MixGuid(contentState);
  const Kw::BinaryData::Identity prefs = importerPrefs.GetIdentity();
  h.Mix(prefs.data(), prefs.size());
  const uint8_t notOnline = mMediaOnlineStatus.load() != 100 ? 1 : 0;
  h.Mix(&notOnline, 1);
  if (named) h.MixGuid(identifierHash);
  Guid hash = h.ToGuid();
  if (still) return hash;
  uint8_t bytes[16];
  hash.GuidToBytes(bytes);
  const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(time.GetTicks() >> 24));
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(high >> (8 * i));
  return Guid::FromBytes(bytes);
}

Guid ZelMediaSource::GetIdentifierForSourceAudio(TickTime blockTime,
                                                 moxmediatypes::FrameRate audioRate,
                                                 uint32_t blockIndex) {
  HashGuidBuilder h = AudioIdentifierSeed();
  MixTicks(h, blockTime.GetTicks());
  h.MixLE<int64_t>(audioRate.GetTicksPerFrame());
  h.MixLE<uint32_t>(blockIndex);
  h.MixGuid(GetContentState());
  const uint8_t notOnline = mMediaOnlineStatus.load() != 100 ? 1 : 0;
  h.Mix(&notOnline, 1);
  return h.ToGuid();
}

// ---------------------------------------------------------------------------
// Memory lookup

Olm::Result ZelMediaSource::RetrieveFrameFromVFMemoryCache(
    const Guid& clientFrameHash, RenderType type, Guid& remoteFrameHash,
    Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  if (auto found = Jd::SharedVideoFrameCache::RetrieveFromCache(clientFrameHash)) {
    frame = std::move(found);
    MOX_TRACE("ZelMediaSource", 6,
              "RetrieveVideoFrameFromCache, Frame found in memory cache with client frame hash:"
                  << clientFrameHash);
    return Olm::kSuccess;
  }
  remoteFrameHash = Guid();
  {
    moxcore::threads::RecursiveMutexLock lock(
        RemoteFrameHashesLock(), "ZelMedia::ZelMediaSource::RetrieveFrameFromVFMemoryCache");
    if (auto* entry = RemoteFrameHashes().Find(clientFrameHash)) {
      remoteFrameHash = (*entry)->remoteFrameHash;
      (*entry)->lastAccessTick = HighPrecisionTime::GetTickCount();
    }
  }
  if (!remoteFrameHash.IsNull()) {
    if (auto found = Jd::SharedVideoFrameCache::RetrieveFromCache(remoteFrameHash)) {
      frame = std::move(found);
      MOX_TRACE("ZelMediaSource", 6,
                "RetrieveVideoFrameFromCache, Frame found in memory cache with remote frame hash:"
                    << remoteFrameHash);
      return Olm::kSuccess;
    }
  }
  return type == MemoryCacheOnly ? Olm::kResultNotFound : Olm::kResultFailure;
}

void ZelMediaSource::RememberRemoteFrameHashes(const P::FrameHashPairList& frames,
                                               const char* lockLabel) {
  moxcore::threads::RecursiveMutexLock lock(RemoteFrameHashesLock(), lockLabel);
  const uint64_t now = HighPrecisionTime::GetTickCount();
  for (const auto& [client, remote] : frames) {
    if (auto* entry = RemoteFrameHashes().Find(client)) {
      (*entry)->lastAccessTick = now;
      continue;
    }
    auto entry = std::make_shared<ExpirableRemoteIdentifier>();
    entry->remoteFrameHash = remote;
    entry->lastAccessTick = now;
    RemoteFrameHashes().Insert(client, std::move(entry));
  }
}

void ZelMediaSource::ClearRemoteFrameHashesForTesting() {
  moxcore::threads::RecursiveMutexLock lock(RemoteFrameHashesLock(),
                                            "ZelMedia::ZelMediaSource::ClearRemoteFrameHashes");
  RemoteFrameHashes().Clear();
}

// ---------------------------------------------------------------------------
// Best cached size

namespace {

// Sizes come from file names on disk; beyond this they cannot be a frame.
constexpr int64_t kMaxCachedDimension = 65535;

int64_t PercentOff(int64_t value, int64_t target) {
  return std::llabs((value - target) * 100 / target);
}

}  // namespace

bool ZelMediaSource::SelectBestCachedQuality(const std::shared_ptr<Kw::DataCache>& cache,
                                             const Guid& itemGuid, const pkRenderContext& context,
                                             P::RenderVideoQuality target, ImmutableString& itemKey,
                                             ImmutableString& subKey) {
  if (!cache) return false;
  // An empty frame rectangle has no size to be near; nothing is chosen.
  if (target.w == 0 || target.h == 0) return false;
  const ImmutableString key(itemGuid.AsUTF8String());
  const std::vector<ImmutableString> subKeys = cache->GetSubKeys(key);
  if (subKeys.empty()) return false;

  const P::RenderVideoQuality recent = Utils::GetMostRecentRenderedQuality(
      context.intent, static_cast<moxmediatypes::RenderQuality>(target.render));
  if (recent.w != 0 && recent.h != 0 && (int64_t{recent.w} - target.w) * 100 / target.w <= 0 &&
      (int64_t{recent.h} - target.h) * 100 / target.h <= 0) {
    target.compression = recent.compression;
    target.w = recent.w;
    target.h = recent.h;
  }

  int64_t bw = 2147483647, bh = 2147483647, bc = 2147483647;
  bool chosen = false;
  for (const ImmutableString& candidate : subKeys) {
    // Sub-keys come from file names on disk: one that does not parse is not
    // a frame size, and taking it as 0 x 0 would make it the smallest.
    P::RenderVideoQuality q;
    if (!Cache::SubKeyToRenderVideoQuality(candidate, q)) continue;
    const int64_t w = q.w, h = q.h, c = q.compression;
    if (w < 0 || h < 0 || w > kMaxCachedDimension || h > kMaxCachedDimension) continue;
    if (context.ratio < 1.0) {
      if (!(w <= bw && h <= bh && c <= bc && w <= target.w && h <= target.h)) continue;
      bw = w;
      bh = h;
      bc = c;
    } else {
      const int64_t dw = PercentOff(w, target.w);
      const int64_t dh = PercentOff(h, target.h);
      const int64_t dc = std::llabs(c - target.compression);
      if (dw > 15 || dw >= bw || dh > 15 || dh >= bh || dc > 30 || dc >= bc) continue;
      bw = dw;
      bh = dh;
      bc = dc;
    }
    subKey = candidate;
    itemKey = key;
    chosen = true;
  }
  return chosen;
}

}  // namespace ZelMedia
