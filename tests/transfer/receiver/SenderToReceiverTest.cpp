// The real sender against the receiving side, both in this process, on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "ScriptedSender.h"

namespace zeltest {
namespace {

namespace fs = std::filesystem;

// Uploads three files, cuts them short on the node and resumes under the same transfer id and job
// URL. The landed bytes are compared after both runs, so a wrong resume offset shows as a
// difference.
TEST(SenderToReceiverTest, UploadAndResumeLandByteEqual) {
  ReceiverHost host;
  TempDir local;
  const std::vector<fs::path> files = {local.Path() / "media" / "clips" / "a.bin",
                                       local.Path() / "media" / "audio" / "b.bin",
                                       local.Path() / "media" / "clips" / "sub" / "c.bin"};
  // The sizes run from 5,242,880 bytes through 70,000 down to a single byte, and the different
  // seeds make a mix-up between files visible.
  const std::vector<std::string> contents = {Pattern(5 << 20, 1), Pattern(70000, 2), Pattern(1, 3)};
  for (size_t i = 0; i < files.size(); ++i) WriteAll(files[i], contents[i]);
  const Guid transfer = Guid::CreateUnique();

  SenderRun first = StartSender(host.Ports(), local.Path(), files, transfer, "");
  ASSERT_TRUE(WaitFinished(first)) << "the first upload never finished";
  EXPECT_EQ(first.state->load(), int(FileTransferSender::kState_Completed));
  // Paths are kept relative to the root given to the sender: clips/sub/c.bin below the local media
  // folder lands under the same name here.
  const fs::path landed = host.TransferFolder(transfer) / "media";
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(ReadAll(landed / fs::relative(files[i], local.Path() / "media")), contents[i]) << i;
  // The job URL has to be read before the sender is released, and the resume below cannot name the
  // job without it.
  const std::string jobURL = first.sender->GetJobURL().UTF8();
  first.sender.reset();

  // Tails gone from the node: the resume sends them again from the offsets answered.
  fs::resize_file(landed / "clips" / "a.bin", 2 << 20);
  // The node keeps 2,097,152 bytes of a.bin, 1,000 of b.bin and none of c.bin, which leaves
  // 3,145,728, 69,000 and 1 to send. The last file is emptied, not removed, so it covers a resume
  // from offset 0.
  fs::resize_file(landed / "audio" / "b.bin", 1000);
  fs::resize_file(landed / "clips" / "sub" / "c.bin", 0);
  SenderRun again = StartSender(host.Ports(), local.Path(), files, transfer, jobURL);
  ASSERT_TRUE(WaitFinished(again));
  EXPECT_EQ(again.state->load(), int(FileTransferSender::kState_Completed));
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(ReadAll(landed / fs::relative(files[i], local.Path() / "media")), contents[i]) << i;
  auto locator = ZelCL::Testing::GetMediaLocatorRecord(ImmutableString("locator-9"));
  ASSERT_TRUE(locator);
  // One update for each finished upload; the count starts afresh because ReceiverHost resets the
  // ZelCL test state.
  EXPECT_EQ(locator->updateCount, 2);
}

// Files the node already holds whole are passed over, except the last entry,
// which still ends the transfer on the node and refreshes the locator.
TEST(SenderToReceiverTest, ResumeWithFilesAlreadyCompleteFinishes) {
  ReceiverHost host;
  TempDir local;
  const std::vector<fs::path> files = {local.Path() / "m" / "a.bin", local.Path() / "m" / "b.bin",
                                       local.Path() / "m" / "c.bin"};
  const std::vector<std::string> contents = {Pattern(300000, 4), Pattern(9000, 5),
                                             Pattern(4096, 6)};
  for (size_t i = 0; i < files.size(); ++i) WriteAll(files[i], contents[i]);
  const Guid transfer = Guid::CreateUnique();
  SenderRun first = StartSender(host.Ports(), local.Path(), files, transfer, "");
  ASSERT_TRUE(WaitFinished(first)) << "the first upload never finished";
  const std::string jobURL = first.sender->GetJobURL().UTF8();
  first.sender.reset();
  const fs::path landed = host.TransferFolder(transfer) / "m";

  // keep runs parallel to files. Its sizes must not exceed the real ones, as resize_file would pad
  // a longer file with zeros; an equal size leaves the file whole.
  struct Row {
    const char* what;
    std::vector<uint64_t> keep;  // bytes left on the node per file
  };
  const Row rows[] = {{"only the first file partial", {100000, 9000, 4096}},
                      {"the middle one partial", {300000, 10, 4096}},
                      {"every file but the last complete", {300000, 9000, 0}}};
  auto before = ZelCL::Testing::GetMediaLocatorRecord(ImmutableString("locator-9"));
  ASSERT_TRUE(before);
  // Taken from the record after the first upload, so the loop checks only what each resume adds.
  int updates = before->updateCount;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from whole files, because the resume before it filled them up again. In the
    // second row only b.bin is cut, to 10 of 9,000 bytes, so 8,990 are missing.
    for (size_t i = 0; i < files.size(); ++i)
      fs::resize_file(landed / files[i].filename(), row.keep[i]);
    SenderRun again = StartSender(host.Ports(), local.Path(), files, transfer, jobURL);
    ASSERT_TRUE(WaitFinished(again)) << "the resume never finished";
    EXPECT_EQ(again.state->load(), int(FileTransferSender::kState_Completed));
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(ReadAll(landed / files[i].filename()), contents[i]) << i;
    auto locator = ZelCL::Testing::GetMediaLocatorRecord(ImmutableString("locator-9"));
    ASSERT_TRUE(locator);
    // Each resume must add exactly one update, even where the last file was already whole. From a
    // count of 1 the three rows expect 2, 3 and 4.
    EXPECT_EQ(locator->updateCount, ++updates);
  }
}

}  // namespace
}  // namespace zeltest
