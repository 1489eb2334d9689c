/*
 * Turns requests for a video frame at a given time into frames, from memory, from disk or from a
 * remote node. A request is named by a hash; one that memory cannot answer becomes a PendingRender
 * in a map under the source lock, where later callers with the same hash join it. It is then read
 * from disk, answered with a placeholder image or sent over RPC. Failure paths take the render out
 * of the map and end it through EndPendingRenders, which opens its gate and tells its waiters
 * after releasing the lock. Switches, counters and remote hashes are shared by the whole process.
 */
#include "source/ZelMediaSource.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cluster/HashGuidBuilder.h"
#include "cluster/ZelMediaCache.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/utility/ExpiringEntryMap.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "olm/Station.h"
#include "ry/StaticImageFactory.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

using moxcore::serialization::VariantPtr;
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

// The mutex and the map it guards are allocated once and not deleted, so code that still runs
// during process exit can use them. Hold this lock for any access to RemoteFrameHashes(),
// including the use of an entry that Find returned.
moxcore::threads::RecursiveMutex& RemoteFrameHashesLock() {
  static auto* m = new moxcore::threads::RecursiveMutex();
  return *m;
}
RemoteFrameHashMap& RemoteFrameHashes() {
  static auto* m = new RemoteFrameHashMap(120, 600, 0);
  return *m;
}

// Atomics, so that the getters read the settings without a lock. The values here count until
// ReadSwitches has replaced them from the debug database.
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
  // The default passes through the same parser as a stored value, hence the words instead of a
  // bool.
  std::string text =
      moxcore::debug::DebugDatabase::Instance()->GetEntry(key, defaultValue ? "true" : "false");
  std::istringstream in(text);
  bool value = false;
  in >> std::boolalpha >> value;
  // Trailing blanks are accepted, trailing text is not: "true " gives true, while "true x" and "1"
  // give false, even for a switch whose default is true.
  if (in.fail() || !(in >> std::ws).eof()) return false;
  return value;
}

void ReadSwitches() {
  Switches& s = TheSwitches();
  s.performance = ReadSwitch("ZelMediaSource.IsPerformanceMeasurementEnabled", false);
  s.codeStamping = ReadSwitch("ZelMediaSource.IsCodeStampingEnabled", false);
  s.gop = ReadSwitch("ZelMediaSource.IsGOPEnabled", false);
  s.audioSpring = ReadSwitch("ZelMediaSource.IsAudioSpringEnabled", true);
  // The module start is the moment the switches were read, not the load of the library; a re-read
  // for testing moves it.
  s.moduleStartTick = HighPrecisionTime::GetTickCount();
}

// Counts the source locks this thread holds, over all sources together and with nested ones
// counted again. AssertNoSourceLock reads it, so it must be changed through SourceLock alone.
thread_local int tSourceLockDepth = 0;

// One set of cells serves all sources, and the lock of one source does not cover the others, so
// the cells have to be atomic.
struct RenderCounterCells {
  std::atomic<uint64_t> made{0}, ended{0}, endedTwice{0}, gateOpenedTwice{0},
      completionCalledTwice{0}, completionsCalled{0}, calledUnderSourceLock{0};
};
RenderCounterCells& RenderCounters() {
  static auto* cells = new RenderCounterCells();  // renders may still end at exit
  return *cells;
}

void MixTicks(HashGuidBuilder& h, int64_t ticks) { h.MixLE(ticks); }

}  // namespace

void detail::CountRenderMade() { ++RenderCounters().made; }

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
  // Ids start at 1, since 0 marks a waiter whose caller asked for none. All sources of the process
  // draw from this one sequence.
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
  // Uses up the once flag before reading again, so that a later getter cannot trigger another read
  // that moves the values or the start tick under a test.
  ReadSwitchesOnce();
  ReadSwitches();
}

// ---------------------------------------------------------------------------
// Creation and the component model

uint32_t AudioBlockCountForDuration(moxmediatypes::TickTime duration,
                                    moxmediatypes::FrameRate audioRate) {
  int64_t ticksPerSample = audioRate.GetTicksPerFrame();
  int64_t ticksPerBlock = 0;
  // A rate without a positive tick length, or one whose block length does not fit 64 bits, gives a
  // single block instead of a division by a meaningless length.
  if (ticksPerSample <= 0 ||
      __builtin_mul_overflow(ticksPerSample, int64_t{kSamplesPerAudioBlock}, &ticksPerBlock))
    return 1;
  int64_t blocks = 0;
  if (duration.IsValid() && duration.GetTicks() > 0) blocks = duration.ToFrame64(ticksPerBlock);
  // The cap leaves room for the block added below: 4294967294 plus 1 is 4294967295, the largest
  // uint32_t. Because of that added block even an invalid, zero or negative duration has one
  // block.
  constexpr int64_t kMaxBlocks = int64_t{std::numeric_limits<uint32_t>::max()} - 1;
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  return static_cast<uint32_t>(blocks) + 1;
}

ZelMediaSource::ZelMediaSource(const P::RenderableSourceIdentifier& identifier)
    : ClusterMediaSource(identifier) {
  // The object is handed over through its IZelMediaSource base, the same path
  // QueryInterfaceNoAddRef takes for OlmUnknown.
  mOlmRefs.SetObject(static_cast<IZelMediaSource*>(this));
  ReadSwitchesOnce();
}

// The cancelling happens in the destructor body because the pending map, the mutex and the cluster
// pointer are still alive there.
ZelMediaSource::~ZelMediaSource() {
  CancelPrefightSource();
  CancelAllPendingRenderRequests(true);
}

void ZelMediaSource::Create(Olm::InterfaceRef<ZelMediaSource>& out,
                            const P::RenderableSourceIdentifier& identifier,
                            const AudioStreamDescription& audio,
                            const VideoStreamDescription& video, TickTime duration,
                            ImmutableString stationID, uint32_t streamGroupIndex,
                            const Guid& clusterSourceID) {
  // out is cleared first and set last, so a caller sees either null or a source whose fields are
  // filled.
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
    // The callee expects the lock, even though no other thread knows the object yet. It also marks
    // the cached content states unknown; mStreamGroupIndex, which they include, is set below
    // before anything here asks for them.
    SourceLock lock(*source, "ZelMedia::ZelMediaSource::Create");
    source->SetSourceIdentifierLocked(identifier);
  }
  source->mAudioStreamDescription = audio;
  source->mVideoStreamDescription = video;
  // A default-constructed rate is taken as no audio: block count and channel count then keep their
  // initial values.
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

// Different bases may sit at different addresses within the object, so the cast made here fixes
// how the void pointer has to be read back. For kClassID that is ClusterMediaSource, from which
// Resolve steps down to ZelMediaSource. OlmUnknown goes through IZelMediaSource, so asking for it
// again gives the same pointer. No reference is added here.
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

// Returns null when the object is gone or does not answer to the class id; callers have to test
// for that.
Olm::InterfaceRef<ZelMediaSource> ZelMediaSource::Resolve(const Olm::WeakReference& weak) {
  Olm::InterfaceRef<Olm::OlmUnknown> strong = weak.Resolve();
  auto unknown = Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(strong.Get());
  if (!unknown) return {};
  void* raw = nullptr;
  // QueryInterface hands out a counted reference, which Attach adopts without adding another. The
  // raw pointer goes back through ClusterMediaSource first, the type it was cast from; a direct
  // cast from void* to ZelMediaSource could land on a wrong address.
  if (unknown->QueryInterface(ClusterMediaSource::kClassID, &raw) != Olm::kSuccess || !raw)
    return {};
  return Olm::InterfaceRef<ZelMediaSource>::Attach(
      static_cast<ZelMediaSource*>(static_cast<ClusterMediaSource*>(raw)));
}

// The depth rises once the mutex is held and falls in the destructor before mLock releases it,
// because members are destroyed after the body. One thread may take the lock again, as TakeGOPRoad
// does while computing frame hashes, so the mutex has to stay recursive and the depth is a count,
// not a flag.
ZelMediaSource::SourceLock::SourceLock(ZelMediaSource& source, const char* label)
    : mLock(source.mMutex, label) {
  ++tSourceLockDepth;
}
ZelMediaSource::SourceLock::~SourceLock() { --tSourceLockDepth; }

int ZelMediaSource::GetSourceLockDepthForTesting() { return tSourceLockDepth; }

// Returns a copy, so that callers can go on using the identifier after the lock is gone, even
// while another thread replaces it.
P::RenderableSourceIdentifier ZelMediaSource::GetRenderableSourceIdentifier() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetRenderableSourceIdentifier");
  return mSourceIdentifier;
}

// Null without a cluster. InitiateVideoRender depends on this: a client that is not null proves
// that mCluster can be used.
ZelCluster::RPCClientPtr ZelMediaSource::GetRPCClient() const {
  return mCluster ? mCluster->GetRPCClient(mClusterSourceID) : nullptr;
}

// ---------------------------------------------------------------------------
// Status and connection state

bool ZelMediaSource::IsSourceReady() {
  // The comparison is strict: a status of 100 is not ready, 101 is, provided the identifier also
  // has a valid version.
  return mQualityOfServiceStatus.load() > 100 && GetRenderableSourceIdentifier().HasValidVersion();
}

void ZelMediaSource::SetMediaOnlineStatus(P::MediaOnlineStatus status, bool post) {
  // Status 0 carries no news and leaves the stored status alone.
  if (status == 0) return;
  uint32_t old = mMediaOnlineStatus.exchange(status);
  // The exchange lets one of several threads reporting the same status see the change, so a change
  // to 100 posts its message once. Going from 100 to 102 is stored but posts nothing.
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


// ---------------------------------------------------------------------------
// Audio before its road exists

Olm::Result ZelMediaSource::OnReceiveAudioMessageBuffer(
    const moxcore::utility::RecycledMemory::Ptr&, const Guid&) {
  return Olm::kResultUnsupported;
}

// ---------------------------------------------------------------------------
// Frame identity

namespace {

// The seed is mixed the same way on every call; the builders start from its state.
const HashGuidBuilder& ContentStateSeed() {
  // Built once and then copied by the callers, since mixing changes a builder. The three seed
  // texts keep content, video and audio hashes apart even when the inputs that follow are equal.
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

// The caller holds the source lock. The content states are derived from the identifier, so
// replacing it must also mark them unknown; otherwise frames would go on being hashed under the
// old one.
void ZelMediaSource::SetSourceIdentifierLocked(const P::RenderableSourceIdentifier& identifier) {
  mSourceIdentifier = identifier;
  mContentStatesKnown = false;
}

// The caller holds the source lock. Both states are computed together, for connection byte 0 and
// 1, so a change of mConnectionState switches between ready hashes. State 3 selects entry 1, any
// other state entry 0. The stream group index is mixed in as well; changing it after the first
// call needs mContentStatesKnown cleared.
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

// The caller holds the source lock. The hash of the last identifier is remembered, and of that one
// only: two identifiers asked for in turn are hashed anew each time.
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

// Requests with an equal hash share one render and one cached frame, so an input that must tell
// frames apart has to be mixed in here, in a fixed order. Both cached hashes are fetched under one
// lock, and the mixing is done without it.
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
  // A still shows the same picture at any time, so its time is left out and requests at different
  // times share one frame.
  if (!still) MixTicks(h, time.GetTicks());
  h.Mix(&format, sizeof format);
  h.MixGuid(contentState);
  const Kw::BinaryData::Identity prefs = importerPrefs.GetIdentity();
  h.Mix(prefs.data(), prefs.size());
  // A frame made while the media is not online, such as a placeholder, gets another hash than the
  // real one, so it cannot answer a request made once the status is 100.
  const uint8_t notOnline = mMediaOnlineStatus.load() != 100 ? 1 : 0;
  h.Mix(&notOnline, 1);
  if (named) h.MixGuid(identifierHash);
  Guid hash = h.ToGuid();
  if (still) return hash;
  uint8_t bytes[16];
  hash.GuidToBytes(bytes);
  // The last 4 of the 16 bytes are replaced by bits 24 to 55 of the time, lowest byte first:
  // 0x0102030405000000 ticks give 0x02030405 and the bytes 05 04 03 02. The whole time has already
  // gone into the hash, of which the first 12 bytes remain.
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
  // GetContentState takes the source lock for itself, so none is needed around this method. As
  // with video, the byte mixed in below keeps blocks hashed before and after status 100 apart.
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
  // The client hash is tried first, then the remote hash remembered for it. A hit here returns
  // before remoteFrameHash is written, so its value says nothing in that case.
  if (auto found = Jd::SharedVideoFrameCache::RetrieveFromCache(clientFrameHash)) {
    frame = std::move(found);
    MOX_TRACE("ZelMediaSource", 6,
              "RetrieveVideoFrameFromCache, Frame found in memory cache with client frame hash:"
                  << clientFrameHash);
    return Olm::kSuccess;
  }
  remoteFrameHash = Guid();
  {
    // This lock covers the lookup and the access tick alone; the frame cache is asked for the
    // remote hash after it is released.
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
  // remoteFrameHash may be set even on a miss, and RenderVideoInternal uses it to look on disk. A
  // MemoryCacheOnly caller gets this code as its answer; for the other types it means that the
  // request goes on.
  return type == MemoryCacheOnly ? Olm::kResultNotFound : Olm::kResultFailure;
}

void ZelMediaSource::RememberRemoteFrameHashes(const P::FrameHashPairList& frames,
                                               const char* lockLabel) {
  moxcore::threads::RecursiveMutexLock lock(RemoteFrameHashesLock(), lockLabel);
  const uint64_t now = HighPrecisionTime::GetTickCount();
  for (const auto& [client, remote] : frames) {
    // A client hash already known keeps its first remote hash and has just its access time
    // renewed; a differing remote hash in the list is not taken over.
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

// A distance in whole percent, truncated towards zero: 1800 against 1920 is -12000 / 1920 = -6, so
// 6. target must not be 0, which SelectBestCachedQuality checks before it gets here.
int64_t PercentOff(int64_t value, int64_t target) {
  return std::llabs((value - target) * 100 / target);
}

}  // namespace

// Picks among the sizes kept on disk for one item. With context.ratio below 1.0 the smallest
// fitting size wins, otherwise one near the target in width, height and compression. itemKey and
// subKey are written when something is chosen and keep their values when false is returned.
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
  // The most recent quality replaces the target unless it is larger. The division truncates, so
  // less than 1 percent larger still passes: 1930 against 1920 gives 1000 / 1920 = 0, while 1940
  // gives 2000 / 1920 = 1 and the target stays. The 64-bit operands keep the product from
  // overflowing.
  if (recent.w != 0 && recent.h != 0 && (int64_t{recent.w} - target.w) * 100 / target.w <= 0 &&
      (int64_t{recent.h} - target.h) * 100 / target.h <= 0) {
    target.compression = recent.compression;
    target.w = recent.w;
    target.h = recent.h;
  }

  // In the first branch below these hold the size and compression chosen so far, in the second the
  // distances of that choice. The start value lets the first acceptable candidate through in
  // either.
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
      // With a target of 1920 x 1080, a choice of 960 x 540 gives way to 480 x 270 at equal
      // compression. A smaller candidate whose compression value is higher than that of the choice
      // is passed over.
      if (!(w <= bw && h <= bh && c <= bc && w <= target.w && h <= target.h)) continue;
      bw = w;
      bh = h;
      bc = c;
    } else {
      const int64_t dw = PercentOff(w, target.w);
      const int64_t dh = PercentOff(h, target.h);
      const int64_t dc = std::llabs(c - target.compression);
      // A candidate must lie within 15 percent in both dimensions and within 30 in compression,
      // and be strictly nearer than the choice in all three. 1800 x 1000 against 1920 x 1080 is 6
      // and 7 percent off and passes; a later one that is nearer in width alone does not replace
      // it.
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

// ---------------------------------------------------------------------------
// Pending renders and the completion core

namespace {

constexpr Olm::Result kResultSequenceHasPendingMedia = Olm::MakeResult(0xA0EA000Cu);
constexpr int64_t kSynchronousWaitMs = 7500;
constexpr uint32_t kQualityOfServiceCacheHit = 320;
constexpr uint32_t kQualityOfServiceTypeCacheHit = 5;

void TellCompletion(PendingRenderCompletion& completion, const RenderOutcome& outcome,
                    moxmediatypes::TickTime time, Kw::IVideoFrame* frame) {
  RenderCounterCells& counters = RenderCounters();
  // The exchange settles a race: the first caller goes on to tell the client, a second one is
  // counted and leaves.
  if (completion.mTold.exchange(true)) {
    ++counters.completionCalledTwice;
    return;
  }
  ++counters.completionsCalled;
  // The client is moved out, so its reference is released when this function returns, even if the
  // completion object lives on. A waiter without a client has been counted as called, and nothing
  // is called for it.
  Olm::InterfaceRef<Ry::IRenderFrameClient> client = std::move(completion.mClient);
  if (!client) return;
  ZelMediaSource::AssertNoSourceLock("Ry::IRenderFrameClient");
  switch (outcome.kind) {
    case RenderOutcome::Kind::Completed:
      client->OnRenderCompleted(completion.mClientContext, completion.mHostRequestID, time, frame);
      break;
    case RenderOutcome::Kind::Failed:
      client->OnRenderError(completion.mClientContext, completion.mHostRequestID, time,
                            outcome.code);
      break;
    case RenderOutcome::Kind::Cancelled:
      if (outcome.code != 0)
        client->OnRenderError(completion.mClientContext, completion.mHostRequestID, time,
                              outcome.code);
      else
        client->OnRenderCancelled(completion.mClientContext, completion.mHostRequestID, time);
      break;
  }
}

}  // namespace

void ZelMediaSource::AssertNoSourceLock(const char* what) {
  if (tSourceLockDepth == 0) return;
  // Counted before the assertion, so the event shows in the counters whatever MOX_ASSERT does. A
  // client or the cluster may call back into a source or wait for another thread, which under a
  // source lock could end in a deadlock.
  ++RenderCounters().calledUnderSourceLock;
  MOX_ASSERT(tSourceLockDepth == 0, std::string(what) + " reached under a source lock",
             "ZelMedia::ZelMediaSource::AssertNoSourceLock");
}

PendingRenderCounters ZelMediaSource::GetPendingRenderCountersForTesting() {
  const RenderCounterCells& c = RenderCounters();
  PendingRenderCounters out;
  out.made = c.made;
  out.ended = c.ended;
  out.endedTwice = c.endedTwice;
  out.gateOpenedTwice = c.gateOpenedTwice;
  out.completionCalledTwice = c.completionCalledTwice;
  out.completionsCalled = c.completionsCalled;
  out.calledUnderSourceLock = c.calledUnderSourceLock;
  return out;
}

// Under the source lock each render is marked as ended, its frame settled, its waiters taken and
// its gate opened; the clients are called after the lock is gone, since they may call back into
// this source. A render must be out of the pending map before it comes here: one still in it could
// gain a waiter after its list was taken, and nobody would tell that waiter.
void ZelMediaSource::EndPendingRenders(EndingRenderList renders) {
  struct Telling {
    PendingRenderPtr render;
    RenderOutcome outcome;
    PendingRenderCompletions completions;
  };
  std::vector<Telling> telling;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::EndPendingRenders");
    RenderCounterCells& counters = RenderCounters();
    // The list grows while it is walked: a GOP's other-frame renders join it.
    for (size_t i = 0; i < renders.size(); ++i) {
      // Copies and not references, because the push_back further down may move the storage of the
      // vector.
      PendingRenderPtr render = renders[i].render;
      const RenderOutcome outcome = renders[i].outcome;
      if (!render) continue;
      // mEnded is tested and set under one lock, so of two threads ending the same render one does
      // the work and the other is counted.
      if (render->mEnded) {
        ++counters.endedTwice;
        continue;
      }
      render->mEnded = true;
      ++counters.ended;
      // A cancelled render's frame goes here, under the lock that decoding
      // sets it under; a synchronous waiter then finds none.
      if (outcome.kind == RenderOutcome::Kind::Cancelled)
        render->mDecodedFrame.Reset();
      else if (!render->mDecodedFrame && renders[i].frame)
        render->mDecodedFrame = renders[i].frame;
      // The exchange leaves an empty list in the render, so its waiters belong to this call alone.
      telling.push_back({render, outcome, std::exchange(render->mCompletions, {})});
      // The frame is settled by now. A synchronous caller woken here still has to take the source
      // lock to read it, so it goes on when this block has ended.
      if (!render->mGate.Open()) ++counters.gateOpenedTwice;
      // What the GOP's message named has left the map already; what is still
      // there would otherwise wait for a message that never comes.
      if (render->mGOPInfo)
        for (const Guid& other : render->mGOPInfo->mOtherFrameRequestIDs)
          if (PendingRenderPtr follower = TakePendingRenderLocked(other))
            renders.push_back({follower, outcome, {}});
    }
  }
  // No source lock is held from here on. The frame can be read without it because the gate is open
  // and the render has ended.
  for (Telling& t : telling)
    for (auto& [hostRequestID, completion] : t.completions)
      TellCompletion(*completion, t.outcome, t.render->mTime, t.render->mDecodedFrame.Get());
}

// For waiters already moved out of their render. They are given no frame, so a Completed outcome
// here means an end without a picture.
void ZelMediaSource::TellTakenCompletions(PendingRenderCompletions completions, TickTime time,
                                          RenderOutcome outcome) {
  for (auto& [hostRequestID, completion] : completions)
    TellCompletion(*completion, outcome, time, nullptr);
}

// The caller holds the source lock. Finding and erasing in one step makes the taker the one who
// ends the render; whoever comes later with the same id gets null and must leave it alone.
PendingRenderPtr ZelMediaSource::TakePendingRenderLocked(const Guid& requestID) {
  auto it = mPendingRenders.find(requestID);
  if (it == mPendingRenders.end()) return {};
  PendingRenderPtr render = std::move(it->second);
  mPendingRenders.erase(it);
  return render;
}

// The caller holds the source lock. The map is keyed by request id, so this walks the pending
// renders one by one; TakeGOPRoad does so for the frames of a GOP, which makes a long GOP costly.
PendingRenderPtr ZelMediaSource::FindPendingRenderByClientFrameHash(const Guid& clientFrameHash) {
  for (const auto& [id, render] : mPendingRenders)
    if (render->mClientFrameHash == clientFrameHash) return render;
  return {};
}

size_t ZelMediaSource::GetPendingRenderCount() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetPendingRenderCount");
  return mPendingRenders.size();
}

void ZelMediaSource::InsertPendingRenderForTesting(const PendingRenderPtr& render) {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::InsertPendingRenderForTesting");
  mPendingRenders[render->mRequestID] = render;
}

PendingRenderMap ZelMediaSource::GetPendingRendersForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetPendingRendersForTesting");
  return mPendingRenders;
}

bool ZelMediaSource::GetPendingRenderStateForTesting(const Guid& requestID, uint32_t& type,
                                                     size_t& waiters) {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetPendingRenderStateForTesting");
  auto it = mPendingRenders.find(requestID);
  if (it == mPendingRenders.end()) return false;
  type = it->second->mRenderType;
  waiters = it->second->mCompletions.size();
  return true;
}

uint64_t ZelMediaSource::FrameNumberOf(TickTime time) const {
  // A zero rate has no frames to count; 0 keeps the traces and the hashes defined.
  const int64_t number = time.ToFrame64(mVideoStreamDescription.mVideoFrameRate.GetTicksPerFrame());
  // Times before 0 count as frame 0, as the cast would turn -1 into 18446744073709551615.
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

// ---------------------------------------------------------------------------
// Entry points

moxmediatypes::FrameRate ZelMediaSource::GetVideoFrameRate() {
  return mVideoStreamDescription.mVideoFrameRate;
}

// Without cacheOnly this can block until the frame arrives or the synchronous wait runs out. It
// passes no client, so the result comes back through frame and the return code alone.
Olm::Result ZelMediaSource::GetVideoFrame(TickTime time, const Tn::FrameFormat& format,
                                          const Kw::BinaryData& importerPrefs, bool cacheOnly,
                                          Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  return RenderVideoInternal(GetRenderableSourceIdentifier(),
                             cacheOnly ? MemoryCacheOnly : Synchronous, time, format, importerPrefs,
                             pkRenderContext{}, {}, 0, frame, nullptr);
}

// A frame found in memory is dropped, so success does not tell the caller whether the frame was at
// hand or has just been requested.
Olm::Result ZelMediaSource::RequestVideoFrameAsync(TickTime time, const Tn::FrameFormat& format,
                                                   const Kw::BinaryData& importerPrefs) {
  Olm::InterfaceRef<Kw::IVideoFrame> dropped;
  return RenderVideoInternal(GetRenderableSourceIdentifier(), Asynchronous, time, format,
                             importerPrefs, pkRenderContext{}, {}, 0, dropped, nullptr);
}

// A memory hit fills frame and returns without calling the client; otherwise the client is told
// when the render ends, on a failed send even before this returns. A caller has to cope with both.
Olm::Result ZelMediaSource::RenderVideo(
    const P::RenderableSourceIdentifier& identifier, TickTime time, const Tn::FrameFormat& format,
    const pkRenderContext& context, const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
    uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t* hostRequestID) {
  return RenderVideoInternal(identifier, Asynchronous, time, format, Kw::BinaryData(), context,
                             client, clientContext, frame, hostRequestID);
}

Olm::Result ZelMediaSource::PrefetchVideo(const P::RenderableSourceIdentifier& identifier,
                                          TickTime time, const Tn::FrameFormat& format,
                                          const pkRenderContext& context,
                                          const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                          uint64_t clientContext, uint32_t* hostRequestID) {
  Olm::InterfaceRef<Kw::IVideoFrame> dropped;
  return RenderVideoInternal(identifier, Prefetch, time, format, Kw::BinaryData(), context, client,
                             clientContext, dropped, hostRequestID);
}

Olm::Result ZelMediaSource::RequestGOPRender(
    const P::RenderableSourceIdentifier& identifier, TickTime time, const Tn::FrameFormat& format,
    const pkRenderContext& context, const Olm::InterfaceRef<Ry::IRenderFrameClient>& client) {
  Olm::InterfaceRef<Kw::IVideoFrame> dropped;
  // An id is drawn and then dropped, so that the waiter is filed under an id of its own instead of
  // sharing 0.
  uint32_t hostRequestID = 0;
  return RenderVideoInternal(identifier, IdleGOP, time, format, Kw::BinaryData(), context, client,
                             0, dropped, &hostRequestID);
}

// ---------------------------------------------------------------------------
// The request road

RenderSettings ZelMediaSource::ResolveRenderSettings(const pkRenderContext& context,
                                                     RenderType type, int32_t q) {
  // Four layers are applied in turn, a later one overriding an earlier: the requested quality q,
  // the intent, a ratio below 1.0 and the request type. With the GOP switch on, q 4, intent 3,
  // ratio 1.0 and type Synchronous go from priority -1000 to 0 to 10000 and end with quality 2 and
  // GOP use on.
  const bool gop = IsGOPEnabled();
  RenderSettings out;
  out.quality = q;
  out.priority = q == 1 || q == 2 ? 1000 : (q == 4 || q == 5 ? -1000 : 0);
  out.useGOP = q == 2 && gop;

  pkRenderContext inForce = context;
  if (inForce.intent == kRenderIntent_None) {
    // Only the settings follow the host's most recent context; the request
    // itself carries the caller's.
    inForce = Utils::GetMostRecentLocalRenderContext();
    MOX_TRACE("ZelMediaSource", 7, "Most recent render intent:" << inForce.intent);
  }
  switch (inForce.intent) {
    // Lowers the priority at rate 0.0 and leaves quality and GOP use as q set them.
    case -1:
      if (inForce.rate == 0.0) out.priority = -1000;
      break;
    case 0:
      // Intents 0 and 1 both turn a q below 4 into quality 2 and a q from 4 on into quality 5.
      // They part in priority, where intent 1 has 1000 for either.
      out.quality = q < 4 ? 2 : 5;
      out.priority = q < 4 ? 1000 : -1000;
      out.useGOP = false;
      break;
    case 1:
      out.quality = q < 4 ? 2 : 5;
      out.priority = 1000;
      out.useGOP = false;
      break;
    case 2:
      out.quality = 2;
      out.priority = 1000;
      out.useGOP = false;
      break;
    case 3:
    case 4:
      out.quality = 2;
      out.priority = 0;
      out.useGOP = gop;
      break;
    case 5:
      out.quality = 2;
      out.priority = -1000;
      out.useGOP = gop;
      break;
    default:
      break;
  }
  // Placed after the intent, which it overrides, and before the type, which overrides it: a
  // Prefetch at ratio 0.5 keeps quality 1 but goes back to priority 0 and, with the switch on, to
  // GOP use.
  if (inForce.ratio < 1.0) {
    out.quality = 1;
    out.priority = 1000;
    out.useGOP = false;
  }
  switch (type) {
    case Synchronous:
      out.priority = 10000;
      break;
    case Prefetch:
      out.priority = 0;
      out.useGOP = gop;
      break;
    case IdleGOP:
      out.priority = -10000;
      out.useGOP = gop;
      break;
    default:
      break;
  }
  return out;
}

namespace {

// One mutex for the whole process, since sources of the same asset each have a source lock of
// their own.
std::mutex& GOPIndexAskMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Decides how a request that may use a GOP goes on: sent to the node (SendSingle), left to a
// pending render named by the GOP's identifier (Joined), or loaded from the disk cache with the
// load's code in result (FromDisk). It is called without the source lock, which it takes for
// itself while it makes the renders for the other frames.
ZelMediaSource::GOPRoad ZelMediaSource::TakeGOPRoad(const PendingRenderPtr& render,
                                                    const Tn::FrameFormat& format,
                                                    const Kw::BinaryData& importerPrefs,
                                                    const Guid& clientFrameHash,
                                                    Olm::Result& result) {
  static constexpr const char* kLock = "ZelMedia::ZelMediaSource::RenderVideoInternal";
  const P::RenderableSourceIdentifier& identifier = render->mSourceIdentifier;
  Utils::GOPIndexPtr index = Utils::GetRegisteredVideoGOPIndexForAsset(identifier);
  if (!index) return GOPRoad::SendSingle;
  const TickTime time = render->mTime;
  // The binary search needs the index sorted by end and finds the first GOP that ends at or after
  // time; the test below rules out gaps. With GOPs 0 to 40 and 50 to 90, time 40 gives the first.
  // Time 45 gives the second, whose start 50 is later, so the frame is requested alone.
  auto gop = std::lower_bound(index->begin(), index->end(), time,
                              [](const P::VideoGOPInfo& g, TickTime t) { return g.end < t; });
  if (gop == index->end() || gop->start > time) return GOPRoad::SendSingle;
  MOX_TRACE("ZelMediaSource", 8,
            "Frame:" << render->mFrameNumber << " falls within GOP:" << gop->mIdentifier);

  const uint32_t type = render->mRenderType;
  // Synchronous and asynchronous requests also get pending renders for the GOP's other frames, so
  // that later requests for those can join. Prefetch and IdleGOP keep just the GOP's info.
  const bool expands = type == Synchronous || type == Asynchronous;
  const int64_t ticksPerFrame = mVideoStreamDescription.mVideoFrameRate.GetTicksPerFrame();
  // The GOP comes from the node; one that is too long, or a source without a
  // frame rate, would make renders without end.
  const uint64_t span =
      static_cast<uint64_t>(gop->end.GetTicks()) - static_cast<uint64_t>(gop->start.GetTicks());
  // The rate is tested first, which rules out a division by 0. A span of 40 at 10 ticks per frame
  // gives the quotient 4 but 5 frames, as both ends count; >= therefore keeps the number of frames
  // at or below kMaxGOPFramesExpanded.
  if (expands && (ticksPerFrame <= 0 ||
                  span / static_cast<uint64_t>(ticksPerFrame) >= kMaxGOPFramesExpanded)) {
    MOX_TRACE("ZelMediaSource", 5,
              "RenderVideoInternal GOP " << gop->mIdentifier << " not expanded into frames; frame "
                                         << render->mFrameNumber << " requested alone");
    return GOPRoad::SendSingle;
  }
  {
    // One lock spans the search for pending frames and the insertion of new ones, so no second
    // render for the same hash can slip in between.
    SourceLock lock(*this, kLock);
    if (FindPendingRenderByClientFrameHash(gop->mIdentifier)) return GOPRoad::Joined;
    auto info = std::make_unique<PendingGOPInfo>();
    info->mInfo = *gop;
    if (expands) {
      const uint64_t frames = span / static_cast<uint64_t>(ticksPerFrame) + 1;
      uint64_t n = FrameNumberOf(gop->start);
      for (uint64_t k = 0; k < frames; ++k, ++n) {
        const TickTime t =
            TickTime::TicksToTime(gop->start.GetTicks() + static_cast<int64_t>(k) * ticksPerFrame);
        // The frame shown at the requested time is the request's own, also
        // when that time falls between two frames.
        const bool own = t <= time && time.GetTicks() - t.GetTicks() < ticksPerFrame;
        const Guid hash = own ? clientFrameHash
                              : GetIdentifierForSourceVideo(identifier, t, format, importerPrefs);
        info->mLocalIdentifiers.push_back(hash);
        MOX_TRACE("ZelMediaSource", 8, "For frame:" << n << " hash:" << hash);
        // The hash is listed in mLocalIdentifiers in any case but gets a new render only if none
        // is pending. Renders added in earlier rounds are found too, so equal hashes yield one
        // render.
        if (hash == clientFrameHash || FindPendingRenderByClientFrameHash(hash)) continue;
        auto other = std::make_shared<PendingRender>(static_cast<RenderType>(type), hash, t,
                                                     render->mFrameFormat, importerPrefs,
                                                     render->mRenderContext, n, identifier);
        // The other frames inherit the priority but start without waiters. Their ids go into
        // mOtherFrameRequestIDs, through which EndPendingRenders ends those still pending together
        // with this render.
        other->mPriority = render->mPriority;
        info->mOtherFrameRequestIDs.push_back(other->mRequestID);
        mPendingRenders.emplace(other->mRequestID, std::move(other));
      }
    }
    render->mGOPInfo = std::move(info);
  }
  Olm::InterfaceRef<Kw::IVideoFrame> local;
  const Olm::Result disk =
      LoadVideoFrameFromDiskCache(mCluster ? mCluster->GetVideoGOPCache() : nullptr,
                                  gop->mIdentifier, gop->mIdentifier, render, local);
  // mGOPInfo is set at this point, so although the answer is SendSingle, InitiateVideoRender asks
  // the node for the whole GOP. The earlier SendSingle returns leave it unset, and one frame is
  // requested.
  if (Olm::ResultFailed(disk)) return GOPRoad::SendSingle;
  MOX_TRACE("ZelMediaSource", 6, "Loading GOP " << gop->mIdentifier << " from local disk cache");
  result = disk;
  return GOPRoad::FromDisk;
}

// The path shared by the entry points above: memory, then a pending render to join, then disk or
// node, and a wait for a synchronous caller. The render enters the map before anything is loaded
// or sent, so an answer that comes at once finds it, and the source lock is released before disk,
// cluster or RPC is reached.
Olm::Result ZelMediaSource::RenderVideoInternal(
    const P::RenderableSourceIdentifier& inRenderableSourceIdentifier, RenderType type,
    TickTime time, const Tn::FrameFormat& format, const Kw::BinaryData& importerPrefs,
    const pkRenderContext& context, const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
    uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t* hostRequestID) {
  static constexpr const char* kLock = "ZelMedia::ZelMediaSource::RenderVideoInternal";
  const P::RenderableSourceIdentifier& identifier = inRenderableSourceIdentifier;
  if (!MOX_ASSERT(inRenderableSourceIdentifier.HasValidVersion(), "RenderVideoInternal", kLock))
    return Olm::kResultFailure;
  // Status 200 is refused before anything is hashed or registered, so no client is told and no
  // host request id is written.
  if (mMediaOnlineStatus.load() == 200) return kResultSequenceHasPendingMedia;

  const Guid h = GetIdentifierForSourceVideo(identifier, time, format, importerPrefs);
  Guid r;
  const Olm::Result lookup = RetrieveFrameFromVFMemoryCache(h, type, r, frame);
  uint32_t hostID = 0;
  // Drawn before the result of the lookup is tested, so the caller has an id even when the frame
  // is returned at once. Without hostRequestID the waiter's id stays 0.
  if (hostRequestID) *hostRequestID = hostID = NextHostRequestID();
  if (Olm::ResultSucceeded(lookup)) {
    P::ZelMediaQualityOfService report;
    report.source = identifier;
    report.status = kQualityOfServiceCacheHit;
    report.onlineStatus = mMediaOnlineStatus.load();
    report.type = kQualityOfServiceTypeCacheHit;
    UpdateQualityOfService(report, false);
    return lookup;
  }
  if (type == MemoryCacheOnly) return lookup;

  const uint64_t frameNumber = FrameNumberOf(time);
  const std::string asset = identifier.AsUTF8String();
  MOX_TRACE("ZelMediaSource", 6,
            "Render Video Frame " << frameNumber << " RenderType:" << type << " asset:" << asset);
  PendingRenderPtr render;
  bool joined = false;
  size_t pendingCount = 0;
  uint32_t streamGroup = 0;
  {
    SourceLock lock(*this, kLock);
    streamGroup = mStreamGroupIndex;
    auto completion = std::make_shared<PendingRenderCompletion>();
    completion->mClient = client;
    completion->mClientContext = clientContext;
    completion->mHostRequestID = hostID;
    // Searching and inserting under one lock keeps two callers from each making a render for the
    // same hash. The type of a joined render only rises: Synchronous always takes over,
    // Asynchronous lifts a Prefetch or IdleGOP, and a Prefetch that joins an Asynchronous render
    // changes nothing.
    if (PendingRenderPtr existing = FindPendingRenderByClientFrameHash(h)) {
      if (type == Synchronous)
        existing->mRenderType = Synchronous;
      else if ((type == MemoryCacheOnly || type == Asynchronous) &&
               (existing->mRenderType == Prefetch || existing->mRenderType == IdleGOP))
        existing->mRenderType = type;
      existing->mCompletions.emplace(hostID, std::move(completion));
      // The waiter is on the render, so an asynchronous caller is done. A joining prefetch leaves
      // with success further down, and a synchronous caller goes on to wait at the gate of the
      // joined render.
      if (type == Asynchronous) return Olm::kSuccess;
      render = std::move(existing);
      joined = true;
    } else {
      render = std::make_shared<PendingRender>(type, h, time, format, importerPrefs, context,
                                               frameNumber, identifier);
      render->mCompletions.emplace(hostID, std::move(completion));
      mPendingRenders.emplace(render->mRequestID, render);
      MOX_TRACE("ZelMediaSource", 8,
                "Adding pending render with requestID:" << render->mRequestID
                                                        << " local frame hash:" << h);
      pendingCount = mPendingRenders.size();
    }
  }

  Olm::Result result = Olm::kSuccess;
  if (!joined) {
    const RenderSettings settings =
        ResolveRenderSettings(context, type, static_cast<int32_t>(format.renderQuality));
    // The render asks for the settled quality, while its hash was made from the caller's format.
    // The frame is therefore found again under the quality that was requested, not the one
    // rendered.
    render->mFrameFormat.renderQuality = static_cast<uint32_t>(settings.quality);
    render->mPriority = settings.priority;
    bool send = true;
    if (!settings.useGOP) {
      // The disk lookup needs the remote hash, so a frame for which none was remembered goes
      // straight to the node.
      if (!r.IsNull() &&
          Olm::ResultSucceeded(LoadVideoFrameFromDiskCache(
              mCluster ? mCluster->GetVideoFrameCache() : nullptr, h, r, render, frame))) {
        MOX_TRACE("ZelMediaSource", 6,
                  "RenderVideoInternal Frame found in disk cache with remote frame hash:" << r);
        joined = true;
        // The load works on this render, so nothing is sent; a synchronous caller goes on to the
        // gate like one that joined.
        send = false;
      }
    } else {
      switch (TakeGOPRoad(render, format, importerPrefs, h, result)) {
        case GOPRoad::SendSingle:
          break;
        case GOPRoad::Joined:
          joined = true;
          send = false;
          break;
        case GOPRoad::FromDisk:
          // A synchronous caller still waits for its own frame below.
          if (type != Synchronous) return result;
          send = false;
          break;
      }
    }
    if (send) {
      MOX_TRACE("ZelMediaSource", 6,
                "RenderVideoInternal Request Frame: "
                    << frameNumber << " with client frame hash: " << h
                    << ", Number of pending requests: " << pendingCount);
      render->mSent = true;
      result = InitiateVideoRender(render, streamGroup, format);
    }
  }
  if (joined)
    MOX_TRACE("ZelMediaSource", 6,
              "RenderVideoInternal Request already exists for client frame hash: " << h << " asset:"
                                                                                   << asset);
  // A joined request does not get here, as its result stays kSuccess. The failure is both returned
  // and told to the render's waiters, the client of this call among them, because its completion
  // was added before the send.
  if (Olm::ResultFailed(result)) {
    MOX_TRACE("ZelMediaSource", 5,
              "RenderVideoInternal Error occurred for video frame with client frame hash: "
                  << h << " asset:" << asset);
    PendingRenderPtr taken;
    {
      SourceLock lock(*this, kLock);
      taken = TakePendingRenderLocked(render->mRequestID);
    }
    if (mCluster) mCluster->RemoveRequest(render->mRequestID);
    // Whoever took it out first ends it; here that is this failure.
    if (taken) EndPendingRenders({{taken, RenderOutcome::Failed(result), {}}});
    return result;
  }
  if (type != Synchronous) return result;

  MOX_TRACE("ZelMediaSource", 5,
            "RenderVideoInternal Synchronous render video frame #"
                << frameNumber << " with client frame hash: " << h << " asset:" << asset);
  // The wait is made without the source lock, which EndPendingRenders needs to open the gate. A
  // timeout leaves the render pending, so a late answer can still end it and serve its other
  // waiters.
  if (render->mGate.Wait(kSynchronousWaitMs)) {
    Olm::InterfaceRef<Kw::IVideoFrame> decoded;
    {
      SourceLock lock(*this, kLock);
      decoded = render->mDecodedFrame;
    }
    // An open gate does not promise a frame: a cancelled or failed render opens it too.
    if (!decoded) {
      MOX_TRACE("ZelMediaSource", 5,
                "RenderVideoInternal Synchronous render video request canceled for frame #"
                    << frameNumber << " with i client frame hash: " << h << " asset:" << asset);
      return Olm::kResultFailure;
    }
    frame = std::move(decoded);
    return Olm::kSuccess;
  }
  MOX_TRACE("ZelMediaSource", 5,
            "RenderVideoInternal Synchronous render video request timed out for frame #"
                << frameNumber << " with client frame hash: " << h << " asset:" << asset);
  // The disk lookup above was given frame and may have filled it; otherwise the timeout is a
  // failure.
  return frame ? Olm::kSuccess : Olm::kResultFailure;
}

// ---------------------------------------------------------------------------
// Requests to the node

namespace {

// The index is asked for again at the next render that wants one, so the
// outstanding mark goes whatever the error; -10010 included.
void GetGOPIndexFailed(int32_t code, const P::RenderableSourceIdentifier& identifier,
                       const Guid& requestID, const ZelCluster::WeakPtr& weakCluster) {
  MOX_TRACE("ZelMediaSource", 5,
            "`anonymous-namespace'::GetGOPIndexFailed asset:" << identifier.AsUTF8String()
                                                              << " error:" << code);
  // A late error does not prolong the life of the cluster; when it is gone, there is no mark left
  // to remove.
  if (ZelCluster::Ptr cluster = weakCluster.lock())
    cluster->RemoveOutstandingGOPIndexRequest(identifier, requestID);
}

// Posted work never runs on the RPC client's dispatcher. A refused post means
// the process is shutting its pools down; the work is dropped with it.
void PostToIOBound(std::function<void()> task) {
  if (auto executor = moxcore::threads::GetIOBoundExecutor()) executor->Post(std::move(task), 0);
}

}  // namespace

Olm::Result ZelMediaSource::InitiateVideoRender(const PendingRenderPtr& render,
                                                uint32_t streamGroupIndex,
                                                const Tn::FrameFormat& format) {
  (void)format;
  // Media that is not online is answered with a still image, and the node is not asked: status 102
  // gives the offline image, any other status but 100 the pending one.
  const uint32_t online = mMediaOnlineStatus.load();
  if (online != 100)
    return CompleteWithPlaceholderFrame(online == 102 ? Ry::StaticImageFactory::kImageKind_Offline
                                                      : Ry::StaticImageFactory::kImageKind_Pending,
                                        render);
  AssertNoSourceLock("ZelMedia::ZelMediaSource::InitiateVideoRender");
  ZelCluster::RPCClientPtr rpc = GetRPCClient();
  if (!rpc || !rpc->GetRPCClient()) {
    MOX_TRACE("ZelMediaSource", 5,
              "ZelMedia::ZelMediaSource::InitiateVideoRender: No RPC available.");
    return Olm::kResultFailure;
  }
  const Tn::FrameFormat& ff = render->mFrameFormat;
  const P::RenderVideoQuality quality(static_cast<int32_t>(ff.renderQuality), 32,
                                      ff.frameRect.right - ff.frameRect.left,
                                      ff.frameRect.bottom - ff.frameRect.top);
  const P::ZelMediaRenderVideoFrameRequest request(
      render->mRequestID, render->mSourceIdentifier, streamGroupIndex, render->mTime,
      ff.pixelFormat, ff.pixelAspectRatio, static_cast<int32_t>(ff.fieldType), quality,
      render->mClientFrameHash, render->mPriority, render->mRenderContext);
  const std::string asset = render->mSourceIdentifier.AsUTF8String();
  const Guid requestID = render->mRequestID;
  const Olm::WeakReference weak = GetWeakReference();

  VariantPtr call;
  if (render->mGOPInfo) {
    const P::VideoGOPInfo& gop = render->mGOPInfo->mInfo;
    // The GOP form keeps the request id but swaps time and frame id for the GOP's start and
    // identifier, so one id answers for the whole group.
    P::ZelMediaRenderVideoFrameRequestEx ex(request, 0, gop.end);
    ex.request.time = gop.start;
    ex.request.frameID = gop.mIdentifier;
    MOX_TRACE("ZelMediaSource", 6,
              "InitiateVideoRender Render GOP with ID: " << gop.mIdentifier << " asset:" << asset);
    call = P::BuildCall<P::ZelMediaRenderVideoFrameRequestEx>(
        P::kZelMediaMarshalRequest_RenderVideoEx, &P::RenderVideoEx, ex);
  } else {
    MOX_TRACE("ZelMediaSource", 6,
              "InitiateVideoRender RequestID:"
                  << requestID << " intent:" << render->mRenderContext.intent
                  << " frame identifier:" << render->mClientFrameHash << " asset:" << asset);
    call = P::BuildCall<P::ZelMediaRenderVideoFrameRequest>(P::kZelMediaMarshalRequest_RenderVideo,
                                                            &P::RenderVideo, request);
  }
  // Registered before the send, since an answer may come on another thread before SendRequest
  // returns. mCluster needs no test of its own: GetRPCClient returns a client only when there is a
  // cluster.
  mCluster->AddRequest(weak, requestID);
  // The callbacks hold a weak reference, so an unanswered call does not keep the source alive. A
  // result is a quality report and does not end the render here; an error other than a closed
  // session does, through OnRenderVideoFailed.
  const int64_t sent = rpc->GetRPCClient()->SendRequest(
      call,
      [weak](const VariantPtr& result, int64_t number) {
        WeakRefToStrongRefCall_QualityOfService(weak, result, number);
      },
      [weak, requestID](int32_t code, const std::u16string& text, int64_t) {
        WeakRefToStrongRefCall_RenderVideoFailed(weak, code, text, requestID);
      });
  if (sent == 0) {
    // Nothing will answer a request that never left.
    mCluster->RemoveRequest(requestID);
    MOX_TRACE("ZelMediaSource", 5,
              "ZelMedia::ZelMediaSource::InitiateVideoRender: request " << requestID
                                                                        << " could not be sent.");
    return Olm::kResultFailure;
  }

  const P::RenderableSourceIdentifier& identifier = render->mSourceIdentifier;
  // The quality tested is the settled one of the render, not the caller's. Once an index is
  // registered for the asset, this is skipped and TakeGOPRoad can use it.
  if (ff.renderQuality >= 4 && IsGOPEnabled() && !mVideoStreamDescription.mIsStill &&
      !Utils::GetRegisteredVideoGOPIndexForAsset(identifier)) {
    Guid g;
    {
      // Asking and marking in one step, so that sources of the asset rendering
      // at once send one GetGOPIndex between them.
      std::lock_guard<std::mutex> asking(GOPIndexAskMutex());
      if (!mCluster->HasOutstandingGOPIndexRequest(identifier))
        mCluster->AddOutstandingGOPIndexRequest(g, identifier, weak);
    }
    // g stays null when the asset's index has already been asked for, and no second call is made.
    // The mutex is released before the send.
    if (!g.IsNull()) {
      MOX_TRACE("ZelMediaSource", 6, "GetGOPIndex " << g);
      const VariantPtr indexCall = P::BuildCall<P::RenderableSourceIdentifier, Guid>(
          P::kZelMediaMarshalRequest_GetGOPIndex, &P::GetGOPIndex, identifier, g);
      ZelCluster::WeakPtr weakCluster = mCluster;
      // The reply's value is not used here, and an error clears the outstanding mark alone. The
      // frame request has already left, so the outcome of this call does not change what the
      // function returns.
      const int64_t asked = rpc->GetRPCClient()->SendRequest(
          indexCall, [](const VariantPtr&, int64_t) {},
          [identifier, g, weakCluster](int32_t code, const std::u16string&, int64_t) {
            PostToIOBound([code, identifier, g, weakCluster] {
              GetGOPIndexFailed(code, identifier, g, weakCluster);
            });
          });
      // A call that was not sent brings no error callback, so the mark is removed by hand; left in
      // place, it would keep later renders of the asset from asking.
      if (asked == 0) mCluster->RemoveOutstandingGOPIndexRequest(identifier, g);
    }
  }

  if (GetRenderableSourceIdentifier().HasMediaLocatorID())
    IdleTimeGOPRequestor::GetInstance().NotifyAssetActivity(
        Olm::InterfaceRef<Olm::OlmUnknown>(static_cast<IZelMediaSource*>(this)), render->mTime);
  return Olm::kSuccess;
}

Olm::Result ZelMediaSource::CompleteWithPlaceholderFrame(uint32_t imageKind,
                                                         const PendingRenderPtr& render) {
  const Tn::FrameFormat& ff = render->mFrameFormat;
  const moxmediatypes::PixelFormat pixelFormat =
      ff.pixelFormat.fourcc == moxmediatypes::kPixelFormatFourCC_Any ? GetDefaultPixelFormat()
                                                                     : ff.pixelFormat;
  Olm::InterfaceRef<Kw::IVideoFrame> frame = Ry::StaticImageFactory::LoadImageW(
      imageKind, ff.frameRect.right - ff.frameRect.left, ff.frameRect.bottom - ff.frameRect.top,
      pixelFormat, ff.pixelAspectRatio, ff.renderQuality);
  // The waiters are not told here; the failure goes back to RenderVideoInternal, which takes the
  // render out of the map and ends it.
  if (!frame) return Olm::kResultFailure;
  // No node has named this picture, so the client hash is also put in the place of the remote one.
  FinishVideoRender(Olm::kSuccess, render,
                    {{render->mClientFrameHash, render->mClientFrameHash, std::move(frame)}}, 0, 0,
                    render->mRequestID);
  return Olm::kSuccess;
}

void ZelMediaSource::OnRenderVideoFailed(int32_t code, const std::u16string& text,
                                         const Guid& requestID) {
  MOX_TRACE("ZelMediaSource", 5,
            "OnRenderVideoFailed ErrorCode:" << code << " -- " << moxcore::utility::UTF16to8(text)
                                             << " -- RequestID:" << requestID);
  // A closed session is no answer: the render waits for the re-send once the
  // node is back, for a cancel or for the source's release.
  if (code == moxmarshal::kRPCError_SessionClosed) return;
  PendingRenderPtr render;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnRenderVideoFailed");
    // Null when a cancel or an answer took the render first. The cluster's entry is removed even
    // so, and no waiter is told a second time.
    render = TakePendingRenderLocked(requestID);
    if (render)
      MOX_TRACE("ZelMediaSource", 8,
                "OnRenderVideoFailed Erasing pending RequestID:"
                    << requestID << " for frame identifier:" << render->mClientFrameHash);
  }
  AssertNoSourceLock("ZelMedia::ZelCluster::RemoveRequest");
  if (mCluster) mCluster->RemoveRequest(requestID);
  if (render) EndPendingRenders({{render, RenderOutcome::Failed(code), {}}});
}

// Takes the render out by its id instead of ending the pointer it was given, because the render
// may have been ended since the caller got hold of it.
void ZelMediaSource::ResendRenderVideoFrameRequestsFailed(const PendingRenderPtr& render,
                                                          Olm::Result result) {
  PendingRenderPtr taken;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::ResendRenderVideoFrameRequests");
    taken = TakePendingRenderLocked(render->mRequestID);
  }
  if (mCluster) mCluster->RemoveRequest(render->mRequestID);
  if (taken) EndPendingRenders({{taken, RenderOutcome::Failed(result), {}}});
}

std::string ZelMediaSource::GetRenderNodeLabel() const {
  ZelCluster::RPCClientPtr rpc = GetRPCClient();
  return "(" + (rpc ? rpc->GetIPAddress() : std::string()) + ")";
}

// ---------------------------------------------------------------------------
// RPC results and errors

void ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(const Olm::WeakReference& weak,
                                                             const VariantPtr& result, int64_t) {
  // The reference is resolved inside the task, so a source released while the task waits in its
  // queue is noticed, and the strong reference keeps the source alive while the report is handled.
  PostToIOBound([weak, result] {
    Olm::InterfaceRef<ZelMediaSource> self = Resolve(weak);
    if (!self) {
      MOX_TRACE("ZelMediaSource", 5,
                "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_QualityOfService called after "
                "strong reference destroyed.");
      return;
    }
    P::ZelMediaQualityOfService report;
    if (!ReadQualityOfServiceResult(result, report)) return;
    self->OnQualityOfService(report);
  });
}

bool ZelMediaSource::ReadQualityOfServiceResult(const VariantPtr& result,
                                                P::ZelMediaQualityOfService& report) {
  // The reply is the node's; one that does not read leaves the render to the
  // video session's answer.
  std::string why;
  // Missing parts are thrown so that they end in the same trace as errors of the reader. report is
  // assigned after reading has succeeded, so it keeps its value when false is returned.
  try {
    namespace ser = moxcore::serialization;
    if (!result || !ser::IsObject(*result)) throw std::invalid_argument("not an object");
    if (!ser::ObjectHasProperty(*result, "value")) throw std::invalid_argument("no \"value\"");
    report = P::GetZelMediaQualityOfServiceInObject(result, "value");
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "not a report";
  }
  MOX_TRACE("ZelMediaSource", 5,
            "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_QualityOfService unreadable result: "
                << why);
  return false;
}

void ZelMediaSource::WeakRefToStrongRefCall_RenderVideoFailed(const Olm::WeakReference& weak,
                                                              int32_t code,
                                                              const std::u16string& text,
                                                              const Guid& requestID) {
  // The arguments are captured by value, since the caller's text and id may be gone by the time
  // the task runs.
  PostToIOBound([weak, code, text, requestID] {
    WeakRefToStrongRefCall<&ZelMediaSource::OnRenderVideoFailed>(
        "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_RenderVideoFailed", weak, code, text,
        requestID);
  });
}

void ZelMediaSource::OnQualityOfService(const P::ZelMediaQualityOfService& report) {
  if (report.IsVideo()) MOX_TRACE("Zel.QualityOfService.Video", 6, "ZelMediaSource: " << report);
  if (report.IsAudio()) MOX_TRACE("Zel.QualityOfService.Audio", 6, "ZelMediaSource: " << report);
  // The flag is true for a report that came from the node; the memory hit in RenderVideoInternal
  // passes false with the report it makes itself.
  UpdateQualityOfService(report, true);
}

}  // namespace ZelMedia
