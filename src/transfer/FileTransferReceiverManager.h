/*
 * Declares the manager that receives uploads over a transport server and answers questions about
 * them through message responders. Session events and messages enter through static functions
 * holding a weak or strong pointer to the manager, and these have member handlers as counterparts.
 * Sessions are tracked by numeric id, while receivers and remembered answers are tracked by
 * transfer Guid, with one recursive mutex in the manager for this shared state. Create comes
 * first, since the constructor and Start are private. The free functions at the end take
 * everything they need as arguments, so placement and resume offsets can be exercised without a
 * running manager.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/Responder.h"
#include "moxtransport/Server.h"
#include "moxtransport/Session.h"
#include "moxtransport/SocketTransport.h"
#include "transfer/FileTransferProtocol.h"
#include "transfer/FileTransferReceiver.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia {

namespace Test {
class FileTransferReceiverManagerProbe;
}

// The debug-database switch under which the four test messages are served.
ZELMEDIA_EXPORT extern const char* const kFileTransferTestMessagesSwitch;

// The media server's side of file transfer: accepts the binary-transfer
// sessions of uploads, answers where each file goes and where it resumes, and
// runs one receiver per transfer.
class ZELMEDIA_EXPORT FileTransferReceiverManager
    : public std::enable_shared_from_this<FileTransferReceiverManager> {
 public:
  // The two ports have the same type and sit side by side, so swapping them at a call site
  // compiles without complaint.
  static std::shared_ptr<FileTransferReceiverManager> Create(
      const moxcore::threads::AsyncExecutorPtr& executor,
      const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
      const AssetCallback& assetCallback, uint16_t binaryTransferPort, uint16_t secondPort,
      const moxtransport::ServerPtr& server);
  // Runs when the last shared_ptr is released; callbacks that hold weak pointers do not delay it.
  // By then shared_from_this can no longer produce an owner, so teardown code has to work on the
  // members directly.
  ~FileTransferReceiverManager();

 private:
  friend class Test::FileTransferReceiverManagerProbe;
  using Lock = moxcore::threads::RecursiveMutexLock;
  using Guid = moxcore::utility::Guid;
  using Items = std::vector<FileTransferProtocol::ZelFileTransferItem>;

  // Per-session bookkeeping, stored by value in mHandshakeHandlerIDs. A new entry starts with
  // handshakeDone false, so a session counts as not yet introduced until code sets the flag.
  struct SessionHandlers {
    Guid dataHandler;
    Guid closedHandler;
    bool handshakeDone = false;
  };

  FileTransferReceiverManager();
  // Separate from the constructor because weak_from_this and shared_from_this only work once a
  // shared_ptr owns the object. Binding callbacks to a weak pointer inside the constructor would
  // give them an empty one.
  void Start(const moxcore::threads::AsyncExecutorPtr& executor,
             const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
             const AssetCallback& assetCallback, uint16_t binaryTransferPort, uint16_t secondPort,
             const moxtransport::ServerPtr& server);
  // A Lock reference in a signature means the caller already holds the lock and keeps it across
  // the call, so a lookup and the change that follows form one critical section.
  void RegisterMessages(Lock& lock);

  moxtransport::TransportError OnSessionOpened(const moxtransport::SessionPtr& session);
  moxtransport::TransportError OnSessionHandshakeReceived(const moxtransport::SessionPtr& session,
                                                          const moxtransport::ByteVectorPtr& bytes);
  // Shared pointers for the session and the bytes let a queued call hold copies, keeping both
  // alive until it runs.
  moxtransport::TransportError OnSessionHandshakeReceivedOnSafeThread(
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  // The raw session pointer owns nothing and may outlast its object when the call is deferred. The
  // id is passed separately and has the key type of mHandshakeHandlerIDs, so bookkeeping can be
  // found without dereferencing the pointer.
  void OnSessionClosedOnSafeThread(uint64_t sessionId, const moxtransport::Session* session);
  void CloseSession(const moxtransport::SessionPtr& session, Lock& lock);

  void OnGetFileStateOnReceiver(moxmarshal::Responder& responder, const Guid& transfer,
                                const FileTransferProtocol::ZelFileTransferJobRequest& request);
  // There is no responder here, so a cancel for an unknown transfer has no way to report that to
  // its sender.
  void OnTransferCancelled(const Guid& transfer);
  // The transfer id alone cannot tell an older receiver from a newer one under the same id; the
  // weak pointer can, without prolonging the receiver's life.
  void OnTransferFinished(const Guid& transfer, const std::weak_ptr<FileTransferReceiver>& which);
  void DeleteTransfer(const Guid& transfer, Lock& lock);
  void OnGetActiveReceivers(moxmarshal::Responder& responder);
  void OnGetIsTransferDestroyed(moxmarshal::Responder& responder, const Guid& transfer);
  void OnGetFileHash(moxmarshal::Responder& responder, const std::string& relativePath,
                     const Guid& transfer);
  void DisableRefreshMediaLocator();
  // The pair has a const Guid because that is the map's exact element type. With a plain Guid,
  // each call would build a temporary pair, copying the key and the shared_ptr.
  static Guid SelectKey(const std::pair<const Guid, std::shared_ptr<FileTransferReceiver>>& entry);
  void OnTransferFilesRequest(moxmarshal::Responder& responder,
                              const FileTransferProtocol::ZelMediaTransferFilesRequest& request);

  void OnGetOrCreateFileTransferJob(moxmarshal::Responder& responder, const Guid& transfer,
                                    const moxcore::utility::ImmutableString& jobURL,
                                    const moxcore::utility::ImmutableString& productionID,
                                    const Items& items);
  // Both request and transfer are Guids, so the compiler will not notice if they are exchanged.
  // The responder travels along so the original requester can be answered from here.
  void OnTransferJobResponseReceived(const Guid& request, int32_t result,
                                     const ZelCL::ServerResourcePtr& resource,
                                     const ZelCL::ResponsePtr& response,
                                     moxmarshal::Responder& responder, const Guid& transfer);
  FileTransferProtocol::FileAndOffset GetFileAndOffset(
      const Guid& transfer, const FileTransferProtocol::ZelFileTransferItem& item);
  TransferAnswerPtr FindAnswer(const Guid& transfer, Lock& lock) const;
  // mAnswers and mAnswerOrder have to change together: an id missing from the order could not be
  // evicted by age. With 4096 answers kept, storing one for a further transfer pushes out the
  // oldest.
  void StoreAnswer(const TransferAnswerPtr& answer, Lock& lock);

  // Binding a weak pointer avoids a cycle in which a registered callback keeps the manager alive.
  // Locking it yields an owner for the duration of the call, or null once the manager is gone.
  static moxtransport::TransportError WeakRefToStrongRefCall_OnSessionOpened(
      const std::weak_ptr<FileTransferReceiverManager>& weak,
      const moxtransport::SessionPtr& session);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnSessionHandshakeReceived(
      const std::weak_ptr<FileTransferReceiverManager>& weak,
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  // The closing member handler returns void, so the TransportError has to be supplied at this
  // level.
  static moxtransport::TransportError WeakRefToStrongRefCall_OnSessionClosed(
      const std::weak_ptr<FileTransferReceiverManager>& weak, uint64_t sessionId,
      const moxtransport::Session* session);
  static void WeakRefToStrongRefCall_OnGetFileStateOnReceiver(
      const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
      const Guid& transfer, const FileTransferProtocol::ZelFileTransferJobRequest& request);
  static void WeakRefToStrongRefCall_OnTransferCancelled(
      const std::weak_ptr<FileTransferReceiverManager>& weak, const Guid& transfer);
  static void WeakRefToStrongRefCall_OnGetActiveReceivers(
      const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder);
  static void WeakRefToStrongRefCall_OnGetIsTransferDestroyed(
      const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
      const Guid& transfer);
  static void WeakRefToStrongRefCall_OnGetFileHash(
      const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
      const std::string& relativePath, const Guid& transfer);
  static void WeakRefToStrongRefCall_DisableRefreshMediaLocator(
      const std::weak_ptr<FileTransferReceiverManager>& weak);
  // Takes a strong pointer despite its name, so the manager exists for the whole call. A callback
  // that stores this pointer also extends the manager's life until the callback is released.
  static void WeakRefToStrongRefCall_OnCreateFileTransferJobOnZelS(
      const std::shared_ptr<FileTransferReceiverManager>& strong, moxmarshal::Responder& responder,
      const Guid& transfer, const moxcore::utility::ImmutableString& jobURL,
      const moxcore::utility::ImmutableString& productionID, const Items& items);
  static void WeakRefToStrongRefCall_OnTransferJobResponseReceived(
      const std::shared_ptr<FileTransferReceiverManager>& strong, const Guid& request,
      int32_t result, const ZelCL::ServerResourcePtr& resource, const ZelCL::ResponsePtr& response,
      moxmarshal::Responder& responder, const Guid& transfer);

  // Recursive, so a handler that already holds it can call another locking method on the same
  // thread. Being declared first, it is destroyed after the other members.
  moxcore::threads::RecursiveMutex mMutex;
  moxtransport::SocketTransport::Ptr mTransport;
  moxtransport::ServerPtr mServer;
  Guid mSessionOpenedHandlerID;
  Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration> mConfiguration;
  // The base directory, mount label and mount path describe one location and match the three
  // outputs of GetBinaryFileCopyBaseDirectoryAndMountPoint, so they belong to the same lookup.
  moxcore::filesupport::Dir mUploadBase;
  std::string mMountLabel;
  std::string mMountPath;
  uint16_t mBinaryTransferPort = 0;
  uint16_t mSecondPort = 0;
  AssetCallback mAssetCallback;
  std::map<uint64_t, SessionHandlers> mHandshakeHandlerIDs;
  // Owning references: an entry here keeps its receiver alive.
  std::map<Guid, std::shared_ptr<FileTransferReceiver>> mActiveReceivers;
  moxcore::threads::AsyncExecutorPtr mExecutor;
  // Weak references, so remembering a finished transfer does not hold its receiver in memory. An
  // expired entry means the receiver object has been destroyed, while one that still locks means
  // something else owns it.
  std::map<Guid, std::weak_ptr<FileTransferReceiver>> mFinishedReceivers;
  bool mRefreshMediaLocator = true;
  // Ours: the answers given, newest last, and the registration tokens.
  std::map<Guid, TransferAnswerPtr> mAnswers;
  // The map sorts by Guid and knows nothing of age, so this queue holds the order, with the oldest
  // id at the front.
  std::deque<Guid> mAnswerOrder;
  std::shared_ptr<moxmarshal::MessageRegistrar> mRegistrar;
  // Declared after mRegistrar and therefore destroyed before it, so the tokens go while this
  // object's reference to the registrar still exists.
  std::vector<std::pair<std::string, moxmarshal::MessageRegistrar::Token>> mRegistrations;
};

// At most this many transfers' answers are kept; the oldest goes first.
constexpr size_t kMaxKeptTransferAnswers = 4096;

// The upload location, in the manager's unit and reachable for tests.
ZELMEDIA_EXPORT bool GetBinaryFileCopyBaseDirectoryAndMountPoint(
    const ZelCluster::MountPointMap& mountPoints, moxcore::filesupport::Dir& uploadBase,
    std::string& mountLabel, std::string& mountPath);
ZELMEDIA_EXPORT std::string CommonParentPath(
    const std::vector<FileTransferProtocol::ZelFileTransferItem>& items,
    std::string& lastFolderName);
// mountPath is the local path of the mount point that holds base; the path
// below the mount point is the file's full path with that prefix removed.
ZELMEDIA_EXPORT bool GetDefaultLocation(const std::u16string& relative,
                                        const moxcore::filesupport::Dir& base,
                                        const moxcore::utility::Guid& transfer,
                                        const std::u16string& mountLabel,
                                        const std::string& mountPath,
                                        moxcore::utility::ImmutableString& destination);
// Destinations for every item of a request, in order; false (and no
// destinations) when one cannot be placed or two items share one.
ZELMEDIA_EXPORT bool AssignDestinations(
    const std::vector<FileTransferProtocol::ZelFileTransferItem>& items,
    const moxcore::filesupport::Dir& base, const moxcore::utility::Guid& transfer,
    const std::string& mountLabel, const std::string& mountPath,
    std::vector<FileTransferProtocol::ZelFileTransferItem>& out);

namespace internal {
// The resume offset of one item, verified against its resume record.
ZELMEDIA_EXPORT FileTransferProtocol::FileAndOffset ComputeFileAndOffset(
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const moxcore::filesupport::Dir& uploadBase, const moxcore::utility::Guid& transfer,
    const FileTransferProtocol::ZelFileTransferItem& item, TransferAnswer::Destination* answered);
}  // namespace internal

}  // namespace ZelMedia
