#pragma once
// Exported end-to-end driver for file transfer: its constructor runs cancels,
// restarts, simultaneous uploads, pauses and injected faults against a media
// server on this machine, and throws SelfTestFailure listing every check that
// failed. It needs the data folder (ZELMEDIA_TEST_DATA_DIR, else
// <temporary directory>/zelmedia-selftest-data) and a media server serving the
// test messages on 127.0.0.1, ports 59904 (RPC) and 59907 (binary transfer)
// unless ZELMEDIA_TEST_RPC_PORT and ZELMEDIA_TEST_BTS_PORT say otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "selftest/SelfTestFailure.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferSender.h"

namespace ZelMedia::Test {

class TestFileTransferProbe;

class ZELMEDIA_EXPORT TestFileTransfer {
 public:
  TestFileTransfer();
  ~TestFileTransfer();
  TestFileTransfer(const TestFileTransfer&) = delete;
  TestFileTransfer& operator=(const TestFileTransfer&) = delete;

 private:
  friend class TestFileTransferProbe;
  using Guid = moxcore::utility::Guid;
  using Dir = moxcore::filesupport::Dir;
  using Files = std::vector<FileTransferIdentifier>;
  using SenderPtr = std::shared_ptr<FileTransferSender>;
  using Milliseconds = std::chrono::milliseconds;

  // How long each wait may take; the probe shortens them.
  struct Limits {
    Milliseconds senderFinish{60000};
    Milliseconds senderDestroyed{5000};
    Milliseconds receiverCheck{15000};
    Milliseconds reply{15000};
    Milliseconds connect{5000};
  };

  // Written on the sender's threads, read by the waiting test thread.
  class ProgressAndFinishedTracker {
   public:
    void OnProgress(const std::string& path, uint64_t fileBytesDone, uint64_t fileSize,
                    uint64_t jobBytesDone, uint64_t jobBytesTotal);
    void OnFinished(FileTransferSender::State state);
    bool Finished() const { return mFinished.load(std::memory_order_acquire); }
    uint64_t JobBytesDone() const { return mJobBytesDone.load(std::memory_order_acquire); }
    uint32_t ProgressCalls() const { return mProgressCalls.load(std::memory_order_acquire); }

    std::weak_ptr<FileTransferSender> mSender;

   private:
    std::atomic<bool> mFinished{false};
    std::atomic<uint64_t> mJobBytesDone{0};
    std::atomic<uint32_t> mProgressCalls{0};
  };

  // The getters' handlers run on the RPC client's delivering thread. A reply
  // of the wrong kind must not throw there: it is noted, and the waiting
  // thread records it. Everything a handler writes is published by the
  // counter's increment.
  class ReplyGetter {
   public:
    bool Replied() const { return mReplyCounter.load(std::memory_order_acquire) != 0; }
    uint32_t Replies() const { return mReplyCounter.load(std::memory_order_acquire); }
    // Empty unless the reply could not be read.
    const std::string& BadReply() const { return mBadReply; }

   protected:
    void Count() { mReplyCounter.fetch_add(1, std::memory_order_acq_rel); }
    std::string mBadReply;

   private:
    std::atomic<uint32_t> mReplyCounter{0};
  };

  class ActiveReceiverGetter : public ReplyGetter {
   public:
    void OnReply(const moxcore::serialization::VariantPtr& result);
    void OnError(int32_t code, const std::u16string& text);
    const std::vector<Guid>& List() const { return mList; }

   private:
    std::vector<Guid> mList;
  };

  class TransferDestroyedGetter : public ReplyGetter {
   public:
    void OnReply(const moxcore::serialization::VariantPtr& result);
    void OnError(int32_t code, const std::u16string& text);
    bool Destroyed() const { return mDestroyed; }

   private:
    bool mDestroyed = false;
  };

  class FileHashGetter : public ReplyGetter {
   public:
    void OnReply(const moxcore::serialization::VariantPtr& result);
    void OnError(int32_t code, const std::u16string& text);
    const Guid& Hash() const { return mHash; }

   private:
    Guid mHash;
  };

  struct Tracked {
    SenderPtr sender;
    std::shared_ptr<ProgressAndFinishedTracker> tracker;
  };

  // Everything but the suite: the data folder, the ports and the connection,
  // each checked at once (the probe builds a driver this way).
  struct NoSuite {};
  TestFileTransfer(NoSuite, const Limits& limits);
  void RunSuite();

  // The tests.
  void TestCancel(uint64_t offset);
  Guid TestCancel(const Dir& folder, const Files& files, uint64_t offset);
  void TestRestart(uint64_t offset);
  void RestartAndRunToCompletion(const Guid& transfer, const Dir& folder, const Files& files);
  void TestSimpleCopy();
  void TestPause();
  void TestPauseBeforeStart();
  void TestErrorInFileSource();
  void TestErrorInNetworkSink();
  void TestErrorInNetworkSource();
  void TestErrorInFileSink();

  // The checks; each records what failed under its label.
  bool WaitForSenderToFinish(const Tracked& tracked, const std::string& label);
  void CheckSenderDestroyed(const std::weak_ptr<FileTransferSender>& sender,
                            const std::string& label);
  // False with "No reply " recorded when no answer came.
  bool ReceiverStillPresent(const Guid& transfer, const std::string& label, bool& present);
  bool TransferDestroyed(const Guid& transfer, const std::string& label, bool& destroyed);
  void CheckTransferFinishedOnReceiver(const Guid& transfer, const std::string& label);
  void CheckTransferDestroyedOnReceiver(const Guid& transfer, const std::string& label);
  void CheckFilesCorrectlyTransferred(const Dir& folder, const Files& files, const Guid& transfer,
                                      const std::string& label);

  Tracked MakeSender(const Files& files, const Guid& transfer);
  // Keeps where the receiver put each file, before the sender goes; nothing
  // for a sender that has not finished.
  void NoteDestinations(FileTransferSender& sender);
  // The error tests' common road.
  void RunErrorTest(const std::string& label, void (FileTransferSender::*hook)(),
                    const std::function<void(const std::weak_ptr<FileTransferSender>&)>& then);
  bool WaitForReply(const ReplyGetter& getter, const std::string& label);
  // A sent request, or "No reply " recorded when it could not be sent.
  template <class Getter>
  std::shared_ptr<Getter> Ask(const char* method, const moxcore::serialization::VariantPtr& args,
                              const std::string& label, bool& sent);
  void Fail(const std::string& label, const std::string& text) { mRecorder.Fail(label, text); }

  std::string mHost;
  uint16_t mBinaryTransferPort = 0;
  uint16_t mRPCPort = 0;
  moxtransport::SocketTransport::Ptr mTransport;
  moxmarshal::RPCClientPtr mRPCClient;

  Limits mLimits;
  Dir mDataDir;
  Files mDefaultFiles;
  // Per transfer Guid: the sender's src of each file -> its dest on the node.
  std::map<Guid, std::map<std::string, std::string>> mDestinations;
  SelfTestRecorder mRecorder;
};

// The path below a transfer's folder of a dest the receiver handed out, or
// empty when the dest does not lie in that transfer's folder.
ZELMEDIA_EXPORT std::string RelativePathInTransferFolder(const std::string& dest,
                                                         const moxcore::utility::Guid& transfer);

}  // namespace ZelMedia::Test
