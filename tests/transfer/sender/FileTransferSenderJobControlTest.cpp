// States, job control, the job answer and what bad receiver input gets.
#include "transfer/sender/SenderFixture.h"

namespace zeltest {
namespace {

using FileTransferSenderJobControlTest = SenderTest;

using Script = ReceiverScript;
using ZelMedia::Test::FileTransferSenderProbe;

// A sender that was never started must not contact the receiver at all, and Pause on it leaves
// NotStarted in place instead of moving it to Paused.
TEST_F(FileTransferSenderJobControlTest, PauseBeforeStartThenReleaseSendsNothing) {
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  sender->Pause();
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_NotStarted);
  // Released before the checks, so they also cover what the destructor might send.
  sender.reset();
  EXPECT_TRUE(receiver.Messages().empty());
  EXPECT_EQ(receiver.BinaryOpened(), 0);
}

// Each row brings a fresh sender into its state, then compares the state, the finished calls and
// the TransferCancelled count from before and after Cancel.
TEST_F(FileTransferSenderJobControlTest, CancelOutsideAnUploadChangesNothing) {
  // NotStarted, Completed (every entry already held) and Failed (job refused).
  struct Row {
    const char* name;
    std::function<void(FileTransferSender&, const FileTransferIdentifier&)> prepare;
    State expected;
  };
  std::vector<Row> rows = {
      {"not started", [](FileTransferSender&, const FileTransferIdentifier&) {},
       FileTransferSender::kState_NotStarted},
      {"completed",
       [&](FileTransferSender& s, const FileTransferIdentifier& f) {
         // An offset equal to the file size, 1000 here, marks the entry as fully held, so the job
         // completes without an upload.
         receiver.script.offsets[f.GetFilePath()] = f.GetFileSize();
         s.Start();
         // The result is not checked here; a timeout shows up in the ASSERT on the state after
         // prepare.
         WaitUntil([&] { return s.GetState() == FileTransferSender::kState_Completed; });
       },
       FileTransferSender::kState_Completed},
      {"failed",
       [&](FileTransferSender& s, const FileTransferIdentifier&) {
         receiver.script.jobState = ZelCL::kJobState_Failed;
         s.Start();
         EXPECT_TRUE(WaitUntil([&] { return s.GetState() == FileTransferSender::kState_Failed; }));
         // The refused job's own TransferCancelled travels on its own; it must
         // not be counted as the later Cancel's.
         EXPECT_TRUE(WaitUntil([&] {
           return receiver.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled) ==
                  1;
         }));
       },
       FileTransferSender::kState_Failed},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The receiver is shared by the rows, so a script left from one row would otherwise shape the
    // next row's job.
    receiver.script = {};
    auto file = MakeFile(std::string(row.name) + ".bin", 1000);
    auto sender = MakeSender({file});
    row.prepare(*sender, file);
    ASSERT_EQ(sender->GetState(), row.expected);
    // Finished calls and receiver counts add up over the rows, so the check compares with these
    // values and not with zero.
    size_t before = Finished().size();
    size_t cancels =
        receiver.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled);
    sender->Cancel();
    EXPECT_EQ(sender->GetState(), row.expected);
    EXPECT_EQ(Finished().size(), before);
    EXPECT_EQ(receiver.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled),
              cancels);
  }
}

// The second Start must be refused while the first job is still open, and must not disturb it.
TEST_F(FileTransferSenderJobControlTest, StartTwiceSendsOneJobRequest) {
  // Withholding the answer keeps the job pending, so the second Start meets a sender that is
  // surely still busy.
  receiver.script.jobAnswer = Script::JobAnswer::kWithhold;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  EXPECT_TRUE(sender->Start());
  EXPECT_FALSE(sender->Start());
  ASSERT_TRUE(WaitUntil([&] { return receiver.JobRequests().size() == 1; }));
  receiver.ReleaseJobAnswer();
  ExpectOneFinished(FileTransferSender::kState_Completed);
  // Counted again after completion, since a second request could have arrived after the wait above
  // had already seen one.
  EXPECT_EQ(receiver.Count(FileTransferProtocol::kZelMediaMarshalRequest_GetFileStateOnReceiver),
            1u);
}

TEST_F(FileTransferSenderJobControlTest, FailedOrCancelledJobFailsWithoutBinarySession) {
  for (const auto& state :
       {ZelCL::kJobState_Failed, ZelCL::kJobState_Cancelled, ZelCL::kJobState_Cancel}) {
    SCOPED_TRACE(state.UTF8());
    {
      // ExpectOneFinished reads the first entry and demands exactly one, so the previous round's
      // call has to go. The lock is the one the callbacks take.
      std::lock_guard<std::mutex> lock(mutex);
      finished.clear();
    }
    // A new receiver per round lets the counts below be absolute: one TransferCancelled and no
    // binary session for this job state alone.
    ReceiverDouble double_;
    double_.script.jobState = state;
    // Called directly, with an empty asset and no progress callback. Create takes the binary port
    // before the RPC port, while MakeSender takes them the other way round.
    auto sender = FileTransferSender::Create(
        moxcore::filesupport::Dir(U16(dir.Path())), {MakeFile("a.bin", 100)}, guid, "loc", {}, "p",
        {}, "127.0.0.1", double_.BinaryPort(), double_.RPCPort(),
        [this](State s) {
          std::lock_guard<std::mutex> lock(mutex);
          finished.push_back(s);
        },
        nullptr);
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Failed);
    // The message travels apart from the finished call and may reach the receiver after it, so it
    // is waited for.
    EXPECT_TRUE(WaitUntil([&] {
      return double_.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled) == 1;
    }));
    EXPECT_EQ(double_.BinaryOpened(), 0);
  }
}

// Both answer forms leave out the requested file. The sender has to fail the job and name the
// path, not treat an empty list as nothing left to do.
TEST_F(FileTransferSenderJobControlTest, AnswerWithoutTheFilesFailsNamingThem) {
  for (auto kind : {Script::JobAnswer::kNoValue, Script::JobAnswer::kResponse}) {
    receiver.script = {};
    receiver.script.jobAnswer = kind;
    receiver.script.omitOwnEntries = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.clear();
    }
    auto file = MakeFile("missing.bin", 100);
    auto sender = MakeSender({file});
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Failed);
    EXPECT_GE(traces.Count("does not list the file " + file.GetFilePath(), "FileTransferSender", 5),
              1u);
    EXPECT_EQ(receiver.BinaryOpened(), 0);
    // Both rounds use the same path, so a trace left from the first would satisfy the check in the
    // second.
    traces.Clear();
  }
}

// The receiver's error reply ends the job first; the message box is only queued, and appears when
// the main thread's queue is run.
TEST_F(FileTransferSenderJobControlTest, JobErrorReplyShowsOneMessageBoxOnTheMainThread) {
  receiver.script.jobAnswer = Script::JobAnswer::kError;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
  // The stored error text holds the receiver's message followed by its code in parentheses, and
  // the box below shows the same text.
  EXPECT_EQ(Ry::SDKErrors::GetSDKErrorString().message, u"No volume (-10000 )");
  EXPECT_TRUE(ZelCL::Testing::GetMessageBoxes().empty()) << "shown before the queue ran";
  // The box may be queued after the finished call, so the test waits for a pending task before
  // draining.
  ASSERT_TRUE(WaitUntil([] { return Olm::MainThread::PendingCount() > 0; }));
  Olm::MainThread::Drain(1000);
  auto boxes = ZelCL::Testing::GetMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, u"File Transfer Failure");
  EXPECT_EQ(boxes[0].text, u"No volume (-10000 )");
  EXPECT_EQ(assertions.Count(), 0u) << assertions.Last().message;
}

TEST_F(FileTransferSenderJobControlTest, UnreachableReceiverFailsStart) {
  uint16_t closedPort;
  {
    // Lives only for this block. Its port number was just in use and has no listener once the
    // block ends.
    ReceiverDouble gone;
    closedPort = gone.RPCPort();
  }
  // Only the RPC port is replaced; the binary port still falls back to the live receiver, so the
  // failure comes from the RPC side alone.
  auto sender = MakeSender({MakeFile("a.bin", 100)}, "locator-1", {}, closedPort);
  EXPECT_FALSE(sender->Start());
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Failed);
  EXPECT_EQ(
      assertions.CountMessage("Failed to send RPC request since the RPC client's session is NULL!"),
      1u);
  EXPECT_EQ(assertions.Last().file, "Src/FileTransferSender");
  EXPECT_EQ(assertions.Last().function, "ZelMedia::FileTransferSender::Start");
  // Read without waiting: the finished call has to be made by the time Start returns false.
  EXPECT_EQ(Finished(), std::vector<State>{FileTransferSender::kState_Failed});
}

// Here Start succeeds because the session opens. The loss comes later, while the job answer is
// outstanding, and must still give just one finished call.
TEST_F(FileTransferSenderJobControlTest, RPCSessionClosedBeforeTheAnswerFailsOnce) {
  receiver.script.closeRPCOnJobRequest = true;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
  // Looks for the code anywhere in the message, so the wording around it is free to change.
  EXPECT_EQ(Ry::SDKErrors::GetSDKErrorString().message.find(u"(-10010 )") != std::u16string::npos,
            true);
}

TEST_F(FileTransferSenderJobControlTest, NoBinarySessionFailsTheJob) {
  uint16_t closedPort;
  {
    ReceiverDouble gone;
    closedPort = gone.BinaryPort();
  }
  // The empty fourth argument keeps the live receiver's RPC port. The job is therefore accepted,
  // Start returns true, and the failure comes only when the binary session cannot be opened.
  auto sender = MakeSender({MakeFile("a.bin", 100)}, "locator-1", {}, {}, closedPort);
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
}

// The echo on the binary session must be readable and of the right session type before any file is
// requested; each row breaks that in another way.
TEST_F(FileTransferSenderJobControlTest, BadEchoesFailWithALevelFiveTrace) {
  struct Row {
    Script::Echo echo;
    const char* trace;
  };
  for (auto row : {Row{Script::Echo::kOtherType, "session type 12"},
                   Row{Script::Echo::kNotJSON, "cannot be read"},
                   Row{Script::Echo::kWrongKinds, "cannot be read"}}) {
    SCOPED_TRACE(row.trace);
    ReceiverDouble double_;
    double_.script.echo = row.echo;
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.clear();
    }
    // Two rows look for the same text, "cannot be read", so the earlier row's trace has to be
    // dropped first.
    traces.Clear();
    auto sender = MakeSender({MakeFile("a.bin", 100)}, "locator-1", {}, double_.RPCPort(),
                             double_.BinaryPort());
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Failed);
    EXPECT_GE(traces.Count(row.trace, "FileTransferSender", 5), 1u);
    // The job must stop at the bad echo, before the first file request goes out.
    EXPECT_TRUE(double_.FileRequests().empty());
  }
}

// A missing echo is not an error in itself: the session is open, the sender stays in Running, and
// Cancel still has to end it.
TEST_F(FileTransferSenderJobControlTest, WithheldEchoKeepsRunningUntilCancel) {
  receiver.script.echo = Script::Echo::kWithhold;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ASSERT_TRUE(WaitUntil([&] { return receiver.BinaryOpened() == 1; }));
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Running);
  sender->Cancel();
  // Checked straight after Cancel, so the state has to change before Cancel returns; the finished
  // call may follow later.
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Cancelled);
  ExpectOneFinished(FileTransferSender::kState_Cancelled);
}

TEST_F(FileTransferSenderJobControlTest, FailedOrUnreadableReportsFailTheJob) {
  struct Row {
    Script::Report report;
    int32_t state;
    size_t cancels;
  };
  // A report with state 5 and an unreadable one both fail the job. Neither is answered with
  // TransferCancelled, unlike a refused job, which sends one.
  for (auto row : {Row{Script::Report::kReport, 5, 0}, Row{Script::Report::kNotJSON, 3, 0}}) {
    ReceiverDouble double_;
    double_.script.report = row.report;
    double_.script.reportState = row.state;
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.clear();
    }
    auto sender = MakeSender({MakeFile("a.bin", 5000)}, "locator-1", {}, double_.RPCPort(),
                             double_.BinaryPort());
    ASSERT_TRUE(sender->Start());
    ExpectOneFinished(FileTransferSender::kState_Failed);
    // Read after the 100 ms pause in ExpectOneFinished, which gives a stray cancel message time to
    // arrive and be counted.
    EXPECT_EQ(double_.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled),
              row.cancels);
  }
}

// An empty locator is caught without any contact with the receiver. Start returns false and the
// one Failed call is already recorded by then.
TEST_F(FileTransferSenderJobControlTest, EmptyMediaLocatorFailsStartAndSendsNothing) {
  auto sender = MakeSender({MakeFile("a.bin", 100)}, "");
  // Counted before Start, so the assertion has to be raised while the sender is being created.
  EXPECT_EQ(assertions.CountMessage("Media Locator ID is empty!"), 1u);
  EXPECT_FALSE(sender->Start());
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Failed);
  EXPECT_EQ(Finished(), std::vector<State>{FileTransferSender::kState_Failed});
  EXPECT_TRUE(receiver.Messages().empty());
}

// The same identifier given twice must be merged before the job request is built: two entries in,
// one file listed, and the job still completes.
TEST_F(FileTransferSenderJobControlTest, DuplicateIdentifiersAreListedOnce) {
  auto file = MakeFile("a.bin", 100);
  auto sender = MakeSender({file, file});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Completed);
  ASSERT_EQ(receiver.JobRequests().size(), 1u);
  EXPECT_EQ(receiver.JobRequests()[0].files.size(), 1u);
}

TEST_F(FileTransferSenderJobControlTest, UnreadableJobResultFailsWithoutMessageBox) {
  receiver.script.jobAnswer = Script::JobAnswer::kRawValue;
  // Builds {"value": {"files": "not a list"}}: well-formed, but with a string where the list of
  // files belongs, so it is the reading of the result that fails.
  receiver.script.rawValue = ser::MakeObject();
  auto files = ser::MakeObject();
  ser::AddToObject(files, "files", ser::MakeValue("not a list"));
  ser::AddToObject(receiver.script.rawValue, "value", files);
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
  EXPECT_GE(traces.Count("cannot be read", "FileTransferSender", 5), 1u);
  // Runs whatever is queued, so a box posted by mistake would show in the next check. Only an
  // error reply from the receiver may raise one.
  Olm::MainThread::Drain(0);
  EXPECT_TRUE(ZelCL::Testing::GetMessageBoxes().empty());
}

// Failed is final: Resume must neither change the state nor send anything more.
TEST_F(FileTransferSenderJobControlTest, ResumeAfterFailureStaysFailed) {
  receiver.script.jobState = ZelCL::kJobState_Failed;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ExpectOneFinished(FileTransferSender::kState_Failed);
  // Taken after the 100 ms pause in ExpectOneFinished, which gives the refused job's own
  // TransferCancelled time to arrive before the count.
  size_t sent = receiver.Messages().size();
  sender->Resume();
  EXPECT_EQ(sender->GetState(), FileTransferSender::kState_Failed);
  EXPECT_EQ(receiver.Messages().size(), sent);
}

// Each trampoline is called when its sender is already gone, and must write one trace line instead
// of reaching the object.
TEST_F(FileTransferSenderJobControlTest, TrampolinesAfterReleaseWriteTheirLines) {
  FileTransferSenderProbe::CallTrampolinesAfterRelease();
  const std::string late = " called after strong reference destroyed.";
  struct Row {
    std::string trampoline, category;
    int level;
  };
  // The category cannot be derived from the trampoline's name: the first row uses a different one,
  // and the last two share FileTransferSender at level 5. The checks below use row indexes, so the
  // order matters.
  std::vector<Row> rows = {
      {"WeakRefToStrongRefCall_OnGetFileStateOnReceiverOK",
       "WeakRefToStrongRefCall_OnTransferFilesGuidReceived", 6},
      {"WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed",
       "WeakRefToStrongRefCall_OnGetFileStateOnReceiverFailed", 6},
      {"WeakRefToStrongRefCall_OnTransferSingleFileOK",
       "WeakRefToStrongRefCall_OnTransferSingleFileOK", 6},
      {"WeakRefToStrongRefCall_OnTransferSingleFileFailed",
       "WeakRefToStrongRefCall_OnTransferSingleFileFailed", 6},
      {"WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived",
       "WeakRefToStrongRefCall_OnTransferFilesHandshakeReceived", 6},
      {"WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver",
       "WeakRefToStrongRefCall_OnTransferSingleFileFinishedReceiver", 6},
      {"WeakRefToStrongRefCall_OnFinishedSingleFile", "FileTransferSender", 5},
      {"WeakRefToStrongRefCall_OnProgressSingleFile", "FileTransferSender", 5},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.trampoline);
    EXPECT_EQ(traces.Count(row.trampoline + late, row.category, row.level), 1u);
  }
  // Rows 2 to 5 are the ones checked for an Enter and an Exit line; adding or moving rows means
  // adjusting these bounds.
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(traces.Count("Enter " + rows[i].trampoline, rows[i].category, 6), 1u);
    EXPECT_EQ(traces.Count("Exit " + rows[i].trampoline, rows[i].category, 6), 1u);
  }
  // This exit line is expected twice, both times under the category of row 1.
  EXPECT_EQ(
      traces.Count("Exit OnGetFileStateOnReceiverOK: Job Failed or Canceled", rows[1].category, 6),
      2u);
}

// Releasing a running sender is not a cancel: the session closes, but no TransferCancelled is sent
// and no finished call is made.
TEST_F(FileTransferSenderJobControlTest, ReleasingARunningSenderClosesBothSessions) {
  // Without an answer the file request stays open, so the release happens in the middle of the
  // exchange.
  receiver.script.fileAnswer = Script::FileAnswer::kNoAnswer;
  auto sender = MakeSender({MakeFile("a.bin", 100)});
  ASSERT_TRUE(sender->Start());
  ASSERT_TRUE(WaitUntil([&] { return receiver.FileRequests().size() == 1; }));
  sender.reset();
  EXPECT_TRUE(WaitUntil([&] { return receiver.BinaryClosed() == 1; }));
  EXPECT_EQ(receiver.Count(FileTransferProtocol::kZelMediaMarshalRequest_TransferCancelled), 0u);
  // The unanswered request fails when the client goes, and finds the sender gone.
  EXPECT_TRUE(WaitUntil([&] {
    return traces.Count(
               "WeakRefToStrongRefCall_OnTransferSingleFileFailed called after strong "
               "reference destroyed.",
               "WeakRefToStrongRefCall_OnTransferSingleFileFailed", 6) == 1;
  }));
  EXPECT_TRUE(Finished().empty());
}

}  // namespace
}  // namespace zeltest
