// Uploads racing one another and the manager's release, in process, so that
// the thread checker sees every path the receiving side takes.
#include <gtest/gtest.h>

#include "ScriptedSender.h"

namespace zeltest {
namespace {

// Source files of one upload, deleted together with it. Both sizes depend on the arguments, so a
// file that lands in another transfer's folder shows up in the comparison.
struct LocalFiles {
  TempDir local;
  std::vector<fs::path> files;
  std::vector<std::string> contents;
  LocalFiles(size_t big, uint32_t seed) {
    files = {local.Path() / "media" / "a" / "big.bin", local.Path() / "media" / "b" / "small.bin"};
    contents = {Pattern(big, seed), Pattern(3000 + seed, seed + 1)};
    for (size_t i = 0; i < files.size(); ++i) WriteAll(files[i], contents[i]);
  }
};

TEST(FileTransferReceiverConcurrencyTest, ParallelUploadsAndAReplacingHandshakeEachLandWhole) {
  ReceiverHost host;
  // Declared before the runs and therefore destroyed after them: the senders are gone before their
  // source files are deleted.
  std::vector<std::unique_ptr<LocalFiles>> locals;
  std::vector<Guid> guids;
  std::vector<SenderRun> runs;
  for (uint32_t i = 0; i < 6; ++i) {
    locals.push_back(std::make_unique<LocalFiles>((2u << 20) + i * 4099, i + 1));
    guids.push_back(Guid::CreateUnique());
    runs.push_back(
        StartSender(host.Ports(), locals.back()->local.Path(), locals.back()->files, guids[i], ""));
  }
  // A second sender for the first transfer replaces the first one's receiver.
  ASSERT_TRUE(WaitFinished(runs[0]));
  const std::string job = runs[0].sender->GetJobURL().UTF8();
  // Cuts the finished 2 MiB file in half, so that the second sender for this transfer has bytes
  // left to send. It has to wait for the first run to finish, or that run could still be writing
  // here.
  fs::resize_file(host.TransferFolder(guids[0]) / "media" / "a" / "big.bin", 1 << 20);
  // Uses the same Guid and the first run's job, while the other five uploads may still be under
  // way.
  SenderRun again =
      StartSender(host.Ports(), locals[0]->local.Path(), locals[0]->files, guids[0], job);
  for (auto& r : runs) ASSERT_TRUE(WaitFinished(r));
  ASSERT_TRUE(WaitFinished(again));
  EXPECT_EQ(again.state->load(), int(FileTransferSender::kState_Completed));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].state->load(), int(FileTransferSender::kState_Completed));
    const fs::path landed = host.TransferFolder(guids[i]) / "media";
    EXPECT_EQ(ReadAll(landed / "a" / "big.bin"), locals[i]->contents[0]);
    EXPECT_EQ(ReadAll(landed / "b" / "small.bin"), locals[i]->contents[1]);
  }
}

TEST(FileTransferReceiverConcurrencyTest, ReleasingTheManagerMidTransferCancelsAndUnregisters) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry(ZelMedia::kFileTransferTestHooksSwitch,
                                                      "true");
  // Lives outside the inner block, so it records from before the host starts until after the host
  // is gone.
  TraceCapture traces("*=6");
  {
    ReceiverHost host;
    LocalFiles files(16u << 20, 7);
    // The 10 ms delay given to the sender below stretches the 16 MiB upload, so that the release
    // falls in the middle of the file.
    const Guid transfer = Guid::CreateUnique();
    SenderRun run = StartSender(host.Ports(), files.local.Path(), files.files, transfer, "",
                                boost::posix_time::milliseconds(10));
    const fs::path big = host.TransferFolder(transfer) / "media" / "a" / "big.bin";
    // Past 1 MiB the receiver is certainly writing. Releasing the manager earlier could leave
    // nothing to cancel.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(big) && fs::file_size(big) > (1u << 20); },
                          std::chrono::seconds(30)))
        << "the upload never started writing";
    const std::string single =
        ZelMedia::MakeGuidSpecificName(ftp::kZelMediaMarshalRequest_TransferSingleFile, transfer);
    // Shows that the name is registered now. Without this, finding it absent after the release
    // would prove nothing.
    EXPECT_TRUE(moxmarshal::MessageRegistrar::Instance()->Find(single));
    host.manager.reset();
    // Every name is gone with the manager and its receiver.
    auto registrar = moxmarshal::MessageRegistrar::Instance();
    // A copier callback running just then holds the receiver a moment longer.
    EXPECT_TRUE(WaitUntil([&] { return !registrar->Find(single); }, std::chrono::seconds(5)))
        << "the receiver outlived its manager";
    EXPECT_FALSE(registrar->Find(ftp::kZelMediaMarshalRequest_GetFileStateOnReceiver));
    EXPECT_FALSE(registrar->Find(ftp::kZelMediaMarshalRequest_GetActiveReceivers));
    // Taken only once the receiver's name is gone, so a last write by a running callback is
    // already included. Growth after this point would mean that something still writes.
    const uint64_t stopped = fs::file_size(big);
    // Whatever the sender still had in flight lands nowhere.
    run.sender.reset();
    EXPECT_EQ(fs::file_size(big), stopped) << "a copier kept writing after the manager went";
    EXPECT_GE(traces.Count("Enter Cancel", "FileTransferReceiver"), 1u);
  }
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry(ZelMedia::kFileTransferTestHooksSwitch);
}

}  // namespace
}  // namespace zeltest
