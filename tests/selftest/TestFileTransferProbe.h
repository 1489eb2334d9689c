#pragma once
// Reaches into the file-transfer self test: builds a driver without running
// its suite, runs one test or one check of it with short limits, and feeds
// its getters replies directly.
#include <memory>
#include <string>

#include "selftest/TestFileTransfer.h"

namespace ZelMedia::Test {

class TestFileTransferProbe {
 public:
  using Driver = TestFileTransfer;
  using Guid = moxcore::utility::Guid;
  using VariantPtr = moxcore::serialization::VariantPtr;

  // Limits short enough that a probe row which must fail does so quickly.
  static TestFileTransfer::Limits ShortLimits() {
    TestFileTransfer::Limits limits;
    limits.senderFinish = std::chrono::seconds(30);
    limits.senderDestroyed = std::chrono::seconds(5);
    limits.receiverCheck = std::chrono::seconds(1);
    limits.reply = std::chrono::seconds(5);
    return limits;
  }

  // Checks the data folder and connects, as the constructor does, but runs
  // no test; throws what the constructor throws.
  static std::unique_ptr<Driver> Connect(const TestFileTransfer::Limits& limits = ShortLimits()) {
    return std::unique_ptr<Driver>(new Driver(Driver::NoSuite{}, limits));
  }

  static const SelfTestFailure::Failures& Failures(const Driver& d) {
    return d.mRecorder.Failures();
  }

  // One upload of the default files run to its end (a cancel offset past the
  // total); its transfer Guid.
  static Guid RunUpload(Driver& d) { return d.TestCancel(d.mDataDir, d.mDefaultFiles, 18700000); }
  static void CheckFilesCorrectlyTransferred(Driver& d, const Guid& transfer) {
    d.CheckFilesCorrectlyTransferred(d.mDataDir, d.mDefaultFiles, transfer, "(probe)");
  }
  static void CheckTransferDestroyedOnReceiver(Driver& d, const Guid& transfer) {
    d.CheckTransferDestroyedOnReceiver(transfer, "(probe)");
  }
  static void TestErrorInFileSource(Driver& d) { d.TestErrorInFileSource(); }

  // Where the receiver put the default file at index, below the transfer's folder.
  static std::string LandedPath(const Driver& d, const Guid& transfer, size_t index) {
    auto noted = d.mDestinations.find(transfer);
    if (noted == d.mDestinations.end() || index >= d.mDefaultFiles.size()) return {};
    auto dest = noted->second.find(d.mDefaultFiles[index].GetFilePath());
    return dest == noted->second.end() ? std::string()
                                       : RelativePathInTransferFolder(dest->second, transfer);
  }

  // The getters' reply handlers as the RPC thread calls them. Each answers
  // what the waiting check would see: the bad-reply note, or empty.
  struct Seen {
    uint32_t replies = 0;
    std::string badReply;
  };
  static Seen FeedActiveReceivers(const VariantPtr& result) {
    Driver::ActiveReceiverGetter g;
    g.OnReply(result);
    return {g.Replies(), g.BadReply()};
  }
  static Seen FeedTransferDestroyed(const VariantPtr& result) {
    Driver::TransferDestroyedGetter g;
    g.OnReply(result);
    return {g.Replies(), g.BadReply()};
  }
  static Seen FeedFileHash(const VariantPtr& result, Guid* hash = nullptr) {
    Driver::FileHashGetter g;
    g.OnReply(result);
    if (hash) *hash = g.Hash();
    return {g.Replies(), g.BadReply()};
  }
  static std::vector<Guid> ActiveReceiversOf(const VariantPtr& result) {
    Driver::ActiveReceiverGetter g;
    g.OnReply(result);
    return g.List();
  }
};

}  // namespace ZelMedia::Test
