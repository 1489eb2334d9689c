/*
 * Gives receiver tests two ways to upload to a media server in the same process: records written
 * by hand, or the real sender. ReceiverHost starts both servers and the manager and holds the RPC
 * client. A scripted upload asks for the file states, opens a BinarySession with a handshake,
 * announces files with TransferSingleFile, sends bytes and reads the reports back. StartSender and
 * WaitFinished drive the real sender against the same ports. Callbacks write into shared state,
 * guarded by a mutex or atomic, that the test thread polls or waits on. A host changes
 * process-wide settings, so keep one alive at a time.
 */
#pragma once
// A media server's receiving side in process, and a sender of the tests' own
// that speaks the upload protocol over loopback sessions with crafted records.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"
#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"
#include "olm/Station.h"
#include "support/TestSupport.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferProtocol.h"
#include "transfer/FileTransferReceiverManager.h"
#include "transfer/FileTransferSender.h"
#include "transfer/TransferTestHooks.h"
#include "transfer/support/FileTransferSenderProbe.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

namespace ms = moxcore::serialization;
namespace ftp = FileTransferProtocol;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

// With ok set, result holds the answer and the error fields keep their defaults; otherwise result
// is null and code and text tell the error. The time-out answer uses code 1, so its text is what
// marks it.
struct RPCAnswer {
  bool ok = false;
  ms::VariantPtr result;
  int32_t code = 0;
  std::string text;
};

// Sends one call and waits for its answer; a call not answered in time fails
// the test and gives a "time-out" answer.
inline RPCAnswer CallAndWait(moxmarshal::RPCClient& client, const std::string& method,
                             const std::vector<ms::VariantPtr>& args,
                             std::chrono::seconds timeout) {
  ms::VariantPtr array = ms::MakeArray();
  for (const auto& a : args) ms::AppendToArray(array, a);
  // Shared with the handlers: an answer that comes after the wait gave up
  // must not write into a returned frame.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto answer = std::make_shared<std::optional<RPCAnswer>>();
  client.SendRequest(
      ms::BuildCall(method.c_str(), array),
      [=](const ms::VariantPtr& result, int64_t) {
        std::lock_guard<std::mutex> lock(*m);
        *answer = RPCAnswer{true, result, 0, ""};
        cv->notify_all();
      },
      [=](int32_t code, const std::u16string& text, int64_t) {
        std::lock_guard<std::mutex> lock(*m);
        *answer = RPCAnswer{false, nullptr, code, moxcore::utility::UTF16to8(text)};
        cv->notify_all();
      });
  // The predicate is tested before the first sleep, so an answer that came before this lock was
  // taken is not missed. The answer is then copied out with the lock still held, which keeps a
  // late handler from writing during the copy.
  std::unique_lock<std::mutex> lock(*m);
  EXPECT_TRUE(cv->wait_for(lock, timeout, [&] { return answer->has_value(); }))
      << "no answer to " << method;
  return answer->value_or(RPCAnswer{false, nullptr, 1, "time-out"});
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a test that
// expects no bytes must check separately that the file exists.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces what the file held before. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the bytes can be read back at once.
inline void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// Repeatable noise from a 32-bit xorshift: the same seed gives the same bytes, and a shorter
// string is a prefix of a longer one, so a cut or shifted file shows up in a comparison. The added
// 1 keeps seed 0 off the zero state, which the shifts could never leave. Seed 0 starts at x = 1,
// steps to 270369 (0x42021) and gives 0x21 as its first byte.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return s;
}

// One binary-transfer session of the sender, with what the server sends on it.
// The handlers share the state, so they may outlive the object.
class BinarySession {
 public:
  BinarySession(const moxtransport::SocketTransport::Ptr& transport, uint16_t port) {
    session = transport->ClientStart("127.0.0.1", port);
    EXPECT_TRUE(session) << "no binary-transfer session";
    // With no connection there is nothing to attach handlers to; session stays null and the failed
    // expectation is already recorded.
    if (!session) return;
    auto state = mState;
    session->AddDataHandler(
        [state](const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& b) {
          // Messages are queued as they come, so those that arrive before the test asks are kept
          // for Next in order.
          std::lock_guard<std::mutex> lock(state->mutex);
          state->messages.push_back(std::string(b->begin(), b->end()));
          state->cond.notify_all();
          return moxtransport::kTransportError_None;
        });
    session->AddSessionClosedHandler([state](const moxtransport::SessionPtr&) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->closed = true;
      state->cond.notify_all();
      return moxtransport::kTransportError_None;
    });
  }
  ~BinarySession() {
    if (session) session->Close();
  }
  void Send(const std::string& bytes) {
    session->SendBytes(std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end()));
  }
  // The next message, or none when none came within the time-out.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    // The result of the wait is not needed, as the queue itself tells a message from a time-out. A
    // close does not end this wait early; only a message or the time-out does.
    mState->cond.wait_for(lock, timeout, [&] { return !mState->messages.empty(); });
    if (mState->messages.empty()) return std::nullopt;
    std::string m = std::move(mState->messages.front());
    mState->messages.pop_front();
    return m;
  }
  // closed is never set back, so a close that happened before the call returns true at once.
  // Messages still queued stay readable through Next.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    return mState->cond.wait_for(lock, timeout, [&] { return mState->closed; });
  }
  // Takes the next message whatever it is, so echoes and other replies must be read first. On a
  // time-out the test fails but goes on with a default-constructed report.
  ftp::ZelMediaTransferSingleFileFinished NextReport() {
    ftp::ZelMediaTransferSingleFileFinished r;
    auto m = Next();
    EXPECT_TRUE(m) << "no per-file report arrived";
    if (m) ftp::FromVariant(*ms::JSONParse(*m), r);
    return r;
  }

  moxtransport::SessionPtr session;

 private:
  // Held through a shared pointer by the object and by both handlers; the mutex guards messages
  // and closed, and the one condition serves both waits.
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::string> messages;
    bool closed = false;
  };
  std::shared_ptr<State> mState = std::make_shared<State>();
};

// The first two arguments of one call to the manager's asset callback, kept so that a test can
// check them later.
struct AssetCall {
  ZelCL::AssetName asset;
  std::u16string enclosure;
};

// The receiving side on loopback: an RPC server, a binary-transfer server and
// the manager over one mount point in a temporary folder.
class ReceiverHost {
 public:
  explicit ReceiverHost(bool testMessages = true) {
    // Set before the manager is created, so the switch already has its value when the manager
    // starts. The destructor removes the entry, which keeps it from reaching the next test.
    moxcore::debug::DebugDatabase::Instance()->SetEntry(ZelMedia::kFileTransferTestMessagesSwitch,
                                                        testMessages ? "true" : "false");
    ZelCL::Initialize();
    ZelCL::Testing::Reset();
    ZelCL::Testing::LogIn();
    mount = temp.Path() / "mount";
    ZelCluster::ZelRenderNodeConfiguration::Data data;
    data.mountPoints[u"store"] = moxcore::utility::UTF8to16(mount.string());
    configuration = ZelCluster::ZelRenderNodeConfiguration::CreateInstance(data);
    // Port 0 lets the system pick a free port for each server, so test runs side by side do not
    // collide. The real numbers come from GetPort.
    rpcServer = moxmarshal::RPCServer::Create(transport, 0, true);
    btsServer = transport->ServerStart(0, true);
    manager = ZelMedia::FileTransferReceiverManager::Create(
        nullptr, configuration,
        [this](const ZelCL::AssetName& a, const std::u16string& p, const std::function<void()>&) {
          // The callback may run on another thread than the test's, hence the lock. It records the
          // call and returns false; the completion function it is handed is never called.
          std::lock_guard<std::mutex> lock(mMutex);
          assetCalls.push_back({a, p});
          return false;
        },
        0, 0, btsServer);
    rpc = std::make_shared<moxmarshal::RPCClient>(
        transport->ClientStart("127.0.0.1", rpcServer->GetPort()), u"sender",
        moxmarshal::MessageRegistrar::Create());
  }
  // The manager goes first because its callback captures this. Left to member destruction, mMutex
  // and assetCalls would be gone before it, as they are declared later. The client is dropped
  // before the transport shuts down, and the process-wide state is cleared last.
  ~ReceiverHost() {
    manager.reset();
    rpc.reset();
    transport->Shutdown();
    ZelCL::Testing::Reset();
    ZelCL::Shutdown();
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry(
        ZelMedia::kFileTransferTestMessagesSwitch);
  }

  RPCAnswer Call(const std::string& method, const std::vector<ms::VariantPtr>& args) {
    // Generous: ten thousand files under the sanitizers on a loaded machine
    // take several seconds to answer.
    return CallAndWait(*rpc, method, args, std::chrono::seconds(60));
  }
  // Sends without waiting; the answer lands in the returned slot.
  std::shared_ptr<std::optional<RPCAnswer>> Post(const std::string& method,
                                                 const std::vector<ms::VariantPtr>& args) {
    ms::VariantPtr array = ms::MakeArray();
    for (const auto& a : args) ms::AppendToArray(array, a);
    auto slot = std::make_shared<std::optional<RPCAnswer>>();
    // The handlers hold the mutex and the slot rather than the host, so an answer that arrives
    // after the host is gone still has somewhere to go.
    auto mutex = posted;
    rpc->SendRequest(
        ms::BuildCall(method.c_str(), array),
        [slot, mutex](const ms::VariantPtr& r, int64_t) {
          std::lock_guard<std::mutex> lock(*mutex);
          *slot = RPCAnswer{true, r, 0, ""};
        },
        [slot, mutex](int32_t code, const std::u16string& t, int64_t) {
          std::lock_guard<std::mutex> lock(*mutex);
          *slot = RPCAnswer{false, nullptr, code, moxcore::utility::UTF16to8(t)};
        });
    return slot;
  }
  // Takes the lock the handlers write under. Reading the slot directly before this has returned
  // true would race with them.
  bool Answered(const std::shared_ptr<std::optional<RPCAnswer>>& slot) {
    std::lock_guard<std::mutex> lock(*posted);
    return slot->has_value();
  }

  // Only the first item gets the true flag, as in StartSender. An empty jobURL is what a first
  // upload passes; a resume passes the URL of the earlier job.
  ftp::ZelFileTransferJobRequest Request(const std::vector<std::string>& srcs,
                                         const std::string& jobURL = "") {
    ftp::ZelFileTransferJobRequest r;
    r.jobURL = ImmutableString(jobURL);
    r.productionID = ImmutableString("production-1");
    for (size_t i = 0; i < srcs.size(); ++i)
      r.files.push_back(ftp::ZelFileTransferItem(srcs[i], ImmutableString(), i == 0));
    return r;
  }
  RPCAnswer GetFileState(const Guid& transfer, const ftp::ZelFileTransferJobRequest& request) {
    return Call(ftp::kZelMediaMarshalRequest_GetFileStateOnReceiver,
                {ms::MakeValue(transfer.AsUTF8String()), ftp::ToVariant(request)});
  }
  // The response sits under "value" in the answer. A failed call gives a default-constructed
  // response and no test failure, so check ok on the answer where that matters.
  static ftp::ZelFileTransferJobResponse ReadResponse(const RPCAnswer& a) {
    ftp::ZelFileTransferJobResponse r;
    if (a.ok && a.result) ftp::FromVariant(*ms::GetVariantInObject(*a.result, "value"), r);
    return r;
  }
  // Each call makes a fresh session id, so two handshakes for one transfer differ. Keep the string
  // if the echo is to be compared.
  static std::string Handshake(const Guid& transfer, int32_t type = 6) {
    return ZelMediaProtocol::WriteSessionHandshakeJSON(
        ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake(Guid::CreateUnique(), transfer,
                                                                 type));
  }
  // A session whose handshake was echoed.
  std::unique_ptr<BinarySession> Open(const Guid& transfer) {
    // The echo is read here and must equal the handshake byte for byte. That takes it off the
    // queue, so the first Next of the caller gives what the server sent after it.
    auto s = std::make_unique<BinarySession>(transport, btsServer->GetPort());
    std::string hs = Handshake(transfer);
    s->Send(hs);
    auto echo = s->Next();
    EXPECT_EQ(echo.value_or("(none)"), hs) << "no handshake echo";
    return s;
  }
  // Describes entry i of the server's answer, so i must be below the number of files there. The
  // destination and job URL are those the server chose; the three byte counts go in unchecked,
  // which lets a test claim figures that do not fit its files.
  static ftp::ZelMediaTransferSingleFile Single(const ftp::ZelFileTransferJobResponse& job,
                                                size_t i, uint64_t bytes, uint64_t done,
                                                uint64_t total) {
    ftp::ZelMediaTransferSingleFile f;
    f.zelmediauri = job.files[i].file.dest;
    f.bytesToTransfer = bytes;
    f.transferJobURL = job.jobURL;
    f.fileIndex = uint32_t(i);
    f.nTotalFiles = uint32_t(job.files.size());
    f.nBytesTransferred = done;
    f.nTotalBytes = total;
    return f;
  }
  // The method name is built from the transfer's id, so the call is addressed to that transfer
  // alone. It travels over the RPC client, not over the binary session.
  RPCAnswer TransferSingleFile(const Guid& transfer, const ftp::ZelMediaTransferSingleFile& f) {
    return Call(
        ZelMedia::MakeGuidSpecificName(ftp::kZelMediaMarshalRequest_TransferSingleFile, transfer),
        {ftp::ToVariant(f)});
  }
  // A failed call gives an empty list, just as a server with no receivers does. An entry that is
  // not a string makes the cast throw.
  std::vector<std::string> ActiveReceivers() {
    std::vector<std::string> out;
    auto a = Call(ftp::kZelMediaMarshalRequest_GetActiveReceivers, {});
    if (a.ok)
      for (const auto& v : ms::AsArray(*ms::GetVariantInObject(*a.result, "value")))
        out.push_back(boost::any_cast<std::string>(*v));
    return out;
  }
  // Only builds the path; nothing is created or checked. The folder name has to match what the
  // receiving side uses, or tests would look for landed files in the wrong place.
  std::filesystem::path TransferFolder(const Guid& transfer) const {
    return mount / "ZelMedia File Transfer" / transfer.AsUTF8String();
  }
  std::filesystem::path ResumeFolder(const Guid& transfer) const {
    return mount / "ZelMedia File Transfer" / ".resume" / transfer.AsUTF8String();
  }
  // (binary-transfer, RPC)
  std::pair<uint16_t, uint16_t> Ports() const {
    return {btsServer->GetPort(), rpcServer->GetPort()};
  }
  std::vector<AssetCall> AssetCalls() {
    // Returns a copy made under the lock, so the caller can walk it while the callback adds more.
    std::lock_guard<std::mutex> lock(mMutex);
    return assetCalls;
  }

  // Declared first and so destroyed last, after the servers and the manager that work below it.
  TempDir temp;
  std::filesystem::path mount;
  Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration> configuration;
  moxtransport::SocketTransport::Ptr transport = moxtransport::SocketTransport::Create(2);
  moxmarshal::RPCServer::Ptr rpcServer;
  moxtransport::ServerPtr btsServer;
  std::shared_ptr<ZelMedia::FileTransferReceiverManager> manager;
  std::shared_ptr<moxmarshal::RPCClient> rpc;

 private:
  std::mutex mMutex;
  std::vector<AssetCall> assetCalls;
  std::shared_ptr<std::mutex> posted = std::make_shared<std::mutex>();
};

namespace fs = std::filesystem;
using ZelMedia::FileTransferSender;

// state holds the last state the sender reported, or -1 before the first report. It is shared with
// the callback, so it stays valid when the SenderRun is copied or gone.
struct SenderRun {
  std::shared_ptr<FileTransferSender> sender;
  std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(-1);
};

// The real sender, uploading files below root to a receiving side at ports.
inline SenderRun StartSender(std::pair<uint16_t, uint16_t> ports, const fs::path& root,
                             const std::vector<fs::path>& files, const Guid& transfer,
                             const std::string& jobURL,
                             boost::posix_time::time_duration sourceDelay = {}) {
  std::vector<ZelMedia::FileTransferIdentifier> ids;
  for (size_t i = 0; i < files.size(); ++i)
    ids.emplace_back(ftp::ZelFileTransferItem(files[i].string(), {}, i == 0));
  SenderRun run;
  auto state = run.state;
  // Both ports have the same type, so a swapped pair would compile; first is binary-transfer and
  // second is RPC. Progress reports are dropped, as only the state is watched.
  run.sender = FileTransferSender::Create(
      moxcore::filesupport::Dir(moxcore::utility::UTF8to16(root.string())), ids, transfer,
      ImmutableString("locator-9"),
      ZelCL::AssetName{ImmutableString("p"), ImmutableString("1"), ImmutableString("a")},
      ImmutableString("production-1"), ImmutableString(jobURL), "127.0.0.1", ports.first,
      ports.second, [state](FileTransferSender::State s) { state->store(int(s)); },
      [](const std::string&, uint64_t, uint64_t, uint64_t, uint64_t) {});
  // The delay has to be in place before Start, or the first reads could run without it. The
  // default duration is zero and leaves the sender untouched.
  if (sourceDelay.total_microseconds() > 0)
    ZelMedia::Test::FileTransferSenderProbe::SetSourceDelay(*run.sender, sourceDelay);
  EXPECT_TRUE(run.sender->Start());
  return run;
}

// True for any state numbered 3 or higher, so callers check for kState_Completed themselves.
// Draining inside the predicate lets work queued for the main thread run while the test waits
// here.
inline bool WaitFinished(const SenderRun& run) {
  return WaitUntil(
      [&] {
        Olm::MainThread::Drain(0);
        return run.state->load() >= 3;
      },
      std::chrono::seconds(30));
}

}  // namespace zeltest
