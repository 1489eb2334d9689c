/*
 * Runs the receiving side of file transfers: it tells a sender where each file goes and how many
 * bytes are already there, then turns the sender's session into a FileTransferReceiver. A
 * GetFileStateOnReceiver request gets destinations under the upload base, a job is fetched or
 * created on the server, and the job's answer yields the offsets, which are stored as a
 * TransferAnswer and sent back. A later session whose handshake names that transfer gets a
 * receiver only if such an answer is stored. Messages and callbacks enter through static
 * trampolines, and mMutex guards the maps of sessions, receivers and answers.
 */
#include "transfer/FileTransferReceiverManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <set>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"
#include "cluster/ProtocolConstants.h"
#include "moxcore/config/Localizer.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "olm/Result.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/FileContentHasher.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/ResumeRecord.h"
#include "transfer/TransferFolder.h"
#include "zelurl/ZelURL.h"

namespace ZelMedia {

namespace ms = moxcore::serialization;
namespace fs = std::filesystem;
using FileTransferProtocol::FileAndOffset;
using FileTransferProtocol::ZelFileTransferItem;
using FileTransferProtocol::ZelFileTransferJobRequest;
using FileTransferProtocol::ZelFileTransferJobResponse;
using moxcore::filesupport::Dir;
using moxcore::filesupport::DirectoryException;
using moxcore::filesupport::File;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

// Read while a manager registers its messages, so a change takes effect for the next manager
// created, not for one already running.
const char* const kFileTransferTestMessagesSwitch = "ZelMS.FileTransfer.EnableTestMessages";

namespace {

const char* const kCategory = "FileTransferReceiverManager";
// Part of the path of every upload. With another name the upload base moves, and files begun under
// the old one are no longer found for resuming.
const char16_t* const kUploadFolderName = u"ZelMedia File Transfer";
// Source paths may come from Windows or POSIX senders, so both characters split folders on either
// platform.
const char* const kSeparators = "/\\";
const char* const kErrorDescription =
    "$$$/FileTransferReceiverManager/ErrorDescription=The file transfer could not be started "
    "because the file transfer volume could not be found or has no write permission.";
const char* const kCreateJobFailed =
    "$$$/FileTransferReceiverManager/CreateFileTransferJobOnZelSFailed=The file transfer job could "
    "not be created on Velmora Server.";
const char* const kJobResponseFailed =
    "$$$/FileTransferReceiverManager/TransferJobResponseFailed=The file transfer job response from "
    "Velmora Server could not be handled due to an unknown error.";
const char* const kOnCreateJob =
    "ZelMedia::FileTransferReceiverManager::OnGetOrCreateFileTransferJob";
constexpr int32_t kJobError = -10000;

void TraceDropped(const char* name) {
  MOX_TRACE(name, 5, name << " called after strong reference destroyed.");
}

// Only the exact texts "true" and "1" turn a switch on. A missing entry reads as "false", and
// "TRUE" or "yes" leave it off too.
bool SwitchOn(const char* key) {
  std::string v = moxcore::debug::DebugDatabase::Instance()->GetEntry(key, "false");
  return v == "true" || v == "1";
}

// Stores the items under "files", the property OnTransferJobResponseReceived reads back from the
// job. Callers take false to mean that the callback will not run, and report the failure
// themselves.
bool CreateFileTransferJob(const std::shared_ptr<ZelCL::IZelCDataServer>& dataServer,
                           const ImmutableString& productionID,
                           const std::vector<ZelFileTransferItem>& items,
                           const ZelCL::AnswerCallback& callback) {
  std::string payload;
  try {
    ms::VariantPtr data = ms::MakeObject();
    ms::AddToObject(data, "files", FileTransferProtocol::ToVariant(items));
    payload = ms::GetJSONUTF8String(*data);
  } catch (const boost::bad_any_cast&) {
    return false;
  }
  return dataServer->CreateJob(payload, ZelCL::kJobType_Transfer, productionID,
                               Guid::CreateUnique(), callback);
}

// Continues a fetch of an existing job. When the server did answer but with 404, the job is
// created anew and the same callback waits for that second answer. In all other cases, and when
// the creation cannot be started, the fetch's own answer goes to the callback, where a 404 ends as
// an error to the sender.
void CreateJobIfNotFound(const Guid& request, int32_t result,
                         const ZelCL::ServerResourcePtr& resource,
                         const ZelCL::ResponsePtr& response,
                         const std::shared_ptr<ZelCL::IZelCDataServer>& dataServer,
                         const ImmutableString& productionID,
                         const std::vector<ZelFileTransferItem>& items,
                         const ZelCL::AnswerCallback& callback) {
  if (result >= 0 && response && response->httpStatus == 404 &&
      CreateFileTransferJob(dataServer, productionID, items, callback))
    return;
  callback(request, result, resource, response);
}

bool SameState(const Olm::HashValue& a, const Olm::HashValue& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// The state after the first size bytes; none when the file is shorter.
std::optional<Olm::HashValue> HashOfPrefix(const File& file, uint64_t size) {
  const std::string path = UTF16to8(file.FullPath());
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the hash
  // cannot come from a file the link points to. Links in the parent folders are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  FileContentHasher hasher;
  std::vector<uint8_t> buffer(1 << 20);
  // Counts down to zero, so bytes past size are not hashed: for 2.5 MiB the reads ask for at most
  // 1 MiB, 1 MiB and 0.5 MiB. A short read only adds another round.
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), size_t(std::min<uint64_t>(left, buffer.size())));
    // A signal interrupted the read before any byte arrived; nothing was consumed, so the same
    // read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error. left stays above zero, and the check after the loop then
    // returns none instead of the state of a shorter prefix.
    if (n <= 0) break;
    hasher.Update(buffer.data(), size_t(n));
    left -= uint64_t(n);
  }
  ::close(fd);
  if (left != 0) return std::nullopt;
  return hasher.GetAlignedState();
}

}  // namespace

// ---- Upload location ----

bool GetBinaryFileCopyBaseDirectoryAndMountPoint(const ZelCluster::MountPointMap& mountPoints,
                                                 Dir& uploadBase, std::string& mountLabel,
                                                 std::string& mountPath) {
  // The first mount point that passes every step wins, in the order of the map. One that fails is
  // traced and the next is tried. The three outputs are set only when the upload folder exists, so
  // after a false return they still hold what the caller passed in.
  for (const auto& [label, localPath] : mountPoints) {
    // An empty path maps URLs to the file-system root, a relative one to the
    // working folder: neither is shared storage.
    if (localPath.empty() || !fs::path(UTF16to8(localPath)).is_absolute()) {
      MOX_TRACE("ZelMediaServer", 5,
                "GetBinaryFileCopyBaseDirectoryAndMountPoint: skipping mount point "
                    << UTF16to8(label) << " with the local path \"" << UTF16to8(localPath)
                    << "\": not an absolute path");
      continue;
    }
    try {
      Dir mount(localPath);
      CreateMissingDirectories(mount);
      Dir probe;
      do {
        // Write permission is proved by creating and deleting a folder, which also covers a share
        // mounted read-only. The name is a fresh Guid, and the loop draws another if it is taken,
        // so the delete removes only the folder made here.
        probe = Dir(mount, Guid::CreateUnique().AsString());
      } while (probe.Exists());
      probe.Create();
      probe.Delete();
      Dir base(mount, kUploadFolderName);
      // A folder left by an earlier run is kept, since it may hold partial uploads that can be
      // resumed.
      if (!base.Exists()) base.Create();
      uploadBase = base;
      mountLabel = UTF16to8(label);
      mountPath = UTF16to8(localPath);
      return true;
    } catch (const DirectoryException& e) {
      MOX_TRACE("ZelMediaServer", 5,
                "GetBinaryFileCopyBaseDirectoryAndMountPoint: Failed to create target upload "
                "directory due to a directory exception. "
                    << UTF16to8(moxcore::config::Localizer::Localize(e.LocalizableMessage(),
                                                                     {e.Path()})));
    } catch (const std::exception& e) {
      MOX_TRACE("ZelMediaServer", 5,
                "GetBinaryFileCopyBaseDirectoryAndMountPoint: Failed to create target upload "
                "directory due to a standard exception. "
                    << e.what());
    }
  }
  return false;
}

// Starts from the first item's folder and cuts it down to the leading text it shares with the
// sources after it. The comparison goes by character, not by folder name: /a/clip1/x.mov and
// /a/clip2/y.mov give /a/clip, and lastFolderName becomes clip. AssignDestinations puts that name
// back in front of the rest of each path, which restores names that were cut in the middle.
std::string CommonParentPath(const std::vector<ZelFileTransferItem>& items,
                             std::string& lastFolderName) {
  std::string common;
  bool changed = false;
  for (const auto& item : items) {
    const std::string& src = item.src;
    if (common.empty()) {
      size_t cut = src.find_last_of(kSeparators);
      common = cut == std::string::npos ? src : src.substr(0, cut);
      continue;
    }
    if (common == src) continue;
    size_t k = 0;
    while (k < common.size() && k < src.size() && common[k] == src[k]) ++k;
    common.resize(k);
    // Without this a cut just after a separator would leave lastFolderName empty. /a/b/x and
    // /a/c/y share /a/, which becomes /a, and lastFolderName becomes a.
    if (!common.empty() && common.find_last_of(kSeparators) == common.size() - 1) common.pop_back();
    changed = true;
  }
  size_t sep = common.find_last_of(kSeparators);
  // changed is set by a second source even when it cuts nothing off. Two files of /a/b therefore
  // keep the folder name and end as b/x.mov and b/y.mov, while a single /a/b/x.mov leaves
  // lastFolderName empty and ends as /x.mov.
  if (changed && sep != std::string::npos) lastFolderName = common.substr(sep + 1);
  return common;
}

// Builds the file's place under the transfer's folder, then expresses it as a URL made of the
// mount label and the path below the mount. destination is written only on success.
bool GetDefaultLocation(const std::u16string& relative, const Dir& base, const Guid& transfer,
                        const std::u16string& mountLabel, const std::string& mountPath,
                        ImmutableString& destination) {
  std::optional<File> file = FileUnderTransferDir(base, transfer, UTF16to8(relative));
  if (!file) return false;
  const std::u16string full = file->FullPath();
  MOX_TRACE(kCategory, 6, "GetDefaultLocation: FilePath: " << UTF16to8(full));
  MOX_TRACE(kCategory, 6, "GetDefaultLocation: Dir: " << UTF16to8(base.FullPath()));
  MOX_TRACE(kCategory, 6, "GetDefaultLocation: Mount Point Label: " << UTF16to8(mountLabel));
  // Empty when Start found no shared storage, so there is no mount to form a URL from.
  if (mountPath.empty()) return false;
  const fs::path mount = fs::path(mountPath).lexically_normal();
  // Works on the path text alone, without looking at the disk. With the mount /mnt/media,
  // /mnt/media/a/x.mov gives a/x.mov, whereas /mnt/other/x.mov gives ../other/x.mov, which the
  // next line refuses, as it does the mount itself.
  const fs::path below = file->NativePath().lexically_normal().lexically_relative(mount);
  if (below.empty() || *below.begin() == ".." || below == ".") return false;
  zelurl::zelmedia::URL url;
  if (!zelurl::zelmedia::CreateFromMountPointAndPath(mountLabel, below.u16string(), url))
    return false;
  destination = ImmutableString(url.GetURIString());
  return true;
}

// All or nothing: one file without a usable destination refuses the whole list, and out is written
// only after the last item has passed. A dest that the sender filled in is overwritten, so the
// receiving side alone chooses where files go.
bool AssignDestinations(const std::vector<ZelFileTransferItem>& items, const Dir& base,
                        const Guid& transfer, const std::string& mountLabel,
                        const std::string& mountPath, std::vector<ZelFileTransferItem>& out) {
  std::string lastFolderName;
  const std::string common = CommonParentPath(items, lastFolderName);
  const std::u16string label = UTF8to16(mountLabel);
  std::vector<ZelFileTransferItem> assigned;
  std::set<std::string> seen;
  for (const auto& item : items) {
    ZelFileTransferItem copy = item;
    std::string relative = item.src;
    size_t at = common.empty() ? std::string::npos : item.src.find(common);
    // With common /a/clip and lastFolderName clip, /a/clip1/x.mov becomes clip followed by
    // 1/x.mov, that is clip1/x.mov.
    if (at != std::string::npos) relative = lastFolderName + item.src.substr(at + common.size());
    if (!GetDefaultLocation(UTF8to16(relative), base, transfer, label, mountPath, copy.dest)) {
      MOX_TRACE(kCategory, 5,
                "Failed to find default file transfer location for file " << item.src);
      return false;
    }
    // Two items on one destination would write one file twice.
    if (!seen.insert(copy.dest.UTF8()).second) {
      MOX_TRACE(kCategory, 5,
                "Two files of the request share the destination " << copy.dest.UTF8());
      return false;
    }
    assigned.push_back(std::move(copy));
  }
  out = std::move(assigned);
  return true;
}

namespace internal {

// Decides from the disk how much of a file the sender may skip. A missing file gives 0, a file
// without a resume record counts as complete and gives its full size, and a file with a record
// gives the recorded size if the hash of that many bytes agrees. Every doubtful case falls back to
// 0, which costs a full resend but keeps no unproved bytes. answered may be null; it is filled
// only when a record was confirmed.
FileAndOffset ComputeFileAndOffset(
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const Dir& uploadBase, const Guid& transfer, const ZelFileTransferItem& item,
    TransferAnswer::Destination* answered) {
  FileAndOffset result;
  result.file = item;
  const std::string dest = item.dest.UTF8();
  if (dest.empty()) return result;
  std::optional<File> file = MapDestInsideTransferFolder(configuration, uploadBase, transfer, dest);
  if (!file) return result;
  const File record = ResumeRecordFile(uploadBase, transfer, dest);
  struct stat st;
  if (::lstat(file->NativePath().c_str(), &st) != 0) {
    // A record without its file vouches for nothing. Left behind, it would stand beside the next
    // file written to this destination.
    RemoveResumeRecord(record);
    return result;
  }
  // lstat does not follow links, so a symbolic link at the destination ends here as well, and its
  // target's size is not reported.
  if (!S_ISREG(st.st_mode)) {
    MOX_TRACE(kCategory, 5, "The destination " << dest << " is not a regular file: offset 0");
    return result;
  }
  const uint64_t size = uint64_t(st.st_size);
  struct stat rst;
  // Only ENOENT proves that there is no record. After another error, such as denied access, the
  // code goes on to the record check, so that a partial file is not taken for a complete one.
  if (::lstat(record.NativePath().c_str(), &rst) != 0 && errno == ENOENT) {
    // No record: the file completed and was synced before its record went.
    result.offset = size;
    return result;
  }
  std::optional<ResumeRecord> r = ReadResumeRecord(record);
  // The file may be longer than its record, because bytes can follow the last recorded point. With
  // a record of 4 MiB and a file of 6 MiB, the first 4 MiB are hashed and the offset is 4 MiB. A
  // file shorter than its record fails here.
  if (r && r->dest == dest && r->size <= size) {
    std::optional<Olm::HashValue> state = HashOfPrefix(*file, r->size);
    if (state && SameState(*state, r->hash)) {
      result.offset = r->size;
      // Hands the computed state on, so that hashing can continue at the offset without reading
      // the prefix again.
      if (answered) answered->prefixState = *state;
      if (answered) answered->offset = r->size;
      return result;
    }
  }
  MOX_TRACE(kCategory, 5, "The resume record of " << dest << " does not match the file: offset 0");
  return result;
}

}  // namespace internal

// ---- The manager ----

FileTransferReceiverManager::FileTransferReceiverManager()
    : mExecutor(moxcore::threads::CreateCPUBoundExecutor()),
      mRegistrar(moxmarshal::MessageRegistrar::Instance()) {}

// Construction and Start are separate steps because Start calls weak_from_this, which yields
// nothing until a shared_ptr owns the object. The manager is returned even when Start could not
// open a server.
std::shared_ptr<FileTransferReceiverManager> FileTransferReceiverManager::Create(
    const moxcore::threads::AsyncExecutorPtr& executor,
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const AssetCallback& assetCallback, uint16_t binaryTransferPort, uint16_t secondPort,
    const moxtransport::ServerPtr& server) {
  std::shared_ptr<FileTransferReceiverManager> manager(new FileTransferReceiverManager());
  manager->Start(executor, configuration, assetCallback, binaryTransferPort, secondPort, server);
  return manager;
}

void FileTransferReceiverManager::Start(
    const moxcore::threads::AsyncExecutorPtr& executor,
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const AssetCallback& assetCallback, uint16_t binaryTransferPort, uint16_t secondPort,
    const moxtransport::ServerPtr& server) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::Start");
  mConfiguration = configuration;
  ZelCluster::MountPointMap mountPoints;
  if (mConfiguration) mConfiguration->GetMountPoints(mountPoints);
  // Failure does not stop the manager. The mount path stays empty, and GetDefaultLocation then
  // refuses each file a sender asks about.
  if (!GetBinaryFileCopyBaseDirectoryAndMountPoint(mountPoints, mUploadBase, mMountLabel,
                                                   mMountPath))
    MOX_TRACE(kCategory, 5,
              "No shared storage with writable permission available for file transfer!");
  mBinaryTransferPort = binaryTransferPort;
  mSecondPort = secondPort;
  mServer = server;
  mAssetCallback = assetCallback;
  // A server passed in by the caller is shared and stays running. Only without one does the
  // manager make its own transport, and mTransport is set in that case alone, which is how the
  // destructor knows what to shut down.
  if (!mServer) {
    mTransport = executor ? moxtransport::SocketTransport::Create(executor)
                          : moxtransport::SocketTransport::Create();
    mServer = mTransport->ServerStart(mBinaryTransferPort, false);
    // Without a server no session can arrive, so neither the session handler nor the messages are
    // registered.
    if (!mServer) return;
  }
  std::weak_ptr<FileTransferReceiverManager> weak = weak_from_this();
  mSessionOpenedHandlerID =
      mServer->AddSessionOpenedHandler([weak](const moxtransport::SessionPtr& s) {
        return WeakRefToStrongRefCall_OnSessionOpened(weak, s);
      });
  RegisterMessages(lock);
}

void FileTransferReceiverManager::RegisterMessages(Lock&) {
  using moxmarshal::Responder;
  namespace ftp = FileTransferProtocol;
  // The handlers hold a weak pointer because the registrar keeps them until they are unregistered,
  // which the destructor does. A strong pointer would keep the manager alive and that destructor
  // from running.
  std::weak_ptr<FileTransferReceiverManager> weak = weak_from_this();
  auto add = [&](const char* name, moxmarshal::MessageHandlerPtr handler) {
    // The token is kept with its name, since unregistering needs both.
    mRegistrations.emplace_back(name, mRegistrar->Register(name, std::move(handler)));
  };
  add(ftp::kZelMediaMarshalRequest_TransferCancelled,
      moxmarshal::MakeFunctionNotificationHandler(std::function<void(const Guid&)>(
          [weak](const Guid& g) { WeakRefToStrongRefCall_OnTransferCancelled(weak, g); })));
  // Each of these lets any peer look at or steer every transfer: only a test
  // set-up turns them on.
  if (SwitchOn(kFileTransferTestMessagesSwitch)) {
    add(ftp::kZelMediaMarshalRequest_GetActiveReceivers,
        moxmarshal::MakeFunctionRequestHandler(std::function<void(Responder&)>(
            [weak](Responder& r) { WeakRefToStrongRefCall_OnGetActiveReceivers(weak, r); })));
    add(ftp::kZelMediaMarshalRequest_GetIsTransferDestroyed,
        moxmarshal::MakeFunctionRequestHandler(
            std::function<void(Responder&, const Guid&)>([weak](Responder& r, const Guid& g) {
              WeakRefToStrongRefCall_OnGetIsTransferDestroyed(weak, r, g);
            })));
    add(ftp::kZelMediaMarshalRequest_GetFileHash,
        moxmarshal::MakeFunctionRequestHandler(
            std::function<void(Responder&, const std::string&, const Guid&)>(
                [weak](Responder& r, const std::string& p, const Guid& g) {
                  WeakRefToStrongRefCall_OnGetFileHash(weak, r, p, g);
                })));
  }
  add(ftp::kZelMediaMarshalRequest_GetFileStateOnReceiver,
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(Responder&, const Guid&, const ZelFileTransferJobRequest&)>(
              [weak](Responder& r, const Guid& g, const ZelFileTransferJobRequest& j) {
                WeakRefToStrongRefCall_OnGetFileStateOnReceiver(weak, r, g, j);
              })));
  if (SwitchOn(kFileTransferTestMessagesSwitch)) {
    add(ftp::kZelMediaMarshalRequest_DisableRefreshMediaLocator,
        moxmarshal::MakeFunctionNotificationHandler(std::function<void()>(
            [weak] { WeakRefToStrongRefCall_DisableRefreshMediaLocator(weak); })));
  }
}

FileTransferReceiverManager::~FileTransferReceiverManager() {
  std::map<Guid, std::shared_ptr<FileTransferReceiver>> active;
  {
    Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::~FileTransferReceiverManager");
    // Emptying the map under the lock leaves the receivers to this thread, which can then cancel
    // them without holding the manager's lock.
    active.swap(mActiveReceivers);
  }
  // Their copiers would otherwise go on writing after the manager is gone.
  for (auto& [guid, receiver] : active) receiver->Cancel();
  active.clear();
  for (const auto& [name, token] : mRegistrations) mRegistrar->UnRegister(name, token);
  // Handlers go before the transport, so a shutdown that closes sessions does not announce new
  // ones to this object.
  if (mServer) mServer->RemoveSessionOpenedHandler(mSessionOpenedHandlerID);
  if (mTransport) mTransport->Shutdown();
}

// ---- Trampolines ----

moxtransport::TransportError FileTransferReceiverManager::WeakRefToStrongRefCall_OnSessionOpened(
    const std::weak_ptr<FileTransferReceiverManager>& weak,
    const moxtransport::SessionPtr& session) {
  if (auto self = weak.lock()) return self->OnSessionOpened(session);
  TraceDropped("WeakRefToStrongRefCall_OnSessionOpened");
  return moxtransport::kTransportError_None;
}

moxtransport::TransportError
FileTransferReceiverManager::WeakRefToStrongRefCall_OnSessionHandshakeReceived(
    const std::weak_ptr<FileTransferReceiverManager>& weak, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVectorPtr& bytes) {
  if (auto self = weak.lock()) return self->OnSessionHandshakeReceived(session, bytes);
  TraceDropped("WeakRefToStrongRefCall_OnSessionHandshakeReceived");
  return moxtransport::kTransportError_None;
}

moxtransport::TransportError FileTransferReceiverManager::WeakRefToStrongRefCall_OnSessionClosed(
    const std::weak_ptr<FileTransferReceiverManager>& weak, uint64_t sessionId,
    const moxtransport::Session* session) {
  if (auto self = weak.lock()) {
    // The raw session pointer serves only as an identity to compare with and must not be
    // dereferenced, as the session may be gone when the task runs. Posting also keeps the
    // manager's lock out of the thread that closes the session.
    self->mExecutor->Post(
        [self, sessionId, session] { self->OnSessionClosedOnSafeThread(sessionId, session); });
    return moxtransport::kTransportError_None;
  }
  TraceDropped("WeakRefToStrongRefCall_OnSessionClosed");
  return moxtransport::kTransportError_None;
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnGetFileStateOnReceiver(
    const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
    const Guid& transfer, const ZelFileTransferJobRequest& request) {
  if (auto self = weak.lock()) return self->OnGetFileStateOnReceiver(responder, transfer, request);
  TraceDropped("WeakRefToStrongRefCall_OnGetFileStateOnReceiver");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnTransferCancelled(
    const std::weak_ptr<FileTransferReceiverManager>& weak, const Guid& transfer) {
  if (auto self = weak.lock()) return self->OnTransferCancelled(transfer);
  TraceDropped("WeakRefToStrongRefCall_OnTransferCancelled");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnGetActiveReceivers(
    const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder) {
  if (auto self = weak.lock()) return self->OnGetActiveReceivers(responder);
  TraceDropped("WeakRefToStrongRefCall_OnGetActiveReceivers");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnGetIsTransferDestroyed(
    const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
    const Guid& transfer) {
  if (auto self = weak.lock()) return self->OnGetIsTransferDestroyed(responder, transfer);
  TraceDropped("WeakRefToStrongRefCall_OnGetIsTransferDestroyed");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnGetFileHash(
    const std::weak_ptr<FileTransferReceiverManager>& weak, moxmarshal::Responder& responder,
    const std::string& relativePath, const Guid& transfer) {
  if (auto self = weak.lock()) return self->OnGetFileHash(responder, relativePath, transfer);
  TraceDropped("WeakRefToStrongRefCall_OnGetFileHash");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_DisableRefreshMediaLocator(
    const std::weak_ptr<FileTransferReceiverManager>& weak) {
  if (auto self = weak.lock()) return self->DisableRefreshMediaLocator();
  TraceDropped("WeakRefToStrongRefCall_DisableRefreshMediaLocator");
}

// Takes a strong pointer, unlike the trampolines for messages: the posted task owns the manager
// until the job request has been made.
void FileTransferReceiverManager::WeakRefToStrongRefCall_OnCreateFileTransferJobOnZelS(
    const std::shared_ptr<FileTransferReceiverManager>& strong, moxmarshal::Responder& responder,
    const Guid& transfer, const ImmutableString& jobURL, const ImmutableString& productionID,
    const Items& items) {
  if (strong)
    return strong->OnGetOrCreateFileTransferJob(responder, transfer, jobURL, productionID, items);
  TraceDropped("WeakRefToStrongRefCall_OnCreateFileTransferJobOnZelS");
}

void FileTransferReceiverManager::WeakRefToStrongRefCall_OnTransferJobResponseReceived(
    const std::shared_ptr<FileTransferReceiverManager>& strong, const Guid& request, int32_t result,
    const ZelCL::ServerResourcePtr& resource, const ZelCL::ResponsePtr& response,
    moxmarshal::Responder& responder, const Guid& transfer) {
  if (!strong) return TraceDropped("WeakRefToStrongRefCall_OnTransferJobResponseReceived");
  // Off the library's thread: the offsets read files, and the library answers
  // every job on one thread.
  moxmarshal::Responder copy = responder;
  if (!strong->mExecutor->Post([strong, request, result, resource, response, copy,
                                transfer]() mutable {
        strong->OnTransferJobResponseReceived(request, result, resource, response, copy, transfer);
      }))
    MOX_TRACE(kCategory, 5, "The executor refused the job answer");
}

// ---- Sessions ----

moxtransport::TransportError FileTransferReceiverManager::OnSessionOpened(
    const moxtransport::SessionPtr& session) {
  std::weak_ptr<FileTransferReceiverManager> weak = weak_from_this();
  const uint64_t id = session->GetID();
  const moxtransport::Session* raw = session.get();
  // Held until both tokens are stored. A handshake that arrives at once is handled on the executor
  // under the same lock, and so finds a complete entry.
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnSessionOpened");
  SessionHandlers& handlers = mHandshakeHandlerIDs[id];
  handlers.dataHandler = session->AddDataHandler(
      [weak](const moxtransport::SessionPtr& s, const moxtransport::ByteVectorPtr& b) {
        return WeakRefToStrongRefCall_OnSessionHandshakeReceived(weak, s, b);
      });
  handlers.closedHandler =
      session->AddSessionClosedHandler([weak, id, raw](const moxtransport::SessionPtr&) {
        return WeakRefToStrongRefCall_OnSessionClosed(weak, id, raw);
      });
  return moxtransport::kTransportError_None;
}

moxtransport::TransportError FileTransferReceiverManager::OnSessionHandshakeReceived(
    const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
  // The task holds the manager strongly, so it cannot be destroyed between the arrival of the
  // bytes and their handling.
  auto self = shared_from_this();
  if (!mExecutor->Post(
          [self, session, bytes] { self->OnSessionHandshakeReceivedOnSafeThread(session, bytes); }))
    MOX_TRACE(kCategory, 5, "The executor refused a handshake");
  return moxtransport::kTransportError_None;
}

// Refuses a session. handshakeDone is set before the close so that messages already queued on the
// executor are ignored; the entry itself stays until the closed handler erases it. The caller must
// hold mMutex, which the Lock parameter stands for.
void FileTransferReceiverManager::CloseSession(const moxtransport::SessionPtr& session, Lock&) {
  auto it = mHandshakeHandlerIDs.find(session->GetID());
  if (it != mHandshakeHandlerIDs.end()) {
    session->RemoveDataHandler(it->second.dataHandler);
    it->second.handshakeDone = true;
  }
  session->Close();
}

// Accepts a session as the carrier of one transfer. The transfer must have been answered through
// GetFileStateOnReceiver first, because the stored answer is what the new receiver works from.
// Unreadable bytes and unknown transfers close the session.
moxtransport::TransportError FileTransferReceiverManager::OnSessionHandshakeReceivedOnSafeThread(
    const moxtransport::SessionPtr& session, const moxtransport::ByteVectorPtr& bytes) {
  Lock lock(mMutex,
            "ZelMedia::FileTransferReceiverManager::OnSessionHandshakeReceivedOnSafeThread");
  auto ids = mHandshakeHandlerIDs.find(session->GetID());
  // A second message queued behind the handshake is not another handshake.
  if (ids == mHandshakeHandlerIDs.end() || ids->second.handshakeDone)
    return moxtransport::kTransportError_None;
  ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake handshake;
  try {
    const std::u16string text = ToUTF16String(bytes);
    ms::VariantPtr root = ms::JSONParse(text);
    // The handshake is accepted bare or inside a SerializerWrappedObject property. The shape is
    // checked here first, so that JSON of another kind is refused by the throw below instead of
    // being read as a handshake.
    ms::VariantPtr object = root;
    if (root && ms::IsObject(*root) && ms::ObjectHasProperty(*root, "SerializerWrappedObject"))
      object = ms::GetVariantInObject(*root, "SerializerWrappedObject");
    if (!object || !ms::IsObject(*object) ||
        !ms::ObjectHasProperty(*object, "binaryTransferSessionType"))
      throw std::runtime_error("not a handshake object");
    handshake = ZelMediaProtocol::ReadSessionHandshakeJSON(text);
  } catch (const std::exception& e) {
    MOX_TRACE(kCategory, 5,
              "Unreadable handshake on session " << session->GetID() << ": " << e.what());
    CloseSession(session, lock);
    return moxtransport::kTransportError_None;
  }
  // Sessions for other purposes can arrive on a shared server. They stay open, with the data
  // handler in place and handshakeDone still false.
  if (handshake.binaryTransferSessionType !=
      ZelMediaProtocol::kBinaryTransferSessionType_FileTransfer)
    return moxtransport::kTransportError_None;
  const Guid transfer = handshake.clientID;
  // The null Guid names no transfer and OnGetFileStateOnReceiver refuses it, so it is not looked
  // up.
  TransferAnswerPtr answer = transfer.IsNull() ? nullptr : FindAnswer(transfer, lock);
  if (!answer) {
    MOX_TRACE(
        kCategory, 5,
        "Handshake for transfer " << transfer << ", which was never answered: session closed");
    CloseSession(session, lock);
    return moxtransport::kTransportError_None;
  }
  // From here the session's data belongs to the receiver, so the handshake handler goes before the
  // receiver is created.
  session->RemoveDataHandler(ids->second.dataHandler);
  ids->second.handshakeDone = true;
  // A sender that reconnects replaces its old receiver. The old one is cancelled first, or two
  // receivers could write to the same files. This call takes mMutex a second time, which relies on
  // the lock being recursive.
  if (mActiveReceivers.count(transfer)) OnTransferCancelled(transfer);

  std::weak_ptr<FileTransferReceiverManager> weak = weak_from_this();
  // The finished callback must name its receiver, but is needed before that receiver exists. It
  // therefore captures this shared box, which is filled after Create. OnTransferFinished gets the
  // box's content by reference and reads it only under mMutex, which is held here until the box is
  // filled.
  auto which = std::make_shared<std::weak_ptr<FileTransferReceiver>>();
  // Posted: the receiver calls this with its own lock held, and the manager
  // calls into receivers with its lock held.
  std::function<void()> finished = [weak, transfer, which] {
    if (auto self = weak.lock())
      self->mExecutor->Post(
          [self, transfer, which] { self->OnTransferFinished(transfer, *which); });
  };
  auto receiver = FileTransferReceiver::Create(session, transfer, mConfiguration, mAssetCallback,
                                               finished, answer);
  *which = receiver;
  mActiveReceivers[transfer] = receiver;
  if (!mRefreshMediaLocator) receiver->DisableRefreshMediaLocator();
  // Echoes the handshake as the go-ahead. It comes last, so that the receiver is in place before
  // the sender reacts.
  session->SendBytes(bytes);
  return moxtransport::kTransportError_None;
}

void FileTransferReceiverManager::OnSessionClosedOnSafeThread(
    uint64_t sessionId, const moxtransport::Session* session) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnSessionClosedOnSafeThread");
  // The only place where an entry is erased, which also drops the handler tokens of sessions
  // refused earlier.
  mHandshakeHandlerIDs.erase(sessionId);
  for (auto it = mActiveReceivers.begin(); it != mActiveReceivers.end(); ++it) {
    if (it->second->GetSession().get() == session) {
      MOX_TRACE(kCategory, 6, "The session of transfer " << it->first << " closed: cancelled");
      OnTransferCancelled(it->first);
      // OnTransferCancelled has erased this entry, so the iterator is invalid and the loop must
      // not go on.
      break;
    }
  }
}

// ---- Transfers ----

void FileTransferReceiverManager::OnTransferCancelled(const Guid& transfer) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnTransferCancelled");
  auto it = mActiveReceivers.find(transfer);
  if (it != mActiveReceivers.end()) it->second->Cancel();
  DeleteTransfer(transfer, lock);
}

// Runs as a posted task, by which time another receiver may have taken the place of the one that
// finished.
void FileTransferReceiverManager::OnTransferFinished(
    const Guid& transfer, const std::weak_ptr<FileTransferReceiver>& which) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnTransferFinished");
  auto it = mActiveReceivers.find(transfer);
  // A receiver replaced under the same Guid must not end its successor.
  if (it != mActiveReceivers.end() && it->second == which.lock()) DeleteTransfer(transfer, lock);
}

// Moves a receiver from the active map to the finished one, which keeps only a weak pointer.
// Erasing may therefore destroy the receiver.
void FileTransferReceiverManager::DeleteTransfer(const Guid& transfer, Lock&) {
  auto it = mActiveReceivers.find(transfer);
  if (it == mActiveReceivers.end()) return;
  // Must come before the erase, which can release the last strong reference. The erase can also
  // end the life of transfer itself, since OnSessionClosedOnSafeThread passes a reference to the
  // map's own key, so nothing may use it afterwards.
  mFinishedReceivers[transfer] = it->second;
  mActiveReceivers.erase(it);
}

Guid FileTransferReceiverManager::SelectKey(
    const std::pair<const Guid, std::shared_ptr<FileTransferReceiver>>& entry) {
  return entry.first;
}

void FileTransferReceiverManager::OnGetActiveReceivers(moxmarshal::Responder& responder) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnGetActiveReceivers");
  ms::VariantPtr list = ms::MakeArray();
  for (const auto& entry : mActiveReceivers)
    ms::AppendToArray(list, ms::MakeValue(SelectKey(entry).AsUTF8String()));
  ms::VariantPtr result = ms::MakeObject();
  ms::AddToObject(result, "value", list);
  responder.SendGeneralResult(result);
}

void FileTransferReceiverManager::OnGetIsTransferDestroyed(moxmarshal::Responder& responder,
                                                           const Guid& transfer) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnGetIsTransferDestroyed");
  // The weak pointer left by DeleteTransfer shows whether anything still holds the receiver. While
  // something does, the reply is an error with code 0; once it is gone, a plain OK.
  if (!mFinishedReceivers[transfer].expired())
    responder.SendError(0, u"");
  else
    responder.SendSimpleOK();
}

void FileTransferReceiverManager::OnGetFileHash(moxmarshal::Responder& responder,
                                                const std::string& relativePath,
                                                const Guid& transfer) {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::OnGetFileHash");
  // Stays at its default value when there is no upload base or the path is refused, and is then
  // sent as the result instead of an error.
  Guid hash;
  if (!mUploadBase.NativePath().empty())
    if (auto file = FileUnderTransferDir(mUploadBase, transfer, relativePath))
      hash = ComputeFileContentHash(*file);
  ms::VariantPtr result = ms::MakeObject();
  ms::AddToObject(result, "value", ms::MakeValue(hash.AsUTF8String()));
  responder.SendGeneralResult(result);
}

void FileTransferReceiverManager::DisableRefreshMediaLocator() {
  Lock lock(mMutex, "ZelMedia::FileTransferReceiverManager::DisableRefreshMediaLocator");
  // Affects receivers created from now on; those already active keep their setting.
  mRefreshMediaLocator = false;
}

void FileTransferReceiverManager::OnTransferFilesRequest(
    moxmarshal::Responder& responder, const FileTransferProtocol::ZelMediaTransferFilesRequest&) {
  // Only acknowledges the message; the request's content is not used.
  responder.SendSimpleOK();
}

// Null means that the transfer was never answered or that its answer was pushed out by newer ones.
TransferAnswerPtr FileTransferReceiverManager::FindAnswer(const Guid& transfer, Lock&) const {
  auto it = mAnswers.find(transfer);
  return it == mAnswers.end() ? nullptr : it->second;
}

// Keeps the newest answers up to a fixed number. mAnswers and mAnswerOrder hold the same Guids,
// each once, with the oldest in front. A receiver already created has its own shared pointer, so
// losing the entry here does not affect it.
void FileTransferReceiverManager::StoreAnswer(const TransferAnswerPtr& answer, Lock&) {
  // A renewed answer moves to the back: A, B, C becomes B, C, A. With a second A in the order,
  // dropping the first one would also remove the new answer.
  if (mAnswers.count(answer->transfer)) std::erase(mAnswerOrder, answer->transfer);
  mAnswers[answer->transfer] = answer;
  mAnswerOrder.push_back(answer->transfer);
  while (mAnswerOrder.size() > kMaxKeptTransferAnswers) {
    mAnswers.erase(mAnswerOrder.front());
    mAnswerOrder.pop_front();
  }
}

// ---- GetFileStateOnReceiver ----

void FileTransferReceiverManager::OnGetFileStateOnReceiver(
    moxmarshal::Responder& responder, const Guid& transfer,
    const ZelFileTransferJobRequest& request) {
  MOX_TRACE(kCategory, 6, "Enter OnGetFileStateOnReceiver");
  if (transfer.IsNull()) {
    MOX_TRACE(kCategory, 5, "GetFileStateOnReceiver with the null transfer Guid");
    responder.SendError(Olm::kResultFailure,
                        moxcore::config::Localizer::Localize(kErrorDescription));
    return;
  }
  // No receiver of this transfer may append while its offsets are read.
  OnTransferCancelled(transfer);
  std::vector<ZelFileTransferItem> items;
  // The new destinations serve to create a job. If the request names a job that exists, the files
  // listed in that job count instead.
  if (!AssignDestinations(request.files, mUploadBase, transfer, mMountLabel, mMountPath, items)) {
    responder.SendError(Olm::kResultFailure,
                        moxcore::config::Localizer::Localize(kErrorDescription));
    MOX_TRACE(kCategory, 6, "Exit OnGetFileStateOnReceiver after Error");
    return;
  }
  auto self = shared_from_this();
  // The responder and the request are references that end with this call, so the task gets copies
  // of what it needs.
  moxmarshal::Responder copy = responder;
  const ImmutableString jobURL = request.jobURL, productionID = request.productionID;
  mExecutor->Post([self, copy, transfer, jobURL, productionID, items]() mutable {
    WeakRefToStrongRefCall_OnCreateFileTransferJobOnZelS(self, copy, transfer, jobURL, productionID,
                                                         items);
  });
  MOX_TRACE(kCategory, 6, "Exit OnGetFileStateOnReceiver");
}

// Fetches the job the request names, or creates one when the URL is empty. started records whether
// an answer will come: if so, the callback replies to the sender later, and if not, the error is
// sent here. Keeping these two cases apart is what gives the sender one reply.
void FileTransferReceiverManager::OnGetOrCreateFileTransferJob(moxmarshal::Responder& responder,
                                                               const Guid& transfer,
                                                               const ImmutableString& jobURL,
                                                               const ImmutableString& productionID,
                                                               const Items& items) {
  MOX_TRACE(kCategory, 6, "Enter OnGetOrCreateFileTransferJob");
  bool started = false;
  auto dataServer = ZelCL::IZelCDataServer::GetLoggedInServerRef();
  if (MOX_ASSERT(dataServer, "OnCreateFileTransferJobOnZelS: Not logged into ZelS!",
                 kOnCreateJob)) {
    auto self = shared_from_this();
    moxmarshal::Responder copy = responder;
    ZelCL::AnswerCallback callback = [self, copy, transfer](
                                         const Guid& request, int32_t result,
                                         const ZelCL::ServerResourcePtr& resource,
                                         const ZelCL::ResponsePtr& response) mutable {
      WeakRefToStrongRefCall_OnTransferJobResponseReceived(self, request, result, resource,
                                                           response, copy, transfer);
    };
    if (!jobURL.IsEmpty()) {
      auto resource = dataServer->GetServerResource(jobURL.UTF8());
      auto fetch = ZelCL::Query<ZelCL::IZelCRequest>(resource);
      if (fetch) {
        // The lambda holds dataServer, because a 404 makes it needed again after this method has
        // returned.
        started = fetch->Fetch(Guid::CreateUnique(), [dataServer, productionID, items, callback](
                                                         const Guid& request, int32_t result,
                                                         const ZelCL::ServerResourcePtr& res,
                                                         const ZelCL::ResponsePtr& response) {
          CreateJobIfNotFound(request, result, res, response, dataServer, productionID, items,
                              callback);
        });
      }
    } else {
      started = CreateFileTransferJob(dataServer, productionID, items, callback);
    }
  }
  if (!MOX_ASSERT(started, "Failed to get or create transfer job!", kOnCreateJob))
    responder.SendError(kJobError, moxcore::config::Localizer::Localize(kCreateJobFailed));
  MOX_TRACE(kCategory, 6, "Exit OnGetOrCreateFileTransferJob");
}

// Turns the job server's answer into the reply for the sender. A success status, a job of the
// transfer type and a readable file list are all required; whatever fails on the way leaves
// handled false and ends in the one error reply at the bottom.
void FileTransferReceiverManager::OnTransferJobResponseReceived(
    const Guid&, int32_t result, const ZelCL::ServerResourcePtr& resource,
    const ZelCL::ResponsePtr& response, moxmarshal::Responder& responder, const Guid& transfer) {
  MOX_TRACE(kCategory, 6, "Enter OnTransferJobResponseReceived");
  bool handled = false;
  if (result >= 0 && response && response->httpStatus >= 200 && response->httpStatus <= 299 &&
      resource) {
    auto job = ZelCL::Query<ZelCL::IZelCJob>(resource);
    if (job && job->GetJobType() == ZelCL::kJobType_Transfer) {
      try {
        ms::VariantPtr data = job->GetJobData();
        ms::VariantPtr files = data ? ms::GetVariantInObject(*data, "files") : ms::VariantPtr();
        if (!files || !ms::IsArray(*files)) throw boost::bad_any_cast();
        std::vector<ZelFileTransferItem> items;
        FileTransferProtocol::FromVariant(*files, items);
        bool contained = true;
        // The list comes from the job, not from AssignDestinations, and can therefore name other
        // places. A single destination outside this transfer's folder refuses the whole job before
        // any offset is computed.
        for (const auto& item : items)
          if (!internal::MapDestInsideTransferFolder(mConfiguration, mUploadBase, transfer,
                                                     item.dest.UTF8())) {
            MOX_TRACE(
                kCategory, 5,
                "The job's item " << item.dest.UTF8() << " lies outside transfer " << transfer);
            contained = false;
            break;
          }
        if (contained) {
          auto answer = std::make_shared<TransferAnswer>();
          answer->transfer = transfer;
          answer->jobURL = resource->GetURL();
          answer->uploadBase = mUploadBase;
          ZelFileTransferJobResponse reply;
          reply.jobURL = ImmutableString(answer->jobURL);
          reply.jobState = job->GetJobState();
          reply.jobStatusCode = job->GetJobStatusCode();
          reply.jobStatusMessage = job->GetJobStatusMessage();
          for (const auto& item : items) {
            TransferAnswer::Destination destination;
            FileAndOffset fo = internal::ComputeFileAndOffset(mConfiguration, mUploadBase, transfer,
                                                              item, &destination);
            // Needed for complete files: without a resume record ComputeFileAndOffset reports the
            // size in its result but leaves destination untouched, at 0.
            destination.offset = fo.offset;
            answer->destinations[item.dest.UTF8()] = destination;
            reply.files.push_back(fo);
          }
          {
            // Taken only now, because computing the offsets can mean reading and hashing large
            // files, and sessions would wait for the lock all that time.
            Lock lock(mMutex,
                      "ZelMedia::FileTransferReceiverManager::OnTransferJobResponseReceived");
            // Stored before the reply goes out. The sender may open its session as soon as it has
            // the reply, and a handshake without a stored answer is closed.
            StoreAnswer(answer, lock);
          }
          ms::VariantPtr value = ms::MakeObject();
          ms::AddToObject(value, "value", FileTransferProtocol::ToVariant(reply));
          responder.SendGeneralResult(value);
          handled = true;
        }
      } catch (const std::exception& e) {
        MOX_TRACE(kCategory, 5, "The job's files cannot be read: " << e.what());
      }
    }
  }
  if (!handled)
    responder.SendError(kJobError, moxcore::config::Localizer::Localize(kJobResponseFailed));
  MOX_TRACE(kCategory, 6, "Exit OnTransferJobResponseReceived");
}

// Only reports the state of one file. With no answer to fill, it changes nothing that a receiver
// will accept, though a resume record whose file is missing is still removed.
FileAndOffset FileTransferReceiverManager::GetFileAndOffset(const Guid& transfer,
                                                            const ZelFileTransferItem& item) {
  return internal::ComputeFileAndOffset(mConfiguration, mUploadBase, transfer, item, nullptr);
}

}  // namespace ZelMedia
