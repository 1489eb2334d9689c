// The upload road: the binary-transfer session, one request per file, the
// copy of each file's missing bytes, progress and completion.
#include <exception>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"
#include "cluster/RenderRequests.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferSender.h"

namespace ZelMedia {

using moxcore::serialization::VariantPtr;

namespace {
constexpr const char* kCategory = "FileTransferSender";
}

// The index is not checked here, so callers must pass one inside mFilesAndOffsets. The unnamed
// Lock parameter only shows that a lock is held.
moxcore::filesupport::File FileTransferSender::GetAbsoluteFile(int index, Lock&) const {
  return moxcore::filesupport::File(
      moxcore::utility::UTF8to16(mFilesAndOffsets[size_t(index)].file.src));
}

// Compares the bytes the receiver holds with the file as it is on disk now. For a file of 1000
// bytes, an offset of 400 gives kIncomplete, 1000 gives kComplete and 1200 gives kBroken. An entry
// whose transfer flag is off returns kIncomplete before the disk is looked at, so callers must
// test that flag themselves where it matters.
FileTransferSender::EntryCheck FileTransferSender::CheckEntry(int index, Lock& lock) {
  const auto& entry = mFilesAndOffsets[size_t(index)];
  if (!entry.file.transfer) return EntryCheck::kIncomplete;
  const FileTransferIdentifier& listed = mFilesToTransfer[mEntryIdentifiers[size_t(index)]];
  moxcore::filesupport::File file = GetAbsoluteFile(index, lock);
  // A file that vanished or changed since the caller listed it cannot be
  // completed on top of what the receiver holds; nor can one shorter than it.
  if (!file.Exists() || FileTransferIdentifier(entry.file) != listed) {
    MOX_TRACE(kCategory, 5,
              "The file " << entry.file.src
                          << " is missing or changed since it was listed; the transfer fails");
    return EntryCheck::kBroken;
  }
  uint64_t size = file.Size(0);
  if (entry.offset > size) {
    MOX_TRACE(kCategory, 5,
              "The receiver holds " << entry.offset << " bytes of " << entry.file.src
                                    << ", which has only " << size << "; the transfer fails");
    return EntryCheck::kBroken;
  }
  return entry.offset == size ? EntryCheck::kComplete : EntryCheck::kIncomplete;
}

// The entry is found by address, not by value, so the argument must be a reference into
// mFilesAndOffsets; a copy with equal contents yields false. A broken entry also yields false,
// without failing the job here.
bool FileTransferSender::FileCompleted(const FileTransferProtocol::FileAndOffset& entry) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::FileCompleted");
  for (size_t i = 0; i < mFilesAndOffsets.size(); ++i)
    if (&mFilesAndOffsets[i] == &entry) return CheckEntry(int(i), lock) == EntryCheck::kComplete;
  return false;
}

// Moves to the next entry that needs a request. False means a broken entry was found and the error
// is already reported, so callers must just stop. True does not promise an entry: the index may
// now equal the list size, which callers must test before using it. Starting from -1 with entries
// complete, complete, incomplete, it stops at 2.
bool FileTransferSender::IncrementCurrentFileIndex(Lock& lock) {
  mCurrentFileIndex += 1;
  while (size_t(mCurrentFileIndex) < mFilesAndOffsets.size()) {
    const auto& entry = mFilesAndOffsets[size_t(mCurrentFileIndex)];
    if (!entry.file.transfer) break;
    EntryCheck check = CheckEntry(mCurrentFileIndex, lock);
    if (check == EntryCheck::kBroken) {
      OnSenderError(CopierState::kState_FinishedWithErrorInSource);
      return false;
    }
    if (check == EntryCheck::kIncomplete) break;
    // Once files are being sent, the receiver ends the transfer, updates
    // the media locator and hands over the asset on the last entry's request
    // only, so that one is asked for even when its bytes are all there.
    if (mHandshakeDone && size_t(mCurrentFileIndex) + 1 == mFilesAndOffsets.size()) break;
    // A skipped file counts with its full size because mTotalBytes also sums full sizes; otherwise
    // progress could not reach the total.
    mBytesTransferred += GetAbsoluteFile(mCurrentFileIndex, lock).Size(0);
    mCurrentFileIndex += 1;
  }
  return true;
}

// The caller's lock arrives held and is let go and taken back around the
// connect; the analysis cannot see that a lock passed in is held.
void FileTransferSender::BeginUpload(Lock& lock) NO_THREAD_SAFETY_ANALYSIS {
  // The walk adds one before it looks, so -1 makes it begin with entry 0. While mHandshakeDone is
  // false a complete last entry is passed over too, so a transfer with nothing left to send
  // finishes without opening a session.
  mCurrentFileIndex = -1;
  if (!IncrementCurrentFileIndex(lock)) return;
  if (size_t(mCurrentFileIndex) >= mFilesAndOffsets.size()) {
    MOX_TRACE(kCategory, 6, "No more files to transfer. Transfer is completed.");
    Finish(kState_Completed, lock);
    return;
  }
  MOX_TRACE(kCategory, 6, "Create mFileTransferSessionPtr");
  // A receiver that does not answer must not freeze Pause, Cancel and
  // GetState for the connect time-out, so the lock is let go meanwhile.
  std::string host = mHost;
  uint16_t port = mBinaryTransferPort;
  moxtransport::SocketTransport::Ptr transport = mSocketTransport;
  lock.Unlock();
  moxtransport::SessionPtr session = transport->ClientStart(host, port);
  lock.Lock();
  // Another thread may have ended the job while the lock was free. The new session is not yet
  // stored in a member, so it has to be closed here.
  if (IsFinished(mState)) {
    MOX_TRACE(kCategory, 6, "The transfer ended while the binary session was opened; dropped");
    if (session) session->Close();
    return;
  }
  if (!session) {
    MOX_TRACE(kCategory, 5,
              "No binary-transfer session to " << mHost << ":" << port << "; the transfer fails");
    JobFailed(0, lock);
    return;
  }
  mFileTransferSessionPtr = session;

  ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake handshake(
      moxcore::utility::Guid(), mTransferGuid,
      ZelMediaProtocol::kBinaryTransferSessionType_FileTransfer);
  std::string text = ZelMediaProtocol::WriteSessionHandshakeJSON(handshake);
  MOX_TRACE(kCategory, 6, "Start Handshake Process with Server " << mHost);
  WeakPtr weak = weak_from_this();
  // Both handlers are in place before the handshake is sent, so a quick echo or close is not
  // missed. They hold the job weakly, so an open session does not keep a dropped job alive.
  mSessionHandlerID = session->AddDataHandler(
      [weak](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& bytes) {
        return WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived(weak, s, bytes);
      });
  // A receiver that goes away mid-upload would otherwise leave the job
  // running for ever; the close is handled after what was read before it.
  mSessionClosedHandlerID =
      session->AddSessionClosedHandler([weak](const moxtransport::SessionPtr&) {
        if (auto self = weak.lock()) {
          // Data handlers post to this same executor, which is what keeps reports read before the
          // close ahead of it. The captured self keeps the job alive until the task has run.
          auto executor = self->mSessionExecutor;
          executor->Post([self] { self->OnTransferSessionClosedOnSafeThread(); });
        }
        return moxtransport::kTransportError_None;
      });
  if (session->SendBytes(ToUint8VectorPtr(text)) != moxtransport::kTransportError_None) {
    MOX_TRACE(kCategory, 5, "The handshake could not be sent; the transfer fails");
    JobFailed(0, lock);
    return;
  }
  MOX_TRACE(kCategory, 6, "Exit OnGetFileStateOnReceiverOK: Job is OK");
}

// Only queues the work; parsing and state changes happen on mSessionExecutor. The transport is
// therefore told there was no error, even if the echo later turns out to be bad.
moxtransport::TransportError FileTransferSender::OnTransferFilesHandshakeReceived(
    const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
  auto self = shared_from_this();
  mSessionExecutor->Post([self, session, bytes] {
    self->OnTransferFilesHandshakeReceivedOnSafeThread(session, bytes);
  });
  return moxtransport::kTransportError_None;
}

// Checks the receiver's echo, then turns the session over to file reports and asks for the first
// file. Unreadable text or another session type ends the job as a receiver error.
moxtransport::TransportError FileTransferSender::OnTransferFilesHandshakeReceivedOnSafeThread(
    const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& bytes) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnTransferFilesHandshakeReceivedOnSafeThread");
  MOX_TRACE(kCategory, 6,
            "Enter OnTransferFilesHandshakeReceivedOnSafeThread : File Transfer Handshake Process "
            "succeeded with server "
                << mHost << " for transferring file " << CurrentFilePath(lock));
  if (IgnoreLateEvent("OnTransferFilesHandshakeReceivedOnSafeThread", lock))
    return moxtransport::kTransportError_None;
  if (mHandshakeDone) {
    MOX_TRACE(kCategory, 6, "A second handshake echo ignored");
    return moxtransport::kTransportError_None;
  }
  ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake echo;
  try {
    echo = ZelMediaProtocol::ReadSessionHandshakeJSON(
        ToUTF16String(bytes ? bytes : std::make_shared<std::vector<uint8_t>>()));
  } catch (const std::exception& e) {
    MOX_TRACE(kCategory, 5, "The handshake echo cannot be read: " << e.what());
    OnReceiverError(CopierState::kState_FinishedWithErrorInSource);
    return moxtransport::kTransportError_None;
  }
  if (echo.binaryTransferSessionType != ZelMediaProtocol::kBinaryTransferSessionType_FileTransfer) {
    MOX_TRACE(kCategory, 5,
              "The handshake echo has session type " << echo.binaryTransferSessionType
                                                     << " instead of a file transfer's");
    OnReceiverError(CopierState::kState_FinishedWithErrorInSource);
    return moxtransport::kTransportError_None;
  }
  // Set before any file request goes out: from here on IncrementCurrentFileIndex stops at the last
  // entry even if it is complete. The echo handler is then removed so that later bytes go to the
  // report handler added below.
  mHandshakeDone = true;
  mFileTransferSessionPtr->RemoveDataHandler(mSessionHandlerID);
  // The total sums whole files, including bytes the receiver already had. With files of 1000 and
  // 500 bytes and the first already complete, the total is 1500, and mBytesTransferred already
  // counts 1000 for the first.
  mTotalBytes = 0;
  for (size_t i = 0; i < mFilesAndOffsets.size(); ++i)
    if (mFilesAndOffsets[i].file.transfer) mTotalBytes += GetAbsoluteFile(int(i), lock).Size(0);
  WeakPtr weak = weak_from_this();
  mSessionHandlerID = mFileTransferSessionPtr->AddDataHandler(
      [weak](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
        return WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver(weak, s, b);
      });
  StartSingleFileTransfer(lock);
  if (mForceErrorInReceiverNetworkSource) SendForceErrorInReceiverNetworkSource();
  if (mForceErrorInReceiverFileSink) SendForceErrorInReceiverFileSink();
  MOX_TRACE(kCategory, 6, "Exit OnTransferFilesHandshakeReceivedOnSafeThread");
  return moxtransport::kTransportError_None;
}

// Asks the receiver to take the current entry; no file bytes move here. OnTransferSingleFileOK
// starts the copy when the answer arrives, and OnFinishedSingleFile comes back here for the next
// entry, so files go out one at a time. With the index out of range nothing is sent.
void FileTransferSender::StartSingleFileTransfer(Lock& lock) {
  MOX_TRACE(kCategory, 6, "Enter StartSingleFileTransfer : " << CurrentFilePath(lock));
  if (!mMediaLocatorID.IsEmpty() && mCurrentFileIndex >= 0 &&
      size_t(mCurrentFileIndex) < mFilesAndOffsets.size()) {
    MOX_TRACE(kCategory, 6, "Enter Send Request : " << CurrentFilePath(lock));
    const auto& entry = mFilesAndOffsets[size_t(mCurrentFileIndex)];
    FileTransferProtocol::ZelMediaTransferSingleFile request;
    request.zelmediauri = entry.file.dest;
    // Only the missing part is announced: for 1000 bytes with 400 already held, that is 600. An
    // entry not marked for transfer leaves the field at its default.
    if (entry.file.transfer)
      request.bytesToTransfer = GetAbsoluteFile(mCurrentFileIndex, lock).Size(0) - entry.offset;
    if (size_t(mCurrentFileIndex) + 1 == mFilesAndOffsets.size()) {
      request.mediaLocatorID = mMediaLocatorID;
      request.mediaLocatorZelMediaURI = mMediaLocatorZelMediaURI;
      request.asset = mAsset;
    }
    request.transferJobURL = mJobURL;
    request.fileIndex = uint32_t(mCurrentFileIndex);
    request.nTotalFiles = uint32_t(mFilesAndOffsets.size());
    // Counts the files before this one; the part of the current file that the receiver already
    // holds is not included.
    request.nBytesTransferred = mBytesTransferred;
    request.nTotalBytes = mTotalBytes;
    std::string name = MakeGuidSpecificName(
        FileTransferProtocol::kZelMediaMarshalRequest_TransferSingleFile, mTransferGuid);
    VariantPtr call = ZelMediaProtocol::BuildCall(
        name.c_str(), &FileTransferProtocol::TransferSingleFile, request);
    WeakPtr weak = weak_from_this();
    int64_t id = mRPCClient->SendRequest(
        call,
        [weak](const VariantPtr&, int64_t) { WeakRefToStrongRefCall_OnTransferSingleFileOK(weak); },
        [weak](int32_t code, const std::u16string& text, int64_t) {
          WeakRefToStrongRefCall_OnTransferSingleFileFailed(weak, code, text);
        },
        0);
    MOX_TRACE(kCategory, 6, "Exit Send Request");
    if (id == 0) {
      // Nothing would ever answer a request that was not sent.
      MOX_TRACE(kCategory, 5, "TransferSingleFile could not be sent; the transfer fails");
      JobFailed(0, lock);
    }
  }
  MOX_TRACE(kCategory, 6, "Exit StartSingleFileTransfer");
}

// Runs when the receiver has accepted the current entry. If bytes are missing, a copier is started
// and OnFinishedSingleFile carries on from there; if not, this method itself moves to the next
// entry.
void FileTransferSender::OnTransferSingleFileOK() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnTransferSingleFileOK");
  MOX_TRACE(kCategory, 6, "Enter OnTransferSingleFileOK : " << CurrentFilePath(lock));
  if (IgnoreLateEvent("OnTransferSingleFileOK", lock)) return;
  // A copier in place means this file is already being copied. Acting on a second answer would
  // replace that copier and start the same bytes again.
  if (mCurrentFileIndex < 0 || size_t(mCurrentFileIndex) >= mFilesAndOffsets.size() ||
      mBinaryCopier) {
    MOX_TRACE(kCategory, 5, "OnTransferSingleFileOK without a file in hand ignored");
    return;
  }
  const auto& entry = mFilesAndOffsets[size_t(mCurrentFileIndex)];
  // The file is checked again because it may have changed while the request was on its way.
  const EntryCheck check =
      entry.file.transfer ? CheckEntry(mCurrentFileIndex, lock) : EntryCheck::kIncomplete;
  if (check == EntryCheck::kBroken) {
    OnSenderError(CopierState::kState_FinishedWithErrorInSource);
    return;
  }
  const bool complete = entry.file.transfer && check == EntryCheck::kComplete;
  if (entry.file.transfer && !complete) {
    std::string path = entry.file.src;
    MOX_TRACE(kCategory, 6, "Enter Create Binary Copier: " << path);
    // This is the size of the whole file, not of the part to copy, since OnFinishedSingleFile adds
    // it to a sum of whole files.
    mCurrentFileSize = GetAbsoluteFile(mCurrentFileIndex, lock).Size(0);
    // The caller's identifier, not a fresh one: the source then refuses a
    // file that changed since it was listed.
    const FileTransferIdentifier& listed =
        mFilesToTransfer[mEntryIdentifiers[size_t(mCurrentFileIndex)]];
    // The test keeps the unsigned subtraction from wrapping if the file shrank after the check:
    // 1000 with offset 400 gives 600, while 300 with offset 400 gives 0.
    uint64_t toRead = mCurrentFileSize > entry.offset ? mCurrentFileSize - entry.offset : 0;
    mFileSource = BinaryFileSource::Create(mRootDir, listed, toRead, entry.offset);
    mFileSource->SetDelay(mSourceDelay);
    if (mForceErrorInFileSource) mFileSource->ForceError();
    mNetworkSink = BinaryNetworkSink::Create(mFileTransferSessionPtr);
    if (mForceErrorInNetworkSink) mNetworkSink->ForceError();
    WeakPtr weak = weak_from_this();
    mBinaryCopier = moxcore::utility::CreateBinaryCopier(
        mFileSource, mNetworkSink,
        [weak](CopierState state) { WeakRefToStrongRefCall_OnFinishedSingleFile(weak, state); },
        [weak](uint64_t bytes, std::optional<uint64_t> total) {
          WeakRefToStrongRefCall_OnProgressSingleFile(weak, bytes, total);
        });
    MOX_TRACE(kCategory, 6, "Start Binary Copier : " << path);
    mBinaryCopier->Start();
    // The answer can arrive while the job is paused; the new copier is then paused straight away
    // so that it does not run on in a paused job.
    if (mState == kState_Paused) mBinaryCopier->Pause();
    MOX_TRACE(kCategory, 6, "Exit Create Binary Copier");
  } else {
    // A file the receiver already holds whole (the base file, or a last
    // entry completed before a resume): nothing to copy, so the next entry
    // is chosen as if its bytes had gone out.
    mCurrentFileSize = 0;
    // Only a file marked for transfer is added, to match mTotalBytes, which leaves the others out.
    if (complete) mBytesTransferred += GetAbsoluteFile(mCurrentFileIndex, lock).Size(0);
    mLastSentFileIndex = mCurrentFileIndex;
    if (IncrementCurrentFileIndex(lock)) {
      if (size_t(mCurrentFileIndex) < mFilesAndOffsets.size())
        StartSingleFileTransfer(lock);
      else
        OnEverythingSent(lock);
    }
  }
  MOX_TRACE(kCategory, 6, "Exit OnTransferSingleFileOK");
}

// A refused request ends the whole job, not just this file. The receiver's code and text go only
// into the trace; OnReceiverError is given a fixed state.
void FileTransferSender::OnTransferSingleFileFailed(int32_t code, const std::u16string& text) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnTransferSingleFileFailed");
  std::string text8 = moxcore::utility::UTF16to8(text);
  MOX_TRACE(kCategory, 6,
            "Enter OnTransferSingleFileFailed: Error Code: " << code << ", " << text8 << ", File: "
                                                             << CurrentFilePath(lock));
  OnReceiverError(CopierState::kState_FinishedWithErrorInSource);
  MOX_TRACE(kCategory, 6, "Exit OnTransferSingleFileFailed: Error Code: " << code << text8);
}

// Runs when the current file's copier ends. Success leads to the next entry, or to
// OnEverythingSent after the last one. A cancel is not reported as an error here; other states are
// sender errors.
void FileTransferSender::OnFinishedSingleFile(CopierState state) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnFinishedSingleFile");
  MOX_TRACE(kCategory, 6, "Enter OnFinishedSingleFile : " << CurrentFilePath(lock));
  if (IgnoreLateEvent("OnFinishedSingleFile", lock)) {
    DropCopier(lock);
    return;
  }
  // The copier must go before the next request: OnTransferSingleFileOK ignores an answer while
  // mBinaryCopier is set, and the transfer would stall.
  DropCopier(lock);
  if (state == CopierState::kState_Finished) {
    // Adds the full size although a resumed file sent less: with 1000 bytes and an offset of 400,
    // 600 were copied and 1000 are counted.
    mBytesTransferred += mCurrentFileSize;
    mLastSentFileIndex = mCurrentFileIndex;
    if (IncrementCurrentFileIndex(lock)) {
      if (size_t(mCurrentFileIndex) < mFilesAndOffsets.size())
        StartSingleFileTransfer(lock);
      else
        OnEverythingSent(lock);
    }
  } else if (state != CopierState::kState_FinishedWithCancel) {
    OnSenderError(state);
  }
  MOX_TRACE(kCategory, 6, "Exit OnFinishedSingleFile");
}

// Completion needs two facts that can come in either order: the last entry has gone out, and the
// receiver has reported every file. Whichever comes second finishes the job, since the report
// handler calls this again once mEverythingSent is set.
void FileTransferSender::OnEverythingSent(Lock& lock) {
  mEverythingSent = true;
  if (mReceiverReportedAll) {
    MOX_TRACE(kCategory, 6,
              "OnTransferSingleFileFinishedReceiverOnSafeThread: Entire File Transfer Job "
              "Completed. All Files successfully uploaded.");
    Finish(kState_Completed, lock);
  }
}

// Turns the copier's counts into file and job positions. With 2000 bytes from earlier files, an
// offset of 400 and 100 of 600 bytes copied, the caller gets 500 of 1000 for the file and 2500 for
// the job. The progress function runs with mMutex held, so a slow one holds up other methods that
// take it.
void FileTransferSender::OnProgressSingleFile(uint64_t bytes, std::optional<uint64_t> total) {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnProgressSingleFile");
  if (!mProgressFunction || IsFinished(mState) || mFilesAndOffsets.empty()) return;
  // The index may stand past the last entry once everything is sent; the last entry is then used
  // so that the lookup stays in range.
  size_t index = (mCurrentFileIndex >= 0 && size_t(mCurrentFileIndex) < mFilesAndOffsets.size())
                     ? size_t(mCurrentFileIndex)
                     : mFilesAndOffsets.size() - 1;
  const auto& entry = mFilesAndOffsets[index];
  uint64_t size = total.value_or(0);
  MOX_TRACE(kCategory, 7,
            "OnProgressSingleFile : " << bytes << " Bytes transferred for file " << entry.file.src);
  // The copier counts from the start of this request; the offset turns its
  // counts into positions in the whole file.
  mProgressFunction(entry.file.src, entry.offset + bytes, entry.offset + size,
                    mBytesTransferred + entry.offset + bytes, mTotalBytes);
}

moxtransport::TransportError FileTransferSender::OnTransferSingleFileFinishedReceiver(
    const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
  MOX_TRACE(kCategory, 6, "Enter OnTransferSingleFileFinishedReceiver");
  auto self = shared_from_this();
  mSessionExecutor->Post([self, session, bytes] {
    self->OnTransferSingleFileFinishedReceiverOnSafeThread(session, bytes);
  });
  MOX_TRACE(kCategory, 6, "Exit OnTransferSingleFileFinishedReceiver");
  return moxtransport::kTransportError_None;
}

// Handles the receiver's report on a file. A state other than finished fails the job. A good
// report matters only when its counts match, for instance 3 of 3; 2 of 3 changes nothing here.
moxtransport::TransportError FileTransferSender::OnTransferSingleFileFinishedReceiverOnSafeThread(
    const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& bytes) {
  Lock lock(mMutex,
            "ZelMedia::FileTransferSender::OnTransferSingleFileFinishedReceiverOnSafeThread");
  std::string path;
  // mCurrentFileIndex may already be on the next file, so the trace uses the last one sent. A
  // negative index becomes a huge size_t, fails the test and leaves the path empty.
  if (size_t(mLastSentFileIndex) < mFilesAndOffsets.size())
    path = mFilesAndOffsets[size_t(mLastSentFileIndex)].file.src;
  MOX_TRACE(kCategory, 6, "Enter OnTransferSingleFileFinishedReceiverOnSafeThread : " << path);
  if (IgnoreLateEvent("OnTransferSingleFileFinishedReceiverOnSafeThread", lock))
    return moxtransport::kTransportError_None;
  FileTransferProtocol::ZelMediaTransferSingleFileFinished report;
  try {
    ZelMediaProtocol::FromSerializerWrappedJSON(
        ToUTF16String(bytes ? bytes : std::make_shared<std::vector<uint8_t>>()), report);
  } catch (const std::exception& e) {
    MOX_TRACE(kCategory, 5, "A per-file report cannot be read: " << e.what());
    OnReceiverError(CopierState::kState_FinishedWithErrorInSource);
    return moxtransport::kTransportError_None;
  }
  if (report.state != CopierState::kState_Finished) {
    // The name serves the trace only. A state not named in the switch leaves it null and skips the
    // trace, but still goes to OnReceiverError.
    const char* what = nullptr;
    switch (report.state) {
      case CopierState::kState_FinishedWithErrorInSource:
        what = "kState_FinishedWithErrorInSource";
        break;
      case CopierState::kState_FinishedWithErrorInSink:
        what = "kState_FinishedWithErrorInSink";
        break;
      case CopierState::kState_FinishedWithCancel:
        what = "kState_FinishedWithCancel";
        break;
      default:
        break;
    }
    if (what)
      MOX_TRACE(kCategory, 6,
                "OnTransferSingleFileFinishedReceiverOnSafeThread called with error: "
                    << what << " : " << path);
    OnReceiverError(CopierState(report.state));
  } else {
    MOX_TRACE(kCategory, 6,
              "OnTransferSingleFileFinishedReceiverOnSafeThread: File Transfer completed for file: "
                  << path);
    if (report.filesFinished == report.totalFiles) {
      // The receiver's word alone completes nothing: the job is complete
      // once every entry has also gone out from here.
      mReceiverReportedAll = true;
      if (mEverythingSent)
        OnEverythingSent(lock);
      else
        MOX_TRACE(kCategory, 6, "The receiver reports every file before all were sent; waiting");
    }
  }
  MOX_TRACE(kCategory, 6, "Exit OnTransferSingleFileFinishedReceiverOnSafeThread");
  return moxtransport::kTransportError_None;
}

// A close after the job has ended is dropped as a late event. Before that, the receiver's reports
// can no longer arrive, so the job has to fail even if every byte was sent.
void FileTransferSender::OnTransferSessionClosedOnSafeThread() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::OnTransferSessionClosedOnSafeThread");
  if (IgnoreLateEvent("OnTransferSessionClosed", lock)) return;
  MOX_TRACE(kCategory, 5,
            "The binary-transfer session closed before the transfer ended, Transfer Guid: "
                << mTransferGuid);
  OnReceiverError(CopierState::kState_FinishedWithErrorInSink);
}

// This is a notification, so no answer is awaited. The transfer GUID in the name ties it to this
// job.
void FileTransferSender::SendTestNotification(const char* name, Lock&) {
  mRPCClient->SendNotification(moxcore::serialization::BuildCall(
      MakeGuidSpecificName(name, mTransferGuid).c_str(), moxcore::serialization::MakeArray()));
}

void FileTransferSender::SendForceErrorInReceiverNetworkSource() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::SendForceErrorInReceiverNetworkSource");
  SendTestNotification(
      FileTransferProtocol::kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource, lock);
}

void FileTransferSender::SendForceErrorInReceiverFileSink() {
  Lock lock(mMutex, "ZelMedia::FileTransferSender::SendForceErrorInReceiverFileSink");
  SendTestNotification(FileTransferProtocol::kZelMediaMarshalRequest_ForceErrorInReceiverFileSink,
                       lock);
}

}  // namespace ZelMedia
