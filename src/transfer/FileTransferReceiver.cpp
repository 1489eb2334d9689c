/*
 * Receives the files of one transfer, one at a time, and reports each to the sender. Start
 * registers handlers under names that carry the transfer Guid; a request is checked, queued, and
 * then copied from a network source into a resumable sink. The copier's finish callback leads
 * through OnFinishedSingleFile to OnFinishedTransfer, which sends the report and starts the next
 * file or ends the transfer. mMutex guards the changing state and is taken again by nested calls,
 * so it has to be lockable twice by one thread. Callbacks hold weak references, so they do not
 * keep the receiver alive.
 */
#include "transfer/FileTransferReceiver.h"

#include <algorithm>
#include <limits>

#include "cluster/NetworkUtils.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "olm/Result.h"
#include "transfer/BinaryNetworkSource.h"
#include "transfer/ResumableFileSink.h"
#include "transfer/ResumeRecord.h"
#include "transfer/TransferFolder.h"

namespace ZelMedia {

using FileTransferProtocol::ZelMediaTransferSingleFile;
using moxcore::filesupport::File;
using moxcore::utility::BinaryCopier;
using moxcore::utility::Guid;
using moxcore::utility::HighPrecisionTime;
using moxcore::utility::ImmutableString;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

namespace {
const char* const kCategory = "FileTransferReceiver";
const char* const kUpdateMediaLocator = "ZelMedia::UpdateMediaLocator";
const char* const kOnFinishedSingleFile = "ZelMedia::FileTransferReceiver::OnFinishedSingleFile";

// Where the WeakRefToStrongRefCall functions end when the receiver is gone: a trace and nothing
// more, as no state is left to act on.
void TraceDropped(const char* name) {
  MOX_TRACE(name, 5, name << " called after strong reference destroyed.");
}
}  // namespace

// Works in two steps because weak_from_this needs a shared_ptr that already owns the object.
// Called from the constructor it would give an empty pointer, and each handler would drop its
// calls.
std::shared_ptr<FileTransferReceiver> FileTransferReceiver::Create(
    const moxtransport::SessionPtr& session, const Guid& transfer,
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const AssetCallback& assetCallback, const std::function<void()>& finished,
    const TransferAnswerPtr& answer) {
  std::shared_ptr<FileTransferReceiver> receiver(new FileTransferReceiver());
  receiver->Start(session, transfer, configuration, assetCallback, finished, answer);
  return receiver;
}

void FileTransferReceiver::Start(
    const moxtransport::SessionPtr& session, const Guid& transfer,
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const AssetCallback& assetCallback, const std::function<void()>& finished,
    const TransferAnswerPtr& answer) {
  MOX_TRACE(kCategory, 6, "Enter Start");
  mSession = session;
  mTransferGuid = transfer;
  mConfiguration = configuration;
  mAssetCallback = assetCallback;
  mFinishedFunction = finished;
  // A null answer becomes an empty one, so the other methods use mAnswer unchecked. With no
  // destinations in it, CheckRequest refuses every file.
  mAnswer = answer ? answer : std::make_shared<TransferAnswer>();
  // Progress is timed from here, so the first update goes out a second after Start at the
  // earliest.
  mLastProgressTime = HighPrecisionTime::GetTickCount();
  mExecutor = moxcore::threads::CreateSubExecutor(moxcore::threads::CreateCPUBoundExecutor(), 1);
  mRegistrar = moxmarshal::MessageRegistrar::Instance();

  // A strong pointer in the handlers would keep the receiver alive for as long as its names are
  // registered, and the names are only removed by its destructor, so neither would ever go.
  std::weak_ptr<FileTransferReceiver> weak = weak_from_this();
  auto add = [&](const char* base, moxmarshal::MessageHandlerPtr handler) {
    std::string name = MakeGuidSpecificName(base, transfer);
    // The token is kept beside the name because the destructor needs both to unregister.
    mRegistrations.emplace_back(name, mRegistrar->Register(name, std::move(handler)));
  };
  // A request handler, since the sender waits for an answer. The two ForceError messages below are
  // notifications and get no responder.
  add(FileTransferProtocol::kZelMediaMarshalRequest_TransferSingleFile,
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(moxmarshal::Responder&, const ZelMediaTransferSingleFile&)>(
              [weak](moxmarshal::Responder& r, const ZelMediaTransferSingleFile& f) {
                WeakRefToStrongRefCall_OnTransferSingleFile(weak, r, f);
              })));
  add(FileTransferProtocol::kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource,
      moxmarshal::MakeFunctionNotificationHandler(std::function<void()>(
          [weak] { WeakRefToStrongRefCall_ForceErrorInReceiverNetworkSource(weak); })));
  add(FileTransferProtocol::kZelMediaMarshalRequest_ForceErrorInReceiverFileSink,
      moxmarshal::MakeFunctionNotificationHandler(std::function<void()>(
          [weak] { WeakRefToStrongRefCall_ForceErrorInReceiverFileSink(weak); })));
  MOX_TRACE(kCategory, 6, "Exit Start");
}

// Takes no lock: once the last strong reference is gone, no callback can turn its weak pointer
// into a strong one and enter a method.
FileTransferReceiver::~FileTransferReceiver() {
  // By token: a successor under the same Guid keeps its names.
  for (const auto& [name, token] : mRegistrations) mRegistrar->UnRegister(name, token);
  if (mCopier) mCopier->Cancel();
  if (mFileSink) mFileSink->Close();
}

// Matters for the last file only: OnFinishedSingleFile then skips both the locator update and the
// asset callback and goes straight to OnFinishedTransfer.
void FileTransferReceiver::DisableRefreshMediaLocator() {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::DisableRefreshMediaLocator");
  mRefreshMediaLocator = false;
}

moxtransport::SessionPtr FileTransferReceiver::GetSession() {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::GetSession");
  return mSession;
}

// Ends the transfer without a report and without calling mFinishedFunction. Files still queued are
// not started, because AttemptToStartNextSingleFileTransfer tests mCancelled.
void FileTransferReceiver::Cancel() {
  MOX_TRACE(kCategory, 6, "Enter Cancel");
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::Cancel");
  // Set before the copier is cancelled, so that a finish callback raised by that call already sees
  // it and returns early.
  mCancelled = true;
  if (mCopier) mCopier->Cancel();
  // Waits for a write in hand, so the caller can read the destinations next.
  if (mFileSink) mFileSink->Close();
  mNetworkSource.reset();
  mFileSink.reset();
  mCopier.reset();
  MOX_TRACE(kCategory, 6, "Exit Cancel");
}

// The strong reference taken here lasts for the whole call, so the receiver cannot be destroyed
// while its method runs. The functions below work alike.
void FileTransferReceiver::WeakRefToStrongRefCall_OnTransferSingleFile(
    const std::weak_ptr<FileTransferReceiver>& weak, moxmarshal::Responder& responder,
    const ZelMediaTransferSingleFile& file) {
  if (auto self = weak.lock()) return self->OnTransferSingleFile(responder, file);
  TraceDropped("WeakRefToStrongRefCall_OnTransferSingleFile");
}

void FileTransferReceiver::WeakRefToStrongRefCall_OnProgress(
    const std::weak_ptr<FileTransferReceiver>& weak, uint64_t bytesCopied,
    std::optional<uint64_t> total, const SingleFileRequest& request, const std::u16string& path) {
  if (auto self = weak.lock()) return self->OnProgress(bytesCopied, total, request, path);
  TraceDropped("WeakRefToStrongRefCall_OnProgress");
}

void FileTransferReceiver::WeakRefToStrongRefCall_OnFinishedSingleFile(
    const std::weak_ptr<FileTransferReceiver>& weak, State state, const SingleFileRequest& request,
    const std::u16string& path) {
  if (auto self = weak.lock()) return self->OnFinishedSingleFile(state, request, path);
  TraceDropped("WeakRefToStrongRefCall_OnFinishedSingleFile");
}

// Entry for the completion handed to mAssetCallback. The other way into OnFinishedTransfer is the
// direct call at the end of OnFinishedSingleFile.
void FileTransferReceiver::WeakRefToStrongRefCall_OnFinishedTransfer(
    const std::weak_ptr<FileTransferReceiver>& weak, State state, const SingleFileRequest& request,
    const std::u16string& path) {
  if (auto self = weak.lock()) return self->OnFinishedTransfer(state, request, path);
  TraceDropped("WeakRefToStrongRefCall_OnFinishedTransfer");
}

void FileTransferReceiver::WeakRefToStrongRefCall_ForceErrorInReceiverNetworkSource(
    const std::weak_ptr<FileTransferReceiver>& weak) {
  if (auto self = weak.lock()) return self->ForceErrorInReceiverNetworkSource();
  TraceDropped("WeakRefToStrongRefCall_ForceErrorInReceiverNetworkSource");
}

void FileTransferReceiver::WeakRefToStrongRefCall_ForceErrorInReceiverFileSink(
    const std::weak_ptr<FileTransferReceiver>& weak) {
  if (auto self = weak.lock()) return self->ForceErrorInReceiverFileSink();
  TraceDropped("WeakRefToStrongRefCall_ForceErrorInReceiverFileSink");
}

// Fails the source in use at once. The flag stays set, so the source of each later file in this
// transfer is made to fail too; the sink's variant below does the same.
void FileTransferReceiver::ForceErrorInReceiverNetworkSource() {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::ForceErrorInReceiverNetworkSource");
  mForceErrorInNetworkSource = true;
  if (mNetworkSource) mNetworkSource->ForceError();
}

void FileTransferReceiver::ForceErrorInReceiverFileSink() {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::ForceErrorInReceiverFileSink");
  mForceErrorInFileSink = true;
  if (mFileSink) mFileSink->ForceError();
}

// Returns the text of the first problem, or nothing when the request is acceptable. The
// destination is looked up first because the overflow test needs its offset, and because
// AttemptToStartNextSingleFileTransfer later uses destinations.at, which throws for an unknown
// name.
std::optional<std::string> FileTransferReceiver::CheckRequest(const ZelMediaTransferSingleFile& f) {
  auto it = mAnswer->destinations.find(f.zelmediauri.UTF8());
  if (it == mAnswer->destinations.end())
    return "The zelmediauri " + f.zelmediauri.UTF8() + " is not a destination of this transfer";
  // Also refuses nTotalFiles 0, as no index is below it. Past this test fileIndex + 1 cannot wrap,
  // which the last-file tests further down rely on.
  if (f.fileIndex >= f.nTotalFiles) return std::string("fileIndex is not below nTotalFiles");
  // Subtracts, because the sum itself could wrap: with offset 10 and bytesToTransfer at the
  // maximum minus 9, adding would give 0 and look harmless.
  if (f.bytesToTransfer > std::numeric_limits<uint64_t>::max() - it->second.offset)
    return std::string("offset + bytesToTransfer overflows");
  return std::nullopt;
}

// The unnamed Lock parameter makes callers show that they hold mMutex. mEnded is set before the
// call, so mFinishedFunction runs at most once even if it leads back here. It runs with the mutex
// held, so it must not wait for another thread that needs this receiver.
void FileTransferReceiver::EndTransfer(Lock&) {
  if (mEnded) return;
  mEnded = true;
  if (mFinishedFunction) mFinishedFunction();
}

void FileTransferReceiver::OnTransferSingleFile(moxmarshal::Responder& responder,
                                                const ZelMediaTransferSingleFile& file) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::OnTransferSingleFile");
  if (mEnded || mCancelled) {
    // Dropping the responder answers the sender with the RPC layer's error.
    MOX_TRACE(kCategory, 5, "TransferSingleFile after the transfer ended: dropped");
    return;
  }
  if (auto problem = CheckRequest(file)) {
    MOX_TRACE(kCategory, 5, "TransferSingleFile refused: " << *problem);
    responder.SendError(Olm::kResultFailure, UTF8to16(*problem));
    // One refused request ends the whole transfer: the copy in hand is stopped, and mEnded keeps
    // the queued files from starting. If that copy's completion still arrives, a second
    // EndTransfer does nothing.
    if (mCopier) mCopier->Cancel();
    if (mFileSink) mFileSink->Close();
    EndTransfer(lock);
    return;
  }
  // The responder waits in the queue with its request, so the sender gets its OK when the file's
  // turn comes, not when the message arrives.
  mRequestQueue.push_back(SingleFileRequest{responder, file});
  AttemptToStartNextSingleFileTransfer(lock);
}

// An empty result is for the callers to handle: a copy is then set up without a file, and a media
// locator is left alone.
std::optional<File> FileTransferReceiver::GetFileForURL(const std::string& url) {
  return internal::MapDestInsideTransferFolder(mConfiguration, mAnswer->uploadBase, mTransferGuid,
                                               url);
}

// The job comes from mAnswer and not from the message; a differing transferJobURL is only traced.
// Returns null when no server is logged in or the answer names no job, so callers must test the
// result.
ZelCL::ServerResourcePtr FileTransferReceiver::GetJobResource(const ZelMediaTransferSingleFile& f) {
  if (f.transferJobURL.UTF8() != mAnswer->jobURL)
    MOX_TRACE(kCategory, 5,
              "transferJobURL " << f.transferJobURL.UTF8() << " is not this transfer's job; using "
                                << mAnswer->jobURL);
  auto server = ZelCL::IZelCDataServer::GetLoggedInServerRef();
  if (!server || mAnswer->jobURL.empty()) return nullptr;
  return server->GetServerResource(mAnswer->jobURL);
}

// Called both when a request arrives and when a file has finished, and does nothing while a copy
// is in hand. mFileInProgress, set here and cleared in OnFinishedTransfer, is what keeps it to one
// file at a time.
void FileTransferReceiver::AttemptToStartNextSingleFileTransfer(Lock&) {
  MOX_TRACE(kCategory, 6, "Enter AttemptToStartNextSingleFileTransfer");
  if (!mFileInProgress && !mRequestQueue.empty() && !mCancelled && !mEnded) {
    // Moved out before pop_front destroys the entry; data then refers to this local.
    SingleFileRequest request = std::move(mRequestQueue.front());
    mRequestQueue.pop_front();
    const ZelMediaTransferSingleFile& data = request.mSingleFileData;
    const std::string dest = data.zelmediauri.UTF8();
    std::optional<File> file = GetFileForURL(dest);
    const std::u16string path = file ? file->FullPath() : std::u16string();
    mFileInProgress = true;
    std::weak_ptr<FileTransferReceiver> weak = weak_from_this();
    if (data.bytesToTransfer > 0) {
      MOX_TRACE(kCategory, 6, "Create Network Source and File Sink for File: " << UTF16to8(path));
      mNetworkSource = BinaryNetworkSource::Create(mSession, data.bytesToTransfer);
      if (mForceErrorInNetworkSource) mNetworkSource->ForceError();
      const TransferAnswer::Destination& answered = mAnswer->destinations.at(dest);
      internal::ResumableFileSink::Settings settings;
      // When the destination has no place in the transfer folder or its parent cannot be prepared,
      // settings.file stays unset and the sink is created without it.
      if (file && internal::PrepareParentInside(
                      internal::TransferFolder(mAnswer->uploadBase, mTransferGuid), *file))
        settings.file = *file;
      // Offset and prefixState come from the same answered entry, so they describe the same start.
      // With offset 4096 and 1000 bytes to transfer, the copy ends at byte 5096, the sum that
      // CheckRequest tested.
      settings.offset = answered.offset;
      settings.bytesToWrite = data.bytesToTransfer;
      settings.prefixState = answered.prefixState;
      settings.recordFile = internal::ResumeRecordFile(mAnswer->uploadBase, mTransferGuid, dest);
      settings.dest = dest;
      mFileSink = internal::ResumableFileSink::Create(settings);
      if (mForceErrorInFileSink) mFileSink->ForceError();
      // The lambdas take request and path by value, because they run after this function's locals
      // are gone.
      mCopier = moxcore::utility::CreateBinaryCopier(
          mNetworkSource, mFileSink,
          [weak, request, path](State state) {
            WeakRefToStrongRefCall_OnFinishedSingleFile(weak, state, request, path);
          },
          [weak, request, path](uint64_t copied, std::optional<uint64_t> total) {
            WeakRefToStrongRefCall_OnProgress(weak, copied, total, request, path);
          });
      // Started with mMutex held: a finish callback on another thread waits for the lock, so the
      // OK below goes out before that file's report.
      mCopier->Start();
      if (auto job = GetJobResource(data)) job->SetJobState(ZelCL::kJobState_Running, {});
      // Says only that the copy has started. How it ended follows in the report from
      // OnFinishedTransfer.
      request.mResponder.SendSimpleOK();
    } else {
      MOX_TRACE(kCategory, 6, "singleFileRequest.mSingleFileData.mBytesToTransfer == 0LL");
      // An empty file needs no source, sink or copier and counts as finished, yet it takes the
      // same finish path, so it is reported like any other file.
      request.mResponder.SendSimpleOK();
      // Posted, so that queued empty files follow one another without nesting.
      mExecutor->Post([weak, request, path] {
        WeakRefToStrongRefCall_OnFinishedSingleFile(weak, BinaryCopier::kState_Finished, request,
                                                    path);
      });
    }
  }
  MOX_TRACE(kCategory, 6, "Exit AttemptToStartNextSingleFileTransfer");
}

// The copier's total goes unnamed and unused, because the job's progress is measured against
// nTotalBytes.
void FileTransferReceiver::OnProgress(uint64_t bytesCopied, std::optional<uint64_t>,
                                      const SingleFileRequest& request,
                                      const std::u16string& path) {
  {
    // The lock covers only the time check, so calls to the job resource do not hold up other
    // handlers. mAnswer is read without it, as it is set once in Start.
    Lock lock(mMutex, "ZelMedia::FileTransferReceiver::OnProgress");
    const uint64_t now = HighPrecisionTime::GetTickCount();
    // If the clock reads earlier than the last time, the unsigned difference would wrap to a huge
    // number and let the update through; 0 holds it back instead.
    const uint64_t ticks = now > mLastProgressTime ? now - mLastProgressTime : 0;
    if (double(HighPrecisionTime::ConvertToNanos(ticks)) / 1e9 < 1.0) return;
    mLastProgressTime = HighPrecisionTime::GetTickCount();
  }
  const ZelMediaTransferSingleFile& data = request.mSingleFileData;
  // No total: no meaningful fraction, and 0/0 would pass as NaN.
  if (data.nTotalBytes == 0) return;
  auto job = GetJobResource(data);
  if (!job) return;
  // A resumed file's copy counts from the offset this node already held, and
  // those bytes are done too: left out, a resume would report its job as
  // barely started.
  uint64_t held = 0;
  auto answered = mAnswer->destinations.find(data.zelmediauri.UTF8());
  if (answered != mAnswer->destinations.end()) held = answered->second.offset;
  // With 300 bytes copied, 200 held, 500 from nBytesTransferred and 2000 in total, the fraction is
  // 0.5. Each count becomes a double before the sum, so adding cannot wrap.
  double fraction = (double(bytesCopied) + double(held) + double(data.nBytesTransferred)) /
                    double(data.nTotalBytes);
  // The counts come from the sender's message and may add up to more than the total, so the value
  // is kept within 0 to 1.
  float value = float(std::clamp(fraction, 0.0, 1.0));
  MOX_TRACE(kCategory, 6, "Set Progress Value To " << value << " for file " << UTF16to8(path));
  job->SetJobProgress(value, {});
}

// Sits between the copier and OnFinishedTransfer. When the last file has finished well, it first
// updates the media locator and offers the asset to the callback; in the other cases the file goes
// straight on.
void FileTransferReceiver::OnFinishedSingleFile(State state, const SingleFileRequest& request,
                                                const std::u16string& path) {
  MOX_TRACE(kCategory, 6, "Enter OnFinishedSingleFile: " << UTF16to8(path));
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::OnFinishedSingleFile");
  if (mCancelled || !mFileInProgress) return;
  const ZelMediaTransferSingleFile& data = request.mSingleFileData;
  // Indexes start at 0, so of 5 files the one with index 4 is the last.
  const bool isLast = data.fileIndex + 1 == data.nTotalFiles;
  if (state == BinaryCopier::kState_Finished && isLast && mRefreshMediaLocator) {
    MOX_TRACE(kCategory, 6, "OnFinishedSingleFile: Transfer Complete for " << UTF16to8(path));
    // The asserts report a last file that came without its locator fields. The test after them
    // then skips the update, and the transfer still ends in the usual way.
    MOX_ASSERT(!request.mSingleFileData.mediaLocatorID.IsEmpty(), "", kOnFinishedSingleFile);
    MOX_ASSERT(!request.mSingleFileData.mediaLocatorZelMediaURI.IsEmpty(), "",
               kOnFinishedSingleFile);
    if (!data.mediaLocatorID.IsEmpty() && !data.mediaLocatorZelMediaURI.IsEmpty()) {
      const std::string uri = data.mediaLocatorZelMediaURI.UTF8();
      std::optional<File> enclosure;
      // The locator is only pointed at a name this transfer was answered with, so the lookup comes
      // before any mapping to a file.
      if (mAnswer->destinations.count(uri)) enclosure = GetFileForURL(uri);
      if (!enclosure) {
        MOX_TRACE(kCategory, 5,
                  "mediaLocatorZelMediaURI " << uri
                                             << " is not a destination of this transfer: the "
                                                "media locator is left as it is");
      } else {
        const std::u16string enclosurePath = enclosure->FullPath();
        MOX_TRACE(kCategory, 6,
                  "OnFinishedSingleFile: Update Media Locator for " << UTF16to8(enclosurePath));
        UpdateMediaLocator(data.mediaLocatorID, data.mediaLocatorZelMediaURI);
        std::weak_ptr<FileTransferReceiver> weak = weak_from_this();
        std::function<void()> completion = [weak, state, request, path] {
          WeakRefToStrongRefCall_OnFinishedTransfer(weak, state, request, path);
        };
        // A true result means the callback will run completion itself. Until then mFileInProgress
        // stays set and the transfer stays open. Should it run completion and still return false,
        // the direct call below finds mFileInProgress cleared and does nothing.
        if (mAssetCallback && mAssetCallback(data.asset, enclosurePath, completion)) {
          MOX_TRACE(kCategory, 6,
                    "Exit OnFinishedSingleFile - Try to provide enclosure if needed!");
          return;
        }
      }
    }
  }
  OnFinishedTransfer(state, request, path);
  MOX_TRACE(kCategory, 6, "Exit OnFinishedSingleFile");
}

void FileTransferReceiver::OnFinishedTransfer(State state, const SingleFileRequest& request,
                                              const std::u16string& path) {
  MOX_TRACE(kCategory, 6, "Enter OnFinishedTransfer: " << UTF16to8(path));
  Lock lock(mMutex, "ZelMedia::FileTransferReceiver::OnFinishedTransfer");
  // A completion run twice, or after Cancel, finishes nothing.
  if (mCancelled || !mFileInProgress) return;
  // Cleared before the next file is tried, or AttemptToStartNextSingleFileTransfer would return
  // without starting it.
  mFileInProgress = false;
  mNetworkSource.reset();
  mFileSink.reset();
  mCopier.reset();
  const ZelMediaTransferSingleFile& data = request.mSingleFileData;
  // The report goes before the next file starts, so reports keep file order.
  FileTransferProtocol::ZelMediaTransferSingleFileFinished report;
  report.transferGuid = mTransferGuid;
  // Counts this file even when it failed: index 2 of 5 reports 3 of 5, and state tells how it
  // ended.
  report.filesFinished = int32_t(data.fileIndex + 1);
  report.totalFiles = int32_t(data.nTotalFiles);
  report.state = int32_t(state);
  auto text = moxcore::serialization::GetJSONUTF8String(*FileTransferProtocol::ToVariant(report));
  // Without a session the report is skipped, but the transfer still goes on or ends below.
  if (mSession) mSession->SendBytes(ToUint8VectorPtr(text));
  const bool isLast = data.fileIndex + 1 == data.nTotalFiles;
  if (isLast) {
    if (state == BinaryCopier::kState_Finished)
      if (auto job = GetJobResource(data)) job->SetJobProgress(1.0f, {});
    EndTransfer(lock);
  } else if (state != BinaryCopier::kState_Finished) {
    // A failed file ends the transfer, and files still queued behind it are not started.
    EndTransfer(lock);
  } else {
    AttemptToStartNextSingleFileTransfer(lock);
  }
  MOX_TRACE(kCategory, 6, "Exit OnFinishedTransfer");
}

// Points a media locator at a URL, creating the locator when the server has none under that ID. An
// empty URL returns at once, so that an existing locator keeps the URL it has.
void UpdateMediaLocator(const ImmutableString& mediaLocatorID,
                        const ImmutableString& mediaLocatorURL) {
  if (mediaLocatorURL.IsEmpty()) return;
  auto dataServer = ZelCL::IZelCDataServer::GetLoggedInServerRef();
  // MOX_ASSERT is used for its result here: a missing server is reported and the function returns,
  // instead of going on with a null reference.
  if (!MOX_ASSERT(dataServer,
                  "FileTransferReceiver::RefreshMediaLocator: Could not update the media locator "
                  "due to a lost connection to ZelS!",
                  kUpdateMediaLocator))
    return;
  auto mediaLocatorRef = dataServer->GetOrCreateMediaLocator(mediaLocatorID);
  if (!MOX_ASSERT(mediaLocatorRef,
                  "FileTransferReceiver::RefreshMediaLocator: Could not get or create media "
                  "locator with URL " +
                      mediaLocatorID.UTF8(),
                  kUpdateMediaLocator))
    return;
  // A locator that is already loaded is marked as modified before its URL changes; one that is not
  // loaded skips the mark.
  if (auto request = ZelCL::Query<ZelCL::IZelCRequest>(mediaLocatorRef))
    if (request->IsLoaded()) request->SetModified(true);
  mediaLocatorRef->SetURL(mediaLocatorURL);
  // Comes last, so that it works on the new URL.
  mediaLocatorRef->Update();
}

}  // namespace ZelMedia
