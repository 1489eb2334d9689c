/*
 * Holds the receiving end of one file transfer and the record that bounds it. The manager fills a
 * TransferAnswer when it answers a sender, then passes it as a shared pointer to const, together
 * with the session, to FileTransferReceiver::Create. Single-file requests keep their responder
 * while they wait in a queue, and mMutex is the lock that the Lock& parameters refer to. The
 * static functions take a weak pointer, so a callback that outlives the receiver does not keep it
 * alive.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/MessageRegistrar.h"
#include "moxmarshal/Responder.h"
#include "moxtransport/Session.h"
#include "olm/MixHash.h"
#include "transfer/FileTransferProtocol.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia {

// Declared only: a shared_ptr member needs no complete type here, because its deleter is fixed
// where the object is created.
class BinaryNetworkSource;
namespace internal {
class ResumableFileSink;
}

// What the manager answered a sender for one transfer: the only destinations,
// offsets and job that the transfer's receiver will act on.
struct TransferAnswer {
  struct Destination {
    // Bytes already at the destination, as told to the sender; 0 means the file starts from its
    // first byte.
    uint64_t offset = 0;
    // Set when a resume record vouched for the first offset bytes.
    std::optional<Olm::HashValue> prefixState;
  };
  moxcore::utility::Guid transfer;
  // The URL of the resource the job server returned, which can be a newly created job and not the
  // one the request named.
  std::string jobURL;
  moxcore::filesupport::Dir uploadBase;
  // Holds one entry for each destination in the job's file list, with the same text the reply
  // gives the sender.
  std::map<std::string, Destination> destinations;  // by dest URI text
};
using TransferAnswerPtr = std::shared_ptr<const TransferAnswer>;

using AssetCallback = std::function<bool(const ZelCL::AssetName&, const std::u16string&,
                                         const std::function<void()>&)>;

// Receives the files of one transfer from its session, one at a time, and
// keeps the transfer's job and the asset's media locator informed.
class FileTransferReceiver : public std::enable_shared_from_this<FileTransferReceiver> {
 public:
  // Keeps the responder beside the data, so that a file can wait its turn and still be answered
  // when its copy has finished.
  struct SingleFileRequest {
    moxmarshal::Responder mResponder;
    FileTransferProtocol::ZelMediaTransferSingleFile mSingleFileData;
  };

  // The only way to get a receiver, since the constructor is private: weak_from_this works only
  // once a shared_ptr owns the object. The receiver calls finished with its own lock held, so that
  // function must not wait for the manager's lock.
  static std::shared_ptr<FileTransferReceiver> Create(
      const moxtransport::SessionPtr& session, const moxcore::utility::Guid& transfer,
      const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
      const AssetCallback& assetCallback, const std::function<void()>& finished,
      const TransferAnswerPtr& answer);
  ~FileTransferReceiver();

  // The manager calls this right after Create when its own refresh flag is off.
  void DisableRefreshMediaLocator();
  // The manager calls this with its own lock held, so nothing in it may wait for a thread that
  // needs that lock.
  void Cancel();
  // The manager compares the returned pointer with a closed session to find the transfer to
  // cancel.
  moxtransport::SessionPtr GetSession();

 private:
  using State = moxcore::utility::BinaryCopier::State;
  using Lock = moxcore::threads::RecursiveMutexLock;

  FileTransferReceiver() = default;
  void Start(const moxtransport::SessionPtr& session, const moxcore::utility::Guid& transfer,
             const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
             const AssetCallback& assetCallback, const std::function<void()>& finished,
             const TransferAnswerPtr& answer);

  void OnTransferSingleFile(moxmarshal::Responder& responder,
                            const FileTransferProtocol::ZelMediaTransferSingleFile& file);
  void ForceErrorInReceiverNetworkSource();
  void ForceErrorInReceiverFileSink();
  void AttemptToStartNextSingleFileTransfer(Lock& lock);
  void OnProgress(uint64_t bytesCopied, std::optional<uint64_t> total,
                  const SingleFileRequest& request, const std::u16string& path);
  void OnFinishedSingleFile(State state, const SingleFileRequest& request,
                            const std::u16string& path);
  void OnFinishedTransfer(State state, const SingleFileRequest& request,
                          const std::u16string& path);
  std::optional<moxcore::filesupport::File> GetFileForURL(const std::string& url);
  std::optional<std::string> CheckRequest(
      const FileTransferProtocol::ZelMediaTransferSingleFile& f);
  void EndTransfer(Lock& lock);
  ZelCL::ServerResourcePtr GetJobResource(
      const FileTransferProtocol::ZelMediaTransferSingleFile& f);

  static void WeakRefToStrongRefCall_OnTransferSingleFile(
      const std::weak_ptr<FileTransferReceiver>& weak, moxmarshal::Responder& responder,
      const FileTransferProtocol::ZelMediaTransferSingleFile& file);
  static void WeakRefToStrongRefCall_OnProgress(const std::weak_ptr<FileTransferReceiver>& weak,
                                                uint64_t bytesCopied, std::optional<uint64_t> total,
                                                const SingleFileRequest& request,
                                                const std::u16string& path);
  static void WeakRefToStrongRefCall_OnFinishedSingleFile(
      const std::weak_ptr<FileTransferReceiver>& weak, State state,
      const SingleFileRequest& request, const std::u16string& path);
  static void WeakRefToStrongRefCall_OnFinishedTransfer(
      const std::weak_ptr<FileTransferReceiver>& weak, State state,
      const SingleFileRequest& request, const std::u16string& path);
  static void WeakRefToStrongRefCall_ForceErrorInReceiverNetworkSource(
      const std::weak_ptr<FileTransferReceiver>& weak);
  static void WeakRefToStrongRefCall_ForceErrorInReceiverFileSink(
      const std::weak_ptr<FileTransferReceiver>& weak);

  std::deque<SingleFileRequest> mRequestQueue;
  // Recursive, so a method that holds it can call another one that takes it again on the same
  // thread.
  moxcore::threads::RecursiveMutex mMutex;
  moxcore::utility::Guid mTransferGuid;
  moxtransport::SessionPtr mSession;
  uint64_t mLastProgressTime = 0;
  std::shared_ptr<BinaryNetworkSource> mNetworkSource;
  std::shared_ptr<internal::ResumableFileSink> mFileSink;
  std::shared_ptr<moxcore::utility::BinaryCopier> mCopier;
  Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration> mConfiguration;
  AssetCallback mAssetCallback;
  std::function<void()> mFinishedFunction;
  bool mForceErrorInNetworkSource = false;
  bool mForceErrorInFileSink = false;
  bool mRefreshMediaLocator = true;
  // Ours: what was answered, the serial executor for posted finishes, the
  // registration tokens, and whether the transfer has ended or was cancelled.
  TransferAnswerPtr mAnswer;
  moxcore::threads::AsyncExecutorPtr mExecutor;
  std::shared_ptr<moxmarshal::MessageRegistrar> mRegistrar;
  std::vector<std::pair<std::string, moxmarshal::MessageRegistrar::Token>> mRegistrations;
  bool mEnded = false;
  bool mFileInProgress = false;
  bool mCancelled = false;
};

// Points the media locator at the uploaded file on the central server.
void UpdateMediaLocator(const moxcore::utility::ImmutableString& mediaLocatorID,
                        const moxcore::utility::ImmutableString& mediaLocatorURL);

}  // namespace ZelMedia
