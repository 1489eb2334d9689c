#pragma once
// The process-wide connection manager between the library and the render nodes.
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/ClusterContracts.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "kw/DataCache.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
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
  std::mutex mMutex;
  std::mt19937 mGenerator;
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
  };
  bool HasTransport() const;
  std::map<Guid, NodeState> GetNodeStates() const;
  size_t GetPendingConnectCount() const;
  moxcore::threads::AsyncExecutorPtr GetIOExecutor() const { return mIOExecutor; }

 private:
  ZelCluster();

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

  // Trampolines.
  static void WeakRefToStrongRefCall_OnConnectToServerOK(
      const moxcore::serialization::VariantPtr& result, const Guid& clientID, const WeakPtr& weak);
  static void WeakRefToStrongRefCall_OnConnectToServerFailed(int32_t error,
                                                             const std::u16string& text,
                                                             const Guid& clientID,
                                                             const WeakPtr& weak);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnRPCServerConnectionClosed(
      const WeakPtr& weak, const moxtransport::SessionPtr& session);
  static moxtransport::TransportError
  WeakRefToStrongRefCall_OnVideoBinaryTransferHandshakeMessageReceived(
      const WeakPtr& weak, const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& sent,
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  static moxtransport::TransportError
  WeakRefToStrongRefCall_OnAudioBinaryTransferHandshakeMessageReceived(
      const WeakPtr& weak, const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake& sent,
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnReceiveVideoMessage(
      const WeakPtr& weak, const moxtransport::SessionPtr& session,
      const moxtransport::ByteVectorPtr& bytes);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnReceiveAudioMessage(
      const WeakPtr& weak, const moxtransport::SessionPtr& session,
      const moxtransport::ByteVectorPtr& bytes);
  static void WeakRefToStrongRefCall_OnReconnect(const WeakPtr& weak, uint64_t rpcSessionID);
  static void WeakRefToStrongRefCall_OnRefreshConnection(const WeakPtr& weak,
                                                         const ZelMediaInfoItemList& items);

  std::shared_ptr<moxtransport::SocketTransport> mSocketTransport;
  std::map<Guid, Guid> mConnectToServerRequestMap;  // client id -> render-node id
  std::map<Guid, ClientServerConnection> mClientServerConnectionMap;
  mutable moxcore::threads::RecursiveMutex mMutex;
  moxcore::threads::AsyncExecutorPtr mCPUExecutor;
  moxcore::threads::AsyncExecutorPtr mIOExecutor;
  std::shared_ptr<Kw::DataCache> mVideoFrameCache;
  std::shared_ptr<Kw::DataCache> mVideoGOPCache;
  std::shared_ptr<Kw::DataCache> mAudioCache;
  // Media infos read it under their own lock, so it has a lock of its own.
  mutable std::mutex mSessionIDMutex;
  Guid mSessionID;
  uint64_t mInstanceGeneration = 0;
};

ZELMEDIA_EXPORT void InitializeZelCluster(const std::vector<ZelCL::RenderNode>& nodes);
ZELMEDIA_EXPORT void TerminateZelCluster();
ZELMEDIA_EXPORT bool GetRenderNode(const moxcore::utility::Guid& uid, ZelCL::RenderNode& out);
ZELMEDIA_EXPORT bool GetAvailableRenderNode(ZelCL::RenderNode& out);

}  // namespace ZelMedia
