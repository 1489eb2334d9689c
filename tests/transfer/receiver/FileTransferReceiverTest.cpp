// The receiving side against a scripted sender on loopback sessions.
#include <gtest/gtest.h>

#include "ScriptedSender.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "moxmarshal/RPCErrors.h"
#include "olm/Result.h"
#include "transfer/FileTransferIdentifier.h"

namespace zeltest {
namespace {

namespace fs = std::filesystem;

// Sends bytes in chunks as the real sender would, one message each.
void SendChunks(BinarySession& s, const std::string& bytes, size_t chunk = 64 * 1024) {
  // The last piece is simply shorter, as substr stops at the end. Empty content sends no message
  // at all, which is what a zero-byte file needs.
  for (size_t at = 0; at < bytes.size(); at += chunk) s.Send(bytes.substr(at, chunk));
}

// A transfer's Guid together with the receiver's answer to it. The answer holds the job URL and,
// per file, the destination and the offset to start from.
struct Upload {
  Guid transfer = Guid::CreateUnique();
  ftp::ZelFileTransferJobResponse job;
};

// First step of each upload here: the file request has to be answered before a session is opened
// for the transfer, and the later single-file requests are built from this answer. Passing an
// earlier Guid and job URL makes it a resume.
Upload Ask(ReceiverHost& host, const std::vector<std::string>& srcs, const std::string& jobURL = "",
           const Guid& transfer = Guid::CreateUnique()) {
  Upload u;
  u.transfer = transfer;
  auto answer = host.GetFileState(transfer, host.Request(srcs, jobURL));
  EXPECT_TRUE(answer.ok) << answer.code << " " << answer.text;
  u.job = ReceiverHost::ReadResponse(answer);
  return u;
}

TEST(FileTransferReceiverTest, UploadLandsInTheTransferFolderWithJobLocatorAndReports) {
  ReceiverHost host;
  const std::vector<std::string> contents = {Pattern(300000, 1), Pattern(1500, 2), Pattern(0, 3)};
  Upload u = Ask(host, {"/home/u/media/clips/a.bin", "/home/u/media/clips/sub/b.bin",
                        "/home/u/media/clips/empty.bin"});
  ASSERT_EQ(u.job.files.size(), 3u);
  for (const auto& f : u.job.files) EXPECT_EQ(f.offset, 0u);
  ASSERT_EQ(ZelCL::Testing::GetJobURLs().size(), 1u);
  auto jobInfo = ZelCL::Testing::GetJob(u.job.jobURL.UTF8());
  ASSERT_TRUE(jobInfo);
  EXPECT_EQ(ms::AsArray(*ms::GetVariantInObject(*jobInfo->data, "files")).size(), 3u);

  auto s = host.Open(u.transfer);
  // Each request states the bytes finished before it and the total of the whole transfer. For the
  // three files the first value goes 0, 300000, 301500, against a total of 301500.
  uint64_t total = 0, done = 0;
  for (const auto& c : contents) total += c.size();
  for (size_t i = 0; i < contents.size(); ++i) {
    auto f = ReceiverHost::Single(u.job, i, contents[i].size(), done, total);
    // Only the last request carries the locator and the asset, so each is handled once, as the
    // counts of 1 below require. The locator URI names the first file, which is why a.bin is
    // expected as the enclosure although empty.bin is sent last.
    if (i + 1 == contents.size()) {
      f.mediaLocatorID = ImmutableString("locator-1");
      f.mediaLocatorZelMediaURI = u.job.files[0].file.dest;
      f.asset =
          ZelCL::AssetName{ImmutableString("prod"), ImmutableString("1"), ImmutableString("a")};
    }
    auto ok = host.TransferSingleFile(u.transfer, f);
    ASSERT_TRUE(ok.ok) << ok.text;
    SendChunks(*s, contents[i]);
    // Waiting for the report before the next request keeps the transfer strictly sequential. The
    // empty last file sends no data and must still produce its report.
    auto report = s->NextReport();
    EXPECT_EQ(report.filesFinished, int32_t(i + 1));
    EXPECT_EQ(report.totalFiles, 3);
    EXPECT_EQ(report.state, 3);
    EXPECT_EQ(report.transferGuid, u.transfer);
    done += contents[i].size();
  }
  const fs::path folder = host.TransferFolder(u.transfer) / "clips";
  EXPECT_EQ(ReadAll(folder / "a.bin"), contents[0]);
  EXPECT_EQ(ReadAll(folder / "sub" / "b.bin"), contents[1]);
  EXPECT_FALSE(fs::exists(folder / "empty.bin")) << "a zero-byte file is not touched";
  // The receiver ends by itself some time after the last report, so its removal is polled for, and
  // the resume folder is looked at only after that.
  EXPECT_TRUE(WaitUntil([&] { return host.ActiveReceivers().empty(); }));
  EXPECT_TRUE(!fs::exists(host.ResumeFolder(u.transfer)) ||
              fs::is_empty(host.ResumeFolder(u.transfer)))
      << "a resume record outlived its file";

  auto updates = ZelCL::Testing::GetJobUpdates();
  ASSERT_FALSE(updates.empty());
  // The job is set to running before any progress is sent, and the final update is the full
  // progress.
  EXPECT_FALSE(updates.front().isProgress);
  EXPECT_EQ(updates.front().state, ZelCL::kJobState_Running);
  EXPECT_TRUE(updates.back().isProgress);
  EXPECT_FLOAT_EQ(updates.back().progress, 1.0f);
  auto locator = ZelCL::Testing::GetMediaLocatorRecord(ImmutableString("locator-1"));
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->updateCount, 1);
  EXPECT_EQ(locator->lastURL, u.job.files[0].file.dest);
  auto calls = host.AssetCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].asset.asset, ImmutableString("a"));
  EXPECT_EQ(fs::path(calls[0].enclosure), folder / "a.bin");
  // The test message hashes what landed.
  auto hash =
      host.Call(ftp::kZelMediaMarshalRequest_GetFileHash,
                {ms::MakeValue("clips/sub/b.bin"), ms::MakeValue(u.transfer.AsUTF8String())});
  ASSERT_TRUE(hash.ok);
  // The expected value is computed from the landed file, which was already compared with its
  // source above.
  EXPECT_EQ(boost::any_cast<std::string>(*ms::GetVariantInObject(*hash.result, "value")),
            ZelMedia::ComputeFileContentHash(moxcore::filesupport::File(moxcore::utility::UTF8to16(
                                                 (folder / "sub" / "b.bin").string())))
                .AsUTF8String());
}

TEST(FileTransferReceiverTest, ALostSenderEndsItsReceiverAndTheResumeIsVerifiedByContent) {
  ReceiverHost host;
  // 3145851 bytes, of which the first session delivers 1048653 before it is lost.
  const std::string content = Pattern(3 * 1024 * 1024 + 123, 7);
  Upload u = Ask(host, {"/src/big.bin"});
  {
    auto s = host.Open(u.transfer);
    ASSERT_TRUE(host.TransferSingleFile(u.transfer, ReceiverHost::Single(u.job, 0, content.size(),
                                                                         0, content.size()))
                    .ok);
    SendChunks(*s, content.substr(0, 1024 * 1024 + 77));
    const fs::path dest = host.TransferFolder(u.transfer) / "big.bin";
    // Waits until everything sent is on disk. Closing earlier could drop bytes in flight and leave
    // the expected offset undefined.
    ASSERT_TRUE(
        WaitUntil([&] { return fs::exists(dest) && fs::file_size(dest) == 1024 * 1024 + 77; }));
    s->session->Close();
  }
  // The old receiver has to be gone before the file is changed and asked about again, as it might
  // still be writing the file or its record.
  EXPECT_TRUE(WaitUntil([&] { return host.ActiveReceivers().empty(); }))
      << "the receiver outlived its session";
  // Garbage past the checkpoint is cut off by the resume.
  {
    // The stream is a temporary, so the garbage is flushed and the file closed when the statement
    // ends, before the next request inspects it.
    std::ofstream(host.TransferFolder(u.transfer) / "big.bin", std::ios::binary | std::ios::app)
        << "garbage";
  }
  Upload again = Ask(host, {"/src/big.bin"}, u.job.jobURL.UTF8(), u.transfer);
  ASSERT_EQ(again.job.files.size(), 1u);
  const uint64_t offset = again.job.files[0].offset;
  // Together the three checks allow a single value: the multiple of 1024 between 1047629 and
  // 1048653 is 1048576. The last 77 bytes are sent again.
  EXPECT_EQ(offset % 1024, 0u);
  EXPECT_GE(offset + 1024, 1024u * 1024 + 77)
      << "the offset is not within 1 KiB of what was written";
  EXPECT_LE(offset, 1024u * 1024 + 77);
  EXPECT_EQ(ZelCL::Testing::GetJobURLs().size(), 1u) << "the known job was not reused";

  auto s = host.Open(u.transfer);
  // Asks for the remainder only: 3145851 - 1048576 = 2097275 bytes, with the offset counted as
  // already done.
  ASSERT_TRUE(host.TransferSingleFile(u.transfer,
                                      ReceiverHost::Single(again.job, 0, content.size() - offset,
                                                           offset, content.size()))
                  .ok);
  SendChunks(*s, content.substr(offset));
  EXPECT_EQ(s->NextReport().state, 3);
  // The whole file must match, which also shows that neither the garbage nor the 77 repeated bytes
  // stayed in it.
  EXPECT_EQ(ReadAll(host.TransferFolder(u.transfer) / "big.bin"), content);

  Upload third = Ask(host, {"/src/big.bin"}, u.job.jobURL.UTF8(), u.transfer);
  EXPECT_EQ(third.job.files[0].offset, content.size()) << "a completed file resumes at its end";
}

TEST(FileTransferReceiverTest, HostileHandshakesCloseTheSessionAndMakeNoReceiver) {
  ReceiverHost host;
  // Gives the host one answered transfer, so that a valid handshake exists for the end of the
  // test.
  Upload answered = Ask(host, {"/src/a.bin"});
  // Text that is no JSON, missing fields, fields of the wrong type, a null Guid, a Guid for which
  // no file request was answered, and an array in place of an object.
  const std::vector<std::string> rows = {"not json",
                                         "{}",
                                         R"({"binaryTransferSessionType": "six", "clientID": 5})",
                                         ReceiverHost::Handshake(Guid()),
                                         ReceiverHost::Handshake(Guid::CreateUnique()),
                                         "[1,2]"};
  for (const auto& row : rows) {
    // A new session per row, because a refused handshake closes the one it came in on.
    BinarySession s(host.transport, host.btsServer->GetPort());
    s.Send(row);
    EXPECT_TRUE(s.WaitClosed()) << "session stayed open after " << row;
  }
  // Another type gets no echo and the handshake handler stays.
  BinarySession other(host.transport, host.btsServer->GetPort());
  other.Send(ReceiverHost::Handshake(answered.transfer, 12));
  // Here silence is the expected result, so the wait is short. The same session must then still
  // accept a valid handshake and echo it unchanged.
  EXPECT_FALSE(other.Next(std::chrono::milliseconds(300)));
  std::string good = ReceiverHost::Handshake(answered.transfer);
  other.Send(good);
  EXPECT_EQ(other.Next().value_or(""), good);
  // The one receiver belongs to the valid handshake, so none of the refused ones left any behind.
  EXPECT_EQ(host.ActiveReceivers(), std::vector<std::string>{answered.transfer.AsUTF8String()});
}

// Every row changes one field of a request that would otherwise be accepted: 10 more bytes for a
// file that already holds 10, out of a total of 20.
TEST(FileTransferReceiverTest, RequestsOutsideTheAnswerAreRefusedAndEndTheTransfer) {
  struct Row {
    const char* name;
    std::function<void(ftp::ZelMediaTransferSingleFile&)> change;
  };
  const std::vector<Row> rows = {
      {"unanswered dest",
       [](auto& f) {
         f.zelmediauri = ImmutableString("zelmedia://store/ZelMedia%20File%20Transfer/x/y.bin");
       }},
      {"zelsynthetic dest",
       [](auto& f) { f.zelmediauri = ImmutableString("zelsynthetic://etc-passwd"); }},
      {"dot-dot dest",
       [](auto& f) { f.zelmediauri = ImmutableString(f.zelmediauri.UTF8() + "/../../x"); }},
      {"fileIndex >= nTotalFiles", [](auto& f) { f.fileIndex = f.nTotalFiles; }},
      {"overflow", [](auto& f) { f.bytesToTransfer = ~uint64_t(0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host per row, because a refused request ends the receiver it was sent to.
    ReceiverHost host;
    const Guid transfer = Guid::CreateUnique();
    // A completed file already there: its size is the offset the sum starts from.
    WriteAll(host.TransferFolder(transfer) / "a.bin", "0123456789");
    Upload u = Ask(host, {"/src/a.bin"}, "", transfer);
    // The overflow row depends on this offset: 10 plus 2^64 - 1 wraps around to 9, which would
    // look like a small and valid end. From an offset of 0 nothing would wrap.
    ASSERT_EQ(u.job.files[0].offset, 10u);
    auto s = host.Open(u.transfer);
    auto f = ReceiverHost::Single(u.job, 0, 10, 0, 20);
    row.change(f);
    auto answer = host.TransferSingleFile(u.transfer, f);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, Olm::kResultFailure);
    // Beyond the refusal itself, the receiver must go away and the bytes already on disk must stay
    // as they were.
    EXPECT_TRUE(WaitUntil([&] { return host.ActiveReceivers().empty(); }));
    EXPECT_EQ(ReadAll(host.TransferFolder(u.transfer) / "a.bin"), "0123456789");
  }
}

// The steps share one host and build on each other. Logging out comes last, since no job can be
// created after it.
TEST(FileTransferReceiverTest, JobsThatDoNotBelongToTheTransferAreRefused) {
  ReceiverHost host;
  Upload first = Ask(host, {"/src/a.bin"});
  // Another transfer naming the first one's job.
  auto other = host.GetFileState(Guid::CreateUnique(),
                                 host.Request({"/src/a.bin"}, first.job.jobURL.UTF8()));
  EXPECT_FALSE(other.ok);
  // Trouble with the job gives -10000, while a request that is invalid in itself gives
  // kResultFailure, as for the null Guid and the duplicates further down.
  EXPECT_EQ(other.code, -10000);
  EXPECT_NE(other.text.find("could not be handled"), std::string::npos) << other.text;
  // A job whose item names a zelsynthetic path.
  auto job = ZelCL::Testing::GetJob(first.job.jobURL.UTF8());
  ASSERT_TRUE(job);
  // Transfer and job do belong together this time, so the destination stored in the job's own data
  // is what must lead to the refusal.
  ftp::ZelFileTransferItem item("/src/a.bin", ImmutableString("zelsynthetic://tmp"), true);
  job->data = ms::MakeObject();
  ms::AddToObject(job->data, "files", ftp::ToVariant(std::vector<ftp::ZelFileTransferItem>{item}));
  ASSERT_TRUE(ZelCL::Testing::SetJob(first.job.jobURL.UTF8(), *job));
  auto bad =
      host.GetFileState(first.transfer, host.Request({"/src/a.bin"}, first.job.jobURL.UTF8()));
  EXPECT_EQ(bad.code, -10000);
  // The null Guid and duplicate destinations.
  EXPECT_EQ(host.GetFileState(Guid(), host.Request({"/src/a.bin"})).code, Olm::kResultFailure);
  // The same source listed twice yields the same destination twice.
  EXPECT_EQ(
      host.GetFileState(Guid::CreateUnique(), host.Request({"/src/a.bin", "/src/a.bin"})).code,
      Olm::kResultFailure);
  // Logged out.
  ZelCL::Testing::LogOut();
  auto out = host.GetFileState(Guid::CreateUnique(), host.Request({"/src/a.bin"}));
  EXPECT_EQ(out.code, -10000);
  // The text differs from the one above because this request names no job, so the failure lies in
  // creating one.
  EXPECT_NE(out.text.find("could not be created"), std::string::npos) << out.text;
}

TEST(FileTransferReceiverTest, TestMessagesAreUnknownWhileTheirSwitchIsOff) {
  // The argument leaves the test messages unregistered, so a call fails as an unknown method and
  // not as a refused request.
  ReceiverHost host(false);
  EXPECT_EQ(host.Call(ftp::kZelMediaMarshalRequest_GetActiveReceivers, {}).code,
            moxmarshal::kRPCError_UnknownMethod);
  EXPECT_EQ(host.Call(ftp::kZelMediaMarshalRequest_GetFileHash,
                      {ms::MakeValue("a"), ms::MakeValue(Guid::CreateUnique().AsUTF8String())})
                .code,
            moxmarshal::kRPCError_UnknownMethod);
}

// All requests are posted before any data is sent, so 9999 of them pile up behind the first file.
TEST(FileTransferReceiverTest, QueuedZeroByteFilesReportInOrderAndAQueuedRequestWaitsForItsFile) {
  ReceiverHost host;
  constexpr size_t kFiles = 10000;
  std::vector<std::string> srcs;
  for (size_t i = 0; i < kFiles; ++i) srcs.push_back("/src/f/" + std::to_string(i));
  Upload u = Ask(host, srcs);
  ASSERT_EQ(u.job.files.size(), kFiles);
  auto s = host.Open(u.transfer);
  // The request name contains the transfer's Guid. Posting by name, unlike the helper used
  // elsewhere, does not wait for the answer.
  const std::string name =
      ZelMedia::MakeGuidSpecificName(ftp::kZelMediaMarshalRequest_TransferSingleFile, u.transfer);
  // A file with bytes first: the empty ones queue behind it.
  auto first = host.Post(name, {ftp::ToVariant(ReceiverHost::Single(u.job, 0, 5000, 0, 5000))});
  std::vector<std::shared_ptr<std::optional<RPCAnswer>>> later;
  for (size_t i = 1; i < kFiles; ++i)
    later.push_back(
        host.Post(name, {ftp::ToVariant(ReceiverHost::Single(u.job, i, 0, 5000, 5000))}));
  ASSERT_TRUE(WaitUntil([&] { return host.Answered(first); }));
  // No race here: the first file cannot finish before its 5000 bytes are sent below, so what is
  // queued behind it cannot have started.
  EXPECT_FALSE(host.Answered(later.front()))
      << "a queued request was answered before its file started";
  s->Send(Pattern(5000, 9));
  // The count rises by exactly one per report, from 1 to 10000, so a lost, doubled or swapped
  // report stops the test at once.
  for (size_t i = 0; i < kFiles; ++i) {
    auto r = s->NextReport();
    ASSERT_EQ(r.filesFinished, int32_t(i + 1)) << "reports out of order";
    ASSERT_EQ(r.state, 3);
  }
}

TEST(FileTransferReceiverTest, ASecondHandshakeReplacesTheFirstReceiver) {
  ReceiverHost host;
  const std::string content = Pattern(200000, 4);
  Upload u = Ask(host, {"/src/a.bin"});
  auto first = host.Open(u.transfer);
  // Opened while the first session is still connected. The list keeps a single entry because the
  // new receiver takes the place of the old one under the same Guid.
  auto second = host.Open(u.transfer);
  EXPECT_EQ(host.ActiveReceivers(), std::vector<std::string>{u.transfer.AsUTF8String()});
  // This message answers with success once a receiver of the transfer has been destroyed, which
  // the list of active ones cannot show during a replacement.
  auto destroyed = [&] {
    return host
        .Call(ftp::kZelMediaMarshalRequest_GetIsTransferDestroyed,
              {ms::MakeValue(u.transfer.AsUTF8String())})
        .ok;
  };
  EXPECT_TRUE(WaitUntil(destroyed)) << "the first receiver was never destroyed";
  // Dropping the replaced session must not disturb its successor, so the upload below runs
  // entirely over the second one.
  first.reset();
  ASSERT_TRUE(host.TransferSingleFile(
                      u.transfer, ReceiverHost::Single(u.job, 0, content.size(), 0, content.size()))
                  .ok);
  SendChunks(*second, content);
  EXPECT_EQ(second->NextReport().state, 3);
  EXPECT_EQ(ReadAll(host.TransferFolder(u.transfer) / "a.bin"), content);
}

}  // namespace
}  // namespace zeltest

namespace zeltest {
namespace {

// Counts the progress updates of all jobs and skips the state changes. Values are appended to the
// given vector, which is not cleared first.
size_t ProgressUpdates(std::vector<float>* values = nullptr) {
  size_t n = 0;
  for (const auto& u : ZelCL::Testing::GetJobUpdates())
    if (u.isProgress) {
      ++n;
      if (values) values->push_back(u.progress);
    }
  return n;
}

TEST(FileTransferReceiverProgressTest, ProgressWaitsForEachAdvancedSecondAndIsClamped) {
  using moxcore::utility::HighPrecisionTime;
  // From here the clock moves only when the test advances it, so a slow machine cannot cause an
  // extra progress update.
  HighPrecisionTime::SetTestClockForTesting(HighPrecisionTime::kTicksPerSecond);
  {
    // The inner block destroys the host before the test clock is removed, so the receiver sees one
    // clock for its whole life.
    ReceiverHost host;
    Upload u = Ask(host, {"/src/a.bin"});
    auto s = host.Open(u.transfer);
    // A total below the file's size: the fraction passes 1 and is clamped.
    ASSERT_TRUE(
        host.TransferSingleFile(u.transfer, ReceiverHost::Single(u.job, 0, 3000, 0, 1000)).ok);
    const fs::path dest = host.TransferFolder(u.transfer) / "a.bin";
    // The size is the length of the file after this chunk, not that of the chunk. Waiting for it
    // makes sure that the chunk is written before the test moves the clock or counts updates.
    auto sendAndWait = [&](uint64_t size) {
      s->Send(Pattern(1000, uint32_t(size)));
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(dest) && fs::file_size(dest) == size; }));
    };
    sendAndWait(1000);
    EXPECT_EQ(ProgressUpdates(), 0u) << "progress before a second passed";
    // Moving the clock sends nothing by itself. The next chunk is what makes the receiver look at
    // the time, hence one update after it.
    HighPrecisionTime::AdvanceTestClockForTesting(2 * HighPrecisionTime::kTicksPerSecond);
    sendAndWait(2000);
    ASSERT_TRUE(WaitUntil([] { return ProgressUpdates() == 1; }));
    // Completes the file at 3000 bytes with the clock unmoved, so the only update to come is the
    // one for the finished file.
    s->Send(Pattern(1000, 3));
    EXPECT_EQ(s->NextReport().state, 3);
    // The finished file's own update may land just after its report.
    EXPECT_TRUE(WaitUntil([] { return ProgressUpdates() >= 2; }));
    std::vector<float> values;
    EXPECT_EQ(ProgressUpdates(&values), 2u) << "the clock did not move, yet progress was sent";
    // Against the stated total of 1000 the fractions would be 2 and 3, and both must arrive as 1.
    for (float v : values) EXPECT_EQ(v, 1.0f);
  }
  HighPrecisionTime::ClearTestClockForTesting();
}

}  // namespace
}  // namespace zeltest
