// `zelmedia-host upload`: sends a folder to a media server as an editing host
// uploads an asset's media, with a progress bar, and can pause, crash on
// purpose, resume from its state file and check the result by content hash.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "UploadSupport.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "olm/Station.h"
#include "selftest/TestFileTransfer.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferProtocol.h"
#include "transfer/FileTransferSender.h"

namespace zelhost {

namespace fs = std::filesystem;
namespace ms = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::UTF8to16;
using ZelMedia::FileTransferSender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(30);
// The answer of a media server on which the test messages are not registered.
constexpr int32_t kUnregisteredMessage = -10011;

struct UploadOptions {
  std::string host = "127.0.0.1";
  uint16_t rpcPort = 0, btsPort = 0;
  std::string folder, baseFile, asset, state, locator;
  std::optional<UploadThreshold> pauseAt, killAt;
  double pauseFor = 2;
  bool resume = false, verify = false;
};

// Goes through the arguments once, stepping i past each value it takes, and a repeated option
// overwrites the earlier one. On nullopt, error holds the reason that UploadCommand prints above
// the usage.
std::optional<UploadOptions> ParseOptions(const std::vector<std::string>& args,
                                          std::string& error) {
  UploadOptions o;
  // Borrows the threshold parser for its digits-only check: "80%" is refused as a share, and 0 and
  // 65536 fall outside the range, so the narrowing to uint16_t loses nothing.
  auto port = [&](const std::string& text, uint16_t& out) {
    auto t = ParseUploadThreshold(text);
    if (!t || t->percent || t->bytes == 0 || t->bytes > 65535) return false;
    out = uint16_t(t->bytes);
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--resume") {
      o.resume = true;
    } else if (a == "--verify") {
      o.verify = true;
    } else if (!hasValue) {
      // The switches without a value were handled above, so a last argument that gets here lacks
      // its value or is unknown. This test also lets the branches below read args[++i] without a
      // bounds check.
      error = "unknown or incomplete option " + a;
      return std::nullopt;
    } else if (a == "--host") {
      o.host = args[++i];
    } else if (a == "--rpc-port" || a == "--bts-port") {
      if (!port(args[++i], a == "--rpc-port" ? o.rpcPort : o.btsPort)) {
        error = a + " wants a port from 1 to 65535";
        return std::nullopt;
      }
    } else if (a == "--folder") {
      o.folder = args[++i];
    } else if (a == "--base-file") {
      o.baseFile = args[++i];
    } else if (a == "--asset") {
      o.asset = args[++i];
    } else if (a == "--state") {
      o.state = args[++i];
    } else if (a == "--locator") {
      o.locator = args[++i];
    } else if (a == "--pause-at" || a == "--kill-at") {
      auto t = ParseUploadThreshold(args[++i]);
      if (!t) {
        error = a + " wants a byte count or a share such as 30%";
        return std::nullopt;
      }
      (a == "--pause-at" ? o.pauseAt : o.killAt) = t;
    } else if (a == "--pause-for") {
      auto t = ParseUploadThreshold(args[++i]);
      if (!t || t->percent || t->bytes > 3600) {
        error = "--pause-for wants whole seconds, at most 3600";
        return std::nullopt;
      }
      o.pauseFor = double(t->bytes);
    } else {
      error = "unknown option " + a;
      return std::nullopt;
    }
  }
  if (o.rpcPort == 0 || o.btsPort == 0 || o.state.empty()) {
    error = "--rpc-port, --bts-port and --state are needed";
    return std::nullopt;
  }
  if (!o.resume && (o.folder.empty() || o.baseFile.empty() || o.asset.empty())) {
    error = "a new upload needs --folder, --base-file and --asset";
    return std::nullopt;
  }
  return o;
}

// Takes exactly three non-empty parts: "P1/v2/clip" gives a = 2, b = 5 and the parts "P1", "v2"
// and "clip", while "P1/v2", "P1//clip" and "P1/v2/clip/x" give nullopt.
std::optional<ZelCL::AssetName> ParseAsset(const std::string& text) {
  const size_t a = text.find('/'), b = text.find('/', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos ||
      text.find('/', b + 1) != std::string::npos)
    return std::nullopt;
  ZelCL::AssetName name{ImmutableString(text.substr(0, a)),
                        ImmutableString(text.substr(a + 1, b - a - 1)),
                        ImmutableString(text.substr(b + 1))};
  if (name.production.IsEmpty() || name.version.IsEmpty() || name.asset.IsEmpty())
    return std::nullopt;
  return name;
}

// File times are stored as microseconds since this moment: ListFolder subtracts it and ResumeState
// adds it back, so both must use the same one. A time 1.5 s after it is stored as 1500000.
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// Built from the path, the identifier takes size and modification time from the file as it is on
// disk now. ListFolder reads them out of it, and ResumeState compares them with the stored ones;
// f.size and f.modifiedMicros play no part here.
ZelMedia::FileTransferIdentifier IdentifierOf(const UploadStateFile& f) {
  return ZelMedia::FileTransferIdentifier(
      FileTransferProtocol::ZelFileTransferItem(f.path, ImmutableString(), f.baseFile));
}

// The folder's regular files, sorted, symbolic links left out (neither read
// nor followed into), as the first run lists them.
std::optional<UploadState> ListFolder(const UploadOptions& o, std::string& error) {
  UploadState s;
  // Absolute, so that a resume started in another directory still finds the files. The trailing
  // slash goes because paths are joined with "/" below, and because a slash after a symbolic link
  // would make the folder check follow the link.
  s.folder = fs::absolute(o.folder).lexically_normal().string();
  while (s.folder.size() > 1 && s.folder.back() == '/') s.folder.pop_back();
  s.asset = o.asset;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(s.folder, ec))) {
    error = s.folder + " is not a folder";
    return std::nullopt;
  }
  // Listed with the files, the state file would change under its own upload.
  const fs::path statePath = fs::absolute(o.state).lexically_normal();
  // For the folder /a/media, the state file /a/media/up.json gives "up.json" and is refused, while
  // /a/up.json gives "../up.json" and passes because its first part is "..".
  const fs::path inside = statePath.lexically_relative(s.folder);
  if (!inside.empty() && *inside.begin() != "..") {
    error = "the state file " + o.state + " lies in the folder it uploads";
    return std::nullopt;
  }
  std::vector<std::string> relative;
  for (auto it = fs::recursive_directory_iterator(s.folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->symlink_status().type() == fs::file_type::regular)
      relative.push_back(it->path().lexically_relative(s.folder).generic_string());
  if (ec) {
    error = "cannot list " + s.folder + ": " + ec.message();
    return std::nullopt;
  }
  std::sort(relative.begin(), relative.end());
  // Normalised so that "./clip/a.mov" matches the listed "clip/a.mov".
  const std::string base = fs::path(o.baseFile).lexically_normal().generic_string();
  bool baseFound = false;
  for (const auto& rel : relative) {
    UploadStateFile f;
    f.path = s.folder + "/" + rel;
    f.baseFile = rel == base;
    baseFound |= f.baseFile;
    const auto id = IdentifierOf(f);
    f.size = id.GetFileSize();
    f.modifiedMicros = (id.GetFileModifiedTime() - kEpoch).total_microseconds();
    s.files.push_back(f);
  }
  if (s.files.empty()) {
    error = s.folder + " holds no files";
    return std::nullopt;
  }
  if (!baseFound) {
    error = "the base file " + o.baseFile + " is not a file of " + s.folder;
    return std::nullopt;
  }
  // Made once per upload and kept in the state file, so a resume goes on with the same transfer.
  // The job URL is not set here; RecordJobURL stores it once the node has named a job.
  const Guid transfer = Guid::CreateUnique();
  s.transferGuid = transfer.AsUTF8String();
  s.locatorID = !o.locator.empty() ? o.locator
                                   : ZelCL::IZelCMediaLocator::CreateMediaLocatorID(
                                         Guid::CreateUnique(), Guid::CreateUnique())
                                         .UTF8();
  return s;
}

// A resume reads the files of the first run; one that changed since would be
// completed on top of bytes of its old content, so it ends the resume here.
std::optional<UploadState> ResumeState(const UploadOptions& o, std::string& error) {
  auto s = LoadUploadState(o.state, error);
  if (!s) return std::nullopt;
  const auto differs = [&](const std::string& given, const std::string& stored, const char* what) {
    if (given.empty() || given == stored) return false;
    error = std::string(what) + " " + given + " is not the one of the state file (" + stored + ")";
    return true;
  };
  if (!o.folder.empty() &&
      differs(fs::absolute(o.folder).lexically_normal().string(), s->folder, "--folder"))
    return std::nullopt;
  if (differs(o.asset, s->asset, "--asset") || differs(o.locator, s->locatorID, "--locator"))
    return std::nullopt;
  for (const auto& f : s->files) {
    // The file as the first run saw it, rebuilt from the stored size and time, to be held against
    // the one IdentifierOf finds on disk now.
    const ZelMedia::FileTransferIdentifier listed(
        f.path, f.size, kEpoch + boost::posix_time::microseconds(f.modifiedMicros));
    if (IdentifierOf(f) != listed) {
      error = f.path + " changed or vanished since the first run; start a new upload";
      return std::nullopt;
    }
  }
  return s;
}

std::string Relative(const UploadState& s, const std::string& path) {
  return fs::path(path).lexically_relative(s.folder).generic_string();
}

// What the sender's threads hand the main thread. The progress function
// stores numbers (and, once, the offsets the node answered); the main thread
// draws from them.
struct Shared {
  std::atomic<uint64_t> jobDone{0}, jobTotal{0};
  std::atomic<int> fileIndex{-1};
  // -1 while the sender runs, then its final FileTransferSender::State as a number.
  std::atomic<int> finished{-1};
  // Set after pausedAt, so once the main thread sees true, pausedAt holds the byte count of the
  // pause.
  std::atomic<bool> pauseTaken{false};
  std::atomic<uint64_t> pausedAt{0};
  std::atomic<bool> offsetsReady{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, uint64_t>> offsets;  // under mutex
  // The job URL that the state file on disk holds; the kill waits until it equals the sender's.
  std::string savedJobURL;                                // under mutex
  // Not owned: Upload::mSender keeps it alive, and the progress function uses it to pause and to
  // read the node's answer.
  FileTransferSender* sender = nullptr;                   // set before Start
};

// Runs one upload from the main thread. The sender's callbacks put what they learn into Shared,
// and WatchUntilFinished polls it to print, save the job URL and end a pause. The callbacks touch
// no member of this class directly; what crosses between threads goes through mShared.
class Upload {
 public:
  // mIndex is built from mState because the parameter has been moved from by then. The throttle
  // redraws in place only when standard output is a terminal.
  Upload(UploadOptions options, UploadState state)
      : mOptions(std::move(options)), mState(std::move(state)), mThrottle(isatty(1) == 1) {
    for (size_t i = 0; i < mState.files.size(); ++i) mIndex[mState.files[i].path] = int(i);
  }

  // Returns the exit status: 0 when the upload completed and, with --verify, no file differed,
  // else 1. mSender has to live until PrintCompletion and Verify are done, as both read the node's
  // answer from it.
  int Run() {
    std::string error;
    mShared->savedJobURL = mState.jobURL;
    // Written before the sender starts, so a run that dies early still leaves its transfer Guid
    // and file list to resume from, and a state file that cannot be written stops the upload
    // before it begins.
    if (!SaveUploadState(mOptions.state, mState, error)) return Fail(error);
    const auto asset = ParseAsset(mState.asset);
    if (!asset) return Fail("--asset wants PRODUCTION/VERSION/ASSET, not " + mState.asset);
    Say("%s %zu files of %s to %s (rpc %u, bts %u), transfer %s",
        mOptions.resume ? "resuming" : "uploading", mState.files.size(), mState.folder.c_str(),
        mOptions.host.c_str(), mOptions.rpcPort, mOptions.btsPort, mState.transferGuid.c_str());
    Say("media locator %s, asset %s, state file %s", mState.locatorID.c_str(), mState.asset.c_str(),
        mOptions.state.c_str());

    std::vector<ZelMedia::FileTransferIdentifier> identifiers;
    for (const auto& f : mState.files) identifiers.push_back(IdentifierOf(f));
    Guid transfer;
    // The result needs no check: the text comes from CreateUnique or has passed ParseUploadState.
    Guid::TryParse(mState.transferGuid, transfer);
    mSender = MakeSender(identifiers, transfer, *asset);
    mShared->sender = mSender.get();
    mMessageBoxesSeen = ZelCL::Testing::GetMessageBoxes().size();
    mStart = Clock::now();
    if (!mSender->Start()) {
      // What the library posted to this thread during the failed start runs only now, so a message
      // box with the cause can be printed before the general message.
      Olm::MainThread::Drain(0);
      PrintMessageBoxes();
      return Fail("no media server answers at " + mOptions.host + " (rpc " +
                  std::to_string(mOptions.rpcPort) + "), or it did not take the upload");
    }
    WatchUntilFinished();
    const auto state = FileTransferSender::State(mShared->finished.load());
    if (state != FileTransferSender::kState_Completed) {
      mSender.reset();
      return Fail(state == FileTransferSender::kState_Failed
                      ? "the upload failed"
                      : "the upload ended in state " + std::to_string(int(state)));
    }
    PrintCompletion();
    int status = 0;
    if (mOptions.verify) status = Verify(transfer);
    mSender.reset();
    return status;
  }

 private:
  // Closes an open bar first, or the text would land on the bar's line. The format attribute
  // counts from 2 because the hidden this is argument 1.
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    EndBar();
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
  }
  int Fail(const std::string& why) {
    EndBar();
    std::fprintf(stderr, "zelmedia-host: upload: %s\n", why.c_str());
    return 1;
  }
  void EndBar() {
    if (!mBarOpen) return;
    std::printf("\n");
    mBarOpen = false;
  }

  // Both callbacks capture the shared block and copies of what they need, not this, so the
  // sender's threads do not reach into mState or mIndex while the main thread uses them.
  std::shared_ptr<FileTransferSender> MakeSender(
      const std::vector<ZelMedia::FileTransferIdentifier>& identifiers, const Guid& transfer,
      const ZelCL::AssetName& asset) {
    std::shared_ptr<Shared> shared = mShared;
    const std::map<std::string, int> index = mIndex;
    const uint64_t total = [&] {
      uint64_t t = 0;
      for (const auto& f : mState.files) t += f.size;
      return t;
    }();
    // Shares become byte counts here, against the size of all files in the state: 30% of 1000
    // bytes makes the pause due at the first call with a jobDone of 300 or more.
    const std::optional<uint64_t> pauseAt =
        mOptions.pauseAt ? std::optional(mOptions.pauseAt->BytesOf(total)) : std::nullopt;
    const std::optional<uint64_t> killAt =
        mOptions.killAt ? std::optional(mOptions.killAt->BytesOf(total)) : std::nullopt;
    const std::string killText = mOptions.killAt ? mOptions.killAt->Text() : "";
    const bool inPlace = mThrottle.InPlace();
    auto progress = [shared, index, pauseAt, killAt, killText, inPlace](
                        const std::string& src, uint64_t, uint64_t, uint64_t jobDone,
                        uint64_t jobTotal) {
      shared->jobDone.store(jobDone);
      shared->jobTotal.store(jobTotal);
      if (auto it = index.find(src); it != index.end()) shared->fileIndex.store(it->second);
      // This runs under the sender's lock, after the node's answer was taken
      // in, so the answer can be read here and not be written meanwhile.
      if (!shared->offsetsReady.load()) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& e : shared->sender->GetJobResponse().files)
          shared->offsets.emplace_back(e.file.src, e.offset);
        shared->offsetsReady.store(true);
      }
      if (pauseAt && !shared->pauseTaken.load() && jobDone >= *pauseAt) {
        // pauseTaken keeps later calls from pausing again after the resume. Only the byte count is
        // noted here; WatchUntilFinished does the timing.
        shared->pausedAt.store(jobDone);
        shared->pauseTaken.store(true);
        shared->sender->Pause();
      }
      if (killAt && jobDone >= *killAt) {
        // Only once the state file names the job, or the resume could not
        // find it again; the next chunk's call tries again.
        std::lock_guard<std::mutex> lock(shared->mutex);
        // A job the node has renamed but the main thread has not yet saved fails the second test,
        // so the kill waits until RecordJobURL has written the new URL.
        if (shared->savedJobURL.empty() ||
            shared->savedJobURL != shared->sender->GetJobURL().UTF8())
          return;
        std::printf("%skilling the uploader with SIGKILL at %s (%.1f MiB)\n", inPlace ? "\n" : "",
                    killText.c_str(), double(jobDone) / kMiB);
        // SIGKILL ends the process without flushing stdio or running destructors, so the line has
        // to go out now.
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
      }
    };
    auto finished = [shared](FileTransferSender::State state) {
      shared->finished.store(int(state));
    };
    // The saved job URL lets a resume ask for its old job; in a new upload ListFolder left it
    // unset. The bts port goes before the rpc port, and as both are uint16_t the compiler would
    // not notice a swap.
    return FileTransferSender::Create(
        moxcore::filesupport::Dir(UTF8to16(mState.folder)), identifiers, transfer,
        ImmutableString(mState.locatorID), asset, asset.production, ImmutableString(mState.jobURL),
        mOptions.host, mOptions.btsPort, mOptions.rpcPort, finished, progress);
  }

  // GetMessageBoxes returns the whole list, so mMessageBoxesSeen marks where the new ones begin
  // and each box is printed once.
  void PrintMessageBoxes() {
    const auto boxes = ZelCL::Testing::GetMessageBoxes();
    for (size_t i = mMessageBoxesSeen; i < boxes.size(); ++i)
      Say("message box \"%s\": %s", moxcore::utility::UTF16to8(boxes[i].title).c_str(),
          moxcore::utility::UTF16to8(boxes[i].text).c_str());
    mMessageBoxesSeen = boxes.size();
  }

  // The node may name a new job (the old one gone); the state file follows.
  void RecordJobURL() {
    const std::string url = mSender->GetJobURL().UTF8();
    if (url.empty() || url == mState.jobURL) return;
    mState.jobURL = url;
    std::string error;
    if (!SaveUploadState(mOptions.state, mState, error)) {
      Fail(error);
      return;
    }
    // Published only after the save succeeded, because the progress function takes a match as
    // proof that the file on disk names the job.
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->savedJobURL = url;
  }

  // Prints once, on a resume, where each file goes on from. The offsets come from the progress
  // function's copy or, if the sender finished without a progress call, from the sender itself.
  // Until one of them is there it returns, and a later pass tries again.
  void PrintOffsets() {
    if (mOffsetsPrinted || !mOptions.resume) return;
    std::vector<std::pair<std::string, uint64_t>> offsets;
    if (mShared->offsetsReady.load()) {
      // Copied out so that printing does not hold the mutex the progress function needs.
      std::lock_guard<std::mutex> lock(mShared->mutex);
      offsets = mShared->offsets;
    } else if (mShared->finished.load() >= 0) {
      // Nothing writes the answer once the sender has finished.
      for (const auto& e : mSender->GetJobResponse().files)
        offsets.emplace_back(e.file.src, e.offset);
    } else {
      return;
    }
    mOffsetsPrinted = true;
    for (const auto& [src, offset] : offsets) {
      auto it = mIndex.find(src);
      if (it == mIndex.end()) continue;
      const uint64_t size = mState.files[size_t(it->second)].size;
      Say("%s: resumed at %.1f of %.1f MiB (%llu of %llu bytes)", Relative(mState, src).c_str(),
          double(offset) / kMiB, double(size) / kMiB, static_cast<unsigned long long>(offset),
          static_cast<unsigned long long>(size));
    }
  }

  // Draws a step if the throttle allows it. force is for a completed upload: it raises done to the
  // total, so the last line reads 100% even if the last progress call reported less. With a total
  // of 0 nothing is drawn.
  void DrawBar(Clock::time_point now, bool force) {
    uint64_t done = mShared->jobDone.load(), total = mShared->jobTotal.load();
    if (force) done = total = std::max(total, TotalBytes());
    // Sampled on each pass, drawn or not, so that the rate's window stays filled.
    const double rate = mRate.Add(now, done);
    if (!mThrottle.Due(now, done, total)) return;
    const int file = mShared->fileIndex.load();
    const std::string name =
        file >= 0 ? Relative(mState, mState.files[size_t(file)].path) : std::string();
    const std::string line = FormatProgressLine(done, total, name, rate);
    if (mThrottle.InPlace()) {
      // The carriage return goes back over the old line, and the escape sequence clears what a
      // longer one left at its end.
      std::printf("\r%s\x1b[K", line.c_str());
      mBarOpen = true;
    } else {
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
  }

  uint64_t TotalBytes() const {
    uint64_t t = 0;
    for (const auto& f : mState.files) t += f.size;
    return t;
  }

  // The main thread is the user-interface thread: it runs what the library
  // posts (a failed job's message box) while it watches the upload.
  void WatchUntilFinished() {
    // A sender thread takes the pause, but it is timed here: the first pass that sees pauseTaken
    // sets resumeAt, and the first pass at or after that time resumes. The two flags let each step
    // happen once.
    bool pausePrinted = false, resumed = false;
    Clock::time_point resumeAt;
    for (;;) {
      Olm::MainThread::Drain(20);
      PrintMessageBoxes();
      RecordJobURL();
      PrintOffsets();
      const auto now = Clock::now();
      if (mShared->pauseTaken.load() && !pausePrinted) {
        const uint64_t at = mShared->pausedAt.load();
        Say("paused at %d %% (%.1f MiB), resuming in %g s",
            PercentOf(at, std::max<uint64_t>(1, mShared->jobTotal.load())), double(at) / kMiB,
            mOptions.pauseFor);
        pausePrinted = true;
        mPausedAt = now;
        resumeAt = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(mOptions.pauseFor));
      }
      if (pausePrinted && !resumed && now >= resumeAt) {
        mSender->Resume();
        // Adds the time that really passed, at least pauseFor, which PrintCompletion leaves out of
        // the throughput.
        mPaused += now - mPausedAt;
        Say("resumed");
        resumed = true;
      }
      const int state = mShared->finished.load();
      if (state >= 0) {
        mEnd = now;
        if (state == FileTransferSender::kState_Completed) DrawBar(now, true);
        EndBar();
        // A box may have been posted, or the node's answer become readable, after this pass looked
        // for them, so both are checked once more before the loop ends.
        Olm::MainThread::Drain(0);
        PrintMessageBoxes();
        PrintOffsets();
        return;
      }
      DrawBar(now, false);
    }
  }

  void PrintCompletion() {
    const uint64_t total = TotalBytes();
    const double seconds = std::chrono::duration<double>(mEnd - mStart).count();
    Say("completed: %zu files, %.1f MiB in %.1f s", mState.files.size(), double(total) / kMiB,
        seconds);
    // The offsets are what the node already held, so only the rest was sent: of 100 MiB with 40
    // held, in 10 s with 4 s paused, 60 MiB in 6 s make 10.0 MiB/s.
    uint64_t held = 0;
    for (const auto& e : mSender->GetJobResponse().files) held += e.offset;
    const double sending = std::chrono::duration<double>(mEnd - mStart - mPaused).count();
    // Also keeps the unsigned subtraction from wrapping. A resume with nothing left to send prints
    // no throughput.
    if (total > held && sending > 0)
      Say("throughput: %.1f MiB sent in %.2f s (pause left out), %.1f MiB/s",
          double(total - held) / kMiB, sending, double(total - held) / kMiB / sending);
  }

  // Asks the media server, over an RPC session of its own, for the hash of one file after another
  // from the node's answer, and compares each with the hash of the local file. Mismatches are
  // collected, so one does not keep the rest from being checked.
  int Verify(const Guid& transfer) {
    auto transport = moxtransport::SocketTransport::Create(1);
    auto session = transport->ClientStart(mOptions.host, mOptions.rpcPort);
    if (!session) return Fail("verify: no RPC session to " + mOptions.host);
    auto client = std::make_shared<moxmarshal::RPCClient>(session, u"zelmedia-host verify");
    struct Reply {
      int32_t code = 0;
      std::string hash;
    };
    size_t equal = 0, asked = 0;
    std::vector<std::string> mismatches;
    for (const auto& e : mSender->GetJobResponse().files) {
      const std::string name = Relative(mState, e.file.src);
      const std::string relative =
          ZelMedia::Test::RelativePathInTransferFolder(e.file.dest.UTF8(), transfer);
      ++asked;
      if (relative.empty()) {
        Say("  %s: the node named no place in the transfer's folder for it", name.c_str());
        mismatches.push_back(name);
        continue;
      }
      auto args = ms::MakeArray();
      ms::AppendToArray(args, ms::MakeValue(relative));
      ms::AppendToArray(args, ms::MakeValue(transfer.AsUTF8String()));
      // Shared by both callbacks and this loop, so an answer that comes after the wait has timed
      // out still finds a live promise to set.
      auto promise = std::make_shared<std::promise<Reply>>();
      auto future = promise->get_future();
      client->SendRequest(
          ms::BuildCall(FileTransferProtocol::kZelMediaMarshalRequest_GetFileHash, args),
          [promise](const ms::VariantPtr& r, int64_t) {
            Reply reply;
            auto v = r && ms::IsObject(*r) ? ms::GetVariantInObject(*r, "value") : nullptr;
            // The pointer form of any_cast gives null for another type instead of throwing, so a
            // value that is not text leaves the hash empty.
            if (auto* text = v ? boost::any_cast<std::string>(v.get()) : nullptr)
              reply.hash = *text;
            promise->set_value(reply);
          },
          [promise](int32_t code, const std::u16string&, int64_t) {
            // Code 0 stands for success in Reply, so an error that arrives with code 0 is turned
            // into -1.
            promise->set_value(Reply{code == 0 ? -1 : code, {}});
          });
      if (future.wait_for(kReplyTimeout) != std::future_status::ready)
        return Fail("verify: no answer to GetFileHash for " + name);
      const Reply reply = future.get();
      // The message is missing for the whole server, not for one file, so the first such answer
      // ends the check with a hint instead of a list of mismatches.
      if (reply.code == kUnregisteredMessage) {
        Fail(
            "verify: the media server answers GetFileHash with -10011: it must run with "
            "--enable-test-messages");
        return 1;
      }
      const Guid local =
          ZelMedia::ComputeFileContentHash(moxcore::filesupport::File(UTF8to16(e.file.src)));
      Guid remote;
      // A null local hash does not count as equal, or a file that could not be hashed here would
      // match a node answering with a null Guid.
      const bool same = reply.code == 0 && Guid::TryParse(reply.hash, remote) && !local.IsNull() &&
                        remote == local;
      Say("  %-20s node %s  local %s  %s", name.c_str(),
          reply.code == 0 ? reply.hash.c_str() : ("error " + std::to_string(reply.code)).c_str(),
          local.AsUTF8String().c_str(), same ? "equal" : "DIFFERENT");
      if (same)
        ++equal;
      else
        mismatches.push_back(name);
    }
    client.reset();
    transport->Shutdown();
    if (!mismatches.empty()) {
      std::string list;
      for (const auto& m : mismatches) list += " " + m;
      return Fail("verify: " + std::to_string(mismatches.size()) + " of " + std::to_string(asked) +
                  " files differ:" + list);
    }
    Say("verified %zu/%zu files", equal, asked);
    return 0;
  }

  UploadOptions mOptions;
  UploadState mState;
  std::map<std::string, int> mIndex;  // path → index in mState.files
  std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
  std::shared_ptr<FileTransferSender> mSender;
  ProgressThrottle mThrottle;
  RateWindow mRate;
  bool mBarOpen = false;
  bool mOffsetsPrinted = false;
  size_t mMessageBoxesSeen = 0;
  Clock::time_point mStart, mEnd, mPausedAt;
  // The braces start it at zero; without them the duration would be uninitialised when
  // WatchUntilFinished adds to it.
  Clock::duration mPaused{};
};

}  // namespace

std::string UploadUsage() {
  return "zelmedia-host upload --host H --rpc-port N --bts-port M --folder F "
         "--base-file REL --asset PRODUCTION/VERSION/ASSET --state FILE [--locator ID] "
         "[--pause-at BYTES|P%] [--pause-for S] [--kill-at BYTES|P%] [--resume] [--verify]";
}

// Returns 2 for wrong options, 1 for a failure and 0 for success or --help, which wins wherever it
// stands, even among options that would not parse.
int UploadCommand(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help") {
      std::printf("usage: %s\n", UploadUsage().c_str());
      return 0;
    }
  std::string error;
  auto options = ParseOptions(args, error);
  if (!options) {
    std::fprintf(stderr, "zelmedia-host: upload: %s\nusage: %s\n", error.c_str(),
                 UploadUsage().c_str());
    return 2;
  }
  // A receiver that goes away must fail the upload, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Made before the folder is listed or the state checked, since both use the library's
  // identifiers. It is destroyed after the Upload below, which is a temporary of the return
  // statement.
  LibrarySession library;
  auto state = options->resume ? ResumeState(*options, error) : ListFolder(*options, error);
  if (!state) {
    std::fprintf(stderr, "zelmedia-host: upload: %s\n", error.c_str());
    return 1;
  }
  return Upload(std::move(*options), std::move(*state)).Run();
}

}  // namespace zelhost
