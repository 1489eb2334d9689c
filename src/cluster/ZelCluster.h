#pragma once
// The process-wide connection manager between the library and the render nodes.
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/ClusterContracts.h"
#include "cluster/DelayedCalls.h"
#include "cluster/MessageReassembly.h"
#include "cluster/ReceivedWorkBound.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "kw/DataCache.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Mutex.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/threads/RepeatDelayFunction.h"
#include "moxcore/threads/ThreadAnnotations.h"
#include "moxcore/utility/Guid.h"
#include "moxtransport/Session.h"
#include "moxtransport/SocketTransport.h"
#include "olm/OlmUnknown.h"
#include "zelcl/ZelCL.h"

namespace moxmarshal {
class RPCClient;
}

namespace ZelMedia {

// Every random choice of the cluster: never the same index twice in a row.
class ZELMEDIA_EXPORT RandomIndexPicker {
 public:
  RandomIndexPicker();  // seeded from the time and the process id
  explicit RandomIndexPicker(uint32_t seed);
  static RandomIndexPicker& Instance();

  int64_t Pick(uint32_t count);
  int32_t GetLastPick() const { return mLastPick.load(); }
  // Tests restart the process-wide picker from a known state.
  void Reseed(uint32_t seed);

 private:
  std::atomic<int32_t> mLastPick{-1};
  moxcore::threads::Mutex mMutex;
  std::mt19937 mGenerator GUARDED_BY(mMutex);
};

class ZELMEDIA_EXPORT ZelCluster : public boost::enable_shared_from_this<ZelCluster> {
 public:
  using Ptr = boost::shared_ptr<ZelCluster>;
  using WeakPtr = boost::weak_ptr<ZelCluster>;
  using Guid = moxcore::utility::Guid;
  using NodeList = std::vector<ZelCL::RenderNode>;

  class ZELMEDIA_EXPORT RPCClient {
   public:
    RPCClient(std::shared_ptr<moxmarshal::RPCClient> client, std::string ip, uint16_t port);
    virtual ~RPCClient();
    const std::string& GetIPAddress() const { return mServerIPAddress; }
    uint16_t GetPort() const { return mPort; }
    const std::shared_ptr<moxmarshal::RPCClient>& GetRPCClient() const { return mRPCClient; }

    std::shared_ptr<moxmarshal::RPCClient> mRPCClient;
    std::string mServerIPAddress;
    uint16_t mPort;
  };
  using RPCClientPtr = std::shared_ptr<RPCClient>;

  struct BinaryTransfer {
    moxtransport::SessionPtr mBinaryTransferSession;
    Guid mDataHandler;
    Guid mSessionClosedHandler;
  };

  struct ZelMediaInfoItem {
    Olm::WeakReference mWeakRef;
    Guid mGuid;
  };
  using ZelMediaInfoItemList = std::vector<ZelMediaInfoItem>;

  struct ClientServerConnection {
    ClientServerConnection() = default;
    explicit ClientServerConnection(const ZelCL::RenderNode& node) : mRenderNode(node) {}
    ZelCL::RenderNode mRenderNode;
    RPCClientPtr mRPCClient;
    moxtransport::SessionPtr mRPCSession;
    Guid mRPCSessionClosedHandler;
    BinaryTransfer mVideoBinaryTransfer;
    BinaryTransfer mAudioBinaryTransfer;
    ZelMediaInfoItemList mZelMediaInfoItems;
    uint64_t mRPCSessionID = 0;
    bool mIsAvailable = false;
  };

  static Ptr GetInstance();
  static Ptr Create(const NodeList& nodes);
  virtual ~ZelCluster();

  void Init(const NodeList& nodes);
  Guid GetSessionID() const;

  RPCClientPtr AddSource(const Olm::WeakReference& mediaInfo, const Guid& id);
  void RemoveSource(const Guid& id);
  bool GetRenderNode(const Guid& uid, ZelCL::RenderNode& out);
  bool GetAvailableRenderNode(ZelCL::RenderNode& out);
  RPCClientPtr GetRPCClient(const Guid& id);
  Olm::InterfaceRef<IZelMediaInfo> GetZelMediaInfo(
      const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
  moxtransport::SessionPtr GetAudioBTSSession();

  // Request table.
  void AddRequest(const Olm::WeakReference& source, const Guid& requestID);
  void RemoveRequest(const Guid& requestID);
  Olm::InterfaceRef<IZelMediaSource> FindSource(const Guid& requestID);
  void FindSourceAndRequestID(Olm::InterfaceRef<IZelMediaSource>& source, int32_t expectedType,
                              const ZelMediaProtocol::ZelMediaBinaryTransferResponseHeader& header,
                              Guid& requestID);
  Guid AddOutstandingGOPIndexRequest(Guid& requestID,
                                     const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                     const Olm::WeakReference& source);
  bool HasOutstandingGOPIndexRequest(
      const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
  void RemoveOutstandingGOPIndexRequest(
      const ZelMediaProtocol::RenderableSourceIdentifier& identifier, const Guid& requestID);
  void CancelAllRequests();
  size_t GetRequestCount() const;

  // Runs the task on the IO executor, the one that carries reconnection and
  // media-info refreshing; dropped once the executor was shut down.
  void PostTask(std::function<void()> task);

  // Quality of service, from either road.
  void OnQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report);

  // The message paths as a session's data handler drives them, minus the post
  // to the executor; tests and fuzz targets enter here.
  void OnProcessReceivedVideoMessage(const moxtransport::SessionPtr& session,
                                     const moxtransport::ByteVectorPtr& bytes);
  void OnProcessReceivedAudioMessage(const moxtransport::SessionPtr& session,
                                     const moxtransport::ByteVectorPtr& bytes);

  // Multi-part video messages are held and joined by MessageReassembly; these
  // names stay for the callers, tests and fuzz targets that reach them here.
  using PartialLimits = MessageReassembly::Limits;
  using PartialVideoBuffer = MessageReassembly::PartialVideoBuffer;
  using PartialVideoBufferSet = MessageReassembly::PartialVideoBufferSet;
  using PartialVideoBufferCopier = MessageReassembly::PartialVideoBufferCopier;
  static void SetPartialLimitsForTesting(const PartialLimits& limits);
  static PartialLimits GetPartialLimits();
  size_t GetPartialMessageCount() const;
  uint64_t GetPartialBytesHeld() const;
  Olm::Result ReassemblePartialVideoBuffer(
      const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
      uint64_t payloadOffset, moxtransport::ByteVectorPtr& bytes, Guid& requestID,
      Olm::InterfaceRef<IZelMediaSource>& source);

  std::shared_ptr<Kw::DataCache> GetVideoFrameCache() const { return mVideoFrameCache; }
  std::shared_ptr<Kw::DataCache> GetVideoGOPCache() const { return mVideoGOPCache; }
  std::shared_ptr<Kw::DataCache> GetAudioBufferCache() const { return mAudioCache; }
  std::shared_ptr<Kw::DataCache> GetAudioCache() const { return mAudioCache; }

  // For tests: what exists of each node's connection.
  struct NodeState {
    bool rpcSession = false;
    bool videoSession = false;
    bool audioSession = false;
    bool available = false;
    size_t items = 0;
    std::vector<Guid> itemGuids;  // of the media infos registered, in list order
  };
  bool HasTransport() const;
  std::map<Guid, NodeState> GetNodeStates() const;
  size_t GetPendingConnectCount() const;
  moxcore::threads::AsyncExecutorPtr GetIOExecutor() const { return mIOExecutor; }
  moxcore::threads::AsyncExecutorPtr GetCPUExecutor() const { return mCPUExecutor; }
  // Tests hold the processing of received messages back, without holding
  // their delivery, on an executor of their own (empty: the CPU executor).
  void SetReceivedWorkExecutorForTesting(moxcore::threads::AsyncExecutorPtr executor);

 private:
  ZelCluster();

  // What Create hands out is an alias of the cluster held by a Keeper: when
  // the last holder lets go, the Keeper stops the cluster at once, however
  // much of its own queued work still holds the object itself.
  struct Keeper;
  // Closes every session, stops the transport, drops the queued tasks and
  // waits out the running ones (not counting the caller's own), so that
  // nothing of the cluster runs once it returns. Runs once.
  void Stop();
  // A holder's reference, for the callbacks that keep the cluster as a holder
  // does; empty once it is stopping.
  Ptr HeldSelf() const { return mHeldSelf.lock(); }

  // Connection sequence.
  void InitConnection(const ZelCL::RenderNode& node);
  void RequestRateLimit(const Guid& uid);
  using RateLimitCompletion = std::function<void(int32_t, const Guid&, float)>;
  void OnRateLimitResourceLoaded(const Guid& request, int32_t result,
                                 const ZelCL::ServerResourcePtr& resource, const Guid& uid,
                                 const RateLimitCompletion& completion);
  void OnRateLimitEnclosureLoaded(int32_t result, const ZelCL::ServerResourcePtr& resource,
                                  const Guid& uid, const RateLimitCompletion& completion);
  void DoCreateRPCSession(int32_t code, const Guid& uid, float rateLimit);
  void OnConnectToServerOK(const moxcore::serialization::VariantPtr& result, const Guid& clientID);
  void OnConnectToServerFailed(int32_t error, const std::u16string& text, const Guid& clientID);
  Olm::Result CreateVideoBinaryTransferSession(
      const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& handshake);
  Olm::Result CreateAudioBinaryTransferSession(
      const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& handshake);
  Olm::Result CreateBinaryTransferSession(
      const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& handshake, bool video);
  void OnVideoBinaryTransferHandshakeMessageReceived(
      const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& sent,
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  void OnAudioBinaryTransferHandshakeMessageReceived(
      const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& sent,
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  void OnReconnect(uint64_t rpcSessionID);
  void OnRefreshConnection(const ZelMediaInfoItemList& items);
  bool GetZelMediaInfoListFromRPCSessionID(uint64_t rpcSessionID, ZelMediaInfoItemList& out);
  static void RemoveHandlers(ClientServerConnection& csc);

  // A connection step that gets no answer in time, and the pace of
  // reconnecting a node that keeps failing. Guarded by mMutex.
  enum class Step { None, ConnectToServer, VideoHandshake, AudioHandshake };
  struct NodeWatch {
    uint64_t attempt = 0;  // moves with every InitConnection of the node
    Step step = Step::None;
    bool mismatch = false;  // an echo of this step did not match
    uint32_t failures = 0;  // reconnects since the node was last available for a while
    bool available = false;
    std::chrono::steady_clock::time_point availableSince;
  };
  void WatchStepLocked(const Guid& uid, Step step) REQUIRES(mMutex);
  void OnStepTimeout(const Guid& uid, uint64_t attempt, Step step);
  void NoteMismatch(const Guid& uid);
  std::chrono::milliseconds NextReconnectDelayLocked(const Guid& uid) REQUIRES(mMutex);
  void OnBinaryTransferSessionClosed(const moxtransport::SessionPtr& session);

  // The ends of callbacks that hold only a weak reference to the cluster.
  void OnRPCServerConnectionClosed(const moxtransport::SessionPtr& session);
  // `bound` counts what the session has queued and holds its reads back.
  void OnReceiveVideoMessage(const moxtransport::SessionPtr& session,
                             const moxtransport::ByteVectorPtr& bytes,
                             const ReceivedWorkBound::Ptr& bound);
  void OnReceiveAudioMessage(const moxtransport::SessionPtr& session,
                             const moxtransport::ByteVectorPtr& bytes,
                             const ReceivedWorkBound::Ptr& bound);
  void PostQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report);
  moxcore::threads::AsyncExecutorPtr ReceivedWorkExecutor() const;

  // Every callback the cluster hands out enters through this: it calls `Member`
  // while the cluster lives and otherwise traces the trampoline `name` (the
  // member's name) on `channel` and drops the call.
  template <auto Member, typename... Args>
  static moxtransport::TransportError WeakRefToStrongRefCall(const char* name, const char* channel,
                                                             const WeakPtr& weak,
                                                             const Args&... args);

  mutable moxcore::threads::RecursiveMutex mMutex;
  std::shared_ptr<moxtransport::SocketTransport> mSocketTransport GUARDED_BY(mMutex);
  // client id -> render-node id
  std::map<Guid, Guid> mConnectToServerRequestMap GUARDED_BY(mMutex);
  std::map<Guid, ClientServerConnection> mClientServerConnectionMap GUARDED_BY(mMutex);
  std::map<Guid, Olm::WeakReference> mRequestMap GUARDED_BY(mMutex);
  // Guarded by the process-wide reassembly lock, not mMutex.
  MessageReassembly mPartialVideoBuffers;
  std::set<ZelMediaProtocol::RenderableSourceIdentifier> mOutstandingGOPIndexRequests
      GUARDED_BY(mMutex);
  moxcore::threads::AsyncExecutorPtr mCPUExecutor;
  moxcore::threads::AsyncExecutorPtr mIOExecutor;
  mutable std::mutex mReceivedWorkExecutorMutex;
  moxcore::threads::AsyncExecutorPtr mReceivedWorkExecutorForTesting;
  std::shared_ptr<Kw::DataCache> mVideoFrameCache;
  std::shared_ptr<Kw::DataCache> mVideoGOPCache;
  std::shared_ptr<Kw::DataCache> mAudioCache;
  // Media infos read it under their own lock, so it has a lock of its own.
  mutable moxcore::threads::Mutex mSessionIDMutex;
  Guid mSessionID GUARDED_BY(mSessionIDMutex);
  uint64_t mInstanceGeneration = 0;
  WeakPtr mHeldSelf;
  std::atomic<bool> mStopped{false};
  std::map<Guid, NodeWatch> mNodeWatch GUARDED_BY(mMutex);
  DelayedCalls mDelayedCalls;
  std::unique_ptr<moxcore::threads::RepeatDelayFunction> mPartialExpiry;
  // Our own registration, unregistered by token.
  uint64_t mQualityOfServiceToken GUARDED_BY(mMutex) = 0;
};

ZELMEDIA_EXPORT void InitializeZelCluster(const std::vector<ZelCL::RenderNode>& nodes);
ZELMEDIA_EXPORT void TerminateZelCluster();
ZELMEDIA_EXPORT bool GetRenderNode(const moxcore::utility::Guid& uid, ZelCL::RenderNode& out);
ZELMEDIA_EXPORT bool GetAvailableRenderNode(ZelCL::RenderNode& out);
ZELMEDIA_EXPORT void CancelAllRequests();

}  // namespace ZelMedia
