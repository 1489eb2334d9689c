#pragma once
// Uploads the local files of one asset to a media server: asks the receiver
// what it already holds, then streams each file's missing bytes over a
// binary-transfer session once the receiver has accepted that file.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/Session.h"
#include "moxtransport/SocketTransport.h"
#include "transfer/BinaryFileSource.h"
#include "transfer/BinaryNetworkSink.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferProtocol.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia {

namespace Test {
class TestFileTransfer;
class FileTransferSenderProbe;
}  // namespace Test

// One sender serves one transfer Guid. The finished function runs at most
// once, with Completed, Failed or Cancelled; once there the sender only waits
// to be released. An interrupted upload resumes with a new sender made with
// the same Guid, the identifiers recorded in the first run and its job URL.
//
// The finished and progress functions run with the sender's lock held, on
// the sender's own threads: they must stay cheap and must not wait for
// another thread that calls into this sender (calling it from the same
// thread is fine).
class ZELMEDIA_EXPORT FileTransferSender : public std::enable_shared_from_this<FileTransferSender> {
 public:
  enum State : int32_t {
    kState_NotStarted = 0,
    kState_Running = 1,
    kState_Paused = 2,
    kState_Completed = 3,
    kState_Failed = 4,
    kState_Cancelled = 5,
  };
  using FinishedFunction = std::function<void(State)>;
  // (src, file bytes done, file size, job bytes done, job bytes total)
  using ProgressFunction =
      std::function<void(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t)>;

  static bool IsFinished(State state) { return state >= kState_Completed && state < 6; }

  // Connects the RPC session at once (within the transport's connect
  // time-out); an unreachable receiver shows when Start fails.
  static std::shared_ptr<FileTransferSender> Create(
      const moxcore::filesupport::Dir& rootDir, const std::vector<FileTransferIdentifier>& files,
      const moxcore::utility::Guid& transferGuid,
      const moxcore::utility::ImmutableString& mediaLocatorID, const ZelCL::AssetName& asset,
      const moxcore::utility::ImmutableString& productionID,
      const moxcore::utility::ImmutableString& jobURL, const std::string& host,
      uint16_t binaryTransferPort, uint16_t rpcPort, FinishedFunction finished,
      ProgressFunction progress);
  ~FileTransferSender();
  FileTransferSender(const FileTransferSender&) = delete;
  FileTransferSender& operator=(const FileTransferSender&) = delete;

  // Only from NotStarted; true when the job request was sent.
  bool Start();
  void Pause();
  // Only from Paused.
  void Resume();
  void Cancel();
  State GetState();
  const moxcore::utility::Guid& GetTransferGuid() const { return mTransferGuid; }
  moxcore::utility::ImmutableString GetJobURL();
  void ResetJobURL();
  const FileTransferProtocol::ZelFileTransferJobResponse& GetJobResponse() const {
    return mJobResponse;
  }
  void SetFinishedFunction(FinishedFunction finished);
  void SetProgressFunction(ProgressFunction progress);

 private:
  friend class Test::TestFileTransfer;
  friend class Test::FileTransferSenderProbe;
  using Lock = moxcore::threads::RecursiveMutexLock;
  using CopierState = moxcore::utility::BinaryCopier::State;
  using WeakPtr = std::weak_ptr<FileTransferSender>;
  enum class EntryCheck { kComplete, kIncomplete, kBroken };

  FileTransferSender(const moxcore::filesupport::Dir& rootDir,
                     const std::vector<FileTransferIdentifier>& files,
                     const moxcore::utility::Guid& transferGuid,
                     const moxcore::utility::ImmutableString& mediaLocatorID,
                     const ZelCL::AssetName& asset,
                     const moxcore::utility::ImmutableString& productionID,
                     const moxcore::utility::ImmutableString& jobURL, const std::string& host,
                     uint16_t binaryTransferPort, uint16_t rpcPort, FinishedFunction finished,
                     ProgressFunction progress);

  // Test hooks: inert unless the file-transfer test-hooks switch is on.
  void SetSourceDelay(const boost::posix_time::time_duration& delay);
  void ForceErrorInFileSource();
  void ForceErrorInNetworkSink();
  void ForceErrorInReceiverNetworkSource();
  void ForceErrorInReceiverFileSink();

  State GetState(Lock& lock) const;
  std::string CurrentFilePath(Lock& lock) const;
  // True (with a trace) when the sender has already finished and the event
  // that arrived must change nothing.
  bool IgnoreLateEvent(const char* event, Lock& lock) const;
  // Enters a final state and runs the finished function if it has not run.
  void Finish(State state, Lock& lock);
  void DropCopier(Lock& lock);

  void JobFailed(int32_t code, Lock& lock);
  // Failing before any request reached the receiver: nothing to tell it.
  void FailBeforeRequest(Lock& lock);
  void OnGetFileStateOnReceiverOK(const moxcore::serialization::VariantPtr& result);
  void OnGetFileStateOnReceiverFailed(int32_t code, const std::u16string& text);
  void OnSenderError(CopierState state);
  void OnReceiverError(CopierState state);
  void CancelReceiver(Lock& lock);
  // Keeps the response entries that name the sender's own files; false (job
  // failed) when a file to upload is left without an entry.
  bool TakeResponseEntries(const FileTransferProtocol::ZelFileTransferJobResponse& response,
                           Lock& lock);

  // The upload road.
  void BeginUpload(Lock& lock);
  // False when the walk met a file that cannot be uploaded (the job failed).
  bool IncrementCurrentFileIndex(Lock& lock);
  EntryCheck CheckEntry(int index, Lock& lock);
  bool FileCompleted(const FileTransferProtocol::FileAndOffset& entry);
  moxcore::filesupport::File GetAbsoluteFile(int index, Lock& lock) const;
  void StartSingleFileTransfer(Lock& lock);
  moxtransport::TransportError OnTransferFilesHandshakeReceived(
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  moxtransport::TransportError OnTransferFilesHandshakeReceivedOnSafeThread(
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  void OnTransferSingleFileOK();
  void OnTransferSingleFileFailed(int32_t code, const std::u16string& text);
  void OnFinishedSingleFile(CopierState state);
  void OnProgressSingleFile(uint64_t bytes, std::optional<uint64_t> total);
  moxtransport::TransportError OnTransferSingleFileFinishedReceiver(
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  moxtransport::TransportError OnTransferSingleFileFinishedReceiverOnSafeThread(
      const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes);
  void OnTransferSessionClosedOnSafeThread();
  // After the last file went out (and its report may already be in).
  void OnEverythingSent(Lock& lock);
  void SendForceErrorInReceiverNetworkSource();
  void SendForceErrorInReceiverFileSink();
  void SendTestNotification(const char* name, Lock& lock);

  static void WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK(
      const WeakPtr& weak, const moxcore::serialization::VariantPtr& result);
  static void WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed(const WeakPtr& weak,
                                                                    int32_t code,
                                                                    const std::u16string& text);
  static void WeakRefToStrongRefCall_OnTransferSingleFileOK(const WeakPtr& weak);
  static void WeakRefToStrongRefCall_OnTransferSingleFileFailed(const WeakPtr& weak, int32_t code,
                                                                const std::u16string& text);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived(
      const WeakPtr& weak, const moxtransport::SessionPtr& session,
      const moxtransport::ByteVectorPtr& bytes);
  static moxtransport::TransportError WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver(
      const WeakPtr& weak, const moxtransport::SessionPtr& session,
      const moxtransport::ByteVectorPtr& bytes);
  static void WeakRefToStrongRefCall_OnFinishedSingleFile(const WeakPtr& weak, CopierState state);
  static void WeakRefToStrongRefCall_OnProgressSingleFile(const WeakPtr& weak, uint64_t bytes,
                                                          std::optional<uint64_t> total);

  moxcore::threads::RecursiveMutex mMutex;
  moxcore::filesupport::Dir mRootDir;
  std::vector<FileTransferIdentifier> mFilesToTransfer;
  std::vector<FileTransferProtocol::FileAndOffset> mFilesAndOffsets;
  // For each entry of mFilesAndOffsets, the index of its identifier in
  // mFilesToTransfer: the caller's record decides whether the file changed.
  std::vector<size_t> mEntryIdentifiers;
  moxcore::utility::ImmutableString mMediaLocatorZelMediaURI;
  moxcore::utility::ImmutableString mMediaLocatorID;
  ZelCL::AssetName mAsset;
  moxcore::utility::ImmutableString mProductionID;
  moxcore::utility::ImmutableString mJobURL;
  FileTransferProtocol::ZelFileTransferJobResponse mJobResponse;
  FinishedFunction mFinishedFunction;
  ProgressFunction mProgressFunction;
  moxtransport::SocketTransport::Ptr mSocketTransport;
  moxtransport::SessionPtr mFileTransferSessionPtr;
  moxmarshal::RPCClientPtr mRPCClient;
  std::shared_ptr<BinaryFileSource> mFileSource;
  std::shared_ptr<BinaryNetworkSink> mNetworkSink;
  std::shared_ptr<moxcore::utility::BinaryCopier> mBinaryCopier;
  moxcore::utility::Guid mTransferGuid;
  std::string mHost;
  uint16_t mBinaryTransferPort = 0;
  uint16_t mRPCPort = 0;
  int32_t mCurrentFileIndex = 0;
  int32_t mLastSentFileIndex = 0;
  uint64_t mBytesTransferred = 0;
  uint64_t mTotalBytes = 0;
  uint64_t mCurrentFileSize = 0;
  State mState = kState_NotStarted;
  moxcore::utility::Guid mSessionHandlerID;
  moxcore::utility::Guid mSessionClosedHandlerID;
  moxcore::threads::AsyncExecutorPtr mExecutor;
  // Serial over mExecutor, so the echo and the reports are handled in the
  // order they arrived.
  moxcore::threads::AsyncExecutorPtr mSessionExecutor;
  boost::posix_time::time_duration mSourceDelay;
  bool mForceErrorInFileSource = false;
  bool mForceErrorInNetworkSink = false;
  bool mForceErrorInReceiverNetworkSource = false;
  bool mForceErrorInReceiverFileSink = false;
  bool mHandshakeDone = false;
  bool mFinishedCalled = false;
  // Completion needs both: every entry handed to the session, and the
  // receiver's report that it holds all files. Either may come first.
  bool mEverythingSent = false;
  bool mReceiverReportedAll = false;
};

}  // namespace ZelMedia
