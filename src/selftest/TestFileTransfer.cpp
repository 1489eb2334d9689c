/*
 * Drives real uploads to a media server on this machine and asks it over RPC what became of them.
 * Trouble during setup throws at once, while a failed check is recorded and the run goes on. A
 * typical test makes a sender with its tracker, starts it, disturbs it or waits, notes where the
 * receiver put the files while the sender still exists, drops the sender, then questions the
 * server by transfer Guid. Progress and replies arrive on other threads, so the test thread polls
 * for them with time limits.
 */
#include "selftest/TestFileTransfer.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cluster/RenderRequests.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/threads/Sleep.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferProtocol.h"
#include "zelurl/ZelURL.h"

namespace ZelMedia::Test {

namespace ms = moxcore::serialization;
namespace ftp = FileTransferProtocol;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCategory = "ZelMedia.SelfTest";
constexpr uint16_t kDefaultRPCPort = 59904;
constexpr uint16_t kDefaultBinaryTransferPort = 59907;
// The upload is cut off at each of these job byte counts: inside the first
// chunk, inside the second file, at the last byte, and past the end.
constexpr uint64_t kCancelOffsets[] = {351, 9000000, 18659933, 18700000};
const char* const kDataFiles[] = {"testrun.txt", "filestat_fail.txt", "images/frame.jpg"};
// RelativePathInTransferFolder looks for this path segment just before the transfer Guid. If the
// receiver's folder had another name, each file would be reported as having no place.
const char16_t* const kUploadFolderName = u"ZelMedia File Transfer";

void Sleep(uint32_t ms) { moxcore::threads::SleepMilliseconds(ms); }

// Polls until done() holds or the limit has passed; true when it held.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               uint32_t pollMs) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last look after the deadline, so a condition that came true since the check above still
    // counts.
    if (Clock::now() >= deadline) return done();
    Sleep(pollMs);
  }
}

// For setup trouble that makes the suite pointless: it bypasses the recorder and throws a list
// holding this single failure, traced in the recorder's form.
[[noreturn]] void Refuse(const std::string& label, const std::string& text) {
  MOX_TRACE(kCategory, 5, text << label);
  throw SelfTestFailure({{label, text}});
}

uint16_t PortFromEnvironment(const char* name, uint16_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // strtoul sets errno only on failure, so a value left by an earlier call would make a good port
  // look bad.
  errno = 0;
  // The whole text must be a number from 1 to 65535. "59904x" is refused because end stops at the
  // x, and "70000" because the cast below would turn it into 4464.
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 65535)
    Refuse(std::string(name) + "=" + text, "Not a port number: ");
  return uint16_t(value);
}

Dir DataFolder() {
  // A variable that is set but empty counts as not set, as it does for the ports.
  if (const char* named = std::getenv("ZELMEDIA_TEST_DATA_DIR"); named && *named)
    return Dir(UTF8to16(named));
  return Dir(
      UTF8to16((std::filesystem::temp_directory_path() / "zelmedia-selftest-data").string()));
}

std::string StateName(FileTransferSender::State state) {
  switch (state) {
    case FileTransferSender::kState_NotStarted:
      return "not started";
    case FileTransferSender::kState_Running:
      return "running";
    case FileTransferSender::kState_Paused:
      return "paused";
    case FileTransferSender::kState_Completed:
      return "completed";
    case FileTransferSender::kState_Failed:
      return "failed";
    case FileTransferSender::kState_Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the cases above, so a failure label can still show its
  // number.
  return "state " + std::to_string(int(state));
}

// "value" of a result object, or nothing when the reply is not of that form.
ms::VariantPtr ResultValue(const ms::VariantPtr& result) {
  if (!result || !ms::IsObject(*result)) return nullptr;
  return ms::GetVariantInObject(*result, "value");
}

// The pointer form of any_cast gives null for another type instead of throwing, which matters on
// the RPC delivering thread. The result points into the variant and is good only while something
// keeps that variant alive.
const std::string* AsText(const ms::VariantPtr& v) {
  return v ? boost::any_cast<std::string>(v.get()) : nullptr;
}

}  // namespace

// ---- private classes ---------------------------------------------------------

void TestFileTransfer::ProgressAndFinishedTracker::OnProgress(const std::string&, uint64_t,
                                                              uint64_t, uint64_t jobBytesDone,
                                                              uint64_t) {
  // Only the job's running byte count is kept, since TestCancel and TestPause decide by it. The
  // test thread may see it at any moment, so it is a single atomic.
  mProgressCalls.fetch_add(1, std::memory_order_acq_rel);
  mJobBytesDone.store(jobBytesDone, std::memory_order_release);
}

// The end state is not kept here; the tests ask the sender itself through GetState.
void TestFileTransfer::ProgressAndFinishedTracker::OnFinished(FileTransferSender::State) {
  mFinished.store(true, std::memory_order_release);
}

void TestFileTransfer::ActiveReceiverGetter::OnReply(const ms::VariantPtr& result) {
  mList.clear();
  const ms::VariantPtr value = ResultValue(result);
  if (!value || !ms::IsArray(*value)) {
    mBadReply = "the answer holds no \"value\" array";
  } else {
    for (const auto& element : ms::AsArray(*value)) {
      Guid guid;
      const std::string* text = AsText(element);
      if (!text || !Guid::TryParse(*text, guid)) {
        mBadReply = "an element of the answer is not a Guid text";
        // One bad element discards the Guids read so far, so half an answer is never searched.
        mList.clear();
        break;
      }
      mList.push_back(guid);
    }
  }
  // Counting comes last, and on the bad paths too: it tells the waiting thread that the list and
  // mBadReply may be read, and without it that thread would run into its time limit.
  Count();
}

// An error counts as the receiver being gone.
void TestFileTransfer::ActiveReceiverGetter::OnError(int32_t, const std::u16string&) {
  mList.clear();
  Count();
}

void TestFileTransfer::TransferDestroyedGetter::OnReply(const ms::VariantPtr&) {
  // The content is not read; that a reply came at all is the yes.
  mDestroyed = true;
  Count();
}

// An error counts as the transfer not being destroyed.
void TestFileTransfer::TransferDestroyedGetter::OnError(int32_t, const std::u16string&) {
  mDestroyed = false;
  Count();
}

void TestFileTransfer::FileHashGetter::OnReply(const ms::VariantPtr& result) {
  const std::string* text = AsText(ResultValue(result));
  if (!text || !Guid::TryParse(*text, mHash)) {
    // Back to null, so that an unreadable answer cannot match a local hash.
    mHash = Guid();
    mBadReply = "the answer holds no Guid text as \"value\"";
  }
  Count();
}

// The hash stays null, which never matches a file's.
void TestFileTransfer::FileHashGetter::OnError(int32_t, const std::u16string&) { Count(); }

// ---- construction ------------------------------------------------------------

TestFileTransfer::TestFileTransfer() : TestFileTransfer(NoSuite{}, Limits{}) {
  // The delegated constructor has completed the object by now, so if the suite or the final throw
  // leaves by exception, the destructor still runs and closes the connection.
  RunSuite();
  mRecorder.ThrowIfFailed();
}

// Local conditions are checked before the network ones: ports, folder, files, then the connection.
// A Refuse in here leaves an unfinished object, so the destructor body does not run and the
// members clean up after themselves.
TestFileTransfer::TestFileTransfer(NoSuite, const Limits& limits)
    : mHost("127.0.0.1"), mLimits(limits) {
  mBinaryTransferPort = PortFromEnvironment("ZELMEDIA_TEST_BTS_PORT", kDefaultBinaryTransferPort);
  mRPCPort = PortFromEnvironment("ZELMEDIA_TEST_RPC_PORT", kDefaultRPCPort);

  mDataDir = DataFolder();
  const std::string folderText = UTF16to8(mDataDir.FullPath());
  if (!mDataDir.Exists()) Refuse(folderText, "Test data folder missing: ");
  for (const char* name : kDataFiles) {
    File file(mDataDir, UTF8to16(name));
    if (!std::filesystem::is_regular_file(file.NativePath()))
      Refuse(folderText + " (" + name + ")", "Test data file missing: ");
    // Size and modification time are taken once here, and all tests share these entries.
    // TestCancel adds up the sizes to judge whether an upload could have completed.
    mDefaultFiles.emplace_back(UTF16to8(file.FullPath()), file.Size(), file.Modified());
  }

  moxtransport::TransportSettings settings;
  settings.connectTimeoutMs = int(mLimits.connect.count());
  mTransport = moxtransport::SocketTransport::Create(1, settings);
  moxtransport::SessionPtr session = mTransport->ClientStart(mHost, mRPCPort);
  if (!session) Refuse(mHost + ":" + std::to_string(mRPCPort), "No media server answers at ");
  mRPCClient = std::make_shared<moxmarshal::RPCClient>(session, u"Test file transfer RPC");

  mRPCClient->SendNotification(ZelMediaProtocol::BuildCall(
      ftp::kZelMediaMarshalRequest_DisableRefreshMediaLocator, &ftp::DisableRefreshMediaLocator));
  // The server handles one client's calls in order: once this round trip is
  // back, the switch above is in force for every receiver made later.
  bool present = false;
  // Only the round trip matters, so the null Guid and the value of present are of no interest. A
  // missing answer does not refuse the setup; it is recorded like any other failed check.
  ReceiverStillPresent(Guid(), "(DisableRefreshMediaLocator)", present);
}

TestFileTransfer::~TestFileTransfer() {
  // The client goes before the transport, because its session was started from that transport.
  mRPCClient.reset();
  mTransport.reset();
  mHost.clear();
}

void TestFileTransfer::RunSuite() {
  // Each offset is cancelled twice in the suite, here and again inside TestRestart, each time
  // under a new Guid. What the tests leave in mDestinations is keyed by that Guid, so they do not
  // mix.
  for (uint64_t offset : kCancelOffsets) TestCancel(offset);
  for (uint64_t offset : kCancelOffsets) TestRestart(offset);
  TestSimpleCopy();
  TestPause();
  TestPauseBeforeStart();
  TestErrorInFileSource();
  TestErrorInNetworkSink();
  TestErrorInNetworkSource();
  TestErrorInFileSink();
}

// ---- helpers -----------------------------------------------------------------

TestFileTransfer::Tracked TestFileTransfer::MakeSender(const Files& files, const Guid& transfer) {
  Tracked t;
  t.tracker = std::make_shared<ProgressAndFinishedTracker>();
  // The callbacks share ownership of the tracker and capture nothing of the test itself, so one
  // that comes late, after the test has returned, still writes to a living object.
  auto tracker = t.tracker;
  t.sender = FileTransferSender::Create(
      mDataDir, files, transfer, ImmutableString("abcd"), ZelCL::AssetName{}, ImmutableString(),
      ImmutableString(), mHost, mBinaryTransferPort, mRPCPort,
      [tracker](FileTransferSender::State state) { tracker->OnFinished(state); },
      [tracker](const std::string& path, uint64_t done, uint64_t size, uint64_t jobDone,
                uint64_t jobTotal) { tracker->OnProgress(path, done, size, jobDone, jobTotal); });
  // Held weakly on purpose: the sender's callbacks own the tracker, and a strong pointer back
  // would form a ring that keeps the sender from being destroyed, which CheckSenderDestroyed would
  // then report.
  tracker->mSender = t.sender;
  return t;
}

void TestFileTransfer::NoteDestinations(FileTransferSender& sender) {
  // The response is read without the sender's lock: only once the sender has
  // finished does nothing write it any more.
  if (!FileTransferSender::IsFinished(sender.GetState())) return;
  auto& noted = mDestinations[sender.GetTransferGuid()];
  // A file without a dest is left out and later reported as having no place. The key is the src
  // text, which must equal the identifier's GetFilePath for the lookup in
  // CheckFilesCorrectlyTransferred to succeed.
  for (const auto& entry : sender.GetJobResponse().files)
    if (!entry.file.dest.IsEmpty()) noted[entry.file.src] = entry.file.dest.UTF8();
}

std::string RelativePathInTransferFolder(const std::string& dest,
                                         const moxcore::utility::Guid& transfer) {
  zelurl::URI uri;
  zelurl::zelmedia::URL url;
  if (!zelurl::Create(UTF8to16(dest), uri) || !zelurl::zelmedia::Create(uri, url)) return {};
  const auto& segments = url.GetPathSegments();
  // At least one segment must follow the Guid. With segments "ZelMedia File Transfer", the Guid,
  // "images", "frame.jpg", i is 0 and the result is "images/frame.jpg". Writing i + 2 on the left
  // also avoids a wrap-around of the unsigned size when the path is short.
  for (size_t i = 0; i + 2 < segments.size(); ++i) {
    if (segments[i] != kUploadFolderName || Guid(segments[i + 1]) != transfer) continue;
    std::string relative;
    for (size_t j = i + 2; j < segments.size(); ++j)
      relative += (relative.empty() ? "" : "/") + UTF16to8(segments[j]);
    return relative;
  }
  return {};
}

// True means only that an answer or error arrived. An unreadable one is recorded here and still
// gives true, and the caller goes on with the getter's empty value. BadReply may be read only
// after Replied has held.
bool TestFileTransfer::WaitForReply(const ReplyGetter& getter, const std::string& label) {
  if (!PollUntil([&] { return getter.Replied(); }, mLimits.reply, 100)) {
    Fail(label, "No reply ");
    return false;
  }
  if (!getter.BadReply().empty()) Fail(label + ": " + getter.BadReply(), "Unreadable reply ");
  return true;
}

// Each request gets a getter of its own, so an answer that comes after its wait has timed out
// cannot be taken for the answer to a later question.
template <class Getter>
std::shared_ptr<Getter> TestFileTransfer::Ask(const char* method, const ms::VariantPtr& args,
                                              const std::string& label, bool& sent) {
  auto getter = std::make_shared<Getter>();
  // The handlers hold the getter until one of them has run.
  const int64_t id = mRPCClient->SendRequest(
      ms::BuildCall(method, args),
      [getter](const ms::VariantPtr& result, int64_t) { getter->OnReply(result); },
      [getter](int32_t code, const std::u16string& text, int64_t) { getter->OnError(code, text); });
  // Id 0 means the request was not sent. The getter is returned all the same, but no reply will
  // reach it, so callers look at sent before they wait.
  sent = id != 0;
  if (!sent) Fail(label, "No reply ");
  return getter;
}

// ---- checks ------------------------------------------------------------------

bool TestFileTransfer::WaitForSenderToFinish(const Tracked& tracked, const std::string& label) {
  // Either sign is enough: the state may show the end before the callback has run, or the other
  // way round.
  const bool finished = PollUntil(
      [&] {
        return tracked.tracker->Finished() ||
               FileTransferSender::IsFinished(tracked.sender->GetState());
      },
      mLimits.senderFinish, 5);
  if (!finished) Fail(label, "Sender did not finish ");
  return finished;
}

// The caller must have let go of its own pointer first, or the wait can only time out.
void TestFileTransfer::CheckSenderDestroyed(const std::weak_ptr<FileTransferSender>& sender,
                                            const std::string& label) {
  if (!PollUntil([&] { return sender.expired(); }, mLimits.senderDestroyed, 5))
    Fail(label, "Sender not destroyed ");
}

bool TestFileTransfer::ReceiverStillPresent(const Guid& transfer, const std::string& label,
                                            bool& present) {
  bool sent = false;
  auto getter = Ask<ActiveReceiverGetter>(ftp::kZelMediaMarshalRequest_GetActiveReceivers,
                                          ms::MakeArray(), label, sent);
  if (!sent || !WaitForReply(*getter, label)) return false;
  // Written only once an answer is in, so on false the caller's value stands. An error reply
  // leaves the list empty and so reads as not present.
  present = false;
  for (const auto& g : getter->List()) present = present || g == transfer;
  return true;
}

bool TestFileTransfer::TransferDestroyed(const Guid& transfer, const std::string& label,
                                         bool& destroyed) {
  ms::VariantPtr args = ms::MakeArray();
  ms::AppendToArray(args, ms::MakeValue(transfer.AsUTF8String()));
  bool sent = false;
  auto getter = Ask<TransferDestroyedGetter>(ftp::kZelMediaMarshalRequest_GetIsTransferDestroyed,
                                             args, label, sent);
  // No answer has already been recorded by Ask or WaitForReply, so callers return without adding a
  // second failure.
  if (!sent || !WaitForReply(*getter, label)) return false;
  destroyed = getter->Destroyed();
  return true;
}

void TestFileTransfer::CheckTransferFinishedOnReceiver(const Guid& transfer,
                                                       const std::string& label) {
  // The server may need a moment to let go of the receiver, so it is asked repeatedly. The limit
  // is looked at between questions only: with the defaults, one asked just before 15 seconds are
  // up may itself wait another 15.
  const auto deadline = Clock::now() + mLimits.receiverCheck;
  for (;;) {
    bool present = true;
    if (!ReceiverStillPresent(transfer, label, present)) return;
    if (!present) return;
    if (Clock::now() >= deadline) break;
    Sleep(100);
  }
  Fail(label, "Receiver incorrectly still present ");
}

void TestFileTransfer::CheckTransferDestroyedOnReceiver(const Guid& transfer,
                                                        const std::string& label) {
  // The same loop with the answer turned round: here it waits for a yes, and one yes ends it.
  const auto deadline = Clock::now() + mLimits.receiverCheck;
  for (;;) {
    bool destroyed = false;
    if (!TransferDestroyed(transfer, label, destroyed)) return;
    if (destroyed) return;
    if (Clock::now() >= deadline) break;
    Sleep(100);
  }
  Fail(label, "Transfer not destroyed ");
}

void TestFileTransfer::CheckFilesCorrectlyTransferred(const Dir&, const Files& files,
                                                      const Guid& transfer,
                                                      const std::string& label) {
  struct Asked {
    std::string path;
    std::shared_ptr<FileHashGetter> getter;
  };
  // Two passes: all hashes are requested first and the answers collected afterwards, so the server
  // can work on them while the local files are being hashed.
  std::vector<Asked> asked;
  const auto noted = mDestinations.find(transfer);
  for (const auto& file : files) {
    const std::string path = file.GetFilePath();
    const std::string fileLabel = label + ": " + path;
    std::string relative;
    if (noted != mDestinations.end()) {
      auto dest = noted->second.find(path);
      if (dest != noted->second.end())
        relative = RelativePathInTransferFolder(dest->second, transfer);
    }
    if (relative.empty()) {
      Fail(fileLabel + " (the receiver named no place for it)", "File hash mismatch ");
      continue;
    }
    ms::VariantPtr args = ms::MakeArray();
    ms::AppendToArray(args, ms::MakeValue(relative));
    ms::AppendToArray(args, ms::MakeValue(transfer.AsUTF8String()));
    bool sent = false;
    auto getter =
        Ask<FileHashGetter>(ftp::kZelMediaMarshalRequest_GetFileHash, args, fileLabel, sent);
    // A request that could not be sent is already recorded and is left out, since waiting for it
    // would only use up the reply limit.
    if (sent) asked.push_back({path, getter});
  }
  for (const auto& a : asked) {
    const std::string fileLabel = label + ": " + a.path;
    if (!WaitForReply(*a.getter, fileLabel)) continue;
    const Guid local = ComputeFileContentHash(File(UTF8to16(a.path)));
    // The null test turns an error reply into a mismatch. An unreadable reply also arrives here
    // with a null hash, so that file is listed twice, once for each reason.
    if (a.getter->Hash().IsNull() || a.getter->Hash() != local)
      Fail(fileLabel, "File hash mismatch ");
  }
}

// ---- tests -------------------------------------------------------------------

void TestFileTransfer::TestCancel(uint64_t offset) { TestCancel(mDataDir, mDefaultFiles, offset); }

// Returns the Guid of the cancelled transfer so that TestRestart can take up the same transfer
// again.
moxcore::utility::Guid TestFileTransfer::TestCancel(const Dir&, const Files& files,
                                                    uint64_t offset) {
  const std::string label = "TestCancel " + std::to_string(offset);
  Tracked t = MakeSender(files, Guid::CreateUnique());
  // Slows the source so that polling every 5 ms can catch the upload near the offset instead of
  // after its end.
  t.sender->SetSourceDelay(boost::posix_time::milliseconds(10));
  t.sender->Start();
  // An upload shorter than the offset finishes first; that ends the wait too.
  if (!PollUntil([&] { return t.tracker->JobBytesDone() >= offset || t.tracker->Finished(); },
                 mLimits.senderFinish, 5))
    Fail(label, "Sender did not finish ");
  t.sender->Cancel();
  uint64_t total = 0;
  for (const auto& f : files) total += f.GetFileSize();
  // Completed is accepted only if the offset is not below the job's size. With a total of 18659933
  // bytes, offsets 18659933 and 18700000 may end as Completed, while 9000000 must end as
  // Cancelled. The state is read straight after Cancel, with no further wait.
  const FileTransferSender::State state = t.sender->GetState();
  const bool expected = state == FileTransferSender::kState_Cancelled ||
                        (offset >= total && state == FileTransferSender::kState_Completed);
  if (!expected) Fail(label + " (" + StateName(state) + ")", "Unexpected end state ");
  const Guid transfer = t.sender->GetTransferGuid();
  NoteDestinations(*t.sender);
  // The weak pointer has to be taken before the reset; it is all that is left to watch the
  // sender's end with.
  std::weak_ptr<FileTransferSender> weak = t.sender;
  t.sender.reset();
  CheckSenderDestroyed(weak, label);
  CheckTransferFinishedOnReceiver(transfer, label);
  CheckTransferDestroyedOnReceiver(transfer, label);
  return transfer;
}

void TestFileTransfer::TestRestart(uint64_t offset) {
  const Guid transfer = TestCancel(mDataDir, mDefaultFiles, offset);
  RestartAndRunToCompletion(transfer, mDataDir, mDefaultFiles);
}

void TestFileTransfer::RestartAndRunToCompletion(const Guid& transfer, const Dir& folder,
                                                 const Files& files) {
  // A second connection as a restarting client would open it. It stays apart
  // from the driver's transport, which the checks below go on using.
  auto transport = moxtransport::SocketTransport::Create(1);
  auto rpc = std::make_shared<moxmarshal::RPCClient>(transport->ClientStart(mHost, mRPCPort),
                                                     u"Binary file copier RPC");

  // Reusing the cancelled transfer's Guid is what makes this a restart and not a new upload.
  Tracked t = MakeSender(files, transfer);
  t.sender->Start();
  if (WaitForSenderToFinish(t, "TestRestart")) {
    const FileTransferSender::State state = t.sender->GetState();
    if (state != FileTransferSender::kState_Completed)
      Fail("TestRestart (" + StateName(state) + ")", "Unexpected end state ");
  }
  Sleep(2500);
  // Adds to what the cancelled run noted under the same Guid; a newer dest for a file replaces the
  // older one.
  NoteDestinations(*t.sender);
  t.sender.reset();
  Sleep(700);
  CheckTransferFinishedOnReceiver(transfer, "TestRestart");
  CheckTransferDestroyedOnReceiver(transfer, "TestRestart");
  CheckFilesCorrectlyTransferred(folder, files, transfer, "RestartAndRunToCompletion");
}

void TestFileTransfer::TestSimpleCopy() {
  static std::vector<SenderPtr> senders;
  // The list outlives the call. A normal run leaves it empty, so this matters only after a run
  // that ended in an exception.
  senders.clear();
  std::vector<std::shared_ptr<ProgressAndFinishedTracker>> trackers;
  for (int i = 0; i < 5; ++i) {
    Tracked t = MakeSender(mDefaultFiles, Guid::CreateUnique());
    trackers.push_back(t.tracker);
    senders.push_back(t.sender);
  }
  // Started only once all five exist, so that the uploads overlap. They send the same files under
  // different Guids.
  for (const auto& s : senders) s->Start();
  // Index i pairs a tracker with its sender, which holds because nothing is erased before this
  // wait is over.
  const auto allFinished = [&] {
    for (size_t i = 0; i < senders.size(); ++i)
      if (!trackers[i]->Finished() && !FileTransferSender::IsFinished(senders[i]->GetState()))
        return false;
    return true;
  };
  if (!PollUntil(allFinished, mLimits.senderFinish, 5))
    Fail("TestSimpleCopy", "Sender did not finish ");
  std::vector<Guid> transfers;
  std::vector<std::weak_ptr<FileTransferSender>> weak;
  while (!senders.empty()) {
    // A reference into the vector: it must not be used after the erase below, which also drops the
    // test's last owning pointer to that sender.
    const SenderPtr& s = senders.front();
    const FileTransferSender::State state = s->GetState();
    if (state != FileTransferSender::kState_Completed)
      Fail("TestSimpleCopy (" + StateName(state) + ")", "Unexpected end state ");
    transfers.push_back(s->GetTransferGuid());
    NoteDestinations(*s);
    weak.push_back(s);
    senders.erase(senders.begin());
  }
  Sleep(700);
  for (const Guid& transfer : transfers) {
    CheckTransferFinishedOnReceiver(transfer, "TestSimpleCopy");
    CheckTransferDestroyedOnReceiver(transfer, "TestSimpleCopy");
    CheckFilesCorrectlyTransferred(mDataDir, mDefaultFiles, transfer, "TestSimpleCopy");
  }
  Sleep(2000);
}

void TestFileTransfer::TestPause() {
  const std::string label = "TestPause";
  Tracked t = MakeSender(mDefaultFiles, Guid::CreateUnique());
  // With 500 ms of delay, the pause after 700 ms should fall while the upload is under way, past
  // the first delay and before the second has run out.
  t.sender->SetSourceDelay(boost::posix_time::milliseconds(500));
  t.sender->Start();
  Sleep(700);
  t.sender->Pause();
  if (t.sender->GetState() != FileTransferSender::kState_Paused) {
    Fail(label + " (" + StateName(t.sender->GetState()) + ")",
         "Upload finished before it could be paused ");
    Sleep(2000);
  } else {
    // The read in hand may still land within one delay; after that nothing moves.
    Sleep(600);
    const uint64_t before = t.tracker->JobBytesDone();
    // Longer than two source delays, so an upload that ignored the pause would have moved the byte
    // count by then.
    Sleep(1400);
    const uint64_t after = t.tracker->JobBytesDone();
    if (after != before)
      Fail(label + " (" + std::to_string(before) + " -> " + std::to_string(after) + " bytes)",
           "Progress during pause ");
  }
  // Runs on both branches, so the upload is also followed to its end when the pause failed.
  t.sender->Resume();
  if (WaitForSenderToFinish(t, label)) {
    const FileTransferSender::State state = t.sender->GetState();
    if (state != FileTransferSender::kState_Completed)
      Fail(label + " (" + StateName(state) + ")", "Unexpected end state ");
  }
  NoteDestinations(*t.sender);
  // The sender is still alive here, unlike in the other tests, and is dropped only after the
  // hashes are compared.
  CheckFilesCorrectlyTransferred(mDataDir, mDefaultFiles, t.sender->GetTransferGuid(), label);
  t.sender.reset();
}

// A pause before Start must leave the state at not started. Nothing is sent, so there is nothing
// to ask the server about.
void TestFileTransfer::TestPauseBeforeStart() {
  Tracked t = MakeSender(mDefaultFiles, Guid::CreateUnique());
  t.sender->Pause();
  const FileTransferSender::State state = t.sender->GetState();
  if (state != FileTransferSender::kState_NotStarted)
    Fail("TestPauseBeforeStart (" + StateName(state) + ")", "Unexpected end state ");
  t.sender.reset();
}

// The hook is called 700 ms into an upload slowed by 500 ms delays, so the fault meets a running
// transfer, which must then end as Failed. The then step runs after the test's own pointer is gone
// and before the server is asked, and receives only a weak pointer.
void TestFileTransfer::RunErrorTest(
    const std::string& label, void (FileTransferSender::*hook)(),
    const std::function<void(const std::weak_ptr<FileTransferSender>&)>& then) {
  Tracked t = MakeSender(mDefaultFiles, Guid::CreateUnique());
  t.sender->SetSourceDelay(boost::posix_time::milliseconds(500));
  t.sender->Start();
  Sleep(700);
  ((*t.sender).*hook)();
  if (WaitForSenderToFinish(t, label)) {
    const FileTransferSender::State state = t.sender->GetState();
    if (state != FileTransferSender::kState_Failed)
      Fail(label + " (" + StateName(state) + ")", "Sender did not fail ");
  }
  const Guid transfer = t.sender->GetTransferGuid();
  std::weak_ptr<FileTransferSender> weak = t.sender;
  t.sender.reset();
  then(weak);
  CheckTransferFinishedOnReceiver(transfer, label);
  CheckTransferDestroyedOnReceiver(transfer, label);
}

void TestFileTransfer::TestErrorInFileSource() {
  RunErrorTest("TestErrorInFileSource", &FileTransferSender::ForceErrorInFileSource,
               [](const auto&) { Sleep(3000); });
}

void TestFileTransfer::TestErrorInNetworkSink() {
  RunErrorTest("TestErrorInNetworkSink", &FileTransferSender::ForceErrorInNetworkSink,
               [](const auto&) { Sleep(4000); });
}

void TestFileTransfer::TestErrorInNetworkSource() {
  // The one error test that checks the sender's destruction; the other three give then a fixed
  // pause.
  RunErrorTest(
      "TestErrorInNetworkSource", &FileTransferSender::ForceErrorInReceiverNetworkSource,
      [this](const auto& weak) { CheckSenderDestroyed(weak, "TestErrorInNetworkSource"); });
}

void TestFileTransfer::TestErrorInFileSink() {
  // The fault is asked for through the sender but named for the receiver's side, and the sender
  // must still end as Failed.
  RunErrorTest("TestErrorInFileSink", &FileTransferSender::ForceErrorInReceiverFileSink,
               [](const auto&) { Sleep(2000); });
}

}  // namespace ZelMedia::Test
