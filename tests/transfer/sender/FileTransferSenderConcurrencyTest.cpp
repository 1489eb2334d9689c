// Job control from a second thread while an upload runs.
#include <random>
#include <string>

#include "transfer/sender/SenderFixture.h"

namespace zeltest {
namespace {

using FileTransferSenderConcurrencyTest = SenderTest;

TEST_F(FileTransferSenderConcurrencyTest, ControlFromAnotherThreadEndsExactlyOnce) {
  std::vector<FileTransferIdentifier> files;
  for (int i = 0; i < 50; ++i)
    files.push_back(MakeFile("f/" + std::to_string(i) + ".bin", 1000 + 977 * i, uint32_t(i)));
  auto sender = MakeSender(files);
  std::atomic<bool> stop{false};
  std::thread controller([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      switch (rng() % 16) {
        case 0:
          sender->Pause();
          break;
        case 1:
        case 2:
          sender->Resume();
          break;
        case 3:
          // Late enough that most of the upload ran under the pauses.
          if (receiver.FileRequests().size() >= 40 && rng() % 64 == 0) sender->Cancel();
          break;
        default:
          (void)FileTransferSender::IsFinished(sender->GetState());
      }
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(sender->Start());
  // A paused upload waits for the controller; bound the whole run generously.
  bool ended = WaitUntil([&] { return !Finished().empty(); }, std::chrono::seconds(60));
  // Where a run that did not end stood, before the cancel below changes it.
  const int stuckState = ended ? -1 : int(sender->GetState());
  const size_t stuckRequests = ended ? 0 : receiver.FileRequests().size();
  if (!ended) sender->Cancel();
  stop = true;
  controller.join();
  EXPECT_TRUE(ended) << "no finished call within the bound; state " << stuckState << " after "
                     << stuckRequests << " file requests";
  WaitUntil([&] { return !Finished().empty(); });
  sender->Cancel();
  sender.reset();
  auto calls = Finished();
  std::string states;
  for (State c : calls) states += " " + std::to_string(int(c));
  ASSERT_EQ(calls.size(), 1u) << "finished states:" << states;
  EXPECT_TRUE(calls[0] == FileTransferSender::kState_Completed ||
              calls[0] == FileTransferSender::kState_Cancelled)
      << "finished in state " << int(calls[0]) << " after " << receiver.FileRequests().size()
      << " file requests";
  if (calls[0] == FileTransferSender::kState_Completed) {
    for (auto& f : files) EXPECT_EQ(receiver.Held(f.GetFilePath()), ReadFileBytes(f.GetFilePath()));
  }
}

}  // namespace
}  // namespace zeltest
