/*
 * Keeps a set of render nodes connected and routes what they send to the media sources that asked
 * for it. A node passes through fixed steps: rate limit lookup, RPC session, ConnectToServer call,
 * video handshake, audio handshake; completing the last one marks it available. Received bytes are
 * charged to a bound, queued, checked, joined if they came in parts, then cached and handed to the
 * source found by request ID. The node, watch, pending connect and request maps share one
 * recursive mutex, while connects and message delivery happen outside it. A lost transfer session
 * or a timed-out step closes the RPC session, and that close leads back to the first step.
 */
#include "cluster/ZelCluster.h"

#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>

#include "cluster/NetworkUtils.h"
#include "cluster/RepeatedTrace.h"
#include "cluster/ZelClusterConnectToServer.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "source/IdleTimeGOPRequestor.h"

namespace ZelMedia {
namespace {

namespace ms = moxcore::serialization;
using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::Guid;
using moxcore::utility::UTF16to8;
using ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake;

constexpr const char* kChannel = "ZelCluster";
constexpr const char* kDestroyedChannel = "ZelCluster_CalledAfterDestroyed";
constexpr const char* kSessionManagerDestroyedChannel =
    "MtlZelMediaServer_SessionManager_CalledAfterDestroyed";

const moxcore::utility::ImmutableString kMaximumBandwidth("maximumBandwidth");

// Allocated once and never freed, so it still works while other statics are destroyed at exit. It
// has to be recursive: TerminateZelCluster drops the last reference while holding it, and Stop
// then locks it again on the same thread.
moxcore::threads::RecursiveMutex& InstanceMutex() {
  static auto* m = new moxcore::threads::RecursiveMutex();
  return *m;
}

// Hands out the shared slot itself, not a copy, so a caller must hold InstanceMutex() for as long
// as it reads or swaps it. The slot is null until InitializeZelCluster fills it.
ZelCluster::Ptr& Instance() {
  static auto* p = new ZelCluster::Ptr();  // a cluster still held at exit is left alone
  return *p;
}
// Bumped by every new instance, so an older cluster dying later leaves the
// requestor of the newer one running.
uint64_t sInstanceGeneration GUARDED_BY(InstanceMutex()) = 0;

// The host's assertion with the condition text as the cluster reports it.
bool Check(bool ok, const char* condition, const std::string& message, const std::string& member) {
  // The condition is returned unchanged, so a report does not replace error handling: callers test
  // the result and take their own failure path.
  if (!ok)
    moxcore::debug::ReportAssertion(
        {condition, message, "ZelCluster", 0, "ZelMedia::ZelCluster::" + member});
  return ok;
}

// How long a connection step may wait for its answer ("ZelC.ConnectionStepTimeoutMs").
std::chrono::milliseconds ConnectionStepTimeout() {
  // Read again for each watched step, so the wait is looked up when the timer is armed rather than
  // fixed when the cluster is created.
  std::string text =
      moxcore::debug::DebugDatabase::Instance()->GetEntry("ZelC.ConnectionStepTimeoutMs", "10000");
  // strtoll gives 0 for text without a leading number, so unreadable, zero and negative entries
  // share one fallback: "250" waits 250 ms, while "abc", "0" and "-5" wait 10000 ms.
  long long ms = std::strtoll(text.c_str(), nullptr, 10);
  return std::chrono::milliseconds(ms > 0 ? ms : 10000);
}

// Reconnecting a node that keeps failing: the first at once, then doubling
// from 50 ms up to 2 s; a node available for this long starts afresh.
constexpr std::chrono::milliseconds kFirstReconnectDelay(50);
constexpr std::chrono::milliseconds kMaxReconnectDelay(2000);
constexpr std::chrono::seconds kStableAvailability(5);

// The enclosure's decimal text; anything that does not start with a number is 0.
float ParseRate(const std::u16string& text) {
  std::string utf8 = UTF16to8(text);
  const char* begin = utf8.c_str();
  char* end = nullptr;
  float v = std::strtof(begin, &end);
  // strtof leaves end at begin when it could convert nothing. Text after the number is ignored, so
  // "2.5 x" gives 2.5.
  return end == begin ? 0.0f : v;
}

}  // namespace

// Defined first: every callback the cluster installs below goes through it.
template <auto Member, typename... Args>
moxtransport::TransportError ZelCluster::WeakRefToStrongRefCall(const char* name,
                                                                const char* channel,
                                                                const WeakPtr& weak,
                                                                const Args&... args) {
  // A stopped cluster is as good as gone: its calls end here too.
  Ptr self = weak.lock();
  // The locked pointer keeps the object alive until the member returns. The stop flag is tested
  // once, before the call, so a member that is already running when Stop begins runs to its end.
  if (self && !self->mStopped.load())
    ((*self).*Member)(args...);
  else
    MOX_TRACE(channel, 5,
              "ZelMedia::ZelCluster::WeakRefToStrongRefCall_"
                  << name << " called after strong reference destroyed.");
  // The result is 0 whether or not the member ran, and whatever the member itself returned is
  // dropped, so a session calling its handler sees no difference for a late callback.
  return 0;
}

// ---------------------------------------------------------------------------
// Random index picker

RandomIndexPicker::RandomIndexPicker() {
  // Time plus process ID seeds rand(), whose next value modulo 100 seeds the generator, which
  // therefore starts from one of the seeds 0 to 99.
  std::srand(static_cast<uint32_t>(std::time(nullptr)) + static_cast<uint32_t>(getpid()));
  mGenerator.seed(static_cast<uint32_t>(std::rand() % 100));
}

// A given seed makes the sequence of picks repeatable.
RandomIndexPicker::RandomIndexPicker(uint32_t seed) { mGenerator.seed(seed); }

RandomIndexPicker& RandomIndexPicker::Instance() {
  static auto* picker = new RandomIndexPicker();
  return *picker;
}

// Takes the same mutex as Pick, so the seed and the remembered pick change together as seen by a
// concurrent caller.
void RandomIndexPicker::Reseed(uint32_t seed) {
  moxcore::threads::MutexLock lock(mMutex);
  mGenerator.seed(seed);
  // No index is negative, so -1 excludes nothing: the first pick after a reseed depends on the
  // seed and the count alone.
  mLastPick.store(-1);
}

// Returns an index below count that differs from the previous drawn one, so successive callers are
// not sent to the same node twice in a row while there is a choice.
int64_t RandomIndexPicker::Pick(uint32_t count) {
  // A count of 1 has one answer. A count of 0 wraps to 0xFFFFFFFF, which is -1 as a signed value,
  // and so also returns 0; callers must rule out an empty list themselves before indexing with the
  // result.
  if (static_cast<int32_t>(count - 1) < 1) return 0;
  moxcore::threads::MutexLock lock(mMutex);
  int32_t x;
  // Ends because count is at least 2 here, so some index differs from the last one. With count 3
  // and last pick 1, a drawn 1 is thrown away and 0 or 2 is accepted; with count 2 the picks
  // alternate.
  do {
    x = static_cast<int32_t>(mGenerator() % count);
  } while (x == mLastPick.load());
  mLastPick.exchange(x);
  return x;
}

// ---------------------------------------------------------------------------
// Object and control

ZelCluster::RPCClient::RPCClient(std::shared_ptr<moxmarshal::RPCClient> client, std::string ip,
                                 uint16_t port)
    : mRPCClient(std::move(client)), mServerIPAddress(std::move(ip)), mPort(port) {}

ZelCluster::RPCClient::~RPCClient() = default;

// Returns a counted copy taken under the instance mutex, so the caller keeps the cluster running
// even if TerminateZelCluster empties the slot right afterwards. It is null before initialization
// and after termination.
ZelCluster::Ptr ZelCluster::GetInstance() {
  RecursiveMutexLock lock(InstanceMutex());
  return Instance();
}

// Does nothing that needs a pointer to itself: no shared pointer owns the object yet, so
// weak_from_this would be empty. Create does that part once the owner exists.
ZelCluster::ZelCluster() {
  // The cluster gets sub-executors of its own, since Stop shuts them down and waits for them to
  // run empty.
  mCPUExecutor = moxcore::threads::CreateSubExecutor(moxcore::threads::GetCPUBoundExecutor(), -1);
  mIOExecutor = moxcore::threads::CreateSubExecutor(moxcore::threads::GetIOBoundExecutor(), -1);
  IdleTimeGOPRequestor::GetInstance().Start();
  // With caching off the three cache pointers stay null, and the message paths test them before
  // storing.
  if (Cache::IsCachingEnabled()) {
    mVideoFrameCache = Cache::GetVideoFrameCache();
    mVideoGOPCache = Cache::GetVideoGOPCache();
    mAudioCache = Cache::GetAudioBufferCache();
  }
}

// Separates holding a cluster from merely keeping its memory. Pointers given to users share the
// count of this object, so when the last of them goes the cluster is stopped, even if queued work
// still has a plain Ptr to it.
struct ZelCluster::Keeper {
  Ptr cluster;
  // The cluster member is released after Stop has returned; the object is destroyed then, or later
  // by whichever queued task holds the last plain reference.
  ~Keeper() {
    if (cluster) cluster->Stop();
  }
};

// The way to make a cluster: it sets up the two kinds of ownership, the generation number and the
// expiry timer, and starts connecting last.
ZelCluster::Ptr ZelCluster::Create(const NodeList& nodes) {
  Ptr cluster(new ZelCluster());
  {
    // The counter is shared by all instances, so it is raised under the instance mutex; Stop
    // compares against it under the same mutex.
    RecursiveMutexLock lock(InstanceMutex());
    cluster->mInstanceGeneration = ++sInstanceGeneration;
  }
  // The aliasing constructor below makes a pointer that dereferences to the cluster but counts on
  // the Keeper. Returning the plain pointer instead would let the last user leave without Stop
  // being called.
  auto keeper = boost::make_shared<Keeper>();
  keeper->cluster = cluster;
  Ptr held(keeper, cluster.get());
  // Must be set before Init, which reaches RequestRateLimit, where HeldSelf is needed to go on.
  // weak_from_this would not do there, because it follows the plain pointer and not the Keeper's
  // count.
  cluster->mHeldSelf = held;
  // Partial messages of a node that went quiet expire without waiting for a part.
  const auto age = MessageReassembly::GetLimits().maxAge.count();
  // The timer belongs to the cluster, so its function keeps a weak reference; a strong one would
  // be a cycle. The period is a quarter of the maximum age, held between 10 and 1000: an age of
  // 2000 gives 500, 20 gives 10 and 60000 gives 1000.
  WeakPtr weak = cluster;
  cluster->mPartialExpiry = std::make_unique<moxcore::threads::RepeatDelayFunction>(
      cluster->mIOExecutor, std::clamp<int64_t>(age / 4, 10, 1000), [weak] {
        Ptr self = weak.lock();
        if (self && !self->mStopped) self->mPartialVideoBuffers.DropExpired();
      });
  // Comes last because it starts callbacks that rely on the weak and held pointers set up above.
  cluster->Init(nodes);
  return held;
}

// Order matters throughout: timers first, then handlers, then the transport, then queued work,
// then the partial buffers that this work may still be filling.
void ZelCluster::Stop() {
  // The exchange lets one caller do the work. A second caller returns at once and does not wait
  // for the first to finish. From here on WeakRefToStrongRefCall turns callbacks away.
  if (mStopped.exchange(true)) return;
  // Without this, a delayed reconnect or step time-out could still come due while the sessions are
  // being taken down.
  mDelayedCalls.Stop();
  if (mPartialExpiry) mPartialExpiry->Stop();
  {
    RecursiveMutexLock lock(InstanceMutex());
    // Decided under the instance mutex, so no newer cluster can be numbered between the comparison
    // and the stop.
    if (mInstanceGeneration == sInstanceGeneration) IdleTimeGOPRequestor::GetInstance().Stop();
  }
  std::shared_ptr<moxtransport::SocketTransport> transport;
  uint64_t qualityOfServiceToken = 0;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::Stop");
    // Handlers come off before the sessions are shut down, so that their closing is not taken for
    // a lost node and does not lead to a reconnect.
    for (auto& [uid, csc] : mClientServerConnectionMap) {
      RemoveHandlers(csc);
      csc.mZelMediaInfoItems.clear();
    }
    // Copied out so that the shutdown and the waiting below run without mMutex; a task that is
    // waiting for that mutex can then still finish.
    transport = mSocketTransport;
    qualityOfServiceToken = mQualityOfServiceToken;
  }
  // Sessions first, so no more messages are read and queued; then what was queued.
  if (transport) transport->Shutdown();
  // Both executors are shut down before either is waited for, since work on one may post to the
  // other.
  mCPUExecutor->Shutdown();
  mIOExecutor->Shutdown();
  mCPUExecutor->WaitForIdle();
  mIOExecutor->WaitForIdle();
  // Only our own registration: a newer cluster may have registered since.
  if (qualityOfServiceToken)
    moxmarshal::MessageRegistrar::Instance()->UnRegister(
        ZelMediaProtocol::kZelMediaMarshalRequest_QualityOfService, qualityOfServiceToken);
  // Waits until the executors are idle, because a queued video message could otherwise add parts
  // after the buffers were cleared.
  mPartialVideoBuffers.Clear();
}

// Stop does nothing when the Keeper has already called it; it matters here for an object that goes
// away without having been stopped.
ZelCluster::~ZelCluster() {
  Stop();
  mAudioCache.reset();
  mVideoGOPCache.reset();
  mVideoFrameCache.reset();
  // Sessions and RPC clients go before the transport that carries them.
  mClientServerConnectionMap.clear();
  mConnectToServerRequestMap.clear();
  if (mSocketTransport) mSocketTransport->Shutdown();
  mSocketTransport.reset();
}

// Runs for the first node list and again for any later one. It rebuilds the map under the lock,
// closes the old sessions outside it and then starts the whole connection sequence for the listed
// nodes, including those that were connected before.
void ZelCluster::Init(const NodeList& nodes) {
  std::map<Guid, ClientServerConnection> old;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::Init");
    {
      // The session ID has a mutex of its own, so GetSessionID does not have to wait for the
      // cluster lock. Each Init makes a new ID.
      moxcore::threads::MutexLock idLock(mSessionIDMutex);
      mSessionID = Guid::CreateUnique();
    }
    // Made once and kept by later calls. An empty list creates none, and a later call that does
    // list nodes makes up for it.
    if (!mSocketTransport && !nodes.empty()) {
      // What the transport holds for a handler counts against the same bound
      // as the work queued from it.
      moxtransport::TransportSettings settings;
      settings.maxQueuedReceiveBytes =
          ReceivedWorkBound::TransportShare(ReceivedWorkBound::MaxBytesSetting());
      mSocketTransport = moxtransport::SocketTransport::Create(mCPUExecutor, settings);
    }
    // The new map takes over the records of nodes that are still listed. Records are copied while
    // their sessions are shared, so taking the handlers off here also covers the copy, and closing
    // the session later raises no close report.
    std::map<Guid, ClientServerConnection> fresh;
    for (auto& entry : mClientServerConnectionMap) {
      // Named copies: clang 14 cannot capture structured bindings.
      const Guid uid = entry.first;
      auto& csc = entry.second;
      bool listed = std::any_of(nodes.begin(), nodes.end(),
                                [&](const ZelCL::RenderNode& n) { return n.uid == uid; });
      if (!listed) continue;
      fresh[uid] = csc;
      RemoveHandlers(csc);
      csc.mZelMediaInfoItems.clear();
    }
    // After the two swaps the member has the kept records and old has the former map. That lets
    // the sessions be closed, and the records destroyed, after mMutex is released.
    mClientServerConnectionMap.swap(fresh);
    old.swap(fresh);
    // A report from a peer is read here, where a wrong kind can be caught.
    WeakPtr weak = weak_from_this();
    // The registrar is shared by the process, so the handler holds the cluster weakly. Reading the
    // report into a value first means that a malformed one is traced and dropped here and never
    // reaches the cluster.
    auto handler = moxmarshal::MakeFunctionNotificationHandler(
        std::function<void(const ms::VariantPtr&)>([weak](const ms::VariantPtr& arg) {
          ZelMediaProtocol::ZelMediaQualityOfService report;
          try {
            if (!arg) throw std::runtime_error("missing argument");
            ZelMediaProtocol::FromVariant(*arg, report);
          } catch (const std::exception& e) {
            MOX_TRACE(kChannel, 5, "Unreadable quality-of-service notification: " << e.what());
            return;
          }
          WeakRefToStrongRefCall<&ZelCluster::PostQualityOfService>(
              "OnQualityOfService", kDestroyedChannel, weak, report);
        }));
    mQualityOfServiceToken = moxmarshal::MessageRegistrar::Instance()->Register(
        ZelMediaProtocol::kZelMediaMarshalRequest_QualityOfService, handler);
  }
  // Sessions of nodes no longer listed still have their handlers, but these look for a record in
  // the new map, find none and return.
  for (auto& [uid, csc] : old) {
    // Nodes no longer listed go with their sessions.
    if (csc.mRPCSession) csc.mRPCSession->Close();
    if (csc.mVideoBinaryTransfer.mBinaryTransferSession)
      csc.mVideoBinaryTransfer.mBinaryTransferSession->Close();
    if (csc.mAudioBinaryTransfer.mBinaryTransferSession)
      csc.mAudioBinaryTransfer.mBinaryTransferSession->Close();
  }
  old.clear();
  // Outside the lock because this may connect in place: without client settings the node's connect
  // is made inside this call, so the nodes are then tried one after another.
  for (const auto& node : nodes) InitConnection(node);
}

ZelCluster::Guid ZelCluster::GetSessionID() const {
  moxcore::threads::MutexLock lock(mSessionIDMutex);
  return mSessionID;
}

// The caller holds mMutex. The sessions stay open; what changes is that their data and their
// closing are no longer reported to this cluster.
void ZelCluster::RemoveHandlers(ClientServerConnection& csc) {
  if (csc.mRPCSession) csc.mRPCSession->RemoveSessionClosedHandler(csc.mRPCSessionClosedHandler);
  // A record can be at any step of the sequence, so either transfer session may still be null.
  for (BinaryTransfer* bt : {&csc.mVideoBinaryTransfer, &csc.mAudioBinaryTransfer}) {
    if (!bt->mBinaryTransferSession) continue;
    bt->mBinaryTransferSession->RemoveDataHandler(bt->mDataHandler);
    bt->mBinaryTransferSession->RemoveSessionClosedHandler(bt->mSessionClosedHandler);
  }
}

bool ZelCluster::HasTransport() const {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::HasTransport");
  return static_cast<bool>(mSocketTransport);
}

std::map<ZelCluster::Guid, ZelCluster::NodeState> ZelCluster::GetNodeStates() const {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetNodeStates");
  std::map<Guid, NodeState> out;
  for (const auto& [uid, csc] : mClientServerConnectionMap) {
    // The values are positional, so their order must follow the fields of NodeState.
    NodeState& state = out[uid];
    state = {static_cast<bool>(csc.mRPCSession),
             static_cast<bool>(csc.mVideoBinaryTransfer.mBinaryTransferSession),
             static_cast<bool>(csc.mAudioBinaryTransfer.mBinaryTransferSession),
             csc.mIsAvailable,
             csc.mZelMediaInfoItems.size(),
             {}};
    for (const auto& item : csc.mZelMediaInfoItems) state.itemGuids.push_back(item.mGuid);
  }
  return out;
}

// Counts the ConnectToServer calls that were sent and have neither been answered nor refused.
size_t ZelCluster::GetPendingConnectCount() const {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetPendingConnectCount");
  return mConnectToServerRequestMap.size();
}

// The free functions take InstanceMutex() first and the cluster's mMutex inside it. Keep that
// order: taking the instance mutex while holding mMutex could deadlock with them.
void CancelAllRequests() {
  RecursiveMutexLock lock(InstanceMutex());
  if (Instance()) Instance()->CancelAllRequests();
}

// A running cluster gets the new list instead of being replaced, so pointers obtained from
// GetInstance stay current. The mutex is held throughout, which keeps two first callers from
// creating two clusters, but also makes other callers wait while nodes are connected.
void InitializeZelCluster(const std::vector<ZelCL::RenderNode>& nodes) {
  RecursiveMutexLock lock(InstanceMutex());
  if (!Instance())
    Instance() = ZelCluster::Create(nodes);
  else
    Instance()->Init(nodes);
}

void TerminateZelCluster() {
  ZelCluster::Ptr last;
  RecursiveMutexLock lock(InstanceMutex());
  // Emptying the slot before the reference is dropped means that a call coming back on this thread
  // during the teardown finds no instance, instead of one that is half stopped.
  last.swap(Instance());
  last.reset();  // the destructor, when this was the last reference, runs under the instance mutex
}

bool GetRenderNode(const moxcore::utility::Guid& uid, ZelCL::RenderNode& out) {
  RecursiveMutexLock lock(InstanceMutex());
  return Instance() && Instance()->GetRenderNode(uid, out);
}

bool GetAvailableRenderNode(ZelCL::RenderNode& out) {
  RecursiveMutexLock lock(InstanceMutex());
  return Instance() && Instance()->GetAvailableRenderNode(out);
}

// ---------------------------------------------------------------------------
// Connection sequence

void ZelCluster::InitConnection(const ZelCL::RenderNode& node) {
  // First step of the sequence, for new nodes and for reconnects alike. The record is replaced as
  // a whole, so no session, handler or availability of an earlier attempt carries over.
  ClientServerConnection fresh(node);
  ClientServerConnection replaced;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::InitConnection");
    // For an unknown node this inserts an empty record, whose null sessions make the clean-up
    // below do nothing.
    auto& slot = mClientServerConnectionMap[node.uid];
    replaced = slot;
    RemoveHandlers(slot);
    slot = fresh;
    // The watch is kept apart from the record because its failure count has to survive the
    // replacement; otherwise the reconnect delay would start from zero with each attempt.
    NodeWatch& watch = mNodeWatch[node.uid];
    // Timers cannot be told apart by step alone, since a new attempt passes through the same
    // steps. A timer armed for attempt 3 finds 4 here and does nothing.
    watch.attempt++;
    watch.step = Step::None;
    watch.available = false;
  }
  // The replaced attempt's sessions must not report into the fresh record.
  if (replaced.mRPCSession) replaced.mRPCSession->Close();
  if (replaced.mVideoBinaryTransfer.mBinaryTransferSession)
    replaced.mVideoBinaryTransfer.mBinaryTransferSession->Close();
  if (replaced.mAudioBinaryTransfer.mBinaryTransferSession)
    replaced.mAudioBinaryTransfer.mBinaryTransferSession->Close();
  // Called without the lock because it may go straight on to a blocking connect.
  RequestRateLimit(node.uid);
}

// Finds the rate limit for the node and hands it to DoCreateRPCSession, either at once or through
// two callbacks: one for the settings resource and one for its enclosure.
void ZelCluster::RequestRateLimit(const Guid& uid) {
  auto server = ZelCL::IZelCDataServer::GetLoggedInServerRef();
  ZelCL::ServerResourcePtr settings = server ? server->GetClientSettings() : nullptr;
  // Having no settings is not a failure: the node is connected with a rate of 0 and the lookup is
  // skipped.
  if (!settings) {
    DoCreateRPCSession(0, uid, 0.0f);
    return;
  }
  Guid request;
  CreateUniqueGuid(request);
  // The lookup holds the cluster as a holder does, until the client library answers.
  Ptr self = HeldSelf();
  // Null once the last holder has gone, in which case the cluster is stopping and the attempt ends
  // here.
  if (!self) return;
  RateLimitCompletion completion = [self](int32_t code, const Guid& node, float rate) {
    self->DoCreateRPCSession(code, node, rate);
  };
  // A settings object that does not offer the request interface is answered with an exception,
  // which leaves through InitConnection to its caller.
  auto loadable = ZelCL::Query<ZelCL::IZelCRequest>(settings);
  if (!loadable) throw Olm::NullInterfaceException();
  // The callback captures the cluster as a holder and keeps the completion that continues the
  // sequence, so nothing has to be remembered in the node's record while the fetch is pending.
  loadable->Fetch(request, [self, uid, completion](const Guid& req, int32_t result,
                                                   const ZelCL::ServerResourcePtr& resource,
                                                   const ZelCL::ResponsePtr&) {
    self->OnRateLimitResourceLoaded(req, result, resource, uid, completion);
  });
}

// Second stage of the lookup: picks the one enclosure that carries the limit. Either the enclosure
// load takes over the completion or it is called here, not both.
void ZelCluster::OnRateLimitResourceLoaded(const Guid& request, int32_t result,
                                           const ZelCL::ServerResourcePtr& resource,
                                           const Guid& uid, const RateLimitCompletion& completion) {
  auto access = ZelCL::Query<ZelCL::IZelCEnclosureAccess>(resource);
  Ptr self = HeldSelf();
  if (!self) return;
  auto loaded = [self, uid, completion](int32_t r, const ZelCL::ServerResourcePtr& res) {
    self->OnRateLimitEnclosureLoaded(r, res, uid, completion);
  };
  if (result >= 0 && access && access->HasEnclosures()) {
    if (auto enclosures = access->GetEnclosures()) {
      // When this returns true the loaded callback will report, so returning without calling
      // completion keeps the node from being connected twice.
      if (ZelCL::LoadSpecificEnclosure(enclosures, kMaximumBandwidth, request, loaded)) return;
    }
  }
  // Keeps the original error if there was one and turns a good resource without a usable enclosure
  // into kResultFailure. Unlike the case without settings, a negative code makes
  // DoCreateRPCSession give up.
  completion(result < 0 ? result : Olm::kResultFailure, uid, 0.0f);
}

// Last stage: turns the enclosure text into the rate. The completion is called on each path
// through here, because nothing else would continue or end the attempt.
void ZelCluster::OnRateLimitEnclosureLoaded(int32_t result,
                                            const ZelCL::ServerResourcePtr& resource,
                                            const Guid& uid,
                                            const RateLimitCompletion& completion) {
  float rate = 0.0f;
  int32_t code = result;
  if (result >= 0) {
    auto text = ZelCL::Query<ZelCL::IZelCEnclosureText>(resource);
    if (!text) {
      code = Olm::kResultFailure;
    } else {
      std::u16string value = text->GetText();
      // Empty text keeps the rate at 0 with a good code, so the node is still connected. Missing
      // the text interface altogether is a failure instead.
      if (!value.empty()) rate = ParseRate(value);
    }
  }
  completion(code, uid, rate);
}

// Opens the RPC session and sends ConnectToServer. The lock is taken twice, before and after the
// blocking connect, and what was read in the first part is checked again in the second.
void ZelCluster::DoCreateRPCSession(int32_t code, const Guid& uid, float rateLimit) {
  // No step is being watched yet at this point, so the attempt ends here without a time-out to
  // restart it.
  if (code < 0) {
    MOX_TRACE(
        kChannel, 5,
        "ZelCluster::DoCreateRPCSession: Failed to establish RPC connection with error " << code);
    return;
  }
  WeakPtr weak = weak_from_this();
  Guid clientID;
  // Names this one ConnectToServer call. The pending map leads from it back to the node, and the
  // answer has to carry the same ID.
  CreateUniqueGuid(clientID);
  ZelMediaProtocol::ZelClusterConnectToServerRequest request(uid, clientID, rateLimit);
  std::string ip;
  uint16_t port = 0;
  std::shared_ptr<moxtransport::SocketTransport> transport;
  {
    // Copies out the address and the transport, so that nothing in the map is referred to while
    // the lock is released.
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::DoCreateRPCSession");
    auto it = mClientServerConnectionMap.find(uid);
    if (!Check(it != mClientServerConnectionMap.end(),
               "cscIter != mClientServerConnectionMap.end()",
               "Failed to find client server connection for RPC session.", "DoCreateRPCSession"))
      return;
    ip = it->second.mRenderNode.ip;
    port = it->second.mRenderNode.rpcPort;
    transport = mSocketTransport;
  }
  MOX_TRACE(kChannel, 5,
            "ZelCluster::InitConnection: Create RPC Connection for IP: " << ip << ":" << port);
  // Connecting can take the whole time-out: never under the cluster lock.
  moxtransport::SessionPtr session = transport ? transport->ClientStart(ip, port) : nullptr;
  {
    // The node list may have changed during the connect, so the record is searched for again; an
    // iterator from before could be dangling.
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::DoCreateRPCSession");
    auto it = mClientServerConnectionMap.find(uid);
    if (!Check(it != mClientServerConnectionMap.end(),
               "cscIter != mClientServerConnectionMap.end()",
               "Failed to find client server connection for RPC session.", "DoCreateRPCSession")) {
      // With its node gone no record would own this session, so it is closed here.
      if (session) session->Close();
      return;
    }
    ClientServerConnection& csc = it->second;
    if (!Check(session != nullptr, "csc.mRPCSession != NULL",
               "ZelCluster::InitConnection: Failed to create RPC session for " + ip + ":" +
                   std::to_string(port),
               "DoCreateRPCSession"))
      return;
    // Another attempt may have stored a session while this one was connecting. Its handler goes
    // first, so that closing it does not count as a lost node.
    if (csc.mRPCSession) {
      csc.mRPCSession->RemoveSessionClosedHandler(csc.mRPCSessionClosedHandler);
      csc.mRPCSession->Close();
    }
    csc.mRPCSession = session;
    auto client = std::make_shared<moxmarshal::RPCClient>(session, u"ClientUnknown");
    csc.mRPCClient = std::make_shared<RPCClient>(client, ip, port);
    // The record keeps the ID because close reports and OnReconnect name a session by number and
    // find the node through it.
    csc.mRPCSessionID = session->GetID();
    csc.mRPCSessionClosedHandler =
        session->AddSessionClosedHandler([weak](const moxtransport::SessionPtr& s) {
          return WeakRefToStrongRefCall<&ZelCluster::OnRPCServerConnectionClosed>(
              "OnRPCServerConnectionClosed", kDestroyedChannel, weak, s);
        });
    // Entered before the request is sent, and the watch armed too, so that a quick answer finds
    // its entry and its step.
    mConnectToServerRequestMap[clientID] = uid;
    WatchStepLocked(uid, Step::ConnectToServer);
    // The client is copied because csc points into the map and must not be used once the lock is
    // released. Sending happens unlocked, so the answer callbacks are free to take mMutex.
    auto rpc = csc.mRPCClient->GetRPCClient();
    lock.Unlock();
    // Both callbacks carry the client ID, since a failure brings no reply to read it from, and a
    // good reply is compared with it.
    rpc->SendRequest(
        ZelMediaProtocol::BuildConnectToServerCall(request),
        [weak, clientID](const ms::VariantPtr& result, int64_t) {
          WeakRefToStrongRefCall<&ZelCluster::OnConnectToServerOK>(
              "OnConnectToServerOK", kDestroyedChannel, weak, result, clientID);
        },
        [weak, clientID](int32_t error, const std::u16string& text, int64_t) {
          WeakRefToStrongRefCall<&ZelCluster::OnConnectToServerFailed>(
              "OnConnectToServerFailed", kDestroyedChannel, weak, error, text, clientID);
        });
  }
}

// Checks the reply in three stages: its shape, that its client ID is pending, and that it names
// the node this call was made for. Then it goes on to the video session.
void ZelCluster::OnConnectToServerOK(const ms::VariantPtr& result, const Guid& boundClientID) {
  ZelMediaProtocol::ZelClusterConnectToServerReply reply;
  // What is missing or of the wrong kind is named, rather than being taken for
  // an unknown client id further on.
  std::string missing;
  // The tests run in order, so each may rely on the one before it. The last one also fills reply
  // by assigning inside the condition, and anything thrown while reading becomes a message too.
  try {
    if (!result || !ms::IsObject(*result))
      missing = "ConnectToServer reply is not an object";
    else if (!ms::GetVariantInObject(*result, "value"))
      missing = "ConnectToServer reply has no \"value\"";
    else if ((reply = ZelMediaProtocol::ReadConnectToServerReply(*result)).clientID.IsNull())
      missing = "ConnectToServer reply has no \"value.clientID\"";
  } catch (const std::exception& e) {
    missing = std::string("ConnectToServer reply: ") + e.what();
  }
  if (!missing.empty()) {
    // A malformed reply takes the path of a refused call, which removes the pending entry and
    // stops watching the step.
    OnConnectToServerFailed(moxmarshal::kRPCError_MalformedMessage,
                            moxcore::utility::UTF8to16(missing), boundClientID);
    return;
  }
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::OnConnectToServerOK");
    auto it = mConnectToServerRequestMap.find(reply.clientID);
    // An unknown ID fails here, and this call's own entry is dropped as well so it does not stay
    // pending. The step is left watched, so its time-out closes the RPC session and starts a new
    // attempt.
    if (!Check(it != mConnectToServerRequestMap.end(), "it != mConnectToServerRequestMap.end()",
               "Failed to find server IP Address from connect to server request ID!",
               "OnConnectToServerOK")) {
      mConnectToServerRequestMap.erase(boundClientID);
      return;
    }
    Guid asked = it->second;
    mConnectToServerRequestMap.erase(it);
    // The reply must not choose which node's record is connected and marked available.
    if (reply.renderNodeUID != asked || reply.clientID != boundClientID) {
      MOX_TRACE(kChannel, 5,
                "ZelCluster::OnConnectToServerOK: Reply names render node "
                    << reply.renderNodeUID << " instead of " << asked << "; connection refused.");
      mConnectToServerRequestMap.erase(boundClientID);
      return;
    }
  }
  // Runs after the lock is released because it connects. The IDs used here have just been found
  // equal to those that were sent.
  CreateVideoBinaryTransferSession(ZelMediaBinaryTransferSessionHandshake(
      reply.renderNodeUID, reply.clientID, ZelMediaProtocol::kBinaryTransferSessionType_Video));
}

void ZelCluster::OnConnectToServerFailed(int32_t error, const std::u16string& text,
                                         const Guid& clientID) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::OnConnectToServerFailed");
  auto it = mConnectToServerRequestMap.find(clientID);
  // Without an entry the call has already been dealt with, so a late failure changes nothing.
  if (it == mConnectToServerRequestMap.end()) return;
  // An answer, if a refusal: the sequence stops here, as it has been told.
  auto watch = mNodeWatch.find(it->second);
  // OnStepTimeout compares the step when it fires, so setting None is what disarms the timer. No
  // reconnect follows a refusal.
  if (watch != mNodeWatch.end() && watch->second.step == Step::ConnectToServer)
    watch->second.step = Step::None;
  auto csc = mClientServerConnectionMap.find(it->second);
  if (csc != mClientServerConnectionMap.end())
    MOX_TRACE(kChannel, 5,
              "OnConnectToServerFailed: Failed to connect to server with IP "
                  << csc->second.mRenderNode.ip << ". Error: " << error
                  << ", Result: " << UTF16to8(text));
  else
    MOX_TRACE(kChannel, 5,
              "OnConnectToServerFailed: Failed to connect to server. Error: "
                  << error << ", Result: " << UTF16to8(text));
  mConnectToServerRequestMap.erase(it);
}

Olm::Result ZelCluster::CreateVideoBinaryTransferSession(
    const ZelMediaBinaryTransferSessionHandshake& handshake) {
  return CreateBinaryTransferSession(handshake, true);
}

Olm::Result ZelCluster::CreateAudioBinaryTransferSession(
    const ZelMediaBinaryTransferSessionHandshake& handshake) {
  return CreateBinaryTransferSession(handshake, false);
}

// Shared by the video and audio sessions, which differ in the record's slot, the handshake handler
// and the watched step. Like DoCreateRPCSession it releases the lock to connect and looks the node
// up again afterwards.
Olm::Result ZelCluster::CreateBinaryTransferSession(
    const ZelMediaBinaryTransferSessionHandshake& handshake, bool video) {
  // The names follow the public wrapper that was called, so lock labels and assertion reports tell
  // video from audio.
  const char* function =
      video ? "CreateVideoBinaryTransferSession" : "CreateAudioBinaryTransferSession";
  const char* label = video ? "ZelMedia::ZelCluster::CreateVideoBinaryTransferSession"
                            : "ZelMedia::ZelCluster::CreateAudioBinaryTransferSession";
  const std::string missing = std::string("Failed to find client server connection for ") +
                              (video ? "video" : "audio") + " binary transfer session.";
  std::string ip;
  uint16_t port = 0;
  std::shared_ptr<moxtransport::SocketTransport> transport;
  {
    RecursiveMutexLock lock(mMutex, label);
    auto it = mClientServerConnectionMap.find(handshake.renderNodeUID);
    if (!Check(it != mClientServerConnectionMap.end(),
               "cscIter != mClientServerConnectionMap.end()", missing, function))
      return Olm::kResultFailure;
    ip = it->second.mRenderNode.ip;
    port = it->second.mRenderNode.btsPort;
    transport = mSocketTransport;
  }
  MOX_TRACE(kChannel, 5,
            "ZelCluster::InitConnection: Create " << (video ? "Video" : "Audio")
                                                  << " Binary Transfer Connection for IP: " << ip
                                                  << ":" << port);
  moxtransport::SessionPtr session = transport ? transport->ClientStart(ip, port) : nullptr;
  RecursiveMutexLock lock(mMutex, label);
  // The node may have been removed during the connect; the new session is then closed, as no
  // record would own it.
  auto it = mClientServerConnectionMap.find(handshake.renderNodeUID);
  if (!Check(it != mClientServerConnectionMap.end(), "cscIter != mClientServerConnectionMap.end()",
             missing, function)) {
    if (session) session->Close();
    return Olm::kResultFailure;
  }
  BinaryTransfer& bt = video ? it->second.mVideoBinaryTransfer : it->second.mAudioBinaryTransfer;
  const std::string failed = std::string("ZelCluster::InitConnection: Failed to create ") +
                             (video ? "video" : "audio") + " binary transfer session for " + ip +
                             ":" + std::to_string(port);
  // The step before this one is still the watched one, since it is replaced only at the end of
  // this method. Its time-out therefore closes the RPC session and retries the node.
  if (!session) {
    Check(false,
          video ? "csc.mVideoBinaryTransfer.mBinaryTransferSession != NULL"
                : "csc.mAudioBinaryTransfer.mBinaryTransferSession != NULL",
          failed, function);
    return Olm::kResultFailure;
  }
  if (bt.mBinaryTransferSession) {
    bt.mBinaryTransferSession->RemoveDataHandler(bt.mDataHandler);
    bt.mBinaryTransferSession->Close();
  }
  bt.mBinaryTransferSession = session;
  WeakPtr weak = weak_from_this();
  bt.mSessionClosedHandler =
      session->AddSessionClosedHandler([weak](const moxtransport::SessionPtr& s) {
        return WeakRefToStrongRefCall<&ZelCluster::OnBinaryTransferSessionClosed>(
            "OnBinaryTransferSessionClosed", kDestroyedChannel, weak, s);
      });
  // This first data handler expects one thing, the echo of the handshake. It keeps the handshake
  // by value for the comparison and is exchanged for the message handler once the echo matches.
  if (video)
    bt.mDataHandler = session->AddDataHandler(
        [weak, handshake](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
          return WeakRefToStrongRefCall<&ZelCluster::OnVideoBinaryTransferHandshakeMessageReceived>(
              "OnVideoBinaryTransferHandshakeMessageReceived", kSessionManagerDestroyedChannel,
              weak, handshake, s, b);
        });
  else
    bt.mDataHandler = session->AddDataHandler(
        [weak, handshake](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
          return WeakRefToStrongRefCall<&ZelCluster::OnAudioBinaryTransferHandshakeMessageReceived>(
              "OnAudioBinaryTransferHandshakeMessageReceived", kSessionManagerDestroyedChannel,
              weak, handshake, s, b);
        });
  // Sent after the handlers are in place; an echo arriving before that would have nobody to read
  // it.
  std::string text = ZelMediaProtocol::WriteSessionHandshakeJSON(handshake);
  session->SendBytes(std::make_shared<moxtransport::ByteVector>(text.begin(), text.end()));
  // Still under mMutex: a handler on another thread that has read the echo must wait for the lock,
  // so it cannot start the next step before this one has been recorded.
  WatchStepLocked(handshake.renderNodeUID, video ? Step::VideoHandshake : Step::AudioHandshake);
  return Olm::kSuccess;
}

namespace {

// An echo that cannot be read is a mismatch: the session keeps waiting.
bool EchoMatches(const ZelMediaBinaryTransferSessionHandshake& sent,
                 const moxtransport::ByteVectorPtr& bytes, const char* function) {
  try {
    // The text is a view over the received bytes, without a copy. A null buffer becomes empty text
    // and goes through the same reading as any other echo.
    std::string_view text =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
              : std::string_view();
    return ZelMediaProtocol::ReadSessionHandshakeJSON(text) == sent;
  } catch (const std::exception& e) {
    MOX_TRACE(kChannel, 5,
              "ZelMedia::ZelCluster::" << function << ": unreadable handshake echo: " << e.what());
    return false;
  }
}

}  // namespace

void ZelCluster::OnVideoBinaryTransferHandshakeMessageReceived(
    const ZelMediaBinaryTransferSessionHandshake& sent, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  // The handler stays installed, so a later matching echo is still accepted until the step times
  // out. The mismatch is only noted for the time-out trace.
  if (!EchoMatches(sent, bytes, "OnVideoBinaryTransferHandshakeMessageReceived")) {
    NoteMismatch(sent.renderNodeUID);
    return;
  }
  {
    RecursiveMutexLock lock(mMutex,
                            "ZelMedia::ZelCluster::OnVideoBinaryTransferHandshakeMessageReceived");
    auto it = mClientServerConnectionMap.find(sent.renderNodeUID);
    if (!Check(it != mClientServerConnectionMap.end(),
               "cscIter != mClientServerConnectionMap.end()",
               "Failed to find client server connection for video binary transfer session.",
               "OnVideoBinaryTransferHandshakeMessageReceived"))
      return;
    BinaryTransfer& bt = it->second.mVideoBinaryTransfer;
    // An echo on a session this record no longer holds belongs to a replaced attempt.
    if (bt.mBinaryTransferSession != session) return;
    // Handshake and message handlers trade places under mMutex. The new token overwrites the old
    // one in the record, so RemoveHandlers later takes off the handler that is in use.
    session->RemoveDataHandler(bt.mDataHandler);
    WeakPtr weak = weak_from_this();
    // One bound for this session, shared by the calls of its handler, so the bytes still queued
    // from this session count together and not with those of other sessions.
    auto bound = std::make_shared<ReceivedWorkBound>(ReceivedWorkBound::MaxBytesSetting());
    bt.mDataHandler = session->AddDataHandler(
        [weak, bound](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
          return WeakRefToStrongRefCall<&ZelCluster::OnReceiveVideoMessage>(
              "OnReceiveVideoMessage", kDestroyedChannel, weak, s, b, bound);
        });
  }
  // The audio session starts only after video can receive. If its connect fails, the video step is
  // still being watched and its time-out restarts the node.
  CreateAudioBinaryTransferSession(ZelMediaBinaryTransferSessionHandshake(
      sent.renderNodeUID, sent.clientID, ZelMediaProtocol::kBinaryTransferSessionType_Audio));
}

// Last step of the sequence. Besides exchanging the handlers as the video side does, it marks the
// node available and gathers the media infos that may now find a node.
void ZelCluster::OnAudioBinaryTransferHandshakeMessageReceived(
    const ZelMediaBinaryTransferSessionHandshake& sent, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  if (!EchoMatches(sent, bytes, "OnAudioBinaryTransferHandshakeMessageReceived")) {
    NoteMismatch(sent.renderNodeUID);
    return;
  }
  ZelMediaInfoItemList items;
  {
    RecursiveMutexLock lock(mMutex,
                            "ZelMedia::ZelCluster::OnAudioBinaryTransferHandshakeMessageReceived");
    auto it = mClientServerConnectionMap.find(sent.renderNodeUID);
    if (!Check(it != mClientServerConnectionMap.end(),
               "cscIter != mClientServerConnectionMap.end()",
               "Failed to find client server connection for audio binary transfer session.",
               "OnAudioBinaryTransferHandshakeMessageReceived"))
      return;
    ClientServerConnection& csc = it->second;
    BinaryTransfer& bt = csc.mAudioBinaryTransfer;
    // The echo came on a session that a newer attempt has replaced, and must not make the new
    // record available.
    if (bt.mBinaryTransferSession != session) return;
    session->RemoveDataHandler(bt.mDataHandler);
    WeakPtr weak = weak_from_this();
    auto bound = std::make_shared<ReceivedWorkBound>(ReceivedWorkBound::MaxBytesSetting());
    bt.mDataHandler = session->AddDataHandler(
        [weak, bound](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
          return WeakRefToStrongRefCall<&ZelCluster::OnReceiveAudioMessage>(
              "OnReceiveAudioMessage", kDestroyedChannel, weak, s, b, bound);
        });
    csc.mIsAvailable = true;
    // Clearing the step disarms the last timer. The start time is kept because
    // NextReconnectDelayLocked forgives earlier failures only after a long enough stretch of
    // availability.
    NodeWatch& watch = mNodeWatch[sent.renderNodeUID];
    watch.step = Step::None;
    watch.available = true;
    watch.availableSince = std::chrono::steady_clock::now();
    MOX_TRACE(kChannel, 5, "Render Node with IP: " << csc.mRenderNode.ip << " is now available!");
    // Collects the infos waiting on this node and on nodes that are still down. With A now up
    // holding a, B down holding b and C up holding c, the list is a and b; c already has a working
    // node and is left alone.
    items = csc.mZelMediaInfoItems;
    for (const auto& [uid, other] : mClientServerConnectionMap)
      if (!other.mIsAvailable && !other.mZelMediaInfoItems.empty())
        items.insert(items.end(), other.mZelMediaInfoItems.begin(), other.mZelMediaInfoItems.end());
  }
  WeakPtr weak = weak_from_this();
  // Posted, so that the reconnects run neither inside the transport's data callback nor under
  // mMutex.
  mIOExecutor->Post([weak, items] {
    WeakRefToStrongRefCall<&ZelCluster::OnRefreshConnection>("OnRefreshConnection",
                                                             kDestroyedChannel, weak, items);
  });
}

void ZelCluster::OnRefreshConnection(const ZelMediaInfoItemList& items) {
  for (const auto& item : items) {
    // An info that has been destroyed in the meantime no longer resolves and is skipped; a
    // resolved one is held until its Reconnect returns.
    auto info = item.mWeakRef.ResolveAs<internal::ClusterMediaInfo>();
    if (info) info->Reconnect();
  }
}

// Restarts a node whose RPC session closed, then tells the media infos that were assigned to it.
void ZelCluster::OnReconnect(uint64_t rpcSessionID) {
  ZelMediaInfoItemList items;
  // The list is copied before anything else because InitConnection replaces the record that holds
  // it. A session ID that is no longer in the map means the node was already restarted, so a
  // second report ends here.
  if (!GetZelMediaInfoListFromRPCSessionID(rpcSessionID, items)) {
    MOX_TRACE(
        kChannel, 5,
        "ZelCluster::OnReconnect: Failed to find client server connection for RPC session ID: "
            << rpcSessionID);
    return;
  }
  bool found = false;
  ZelCL::RenderNode node;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::OnReconnect");
    for (auto& [uid, csc] : mClientServerConnectionMap) {
      if (csc.mRPCSessionID != rpcSessionID) continue;
      // InitConnection closes the remaining sessions of this record; without their handlers those
      // closes do not come back as new losses.
      RemoveHandlers(csc);
      csc.mZelMediaInfoItems.clear();
      node = csc.mRenderNode;
      found = true;
      break;
    }
  }
  // Called with a copy of the node and without the lock, since it may connect in place.
  if (found) InitConnection(node);
  // Uses the list saved above. The infos need not wait for this node to become available again
  // before they are told.
  OnRefreshConnection(items);
}

// Compares with the ID of the live session, so a record without a session never matches. On false,
// out is left as it was.
bool ZelCluster::GetZelMediaInfoListFromRPCSessionID(uint64_t rpcSessionID,
                                                     ZelMediaInfoItemList& out) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetZelMediaInfoListFromRPCSessionID");
  for (const auto& [uid, csc] : mClientServerConnectionMap) {
    if (csc.mRPCSession && csc.mRPCSession->GetID() == rpcSessionID) {
      out = csc.mZelMediaInfoItems;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Where the weakly bound callbacks end

void ZelCluster::OnRPCServerConnectionClosed(const moxtransport::SessionPtr& session) {
  // Where a lost node is noticed, also when another method closed the RPC session on purpose to
  // get here. It marks the node unavailable, works out the delay and schedules OnReconnect.
  uint64_t id = session ? session->GetID() : 0;
  std::string ip;
  uint16_t port = 0;
  std::chrono::milliseconds delay(0);
  {
    RecursiveMutexLock lock(
        mMutex, "ZelMedia::ZelCluster::WeakRefToStrongRefCall_OnRPCServerConnectionClosed");
    for (auto& entry : mClientServerConnectionMap) {
      auto& csc = entry.second;
      if (csc.mRPCSessionID != id) continue;
      ip = csc.mRenderNode.ip;
      port = csc.mRenderNode.rpcPort;
      // Set at once and not when the reconnect runs, so that node selection stops preferring it
      // during the delay.
      csc.mIsAvailable = false;
      // Counts a failure as well as returning the delay, so it is called once for a lost session.
      delay = NextReconnectDelayLocked(entry.first);
      break;
    }
  }
  // No record has this session: it belonged to a replaced attempt or a removed node, and there is
  // nothing to reconnect.
  if (ip.empty()) return;
  MOX_TRACE(kChannel, 5,
            "OnRPCServerConnectionClosed: RPC Session Closed with ID: " << id << ", IP: " << ip
                                                                        << ":" << port);
  MOX_TRACE(kChannel, 5,
            "ZelCluster: Reconnecting render node with IP: " << ip << ":" << port << " in "
                                                             << delay.count() << " ms");
  WeakPtr weak = weak_from_this();
  // Refers to the session by ID, not by node, so a reconnect that comes due after the node was
  // restarted by other means no longer matches.
  auto reconnect = [weak, id] {
    WeakRefToStrongRefCall<&ZelCluster::OnReconnect>("OnReconnect", kDestroyedChannel, weak, id);
  };
  // Even the immediate case is posted, because OnReconnect can block in a connect and this code
  // runs as a session's close handler.
  if (delay.count() == 0) {
    mIOExecutor->Post(reconnect);
    return;
  }
  // The timer merely passes the work on to the IO executor, so a slow connect does not hold up the
  // other delayed calls.
  mDelayedCalls.After(delay, [weak, reconnect] {
    if (Ptr self = weak.lock()) self->mIOExecutor->Post(reconnect);
  });
}

void ZelCluster::OnBinaryTransferSessionClosed(const moxtransport::SessionPtr& session) {
  std::string ip, kind;
  uint16_t port = 0;
  moxtransport::SessionPtr rpc;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::OnBinaryTransferSessionClosed");
    for (auto& [uid, csc] : mClientServerConnectionMap) {
      // Video and audio share this handler, so the session pointer decides which one closed. A
      // session held by no record leaves ip empty and is ignored.
      const bool video = csc.mVideoBinaryTransfer.mBinaryTransferSession == session;
      if (!video && csc.mAudioBinaryTransfer.mBinaryTransferSession != session) continue;
      kind = video ? "Video" : "Audio";
      ip = csc.mRenderNode.ip;
      port = csc.mRenderNode.btsPort;
      csc.mIsAvailable = false;
      // Copied so that Close is called after the lock is released; its close handler takes the
      // same mutex.
      rpc = csc.mRPCSession;
      break;
    }
  }
  if (ip.empty()) return;
  MOX_TRACE(kChannel, 5,
            "OnBinaryTransferSessionClosed: " << kind << " Binary Transfer Session Closed, IP: "
                                              << ip << ":" << port);
  // The node goes the way of a closed RPC session: its calls end, it is reconnected.
  if (rpc) rpc->Close();
}

// The caller holds mMutex. Earlier timers are not cancelled: each carries its attempt and step,
// and OnStepTimeout drops the ones that no longer fit.
void ZelCluster::WatchStepLocked(const Guid& uid, Step step) {
  NodeWatch& watch = mNodeWatch[uid];
  watch.step = step;
  // The flag describes the echoes of one step, so a mismatch in the video handshake is not
  // reported for the audio one.
  watch.mismatch = false;
  const uint64_t attempt = watch.attempt;
  WeakPtr weak = weak_from_this();
  mDelayedCalls.After(ConnectionStepTimeout(), [weak, uid, attempt, step] {
    WeakRefToStrongRefCall<&ZelCluster::OnStepTimeout>("OnStepTimeout", kDestroyedChannel, weak,
                                                       uid, attempt, step);
  });
}

// The flag changes the wording of the time-out trace and nothing else, so a mismatch alone neither
// ends nor prolongs the step.
void ZelCluster::NoteMismatch(const Guid& uid) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::NoteMismatch");
  auto it = mNodeWatch.find(uid);
  if (it != mNodeWatch.end()) it->second.mismatch = true;
}

// Ends a step that was not completed in time. It does not reconnect by itself but closes the RPC
// session, so lost and silent nodes share one path and one failure count.
void ZelCluster::OnStepTimeout(const Guid& uid, uint64_t attempt, Step step) {
  std::string ip;
  uint16_t port = 0;
  bool mismatch = false;
  moxtransport::SessionPtr rpc;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::OnStepTimeout");
    auto watch = mNodeWatch.find(uid);
    auto csc = mClientServerConnectionMap.find(uid);
    // A timer is stale when its node is gone, a new attempt began or the step moved on. For
    // example, the one armed for ConnectToServer in attempt 3 finds VideoHandshake while attempt 3
    // goes on, and returns.
    if (watch == mNodeWatch.end() || csc == mClientServerConnectionMap.end() ||
        watch->second.attempt != attempt || watch->second.step != step)
      return;
    watch->second.step = Step::None;
    mismatch = watch->second.mismatch;
    ip = csc->second.mRenderNode.ip;
    // ConnectToServer runs over the RPC port and both handshakes over the transfer port; the
    // choice affects the trace.
    port = step == Step::ConnectToServer ? csc->second.mRenderNode.rpcPort
                                         : csc->second.mRenderNode.btsPort;
    rpc = csc->second.mRPCSession;
  }
  const char* what = step == Step::ConnectToServer  ? "ConnectToServer"
                     : step == Step::VideoHandshake ? "The video handshake"
                                                    : "The audio handshake";
  MOX_TRACE(kChannel, 5,
            "ZelCluster: " << what << " of render node with IP: " << ip << ":" << port
                           << " got no answer within " << ConnectionStepTimeout().count() << " ms"
                           << (mismatch ? " (only echoes that did not match)" : "")
                           << "; reconnecting.");
  // Closing the RPC session reconnects the node as any close of it does.
  if (rpc) rpc->Close();
}

// The caller holds mMutex. Returns how long to wait before the next attempt and counts the present
// loss.
std::chrono::milliseconds ZelCluster::NextReconnectDelayLocked(const Guid& uid) {
  NodeWatch& watch = mNodeWatch[uid];
  const auto now = std::chrono::steady_clock::now();
  // A node that was up for 5 seconds or longer has its count cleared, so this loss is retried at
  // once. One that drops sooner keeps its count and waits longer.
  if (watch.available && now - watch.availableSince >= kStableAvailability) watch.failures = 0;
  // The stretch of availability has been used up; leaving it set would let a later failed attempt
  // clear the count again.
  watch.available = false;
  std::chrono::milliseconds delay(0);
  if (watch.failures > 0) {
    // Failure counts 0 to 7 give 0, 50, 100, 200, 400, 800, 1600 and 2000 ms, the last being 3200
    // cut to the maximum. The exponent stops at 16, where the product is 3276800 ms, so a long run
    // of failures cannot overflow the shift.
    delay = kFirstReconnectDelay * (int64_t(1) << std::min<uint32_t>(watch.failures - 1, 16));
    delay = std::min(delay, kMaxReconnectDelay);
  }
  // Stays at the largest value instead of wrapping to 0, which would bring back reconnects without
  // a delay.
  if (watch.failures < UINT32_MAX) watch.failures++;
  return delay;
}

// Runs in the session's data callback and does no parsing there; the message is charged, queued
// and read later by OnProcessReceivedVideoMessage. bytes must not be null, as it is dereferenced
// for the charge.
void ZelCluster::OnReceiveVideoMessage(const moxtransport::SessionPtr& session,
                                       const moxtransport::ByteVectorPtr& bytes,
                                       const ReceivedWorkBound::Ptr& bound) {
  WeakPtr weak = weak_from_this();
  // Charged before the post, so that bytes count against the bound from the moment they wait in
  // the queue.
  auto charge = ReceivedWorkBound::Take(bound, session, *bytes);
  ReceivedWorkExecutor()->Post([weak, session, bytes, charge] {
    WeakRefToStrongRefCall<&ZelCluster::OnProcessReceivedVideoMessage>(
        "OnProcessReceivedVideoMessage", kDestroyedChannel, weak, session, bytes);
    // Given back after processing rather than when the task starts, so bytes still being worked on
    // count too. It is also reached when the cluster is gone and the call above did nothing.
    charge->Release();
  });
}

// Same path as for video, with the bound that belongs to the audio session.
void ZelCluster::OnReceiveAudioMessage(const moxtransport::SessionPtr& session,
                                       const moxtransport::ByteVectorPtr& bytes,
                                       const ReceivedWorkBound::Ptr& bound) {
  WeakPtr weak = weak_from_this();
  auto charge = ReceivedWorkBound::Take(bound, session, *bytes);
  ReceivedWorkExecutor()->Post([weak, session, bytes, charge] {
    WeakRefToStrongRefCall<&ZelCluster::OnProcessReceivedAudioMessage>(
        "OnProcessReceivedAudioMessage", kDestroyedChannel, weak, session, bytes);
    charge->Release();
  });
}

// Returns a counted copy, so an executor that is replaced while a message is being posted stays
// alive for that post.
moxcore::threads::AsyncExecutorPtr ZelCluster::ReceivedWorkExecutor() const {
  std::lock_guard<std::mutex> lock(mReceivedWorkExecutorMutex);
  return mReceivedWorkExecutorForTesting ? mReceivedWorkExecutorForTesting : mCPUExecutor;
}

// Passing null goes back to the cluster's own CPU executor. Work already posted stays where it was
// posted.
void ZelCluster::SetReceivedWorkExecutorForTesting(moxcore::threads::AsyncExecutorPtr executor) {
  std::lock_guard<std::mutex> lock(mReceivedWorkExecutorMutex);
  mReceivedWorkExecutorForTesting = std::move(executor);
}

void ZelCluster::PostQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report) {
  // The queued routing keeps the object until it has run, but not as a holder:
  // a node sending reports without pause must not keep the cluster running.
  Ptr self = shared_from_this();
  mCPUExecutor->Post([self, report] { self->OnQualityOfService(report); });
}

// ---------------------------------------------------------------------------
// Registration and node selection

ZelCluster::RPCClientPtr ZelCluster::AddSource(const Olm::WeakReference& mediaInfo,
                                               const Guid& id) {
  // Assigns a media info to a randomly chosen node and returns that node's client. Null does not
  // mean that nothing was stored: the info is also registered when the chosen node is not yet
  // available.
  std::map<Guid, ClientServerConnection> copy;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::AddSource");
    copy = mClientServerConnectionMap;
  }
  if (!Check(!copy.empty(), "!clientServerConnectionMap.empty()",
             "Failed to find client server connection. No server connections are available.",
             "AddSource"))
    return nullptr;
  // Nodes are remembered by RPC session ID, not by position, because the lock is released before
  // the choice is made.
  std::vector<uint64_t> available;
  for (const auto& [uid, csc] : copy)
    if (csc.mIsAvailable) available.push_back(csc.mRPCSessionID);
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::AddSource");
  auto cscIter = mClientServerConnectionMap.end();
  // With no node or every node available, the pick goes over the whole map; otherwise it goes over
  // the available ones. For three nodes of which those with session IDs 11 and 12 are up, a pick
  // of 1 selects the record with ID 12.
  if (available.empty() || available.size() == copy.size()) {
    int64_t k = RandomIndexPicker::Instance().Pick(
        static_cast<uint32_t>(mClientServerConnectionMap.size()));
    // Pick returns 0 for an empty map as well. If the map was emptied since the copy, 0 < 0 is
    // false, the iterator stays at the end and the check below reports it.
    if (k < static_cast<int64_t>(mClientServerConnectionMap.size()))
      cscIter = std::next(mClientServerConnectionMap.begin(), k);
  } else {
    int64_t k = RandomIndexPicker::Instance().Pick(static_cast<uint32_t>(available.size()));
    // A node that was restarted since the copy has lost this session ID, so the search can come
    // back empty, which the same check catches.
    cscIter = std::find_if(mClientServerConnectionMap.begin(), mClientServerConnectionMap.end(),
                           [&](const auto& e) { return e.second.mRPCSessionID == available[k]; });
  }
  if (!Check(cscIter != mClientServerConnectionMap.end(),
             "cscIter != mClientServerConnectionMap.end()",
             "Failed to find client server connection!", "AddSource"))
    return nullptr;
  ClientServerConnection& csc = cscIter->second;
  // Keeps a repeated call from listing an info twice on this node. Other nodes are not searched.
  bool present = std::any_of(csc.mZelMediaInfoItems.begin(), csc.mZelMediaInfoItems.end(),
                             [&](const ZelMediaInfoItem& i) { return i.mGuid == id; });
  if (!present) csc.mZelMediaInfoItems.push_back({mediaInfo, id});
  // An info left on an unavailable node is picked up when an audio handshake completes, which
  // tells waiting infos to reconnect.
  return csc.mIsAvailable ? csc.mRPCClient : nullptr;
}

void ZelCluster::RemoveSource(const Guid& id) {
  ZelMediaInfoItem removed;  // released after the lock: it may be the last reference path
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::RemoveSource");
  // Stops at the first record that has the ID. An ID that is not registered anywhere is ignored.
  for (auto& [uid, csc] : mClientServerConnectionMap) {
    auto& items = csc.mZelMediaInfoItems;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const ZelMediaInfoItem& i) { return i.mGuid == id; });
    if (it == items.end()) continue;
    removed = *it;
    items.erase(it);
    return;
  }
}

// An unavailable node is reported the same way as an unknown one, and out is written only when the
// result is true.
bool ZelCluster::GetRenderNode(const Guid& uid, ZelCL::RenderNode& out) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetRenderNode");
  auto it = mClientServerConnectionMap.find(uid);
  if (it == mClientServerConnectionMap.end() || !it->second.mIsAvailable) return false;
  out = it->second.mRenderNode;
  return true;
}

// Collects the available nodes under the lock and chooses among the copies after it is released,
// so the node returned may have gone down in the meantime.
bool ZelCluster::GetAvailableRenderNode(ZelCL::RenderNode& out) {
  std::vector<ZelCL::RenderNode> nodes;
  bool empty;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetAvailableRenderNode");
    empty = mClientServerConnectionMap.empty();
    for (const auto& [uid, csc] : mClientServerConnectionMap)
      if (csc.mIsAvailable) nodes.push_back(csc.mRenderNode);
  }
  // A cluster without any node is reported as an assertion, while nodes that are merely all down
  // give a plain false. The latter is normal during a reconnect.
  if (!Check(!empty, "!clientServerConnectionMap.empty()",
             "Failed to find client server connection. No server connections are available.",
             "GetAvailableRenderNode"))
    return false;
  if (nodes.empty()) return false;
  out = nodes[RandomIndexPicker::Instance().Pick(static_cast<uint32_t>(nodes.size()))];
  return true;
}

// Looks for the node an info was assigned to, whether or not it is available, so the client can
// also be null for a known ID whose node has no RPC session yet.
ZelCluster::RPCClientPtr ZelCluster::GetRPCClient(const Guid& id) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetRPCClient");
  for (const auto& [uid, csc] : mClientServerConnectionMap)
    for (const auto& item : csc.mZelMediaInfoItems)
      if (item.mGuid == id) return csc.mRPCClient;
  return nullptr;
}

Olm::InterfaceRef<IZelMediaInfo> ZelCluster::GetZelMediaInfo(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier) {
  if (!identifier.IsValid()) return {};
  // Media infos are asked outside the lock: dropping one may run its destructor,
  // which calls RemoveSource.
  std::vector<Olm::InterfaceRef<internal::ClusterMediaInfo>> live;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetZelMediaInfo");
    for (const auto& [uid, csc] : mClientServerConnectionMap)
      for (const auto& item : csc.mZelMediaInfoItems)
        if (auto info = item.mWeakRef.ResolveAs<internal::ClusterMediaInfo>())
          live.push_back(std::move(info));
  }
  // The first match wins. The other references are dropped on return, after the lock has been
  // released.
  for (auto& info : live)
    if (info->GetSourceIdentifier() == identifier)
      return Olm::InterfaceRef<IZelMediaInfo>(static_cast<IZelMediaInfo*>(info.Get()));
  return {};
}

moxtransport::SessionPtr ZelCluster::GetAudioBTSSession() {
  // Availability is set by the audio handshake, so the records that pass the test have an audio
  // session to offer.
  std::vector<moxtransport::SessionPtr> availableSessions;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetAudioBTSSession");
    for (const auto& [uid, csc] : mClientServerConnectionMap)
      if (csc.mIsAvailable)
        availableSessions.push_back(csc.mAudioBinaryTransfer.mBinaryTransferSession);
  }
  // Rules out the empty list before the pick, which would otherwise return 0 for it.
  if (!Check(!availableSessions.empty(), "!availableSessions.empty()",
             "Failed to find audio binary transfer session!", "GetAudioBTSSession"))
    return nullptr;
  RandomIndexPicker picker;
  return availableSessions[picker.Pick(static_cast<uint32_t>(availableSessions.size()))];
}

// ---------------------------------------------------------------------------
// Request table

void ZelCluster::AddRequest(const Olm::WeakReference& source, const Guid& requestID) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::AddRequest");
  // The table holds sources weakly, so a pending request does not keep its source alive. Adding an
  // ID again replaces its source.
  mRequestMap[requestID] = source;
}

// Declaring the removed reference before the lock makes it go away after the unlock. An unknown ID
// is accepted, as a request may already have been answered or cancelled.
void ZelCluster::RemoveRequest(const Guid& requestID) {
  Olm::WeakReference removed;
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::RemoveRequest");
  auto it = mRequestMap.find(requestID);
  if (it == mRequestMap.end()) return;
  removed = it->second;
  mRequestMap.erase(it);
}

// Gives an empty reference both for an unknown request and for one whose source no longer exists;
// callers treat the two alike.
Olm::InterfaceRef<IZelMediaSource> ZelCluster::FindSource(const Guid& requestID) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::FindSource");
  auto it = mRequestMap.find(requestID);
  if (it == mRequestMap.end()) return {};
  return it->second.ResolveAs<IZelMediaSource>();
}

void ZelCluster::FindSourceAndRequestID(
    Olm::InterfaceRef<IZelMediaSource>& source, int32_t expectedType,
    const ZelMediaProtocol::ZelMediaBinaryTransferResponseHeader& header, Guid& requestID) {
  // On a mismatch the source is cleared and requestID keeps the value the caller passed in, so the
  // request named by the message stays pending.
  if (header.mType != expectedType) {
    ZEL_TRACE_REPEATED("session type mismatch", kChannel, 5,
                       "FindSourceAndRequestID: Transfer Session Type does not match.");
    source.Reset();
    return;
  }
  // Set even when no source is found, since callers use it to remove the request and to name it in
  // traces.
  requestID = header.id;
  source = FindSource(requestID);
}

// Records two things together: that an index for this identifier is on its way, and which source
// gets it. The new ID is both returned and written to requestID.
ZelCluster::Guid ZelCluster::AddOutstandingGOPIndexRequest(
    Guid& requestID, const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
    const Olm::WeakReference& source) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::AddOutstandingGOPIndexRequest");
  // The set counts an identifier once, however many requests ask for it, so removing one of them
  // clears the mark. AddRequest below locks mMutex again, which works because it is recursive.
  mOutstandingGOPIndexRequests.insert(identifier);
  requestID = Guid::CreateUnique();
  AddRequest(source, requestID);
  return requestID;
}

bool ZelCluster::HasOutstandingGOPIndexRequest(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::HasOutstandingGOPIndexRequest");
  return mOutstandingGOPIndexRequests.count(identifier) != 0;
}

// Undoes both halves of AddOutstandingGOPIndexRequest under one lock, so no caller sees the mark
// without its request.
void ZelCluster::RemoveOutstandingGOPIndexRequest(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier, const Guid& requestID) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::RemoveOutstandingGOPIndexRequest");
  mOutstandingGOPIndexRequests.erase(identifier);
  RemoveRequest(requestID);
}

// Works on a copy without the lock, because a source cancelling its requests may call
// RemoveRequest and change the map being walked. Entries are not removed here.
void ZelCluster::CancelAllRequests() {
  std::map<Guid, Olm::WeakReference> copy;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::CancelAllRequests");
    copy = mRequestMap;
  }
  for (const auto& [id, weak] : copy)
    if (auto source = weak.ResolveAs<internal::ClusterMediaSource>()) source->CancelAllRequests();
}

size_t ZelCluster::GetRequestCount() const {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelCluster::GetRequestCount");
  return mRequestMap.size();
}

void ZelCluster::PostTask(std::function<void()> task) {
  // A refused post means the cluster is going away; the task is dropped.
  mIOExecutor->Post(std::move(task), 0);
}

// ---------------------------------------------------------------------------
// Quality of service

void ZelCluster::OnQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report) {
  if (report.IsVideo()) MOX_TRACE("Zel.QualityOfService.Video", 6, report);
  if (report.IsAudio()) MOX_TRACE("Zel.QualityOfService.Audio", 6, report);
  // A report without a request ID concerns the source as a whole and goes to its media info; one
  // with an ID goes to the source that made that request. If the target is gone the report is
  // dropped.
  if (report.requestID.IsNull()) {
    auto info = GetZelMediaInfo(report.source);
    if (auto concrete = Olm::InterfaceRef<internal::ClusterMediaInfo>::QueryFrom(info))
      concrete->UpdateQualityOfService(report);
    return;
  }
  // The request stays in the table, because a quality report is not its answer.
  auto source = FindSource(report.requestID);
  if (auto concrete = Olm::InterfaceRef<internal::ClusterMediaSource>::QueryFrom(source))
    concrete->UpdateQualityOfService(report, true);
}

// ---------------------------------------------------------------------------
// Video message path and reassembly

void ZelCluster::SetPartialLimitsForTesting(const PartialLimits& limits) {
  MessageReassembly::SetLimitsForTesting(limits);
}

ZelCluster::PartialLimits ZelCluster::GetPartialLimits() { return MessageReassembly::GetLimits(); }

size_t ZelCluster::GetPartialMessageCount() const { return mPartialVideoBuffers.GetMessageCount(); }

uint64_t ZelCluster::GetPartialBytesHeld() const { return mPartialVideoBuffers.GetBytesHeld(); }

// Callers read the result in three ways: 0 means bytes holds a complete message, a positive value
// means more parts are awaited, and a negative one means the part was refused. source and
// requestID are filled before that is decided.
Olm::Result ZelCluster::ReassemblePartialVideoBuffer(
    const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
    uint64_t payloadOffset, moxtransport::ByteVectorPtr& bytes, Guid& requestID,
    Olm::InterfaceRef<IZelMediaSource>& source) {
  const auto& common = header.mBinaryTransferResponseHeader;
  // The message's own type is passed as the expected one, so the type comparison cannot fail here;
  // the callers have already chosen by type.
  FindSourceAndRequestID(source, common.mType, common, requestID);
  if (common.parts == 0) {
    ZEL_TRACE_REPEATED("video parts 0", kChannel, 5,
                       "Refused a video message with header.parts 0 for request:" << requestID);
    return MessageReassembly::kPartsBroken;
  }
  // A message in one part is complete as it came and never enters the partial buffers.
  if (common.parts == 1) return 0;
  return mPartialVideoBuffers.Add(header, payloadOffset, bytes, requestID);
}

namespace {

std::string Peer(const moxtransport::SessionPtr& session) {
  return session ? session->GetRemoteAddress() : std::string("(no session)");
}

// The cast shows a negative result as its 32-bit pattern, so -1 reads ffffffff and not a signed
// number.
std::string Hex(Olm::Result r) {
  std::ostringstream os;
  os << std::hex << static_cast<uint32_t>(r);
  return os.str();
}

// What the header declares must agree with the bytes that came: a message that
// claims more (or other) than it holds would be stored and handed on as a good
// one and would use up its request. A single part that leaves "payload" out
// runs to the end of the message.
bool DeclaredSizesAgree(const ZelMediaProtocol::ZelMediaBinaryTransferResponseHeader& common,
                        uint64_t payloadOffset, uint64_t size, std::string& why) {
  // No message can consist of zero parts, and the single-part tests below would make no sense for
  // it.
  if (common.parts == 0) {
    why = "header.parts is 0";
    return false;
  }
  // Parts of a larger message are checked against their set as they are joined.
  if (common.parts > 1) return true;
  // Parts are numbered from 0, so the sole part must be part 0.
  if (common.part != 0) {
    why = "header.part " + std::to_string(common.part) + " of a message in one part";
    return false;
  }
  // With 1000 bytes and the payload starting at 200, held is 800, so a declared 0 or 800 passes
  // and 801 is refused. payloadOffset must not exceed size, or the unsigned subtraction wraps.
  const uint64_t held = size - payloadOffset;
  if (common.payload != 0 && common.payload != held) {
    why = "header.payload declares " + std::to_string(common.payload) +
          " bytes, the message holds " + std::to_string(held);
    return false;
  }
  return true;
}

// Every block must lie inside the payload before the message goes anywhere.
bool AudioBlocksFit(const ZelMediaProtocol::ZelMediaPrefetchAudioResponseHeader& audio,
                    uint64_t payloadLength, std::string& why) {
  // An empty block list passes. Whether one is needed is decided later, before the message is
  // cached.
  for (size_t i = 0; i < audio.mAudioBlocks.size(); ++i) {
    const auto& b = audio.mAudioBlocks[i];
    // Both values are widened first, so the sum cannot wrap at 32 bits. In a payload of 100 bytes,
    // offset 60 with size 40 ends exactly at the limit and fits; size 41 does not.
    if (uint64_t(b.offset) + uint64_t(b.size) > payloadLength) {
      why = "audioHeader.blocks[" + std::to_string(i) + "] (offset " + std::to_string(b.offset) +
            ", size " + std::to_string(b.size) + ") lies outside the payload of " +
            std::to_string(payloadLength) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace

// Handles one queued video message: reads the header, refuses wrong sizes, then branches on the
// type into GOP index, quality report, or frames that are cached and given to their source.
void ZelCluster::OnProcessReceivedVideoMessage(const moxtransport::SessionPtr& session,
                                               const moxtransport::ByteVectorPtr& received) {
  if (!received || received->empty()) return;
  // A second pointer, because reassembly can exchange the bytes of one part for the joined message
  // while the caller's pointer is const.
  moxtransport::ByteVectorPtr bytes = received;
  uint64_t payloadOffset = 0;
  ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader header;
  std::string why;
  bool result = ::ZelCluster::ReadVideoBinaryTransferResponseHeader(bytes->data(), bytes->size(),
                                                                    payloadOffset, header, why);
  if (!result)
    ZEL_TRACE_REPEATED("video header unreadable", kChannel, 5,
                       "OnProcessReceivedVideoMessage: Refused a video message from server "
                           << Peer(session) << ": " << why);
  if (!MOX_ASSERT(
          result,
          "OnProcessReceivedVideoMessage: Failed to read video binary transfer response header.",
          "ZelMedia::ZelCluster::OnProcessReceivedVideoMessage"))
    return;
  const auto& common = header.mBinaryTransferResponseHeader;
  // Quality reports are excused from the size test, because for them only the header is used.
  if (common.mType != ZelMediaProtocol::kBinaryTransferSessionType_QualityOfService &&
      !DeclaredSizesAgree(common, payloadOffset, bytes->size(), why)) {
    // Refused before the request table is consulted: the request stays pending
    // for a good answer.
    ZEL_TRACE_REPEATED("video sizes disagree", kChannel, 5,
                       "OnProcessReceivedVideoMessage: Refused a video message from server "
                           << Peer(session) << " for request ID: " << common.id << ": " << why);
    return;
  }
  Guid requestID;
  Olm::InterfaceRef<IZelMediaSource> source;

  if (common.mType == ZelMediaProtocol::kBinaryTransferSessionType_GOPIndex) {
    // Both a refused part and one that still waits for others end here, and the index request
    // stays outstanding in either case.
    if (ReassemblePartialVideoBuffer(header, payloadOffset, bytes, requestID, source) != 0) return;
    if (source) {
      uint64_t offset = 0;
      ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader whole;
      // The header is read again because a joined message has its own start of payload; the offset
      // found above belongs to the part that arrived last.
      if (::ZelCluster::ReadVideoBinaryTransferResponseHeader(bytes->data(), bytes->size(), offset,
                                                              whole)) {
        auto payload = WrapReceivedBytes(bytes, bytes->data() + offset, bytes->size() - offset);
        source->OnReceiveGOPIndexMessageBuffer(requestID, payload, common.qos);
      }
    }
    // Done even when the source is gone or the second read failed. The mark would otherwise stay
    // and the index would go on counting as requested.
    RemoveOutstandingGOPIndexRequest(common.qos.source, requestID);
    return;
  }
  // The report travels in the common header, so it is routed without looking at any payload.
  if (common.mType == ZelMediaProtocol::kBinaryTransferSessionType_QualityOfService) {
    OnQualityOfService(common.qos);
    return;
  }

  Olm::Result r = ReassemblePartialVideoBuffer(header, payloadOffset, bytes, requestID, source);
  // A failed reassembly leaves the request in the table, as it returns before RemoveRequest.
  if (r < 0) {
    ZEL_TRACE_REPEATED("reassembly failed", kChannel, 5,
                       "Failed to reassemble video buffer! Result:" << Hex(r));
    return;
  }
  // More parts are to come. The request has to stay until the last one, since the source is looked
  // up again for each part.
  if (r > 0) return;
  // The request is used up before delivery, so a second message with the same ID finds no source.
  // The reference held in source keeps it alive for the rest of this method.
  RemoveRequest(requestID);
  const std::string peer = Peer(session);
  auto concrete = Olm::InterfaceRef<internal::ClusterMediaSource>::QueryFrom(source);
  if (!source)
    MOX_TRACE(kChannel, 6,
              "OnProcessReceivedVideoMessage: Failed to find source for received video message "
              "from server "
                  << peer << " for request ID: " << requestID
                  << ". Pending Request already canceled on client.");
  auto whole = WrapReceivedBytes(bytes, bytes->data(), bytes->size());
  const auto& video = header.mRenderVideoResponseHeader;
  const size_t n = video.frames.size();
  // One frame goes to the frame cache and several go to the GOP cache. A message without frames is
  // not cached.
  const auto& cache = n == 1 ? mVideoFrameCache : mVideoGOPCache;
  if (n >= 1 && cache && whole) {
    Guid key;
    // A single frame carries two IDs. The second is the key when the source is known and its
    // identifier has no asset name; in other cases, including a source that is gone, it is the
    // first. Several frames are stored under the identifier of their group.
    if (n == 1)
      key = concrete && !concrete->GetRenderableSourceIdentifier().HasAssetName()
                ? video.frames[0].second
                : video.frames[0].first;
    else
      key = video.mGOPIdentifier;
    Kw::ImmutableString item, sub;
    Cache::CreateVideoCacheItemKey(key, video.quality, item, sub);
    // Stored before the source is tested, so data that arrives for a cancelled request is still
    // kept for later use.
    cache->Store(item, sub, whole);
  }
  if (!source) return;
  MOX_TRACE(kChannel, 6,
            "Video message received from server " << peer << " request ID: " << requestID
                                                  << " asset:" << common.qos.source);
  // The source gets the complete message including its header, not just the payload.
  Olm::Result decoded = source->OnReceiveVideoMessageBuffer(whole, requestID);
  MOX_ASSERT(Olm::ResultSucceeded(decoded),
             "OnProcessReceivedVideoMessage: Failed to decode video frame for request ID: " +
                 requestID.AsUTF8String() + " asset:" + common.qos.source.AsUTF8String(),
             "ZelMedia::ZelCluster::OnProcessReceivedVideoMessage");
}

// ---------------------------------------------------------------------------
// Audio message path

void ZelCluster::OnProcessReceivedAudioMessage(const moxtransport::SessionPtr& session,
                                               const moxtransport::ByteVectorPtr& bytes) {
  // Counterpart of the video path for audio, without a joining step. The message is given to its
  // source first and cached only if that succeeded.
  if (!bytes || bytes->empty()) return;
  uint64_t payloadOffset = 0;
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader header;
  std::string why;
  bool result = ::ZelCluster::ReadAudioBinaryTransferResponseHeader(bytes->data(), bytes->size(),
                                                                    payloadOffset, header, why);
  if (!result)
    ZEL_TRACE_REPEATED("audio header unreadable", kChannel, 5,
                       "OnProcessReceivedAudioMessage: Refused an audio message from server "
                           << Peer(session) << ": " << why);
  if (!MOX_ASSERT(
          result,
          "OnProcessReceivedAudioMessage: Failed to read audio binary transfer response header.",
          "ZelMedia::ZelCluster::OnProcessReceivedAudioMessage"))
    return;
  const auto& common = header.mBinaryTransferResponseHeader;
  MOX_TRACE("Zel.QualityOfService.Audio", 6, "Audio Binary Transfer: " << common.qos);
  // The sizes come first. Both tests run before the request table is touched, so a refused message
  // leaves its request pending for a better answer.
  if (!DeclaredSizesAgree(common, payloadOffset, bytes->size(), why) ||
      !AudioBlocksFit(header.mPrefetchAudioResponseHeader, bytes->size() - payloadOffset, why)) {
    ZEL_TRACE_REPEATED("audio sizes disagree", kChannel, 5,
                       "OnProcessReceivedAudioMessage: Refused an audio message from server "
                           << Peer(session) << " for request ID: " << common.id << ": " << why);
    return;
  }
  Guid requestID;
  Olm::InterfaceRef<IZelMediaSource> found;
  // A message of another type gives no source and leaves requestID at its initial value, so the
  // removal below does not hit the request it names.
  FindSourceAndRequestID(found, ZelMediaProtocol::kBinaryTransferSessionType_Audio, common,
                         requestID);
  // A source of a different class counts as not found, because only the concrete class can take
  // the audio buffer.
  auto source = Olm::InterfaceRef<internal::ClusterMediaSource>::QueryFrom(found);
  // Taken out before the source is tested, so the entry of a source that has gone does not remain
  // in the table.
  RemoveRequest(requestID);
  const std::string peer = Peer(session);
  if (!source) {
    MOX_TRACE(kChannel, 6,
              "OnProcessReceivedAudioMessage: Failed to find source for received audio message "
              "from server "
                  << peer << " for request ID: " << requestID
                  << ". Pending Request already canceled on client.");
    return;
  }
  const std::string asset = common.qos.source.AsUTF8String();
  MOX_TRACE(kChannel, 6,
            "Audio message received from server " << peer << " request ID: " << requestID
                                                  << ", asset:" << asset);
  auto whole = WrapReceivedBytes(bytes, bytes->data(), bytes->size());
  Olm::Result decoded = source->OnReceiveAudioMessageBuffer(whole, requestID);
  // Unlike video, audio that its source could not take is not stored, so the cache does not hand
  // it out again.
  if (!MOX_ASSERT(Olm::ResultSucceeded(decoded),
                  "OnProcessReceivedAudioMessage: Failed to decode audio block for request ID: " +
                      requestID.AsUTF8String() + " asset:" + asset,
                  "ZelMedia::ZelCluster::OnProcessReceivedAudioMessage"))
    return;
  if (!mAudioCache) return;
  const auto& blocks = header.mPrefetchAudioResponseHeader.mAudioBlocks;
  // Guards the front() call below, which is undefined on an empty list. The source has already
  // received the message by then, so only caching is skipped.
  if (!MOX_ASSERT(
          blocks.size() > 0,
          "OnProcessReceivedAudioMessage: Failed to store audio blocks since no audio block "
          "identifier exists for request ID: " +
              requestID.AsUTF8String() + " asset:" + asset,
          "ZelMedia::ZelCluster::OnProcessReceivedAudioMessage"))
    return;
  Kw::ImmutableString item, sub;
  // The whole message is stored once, under the ID of its first block; the other blocks get no
  // keys of their own here.
  Cache::CreateAudioCacheItemKey(blocks.front().id, item, sub);
  mAudioCache->Store(item, sub, whole);
}

}  // namespace ZelMedia
