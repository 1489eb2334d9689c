/*
 * Drives the control side of one upload: it asks the receiver over RPC how much of each file it
 * holds, turns the answer into a work list, and steps the sender through its states to a final
 * one. Start sends the request and returns; the answer comes back later through a static
 * trampoline holding only a weak pointer, and leads either to BeginUpload or to JobFailed. The
 * public calls that change the state and the RPC handlers take mMutex, while helpers with a Lock&
 * parameter rely on the caller holding it. The failure paths and Cancel end in Finish, which
 * guards the single call of the finished function.
 */
#include "transfer/FileTransferSender.h"

#include <exception>
#include <set>

#include "cluster/NetworkUtils.h"
#include "cluster/RenderRequests.h"
#include "moxcore/config/Localizer.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "olm/Station.h"
#include "ry/SDKErrors.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia {

using moxcore::serialization::VariantPtr;
using moxcore::utility::ImmutableString;

namespace {

constexpr const char* kCategory = "FileTransferSender";
constexpr const char* kSourceFile = "Src/FileTransferSender";
constexpr int32_t kMessageBoxIcon = 1;

// The line and function come from the caller, so a report points at the check that failed and not
// at this helper.
void ReportSenderAssertion(const char* condition, const std::string& message, int line,
                           const char* function) {
  moxcore::debug::ReportAssertion({condition, message, kSourceFile, line, function});
}

// The caller's list with each src once: a second identifier for the same
// file would give the receiver two entries with one destination.
std::vector<FileTransferIdentifier> FirstOfEachSource(
    const std::vector<FileTransferIdentifier>& files) {
  std::vector<FileTransferIdentifier> kept;
  std::set<std::string> seen;
  for (const auto& f : files) {
    // insert().second is true only for a path not seen before, so the first identifier wins and
    // the order is kept: a, b, a becomes a, b. Paths are compared as plain text.
    if (seen.insert(f.GetFilePath()).second) {
      kept.push_back(f);
    } else {
      MOX_TRACE(kCategory, 5,
                "FileTransferSender::Create: duplicate file dropped: " << f.GetFilePath());
    }
  }
  return kept;
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The result must be owned by a
// shared_ptr because Start calls weak_from_this(). Duplicates are removed before construction,
// which lets TakeResponseEntries treat the first identifier with a matching path as the only one.
std::shared_ptr<FileTransferSender> FileTransferSender::Create(
    const moxcore::filesupport::Dir& rootDir, const std::vector<FileTransferIdentifier>& files,
    const moxcore::utility::Guid& transferGuid, const ImmutableString& mediaLocatorID,
    const ZelCL::AssetName& asset, const ImmutableString& productionID,
    const ImmutableString& jobURL, const std::string& host, uint16_t binaryTransferPort,
    uint16_t rpcPort, FinishedFunction finished, ProgressFunction progress) {
  return std::shared_ptr<FileTransferSender>(new FileTransferSender(
      rootDir, FirstOfEachSource(files), transferGuid, mediaLocatorID, asset, productionID, jobURL,
      host, binaryTransferPort, rpcPort, std::move(finished), std::move(progress)));
}

// An empty locator or file list is only reported here and construction carries on; Start checks
// both again and ends the transfer as failed.
FileTransferSender::FileTransferSender(
    const moxcore::filesupport::Dir& rootDir, const std::vector<FileTransferIdentifier>& files,
    const moxcore::utility::Guid& transferGuid, const ImmutableString& mediaLocatorID,
    const ZelCL::AssetName& asset, const ImmutableString& productionID,
    const ImmutableString& jobURL, const std::string& host, uint16_t binaryTransferPort,
    uint16_t rpcPort, FinishedFunction finished, ProgressFunction progress)
    : mRootDir(rootDir),
      mFilesToTransfer(files),
      mMediaLocatorID(mediaLocatorID),
      mAsset(asset),
      mProductionID(productionID),
      mJobURL(jobURL),
      mFinishedFunction(std::move(finished)),
      mProgressFunction(std::move(progress)),
      mTransferGuid(transferGuid),
      mHost(host),
      mBinaryTransferPort(binaryTransferPort),
      mRPCPort(rpcPort) {
  mExecutor = moxcore::threads::CreateCPUBoundExecutor();
  mSessionExecutor = moxcore::threads::CreateSubExecutor(mExecutor, 1);
  static const char* const kConstructor = "ZelMedia::FileTransferSender::FileTransferSender";
  if (mMediaLocatorID.IsEmpty())
    ReportSenderAssertion("!mMediaLocatorID.empty()", "Media Locator ID is empty!", __LINE__,
                          kConstructor);
  if (mFilesToTransfer.empty())
    ReportSenderAssertion("!mFilesToTransfer.empty()", "File Transfer List is empty!", __LINE__,
                          kConstructor);
  // front() on an empty vector is undefined, and an empty list does get this far.
  if (!mFilesToTransfer.empty())
    MOX_TRACE(kCategory, 6,
              "FileTransferSender::FileTransferSender: " << mFilesToTransfer.front().GetFilePath()
                                                         << ", Transfer Guid: " << mTransferGuid);
  // Each step needs the one before: the transport opens the session and the RPC client is built on
  // it. This session uses mRPCPort; the binary port is only stored at this point.
  mSocketTransport = moxtransport::SocketTransport::Create(1);
  moxtransport::SessionPtr rpcSession = mSocketTransport->ClientStart(mHost, mRPCPort);
  mRPCClient = std::make_shared<moxmarshal::RPCClient>(rpcSession, u"Binary file copier RPC");
}

FileTransferSender::~FileTransferSender() {
  if (!mFilesToTransfer.empty()) {
    std::string last;
    // The index starts at 0, so it is out of range as long as no response entries were taken; the
    // trace then names the first file of the caller's list.
    if (mLastSentFileIndex >= 0 && size_t(mLastSentFileIndex) < mFilesAndOffsets.size())
      last = mFilesAndOffsets[size_t(mLastSentFileIndex)].file.src;
    else
      last = mFilesToTransfer.front().GetFilePath();
    MOX_TRACE(kCategory, 6, "FileTransferSender::~FileTransferSender : " << last);
  }
  // The copier, sink and source go before the session they write to.
  mBinaryCopier.reset();
  mNetworkSink.reset();
  mFileSource.reset();
}

// ---- state and job control -------------------------------------------------

FileTransferSender::State FileTransferSender::GetState(Lock&) const { return mState; }

// For callers without the lock. Code that already holds it uses the overload taking Lock&, which
// only reads the field.
FileTransferSender::State FileTransferSender::GetState() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::GetState");
  return GetState(lock);
}

// Supplies a name for the traces at any stage of the transfer. With three entries, index 1 gives
// the second entry and index 3, past the end, gives the last. Before a response has been taken it
// is the caller's first file, and with no files at all an empty string. The sign is tested before
// the cast because a negative index would turn into a huge size_t.
std::string FileTransferSender::CurrentFilePath(Lock&) const {
  if (mCurrentFileIndex >= 0 && size_t(mCurrentFileIndex) < mFilesAndOffsets.size())
    return mFilesAndOffsets[size_t(mCurrentFileIndex)].file.src;
  if (!mFilesAndOffsets.empty()) return mFilesAndOffsets.back().file.src;
  if (!mFilesToTransfer.empty()) return mFilesToTransfer.front().GetFilePath();
  return {};
}

// An RPC answer or copier event can still be on its way when the transfer ends. Handlers ask this
// under the lock before they change anything, so a cancelled transfer cannot turn into a failed
// one or begin to upload.
bool FileTransferSender::IgnoreLateEvent(const char* event, Lock& lock) const {
  if (!IsFinished(GetState(lock))) return false;
  MOX_TRACE(kCategory, 6,
            event << " ignored: the transfer already ended in state " << int(mState)
                  << ", Transfer Guid: " << mTransferGuid);
  return true;
}

// The flag is set before the callback runs: the mutex is recursive, so the callback may call back
// into the sender, and a nested Finish must not call it again. The flag is also set when there is
// no function, so one installed after the end is not called.
void FileTransferSender::Finish(State state, Lock&) {
  mState = state;
  if (mFinishedCalled) return;
  mFinishedCalled = true;
  if (mFinishedFunction) mFinishedFunction(state);
}

// Only gives up this object's references and stops nothing. Callers cancel the copier first, since
// afterwards there is no pointer left to cancel through.
void FileTransferSender::DropCopier(Lock&) {
  mFileSource.reset();
  mNetworkSink.reset();
  mBinaryCopier.reset();
}

// Returning true means only that the request went out; the outcome arrives later through the two
// callbacks. When Start itself fails the transfer, the finished function has already run with
// kState_Failed before false is returned.
bool FileTransferSender::Start() {
  static const char* const kStart = "ZelMedia::FileTransferSender::Start";
  Lock lock(mMutex, kStart);
  MOX_TRACE(kCategory, 6,
            "Enter Start : " << CurrentFilePath(lock) << ", Transfer Guid: " << mTransferGuid);
  // A second Start is turned away without calling Finish, so it cannot end a transfer that is
  // already under way.
  if (mState != kState_NotStarted) {
    MOX_TRACE(kCategory, 5,
              "Start refused: the transfer was already started, state "
                  << int(mState) << ", Transfer Guid: " << mTransferGuid);
    return false;
  }
  if (mFilesToTransfer.empty()) {
    ReportSenderAssertion("false", "File Transfer List is empty!", __LINE__, kStart);
    MOX_TRACE(kCategory, 6, "Exit Start");
    FailBeforeRequest(lock);
    return false;
  }
  if (mMediaLocatorID.IsEmpty()) {
    // Without the locator no file request could be sent: the upload would
    // stand still after the handshake.
    MOX_TRACE(kCategory, 5,
              "Start refused: Media Locator ID is empty, Transfer Guid: " << mTransferGuid);
    MOX_TRACE(kCategory, 6, "Exit Start");
    FailBeforeRequest(lock);
    return false;
  }
  // Set before sending, because a failed send below ends in JobFailed and its kState_Failed must
  // be the last value written.
  mState = kState_Running;

  FileTransferProtocol::ZelFileTransferJobRequest request;
  request.jobURL = mJobURL;
  request.productionID = mProductionID;
  // Every identifier is sent, including those whose transfer flag is off; the sorting out happens
  // on the answer, in TakeResponseEntries.
  for (const auto& f : mFilesToTransfer) request.files.push_back(f.GetFileTransferItem());
  VariantPtr call = ZelMediaProtocol::BuildCall(
      FileTransferProtocol::kZelMediaMarshalRequest_GetFileStateOnReceiver,
      &FileTransferProtocol::GetFileStateOnReceiver, mTransferGuid, request);
  // The sender owns the RPC client, and the client is handed these callbacks. A shared_ptr
  // captured in them could keep the sender alive through its own member, so they hold a weak one.
  WeakPtr weak = weak_from_this();
  int64_t id = mRPCClient->SendRequest(
      call,
      [weak](const VariantPtr& result, int64_t) {
        WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK(weak, result);
      },
      [weak](int32_t code, const std::u16string& text, int64_t) {
        WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed(weak, code, text);
      },
      0);
  // An id of 0 is taken as "not sent". No answer can then be expected, so the job has to be failed
  // right here.
  bool sent = id != 0;
  if (!sent) {
    // The session pointer may be null, so it is tested before the remote address is read for the
    // message.
    if (moxtransport::SessionPtr session = mRPCClient->GetSession())
      ReportSenderAssertion("false", "Failed to send RPC request to " + session->GetRemoteAddress(),
                            __LINE__, kStart);
    else
      ReportSenderAssertion("false",
                            "Failed to send RPC request since the RPC client's session is NULL!",
                            __LINE__, kStart);
    JobFailed(0, lock);
  }
  MOX_TRACE(kCategory, 6, "Exit Start");
  return sent;
}

// Acts only on a running transfer. Before the upload has a copier, the pause is held in the state
// alone.
void FileTransferSender::Pause() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::Pause");
  if (mState != kState_Running) return;
  mState = kState_Paused;
  if (mBinaryCopier) mBinaryCopier->Pause();
}

void FileTransferSender::Resume() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::Resume");
  // Only a paused upload has anything to resume; a failed one stays failed.
  if (mState != kState_Paused) return;
  mState = kState_Running;
  if (mBinaryCopier) mBinaryCopier->Resume();
}

// Does nothing before Start or after the end. Otherwise the copier is stopped while its pointer
// still exists, the receiver is told, the references are dropped, and only then does the finished
// function run.
void FileTransferSender::Cancel() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::Cancel");
  MOX_TRACE(kCategory, 6, "Enter Cancel : " << CurrentFilePath(lock));
  if (mState == kState_Running || mState == kState_Paused) {
    // Set first so that an error event raised by cancelling the copier finds a finished state and
    // is ignored by IgnoreLateEvent.
    mState = kState_Cancelled;
    if (mBinaryCopier) mBinaryCopier->Cancel();
    CancelReceiver(lock);
    DropCopier(lock);
    Finish(kState_Cancelled, lock);
    // The function has had its one call; clearing it releases whatever it captured.
    mFinishedFunction = nullptr;
  }
  MOX_TRACE(kCategory, 6, "Exit Cancel");
}

// Returns a copy made under the lock, because the receiver's answer replaces the URL while the
// transfer runs.
ImmutableString FileTransferSender::GetJobURL() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::GetJobURL");
  return mJobURL;
}

// Changes the request only when called before Start. A readable answer from the receiver writes
// the URL anew.
void FileTransferSender::ResetJobURL() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::ResetJobURL");
  mJobURL = ImmutableString();
}

// Has an effect only while the transfer has not ended, since Finish does not make a second call
// for a function installed later.
void FileTransferSender::SetFinishedFunction(FinishedFunction finished) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::SetFinishedFunction");
  mFinishedFunction = std::move(finished);
}

void FileTransferSender::SetProgressFunction(ProgressFunction progress) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::SetProgressFunction");
  mProgressFunction = std::move(progress);
}

// ---- test hooks ------------------------------------------------------------

void FileTransferSender::SetSourceDelay(const boost::posix_time::time_duration& delay) {
  if (!AreFileTransferTestHooksEnabled()) return;
  mSourceDelay = delay;
}

// The flag records the wish even when no source exists yet; a source that does exist is told at
// once.
void FileTransferSender::ForceErrorInFileSource() {
  if (!AreFileTransferTestHooksEnabled()) return;
  mForceErrorInFileSource = true;
  if (auto source = mFileSource) source->ForceError();
}

void FileTransferSender::ForceErrorInNetworkSink() {
  if (!AreFileTransferTestHooksEnabled()) return;
  mForceErrorInNetworkSink = true;
  if (auto sink = mNetworkSink) sink->ForceError();
}

void FileTransferSender::ForceErrorInReceiverNetworkSource() {
  if (!AreFileTransferTestHooksEnabled()) return;
  Lock lock(mMutex, "ZelMedia::FileTransferSender::ForceErrorInReceiverNetworkSource");
  mForceErrorInReceiverNetworkSource = true;
  // The receiver is notified only after the handshake; before that, just the flag is set. The file
  // sink hook below works the same way.
  if (mHandshakeDone) SendForceErrorInReceiverNetworkSource();
}

void FileTransferSender::ForceErrorInReceiverFileSink() {
  if (!AreFileTransferTestHooksEnabled()) return;
  Lock lock(mMutex, "ZelMedia::FileTransferSender::ForceErrorInReceiverFileSink");
  mForceErrorInReceiverFileSink = true;
  if (mHandshakeDone) SendForceErrorInReceiverFileSink();
}

// ---- the job response and failures -----------------------------------------

bool FileTransferSender::TakeResponseEntries(
    const FileTransferProtocol::ZelFileTransferJobResponse& response, Lock& lock) {
  // Both lists are cleared and filled together, so that position i in one always belongs to
  // position i in the other.
  mFilesAndOffsets.clear();
  mEntryIdentifiers.clear();
  // Marks which of the caller's files got an entry. Example: own files A, B, C and an answer
  // listing X, C to transfer, and A as base file. X is dropped, the entries become C, A with
  // identifiers 2, 0, and named is true, false, true. B then fails the job if its own item asks
  // for a transfer.
  std::vector<bool> named(mFilesToTransfer.size(), false);
  for (const auto& entry : response.files) {
    // The receiver only says how much of each of our files it holds; it never
    // chooses which local files are read.
    size_t own = 0;
    // Matches on the exact source path. Reaching the end, where own equals the size, means the
    // path is not ours.
    while (own < mFilesToTransfer.size() && mFilesToTransfer[own].GetFilePath() != entry.file.src)
      ++own;
    if (own == mFilesToTransfer.size()) {
      MOX_TRACE(kCategory, 5,
                "OnGetFileStateOnReceiverOK: dropped an entry for a file that is not part of "
                "this transfer: "
                    << entry.file.src << ", Transfer Guid: " << mTransferGuid);
      continue;
    }
    // The base file is kept even when its transfer flag is off, and its destination is remembered
    // as the media locator's URI. Other entries with the flag off are left out of the work list.
    if (entry.file.baseFile) {
      mMediaLocatorZelMediaURI = entry.file.dest;
    } else if (!entry.file.transfer) {
      continue;
    }
    mFilesAndOffsets.push_back(entry);
    mEntryIdentifiers.push_back(own);
    named[own] = true;
  }
  // A file may go without an entry only if its own item does not ask for a transfer. Otherwise the
  // upload would end with that file silently left out, so the job fails before anything is
  // streamed.
  for (size_t i = 0; i < mFilesToTransfer.size(); ++i) {
    if (named[i] || !mFilesToTransfer[i].GetFileTransferItem().transfer) continue;
    MOX_TRACE(kCategory, 5,
              "OnGetFileStateOnReceiverOK: the receiver's answer does not list the file "
                  << mFilesToTransfer[i].GetFilePath() << ", Transfer Guid: " << mTransferGuid);
    // This already runs the finished function; the false result keeps the caller from starting an
    // upload on an ended job.
    JobFailed(0, lock);
    return false;
  }
  return true;
}

// Runs under the lock from start to end, so Pause or Cancel from another thread takes effect
// either before the answer is handled or after the upload has been set going.
void FileTransferSender::OnGetFileStateOnReceiverOK(const VariantPtr& result) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnGetFileStateOnReceiverOK");
  MOX_TRACE(kCategory, 6, "Enter OnGetFileStateOnReceiverOK: " << CurrentFilePath(lock));
  if (IgnoreLateEvent("OnGetFileStateOnReceiverOK", lock)) return;
  FileTransferProtocol::ZelFileTransferJobResponse response;
  try {
    // A null result is thrown into the catch below, so a missing answer and an unreadable one
    // share a single failure path.
    if (!result) throw std::invalid_argument("empty result");
    ZelMediaProtocol::ReadRPCResult(*result, response);
  } catch (const std::exception& e) {
    MOX_TRACE(kCategory, 5,
              "OnGetFileStateOnReceiverOK: the receiver's answer cannot be read: "
                  << e.what() << ", Transfer Guid: " << mTransferGuid);
    JobFailed(0, lock);
    return;
  }
  // Stored before the job state is examined, so GetJobURL and GetJobResponse return the receiver's
  // answer for a failed job too.
  mJobURL = response.jobURL;
  mJobResponse = response;
  const ImmutableString& jobState = response.jobState;
  // A job the receiver calls cancelled also goes through JobFailed, so the finished function sees
  // kState_Failed for all three values.
  if (jobState == ZelCL::kJobState_Failed || jobState == ZelCL::kJobState_Cancelled ||
      jobState == ZelCL::kJobState_Cancel) {
    MOX_TRACE(kCategory, 6, "Enter OnGetFileStateOnReceiverOK: Job Failed or Canceled");
    JobFailed(0, lock);
    MOX_TRACE(kCategory, 6, "Exit OnGetFileStateOnReceiverOK: Job Failed or Canceled");
    return;
  }
  MOX_TRACE(kCategory, 6, "Enter OnGetFileStateOnReceiverOK: Job is OK");
  if (TakeResponseEntries(response, lock)) BeginUpload(lock);
  MOX_TRACE(kCategory, 6, "Exit OnGetFileStateOnReceiverOK");
}

// The user is told only if the transfer was still open: after Cancel the late failure returns
// early and shows no message box. The job is failed first, so the finished function runs before
// the box is requested.
void FileTransferSender::OnGetFileStateOnReceiverFailed(int32_t code, const std::u16string& text) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnGetFileStateOnReceiverFailed");
  MOX_TRACE(kCategory, 6, "Enter OnGetFileStateOnReceiverFailed : " << CurrentFilePath(lock));
  if (IgnoreLateEvent("OnGetFileStateOnReceiverFailed", lock)) return;
  JobFailed(code, lock);
  // The code appears only in this text; JobFailed does not use it. With text "Timeout" and code 5
  // the message reads "Timeout (5 )".
  std::u16string message = text + u" (" + moxcore::utility::UTF8to16(std::to_string(code)) + u" )";
  Ry::SDKErrors::SetSDKErrorString(message, std::u16string());
  std::u16string title = moxcore::config::Localizer::Localize(
      "$$$/FileTransferSender/ErrorTitle=File Transfer Failure");
  // Both strings are captured by value, so the call depends neither on this stack frame nor on the
  // sender still existing.
  Olm::AsyncCallFromMainThread(
      [title, message] { ZelCL::SimpleMessageBox(title, message, kMessageBoxIcon); });
}

// The common end for failures after Start began its request. The copier may not exist yet, hence
// the test. Finish comes last, so the finished function runs when the copier, sink and source
// references are already gone.
void FileTransferSender::JobFailed(int32_t, Lock& lock) {
  if (mBinaryCopier) mBinaryCopier->Cancel();
  CancelReceiver(lock);
  DropCopier(lock);
  Finish(kState_Failed, lock);
}

void FileTransferSender::FailBeforeRequest(Lock& lock) { Finish(kState_Failed, lock); }

// Unlike JobFailed, this cancels the copier but keeps the references to it, its sink and its
// source; the destructor lets go of them at the latest.
void FileTransferSender::OnSenderError(CopierState state) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnSenderError");
  MOX_TRACE(kCategory, 6,
            "Enter OnSenderError : " << CurrentFilePath(lock) << ", state " << int(state));
  if (!IgnoreLateEvent("OnSenderError", lock)) {
    // Written before the copier is cancelled, for the same reason as in Cancel: a further error
    // event must find the transfer already finished.
    mState = kState_Failed;
    if (mBinaryCopier) mBinaryCopier->Cancel();
    CancelReceiver(lock);
    Finish(kState_Failed, lock);
  }
  MOX_TRACE(kCategory, 6, "Exit OnSenderError");
}

// Differs from OnSenderError in sending no TransferCancelled notice and in releasing the finished
// function after its call.
void FileTransferSender::OnReceiverError(CopierState state) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnReceiverError");
  MOX_TRACE(kCategory, 6,
            "Enter OnReceiverError : " << CurrentFilePath(lock) << ", state " << int(state));
  if (!IgnoreLateEvent("OnReceiverError", lock)) {
    mState = kState_Failed;
    if (mBinaryCopier) mBinaryCopier->Cancel();
    Finish(kState_Failed, lock);
    mFinishedFunction = nullptr;
  }
  MOX_TRACE(kCategory, 6, "Exit OnReceiverError");
}

// Sent as a notification, with no answer handlers, and its outcome is not looked at, so an
// unreachable receiver does not change how the transfer ends here. The transfer Guid tells the
// receiver which job is meant.
void FileTransferSender::CancelReceiver(Lock& lock) {
  MOX_TRACE(kCategory, 6, "Enter CancelReceiver : " << CurrentFilePath(lock));
  mRPCClient->SendNotification(
      ZelMediaProtocol::BuildCall(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled,
                                  &FileTransferProtocol::TransferCancelled, mTransferGuid));
  MOX_TRACE(kCategory, 6, "Exit CancelReceiver");
}

// ---- trampolines -------------------------------------------------------------

void FileTransferSender::WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK(
    const WeakPtr& weak, const VariantPtr& result) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK";
  MOX_TRACE(kName, 6, "Enter " << kName);
  // lock() either yields a strong reference that keeps the sender alive until the handler returns,
  // or null when the last owner is gone, and then the answer is dropped. If the other owners let
  // go during the call, the destructor runs on this thread as self goes out of scope. The other
  // trampolines work in the same way.
  if (auto self = weak.lock())
    self->OnGetFileStateOnReceiverOK(result);
  else
    MOX_TRACE("WeakRefToStrongRefCall_OnTransferFilesGuidReceived", 6,
              kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit " << kName);
}

void FileTransferSender::WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed(
    const WeakPtr& weak, int32_t code, const std::u16string& text) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed";
  MOX_TRACE(kName, 6, "Exit OnGetFileStateOnReceiverOK: Job Failed or Canceled");
  if (auto self = weak.lock())
    self->OnGetFileStateOnReceiverFailed(code, text);
  else
    MOX_TRACE(kName, 6, kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit OnGetFileStateOnReceiverOK: Job Failed or Canceled");
}

void FileTransferSender::WeakRefToStrongRefCall_OnTransferSingleFileOK(const WeakPtr& weak) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnTransferSingleFileOK";
  MOX_TRACE(kName, 6, "Enter " << kName);
  if (auto self = weak.lock())
    self->OnTransferSingleFileOK();
  else
    MOX_TRACE(kName, 6, kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit " << kName);
}

void FileTransferSender::WeakRefToStrongRefCall_OnTransferSingleFileFailed(
    const WeakPtr& weak, int32_t code, const std::u16string& text) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnTransferSingleFileFailed";
  // Converted once, because the enter and exit traces both need it; the handler gets the original
  // UTF-16 text.
  std::string text8 = moxcore::utility::UTF16to8(text);
  MOX_TRACE(kName, 6, "Enter " << kName << ": " << text8);
  if (auto self = weak.lock())
    self->OnTransferSingleFileFailed(code, text);
  else
    MOX_TRACE(kName, 6, kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit " << kName << ": " << text8);
}

moxtransport::TransportError
FileTransferSender::WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived(
    const WeakPtr& weak, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived";
  MOX_TRACE(kName, 6, "Enter " << kName);
  if (auto self = weak.lock())
    self->OnTransferFilesHandshakeReceived(session, bytes);
  else
    MOX_TRACE(kName, 6, kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit " << kName);
  // The transport is given kTransportError_None in every case: the handler's own result is not
  // passed on, and a sender that no longer exists is only traced.
  return moxtransport::kTransportError_None;
}

moxtransport::TransportError
FileTransferSender::WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver(
    const WeakPtr& weak, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  constexpr const char* kName = "WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver";
  MOX_TRACE(kName, 6, "Enter " << kName);
  if (auto self = weak.lock())
    self->OnTransferSingleFileFinishedReceiver(session, bytes);
  else
    MOX_TRACE(kName, 6, kName << " called after strong reference destroyed.");
  MOX_TRACE(kName, 6, "Exit " << kName);
  return moxtransport::kTransportError_None;
}

// Entry for the copier's end-of-file event. The state goes on unchanged, and judging success or
// failure is left to the handler.
void FileTransferSender::WeakRefToStrongRefCall_OnFinishedSingleFile(const WeakPtr& weak,
                                                                     CopierState state) {
  if (auto self = weak.lock())
    self->OnFinishedSingleFile(state);
  else
    MOX_TRACE(kCategory, 5,
              "WeakRefToStrongRefCall_OnFinishedSingleFile called after strong reference "
              "destroyed.");
}

// Passes the byte count and the optional total on as they are, so the handler has to cope with a
// missing total. Progress for a released sender is traced and dropped.
void FileTransferSender::WeakRefToStrongRefCall_OnProgressSingleFile(
    const WeakPtr& weak, uint64_t bytes, std::optional<uint64_t> total) {
  if (auto self = weak.lock())
    self->OnProgressSingleFile(bytes, total);
  else
    MOX_TRACE(kCategory, 5,
              "WeakRefToStrongRefCall_OnProgressSingleFile called after strong reference "
              "destroyed.");
}

}  // namespace ZelMedia
