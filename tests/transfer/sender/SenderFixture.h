/*
 * Connects a real sender to a scripted receiver on the local host and records what the sender
 * reports back. A test writes its files, builds a sender for them, starts it and waits for the
 * finished call. The sender's callbacks store their data under one mutex, and the accessors return
 * copies taken under the same mutex, so a test can read while the sender works. Tests that run
 * several senders have to clear the record between them.
 */
#pragma once
// The sender's test fixture: the scripted receiver, real files in a temporary
// folder, trace and assertion capture, and a record of finished and progress
// calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "moxcore/debug/DebugDatabase.h"
#include "olm/Station.h"
#include "ry/SDKErrors.h"
#include "transfer/FileTransferSender.h"
#include "transfer/support/FileTransferSenderProbe.h"
#include "transfer/support/ReceiverDouble.h"
#include "transfer/support/StreamFixtures.h"
#include "zelcl/ZelCL.h"

namespace zeltest {

namespace fs = std::filesystem;
using ZelMedia::FileTransferIdentifier;
using ZelMedia::FileTransferSender;
using State = FileTransferSender::State;

// One progress callback, with its values in the order the sender passes them.
struct ProgressCall {
  std::string src;
  uint64_t fileDone, fileSize, jobDone, jobTotal;
};

class SenderTest : public ::testing::Test {
 protected:
  TraceCapture traces{"*=6"};
  AssertionCapture assertions;
  TempDir dir;
  ReceiverDouble receiver;
  // One guid for the whole test, so every sender from MakeSender shares it.
  moxcore::utility::Guid guid = moxcore::utility::Guid::CreateUnique();
  std::mutex mutex;
  std::vector<State> finished;
  std::vector<std::thread::id> finishedThreads;
  std::vector<ProgressCall> progress;
  // Optional hook run on each progress call. Set it before Start, or under the mutex.
  std::function<void(const ProgressCall&)> onProgress;

  // Message boxes, the SDK error text and the main thread queue are global, so leftovers of an
  // earlier test would show up in this one.
  void SetUp() override {
    ZelCL::Testing::Reset();
    Ry::SDKErrors::ResetSDKErrorString();
    // Repeats until a pass runs nothing, because a drained task may queue another.
    while (Olm::MainThread::Drain(0) > 0) {
    }
  }

  // A file of n pattern bytes under the temporary folder; its identifier.
  FileTransferIdentifier MakeFile(const std::string& rel, size_t n, uint32_t seed = 1) {
    fs::path p = dir.Path() / rel;
    fs::create_directories(p.parent_path());
    WriteFileBytes(p, PatternBytes(n, seed));
    return Identify(p);
  }
  static FileTransferIdentifier Identify(const fs::path& p) {
    return FileTransferIdentifier(FileTransferProtocol::ZelFileTransferItem(p.string(), {}, false));
  }

  // Ports left empty fall back to the fixture's own receiver; pass both to use another one.
  std::shared_ptr<FileTransferSender> MakeSender(const std::vector<FileTransferIdentifier>& files,
                                                 const char* locator = "locator-1",
                                                 moxcore::utility::ImmutableString jobURL = {},
                                                 std::optional<uint16_t> rpcPort = {},
                                                 std::optional<uint16_t> binaryPort = {}) {
    ZelCL::AssetName asset{"prod", "", "asset-1"};
    return FileTransferSender::Create(
        moxcore::filesupport::Dir(U16(dir.Path())), files, guid,
        moxcore::utility::ImmutableString(locator), asset, "production-1", jobURL, "127.0.0.1",
        binaryPort.value_or(receiver.BinaryPort()), rpcPort.value_or(receiver.RPCPort()),
        [this](State s) {
          std::lock_guard<std::mutex> lock(mutex);
          finished.push_back(s);
          finishedThreads.push_back(std::this_thread::get_id());
        },
        [this](const std::string& src, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
          ProgressCall call{src, a, b, c, d};
          std::function<void(const ProgressCall&)> hook;
          {
            std::lock_guard<std::mutex> lock(mutex);
            progress.push_back(call);
            // Copied under the lock but called after it is released: a hook may call Cancel, and
            // the finished callback takes this same non-recursive mutex.
            hook = onProgress;
          }
          if (hook) hook(call);
        });
  }

  std::vector<State> Finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
  std::vector<ProgressCall> Progress() {
    std::lock_guard<std::mutex> lock(mutex);
    return progress;
  }
  // Waits for the first finished call and returns its state (-1: none came).
  int WaitFinished(int timeoutMs = 20000) {
    if (!WaitUntil([&] { return !Finished().empty(); }, std::chrono::milliseconds(timeoutMs)))
      return -1;
    return Finished().front();
  }
  // Lets late events arrive, then checks there was exactly one finished call.
  void ExpectOneFinished(State expected) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(WaitFinished(), int(expected)) << "no finished call with the expected state";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Finished().size(), 1u);
  }
};

}  // namespace zeltest
