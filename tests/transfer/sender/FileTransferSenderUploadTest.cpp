// The upload road end to end against the scripted receiver.
#include "transfer/sender/SenderFixture.h"

namespace zeltest {
namespace {

using FileTransferSenderUploadTest = SenderTest;

using Script = ReceiverScript;
namespace names = FileTransferProtocol;

TEST_F(FileTransferSenderUploadTest, ThreeFilesInTwoFoldersArriveWhole) {
  // The sizes mix one large file, one small one and one that is 7 bytes past a multiple of 65536.
  // Different seeds give each file its own pattern, so swapped contents would be noticed.
  std::vector<FileTransferIdentifier> files = {MakeFile("a/one.bin", 700000, 1),
                                               MakeFile("a/two.bin", 1234, 2),
                                               MakeFile("b/three.bin", 65536 * 3 + 7, 3)};
  auto sender = MakeSender(files);
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  for (auto& f : files)
    EXPECT_EQ(receiver.Held(f.GetFilePath()), ReadFileBytes(f.GetFilePath())) << f.GetFilePath();
  auto requests = receiver.FileRequests();
  ASSERT_EQ(requests.size(), 3u);
  uint64_t s0 = files[0].GetFileSize(), s1 = files[1].GetFileSize(), s2 = files[2].GetFileSize();
  // Each request states the bytes of the files before it: 0, then 700000, then 701234, out of a
  // total of 897849.
  uint64_t before[] = {0, s0, s0 + s1};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].fileIndex, i);
    EXPECT_EQ(requests[i].nTotalFiles, 3u);
    EXPECT_EQ(requests[i].nBytesTransferred, before[i]);
    EXPECT_EQ(requests[i].nTotalBytes, s0 + s1 + s2);
    // Only the final request carries the locator and the asset; the earlier ones must leave both
    // empty.
    bool last = i == 2;
    EXPECT_EQ(requests[i].mediaLocatorID.IsEmpty(), !last);
    EXPECT_EQ(requests[i].asset.asset.IsEmpty(), !last);
  }
  // No job URL was passed in, so the sender forms one from the transfer's guid.
  EXPECT_EQ(sender->GetJobURL().UTF8(), "zels://jobs/" + guid.AsUTF8String());
  EXPECT_EQ(receiver.Count(names::kZelMediaMarshalRequest_TransferCancelled), 0u);
}

TEST_F(FileTransferSenderUploadTest, OffsetSendsOnlyTheRestAndProgressCountsFromIt) {
  auto file = MakeFile("big.bin", 1400000);
  // The receiver already holds the first 400,000 bytes.
  auto bytes = ReadFileBytes(file.GetFilePath());
  // With 400000 of 1400000 bytes reported as held, the request must announce the remaining
  // 1000000.
  receiver.script.offsets[file.GetFilePath()] = 400000;
  auto sender = MakeSender({file});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  ASSERT_EQ(receiver.FileRequests().size(), 1u);
  EXPECT_EQ(receiver.FileRequests()[0].bytesToTransfer, 1000000u);
  // The receiver double was only told it holds the start, so what it really has is the tail alone,
  // from byte 400000 on.
  EXPECT_EQ(receiver.Held(file.GetFilePath()),
            std::vector<uint8_t>(bytes.begin() + 400000, bytes.end()));
  auto calls = Progress();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].src, file.GetFilePath());
  // Progress starts from the held bytes: 400000 plus the first 524288 sent gives 924288. The
  // totals stay at the full file size, not at what is left to send.
  EXPECT_EQ(calls[0].fileDone, 924288u);
  EXPECT_EQ(calls[0].fileSize, 1400000u);
  EXPECT_EQ(calls[0].jobDone, 924288u);
  EXPECT_EQ(calls[0].jobTotal, 1400000u);
  EXPECT_EQ(calls.back().fileDone, 1400000u);
}

TEST_F(FileTransferSenderUploadTest, CompleteEntriesAreNotRequested) {
  auto a = MakeFile("a.bin", 1000, 1), b = MakeFile("b.bin", 2000, 2);
  // Every entry complete: done at once, without a binary session.
  receiver.script.offsets = {{a.GetFilePath(), 1000}, {b.GetFilePath(), 2000}};
  {
    auto sender = MakeSender({a, b});
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Completed);
    EXPECT_EQ(receiver.BinaryOpened(), 0);
  }
  // Only the last incomplete: one request, for it, with the locator fields.
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished.clear();
  }
  // The same receiver is used again. The first round made no file request, so the count of one
  // below belongs to this sender alone.
  receiver.script.offsets = {{a.GetFilePath(), 1000}, {b.GetFilePath(), 0}};
  auto sender = MakeSender({a, b});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  auto requests = receiver.FileRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The index is the place in the full list, not among the files sent, and the 1000 bytes of the
  // skipped file count as transferred.
  EXPECT_EQ(requests[0].fileIndex, 1u);
  EXPECT_EQ(requests[0].nBytesTransferred, 1000u);
  EXPECT_EQ(requests[0].mediaLocatorID.UTF8(), "locator-1");
}

// A complete entry is skipped in the middle of the list but not at its end once another file has
// been sent: a goes out, b is left out, c is requested with no bytes.
TEST_F(FileTransferSenderUploadTest, ACompleteLastEntryIsStillRequestedAfterOthersWereSent) {
  auto a = MakeFile("a.bin", 1000, 1), b = MakeFile("b.bin", 2000, 2), c = MakeFile("c.bin", 30, 3);
  receiver.script.offsets = {{a.GetFilePath(), 0}, {b.GetFilePath(), 2000}, {c.GetFilePath(), 30}};
  auto sender = MakeSender({a, b, c});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  auto requests = receiver.FileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].fileIndex, 0u);
  // Only the last one carries the locator, so it goes out with nothing to send.
  EXPECT_EQ(requests[1].fileIndex, 2u);
  EXPECT_EQ(requests[1].bytesToTransfer, 0u);
  // 1000 bytes sent for a plus the 2000 already held for b; the skipped file still counts.
  EXPECT_EQ(requests[1].nBytesTransferred, 3000u);
  EXPECT_EQ(requests[1].mediaLocatorID.UTF8(), "locator-1");
  EXPECT_EQ(receiver.TotalBytes(), 1000u);
  // One copier for a only; the request with zero bytes must not start another.
  EXPECT_EQ(traces.Count("Start Binary Copier"), 1u);
}

// The receiver asks for no transfer of this file, so the request announces 0 bytes although the
// file has 500. No copier runs, and the receiver's report alone completes the job.
TEST_F(FileTransferSenderUploadTest, BaseFileWithoutTransferCompletesOnItsReport) {
  auto base = MakeFile("base.bin", 500);
  receiver.script.noTransfer = {base.GetFilePath()};
  auto sender = MakeSender({base});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  ASSERT_EQ(receiver.FileRequests().size(), 1u);
  EXPECT_EQ(receiver.FileRequests()[0].bytesToTransfer, 0u);
  EXPECT_EQ(receiver.TotalBytes(), 0u);
  EXPECT_EQ(traces.Count("Start Binary Copier"), 0u);
}

// The receiver's answer may list paths that the sender was never given. They have to be skipped
// and traced, while the sender's own file still goes through.
TEST_F(FileTransferSenderUploadTest, ForeignEntriesAreNeverOpened) {
  auto own = MakeFile("own.bin", 3000);
  fs::path outside = fs::temp_directory_path() / ("zel-outside-" + guid.AsUTF8String());
  // This file exists with known content, so the absence of an open trace cannot be put down to a
  // missing file.
  WriteFileBytes(outside, PatternBytes(64, 9));
  for (const std::string& foreign : {std::string("/etc/passwd"), outside.string()}) {
    names::FileAndOffset e;
    e.file = names::ZelFileTransferItem(foreign, "zelmedia://node-/stolen", false);
    receiver.script.foreignEntries.push_back(e);
  }
  auto sender = MakeSender({own});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  EXPECT_EQ(receiver.Held(own.GetFilePath()), ReadFileBytes(own.GetFilePath()));
  // Exactly the size of the sender's own file, so not a byte of the foreign entries was sent.
  EXPECT_EQ(receiver.TotalBytes(), 3000u);
  EXPECT_EQ(traces.Count("/etc/passwd", "BinaryFileSource"), 0u);
  EXPECT_EQ(traces.Count(outside.string(), "BinaryFileSource"), 0u);
  // One trace for each of the two foreign entries.
  EXPECT_EQ(traces.Count("not part of this transfer", "FileTransferSender", 5), 2u);

  // Only foreign entries: nothing of ours is listed, so the job fails.
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished.clear();
  }
  // The foreign entries are still in the script, so the answer now lists them and nothing else.
  receiver.script.omitOwnEntries = true;
  auto second = MakeSender({MakeFile("own2.bin", 10)});
  ASSERT_TRUE(second->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
  // Created in the system's temporary folder and not under the fixture's own, so the test removes
  // it itself.
  fs::remove(outside);
}

TEST_F(FileTransferSenderUploadTest, CancelMidFileEndsOnceAndLateReportsChangeNothing) {
  // Without a report the job cannot complete, so the cancel is what ends it.
  receiver.script.report = Script::Report::kNone;
  auto file = MakeFile("big.bin", 4 << 20);
  auto sender = MakeSender({file});
  std::atomic<bool> cancelled{false};
  onProgress = [&](const ProgressCall&) {
    // Cancels from inside the progress callback, on the first call only; the exchange keeps later
    // calls from repeating it.
    if (!cancelled.exchange(true)) sender->Cancel();
  };
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Cancelled);
  EXPECT_TRUE(WaitUntil(
      [&] { return receiver.Count(names::kZelMediaMarshalRequest_TransferCancelled) == 1; }));
  // A report that comes in after the end must be traced and dropped, without changing the state or
  // causing a second finished call.
  receiver.SendReport(3, 1, 1);
  EXPECT_TRUE(WaitUntil([&] { return traces.Count("ignored: the transfer already ended") > 0; }));
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Cancelled);
  EXPECT_EQ(Finished().size(), 1u);
  // Fewer bytes than the full 4 MiB shows that the copying stopped partway.
  EXPECT_LT(receiver.Held(file.GetFilePath()).size(), size_t(4 << 20));
}

// Pauses when a has reported its last chunk, so the only thing left to hold back is the start of
// b.
TEST_F(FileTransferSenderUploadTest, PauseBetweenFilesHoldsTheNextFile) {
  auto a = MakeFile("a.bin", 300000, 1), b = MakeFile("b.bin", 300000, 2);
  auto sender = MakeSender({a, b});
  std::atomic<bool> paused{false};
  onProgress = [&](const ProgressCall& c) {
    if (c.src == a.GetFilePath() && c.fileDone == c.fileSize && !paused.exchange(true))
      sender->Pause();
  };
  ASSERT_TRUE(sender->Start());
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); })) << "file 1 never reported its last chunk";
  // Taken before the sleep, while Resume comes after it. A first byte of b that waited for Resume
  // is therefore at least 500 ms later than this.
  auto pausedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Paused);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(receiver.FirstByteTimeOf(b.GetFilePath()).has_value())
      << "bytes of the second file arrived while paused";
  sender->Resume();
  ExpectOneFinished(FileTransferSender::kState_Completed);
  auto first = receiver.FirstByteTimeOf(b.GetFilePath());
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first - pausedAt, std::chrono::milliseconds(500));
  EXPECT_EQ(receiver.Held(b.GetFilePath()), ReadFileBytes(b.GetFilePath()));
}

TEST_F(FileTransferSenderUploadTest, ResumeWithANewSenderSendsOnlyTheRest) {
  // Keeps the first sender from completing, so it ends through the cancel and leaves a partial
  // upload behind.
  receiver.script.report = Script::Report::kNone;
  std::vector<FileTransferIdentifier> files = {MakeFile("one.bin", 2 << 20, 1),
                                               MakeFile("two.bin", 3 << 20, 2)};
  auto first = MakeSender(files);
  std::atomic<bool> cancelled{false};
  onProgress = [&](const ProgressCall& c) {
    // The job has 5 MiB in all. At 3 MiB the first file's 2 MiB are done and the second is partly
    // sent, which gives one whole and one partial file to resume from.
    if (c.jobDone >= (3u << 20) && !cancelled.exchange(true)) first->Cancel();
  };
  ASSERT_TRUE(first->Start());
  ExpectOneFinished(FileTransferSender::kState_Cancelled);
  // Read before the release, because the second sender needs this URL to continue the same job.
  auto jobURL = first->GetJobURL();
  first.reset();
  uint64_t held0 = receiver.Held(files[0].GetFilePath()).size();
  uint64_t held1 = receiver.Held(files[1].GetFilePath()).size();
  ASSERT_EQ(held0, 2u << 20);
  ASSERT_LT(held1, 3u << 20);

  {
    std::lock_guard<std::mutex> lock(mutex);
    finished.clear();
    progress.clear();
    // The hook refers to the first sender, which has been released; it must not be used for the
    // second.
    onProgress = nullptr;
  }
  // The second sender needs reports again to be able to complete.
  receiver.script.report = Script::Report::kReport;
  size_t requestsBefore = receiver.FileRequests().size();
  auto second = MakeSender(files, "locator-1", jobURL);
  ASSERT_TRUE(second->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  EXPECT_EQ(receiver.JobRequests().back().jobURL, jobURL);
  auto requests = receiver.FileRequests();
  // Only one request more: the first file is held whole and is skipped, and the second is asked
  // for from where it stopped.
  ASSERT_EQ(requests.size(), requestsBefore + 1);
  EXPECT_EQ(requests.back().bytesToTransfer, (3u << 20) - held1);
  for (auto& f : files) EXPECT_EQ(receiver.Held(f.GetFilePath()), ReadFileBytes(f.GetFilePath()));
  auto calls = Progress();
  ASSERT_FALSE(calls.empty());
  // The first progress value already includes the bytes held from the first run.
  EXPECT_GT(calls[0].fileDone, held1);
}

// Three ways for the file on disk not to fit the transfer. Each must fail the job, name the path
// in a level 5 trace, send one TransferCancelled and send no file bytes.
TEST_F(FileTransferSenderUploadTest, ChangedMissingOrShortFilesFailNamingTheFile) {
  struct Row {
    const char* name;
    std::function<void(const FileTransferIdentifier&)> damage;
    std::optional<uint64_t> offset;
  };
  std::vector<Row> rows = {
      {"changed",
       [](const FileTransferIdentifier& f) {
         // Only the modification time moves, by 5 seconds; the size and the content stay as they
         // were.
         fs::last_write_time(f.GetFilePath(),
                             fs::last_write_time(f.GetFilePath()) + std::chrono::seconds(5));
       },
       std::nullopt},
      {"vanished", [](const FileTransferIdentifier& f) { fs::remove(f.GetFilePath()); },
       std::nullopt},
      {"short", [](const FileTransferIdentifier&) {}, 5000},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReceiverDouble double_;
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.clear();
    }
    traces.Clear();
    auto file = MakeFile(std::string(row.name) + ".bin", 4000);
    // The "short" row leaves the file alone and claims 5000 bytes held of a file that has 4000.
    if (row.offset) double_.script.offsets[file.GetFilePath()] = *row.offset;
    auto sender = MakeSender({file}, "locator-1", {}, double_.RPCPort(), double_.BinaryPort());
    // Done after the identifier was made and before Start, so the sender has to notice the
    // difference when it comes to use the file. Start itself still succeeds.
    row.damage(file);
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Failed);
    EXPECT_GE(traces.Count(file.GetFilePath(), "FileTransferSender", 5), 1u);
    EXPECT_TRUE(WaitUntil(
        [&] { return double_.Count(names::kZelMediaMarshalRequest_TransferCancelled) == 1; }));
    EXPECT_EQ(double_.TotalBytes(), 0u);
  }
}

TEST_F(FileTransferSenderUploadTest, ReceiverClosingTheBinarySessionFailsTheJob) {
  // The session is cut after 100000 of the 2097152 bytes, so the loss falls in the middle of the
  // file.
  receiver.script.closeBinaryAfterBytes = 100000;
  auto sender = MakeSender({MakeFile("big.bin", 2 << 20)});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
}

}  // namespace
}  // namespace zeltest
