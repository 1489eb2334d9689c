/*
 * Runs the copier between a scripted source and a scripted sink and checks what comes out: the
 * sizes put, the progress values, the end state and the order in which things finish. CopyRun
 * collects the callbacks of one copy, and the tests wait on it before they compare anything. The
 * table tests run once with doubles that answer at once and once with doubles that answer later,
 * since both must look the same from outside.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/TestSupport.h"
#include "transfer/support/CopierDoubles.h"

namespace {

using moxcore::utility::BinaryCopier;
using moxcore::utility::CreateBinaryCopier;
using zeltest::Answer;
using zeltest::EndOrder;
using zeltest::ScriptedSink;
using zeltest::ScriptedSource;
using zeltest::SourceStep;

// What one copy saw: its end states and its progress values.
struct CopyRun {
  // Guards ends, progress and progressAfterEnd, which the callbacks write while the test thread
  // waits.
  std::mutex mutex;
  std::vector<BinaryCopier::State> ends;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
  bool progressAfterEnd = false;
  EndOrder order;

  BinaryCopier::FinishedFunction Finished() {
    // The callbacks keep a pointer to this object, so it must outlive any call the copier can
    // still make.
    return [this](BinaryCopier::State s) {
      // Noted before the end state is stored: once WaitEnd sees an end, the order list already
      // holds this entry.
      order.Add("finished");
      std::lock_guard<std::mutex> lock(mutex);
      ends.push_back(s);
    };
  }
  BinaryCopier::ProgressFunction Progress() {
    return [this](uint64_t n, std::optional<uint64_t> total) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!ends.empty()) progressAfterEnd = true;
      progress.emplace_back(n, total);
    };
  }
  // Returns false if no end arrived in time, so a copy that hangs fails the test and does not
  // block it.
  bool WaitEnd(int ms = 5000) {
    return zeltest::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !ends.empty();
        },
        std::chrono::milliseconds(ms));
  }
  // Hands out a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<BinaryCopier::State> Ends() {
    std::lock_guard<std::mutex> lock(mutex);
    return ends;
  }
};

SourceStep Data(size_t n) { return {SourceStep::kData, n}; }
SourceStep End() { return {SourceStep::kEnd, 0}; }
SourceStep Fail() { return {SourceStep::kFail, 0}; }

// One scripted copy with its expected outcome. sinkFailAt counts puts from 1, the end included,
// and 0 means that no put fails.
struct Row {
  const char* name;
  std::vector<SourceStep> script;
  int sinkFailAt;
  BinaryCopier::State end;
  std::vector<int64_t> puts;  // sizes given to the sink, -1 the end
  // Running totals after each put that succeeded; a failed put and the end add nothing.
  std::vector<uint64_t> progress;
};

class BinaryCopierTable : public ::testing::TestWithParam<Answer> {};

TEST_P(BinaryCopierTable, EndStatesOrderAndProgress) {
  // Buffers of 3, 5 and 7 bytes give totals of 3, 8 and 15. An empty buffer is not the end: it is
  // put like any other and reports a total of 0.
  const Row rows[] = {
      {"three buffers, then the end",
       {Data(3), Data(5), Data(7), End()},
       0,
       BinaryCopier::kState_Finished,
       {3, 5, 7, -1},
       {3, 8, 15}},
      {"the end at once", {End()}, 0, BinaryCopier::kState_Finished, {-1}, {}},
      {"a 0-byte buffer, then data",
       {Data(0), Data(4), End()},
       0,
       BinaryCopier::kState_Finished,
       {0, 4, -1},
       {0, 4}},
      {"source failure at step 2",
       {Data(2), Fail()},
       0,
       BinaryCopier::kState_FinishedWithErrorInSource,
       {2},
       {2}},
      {"sink failure at step 2",
       {Data(2), Data(2), End()},
       2,
       BinaryCopier::kState_FinishedWithErrorInSink,
       {2, 2},
       {2}},
      {"the sink fails the end",
       {Data(2), End()},
       2,
       BinaryCopier::kState_FinishedWithErrorInSink,
       {2, -1},
       {2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CopyRun run;
    // The source announces a total of 99, which does not match the script on purpose of the check
    // below: it must be passed on unchanged with each progress call.
    auto source = std::make_shared<ScriptedSource>(row.script, GetParam(), &run.order, 99);
    auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order, row.sinkFailAt);
    auto copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
    const auto caller = std::this_thread::get_id();
    copier->Start();
    ASSERT_TRUE(run.WaitEnd());
    // Nothing more may follow the end.
    EXPECT_FALSE(
        zeltest::WaitUntil([&] { return run.Ends().size() > 1; }, std::chrono::milliseconds(20)));
    EXPECT_EQ(run.Ends(), std::vector<BinaryCopier::State>{row.end});
    // Holds for failures as well as for success: the entries of source and sink come before the
    // finished callback, the source's first.
    EXPECT_EQ(run.order.Get(), (std::vector<std::string>{"source", "sink", "finished"}));
    EXPECT_EQ(sink->Sizes(), row.puts);
    std::vector<uint64_t> progress;
    for (auto& [n, total] : run.progress) {
      progress.push_back(n);
      EXPECT_EQ(total, std::optional<uint64_t>(99));
    }
    EXPECT_EQ(progress, row.progress);
    EXPECT_FALSE(run.progressAfterEnd);
    // Start only sets the copy going. Even a source that answers at once must not be called on the
    // thread that called Start.
    EXPECT_EQ(source->callThreads.count(caller), 0u);
  }
}

TEST_P(BinaryCopierTable, CancelEndsTheCopyWithoutWaiting) {
  {
    SCOPED_TRACE("Cancel before Start");
    CopyRun run;
    auto source = std::make_shared<ScriptedSource>(std::vector<SourceStep>{Data(1), End()},
                                                   GetParam(), &run.order);
    auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order);
    auto copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
    // Cancelling a copy that never ran still reports an end, and the Start that follows must not
    // ask the source for anything.
    copier->Cancel();
    ASSERT_TRUE(run.WaitEnd());
    copier->Start();
    EXPECT_FALSE(
        zeltest::WaitUntil([&] { return source->Calls() > 0; }, std::chrono::milliseconds(50)));
    EXPECT_EQ(run.Ends(),
              std::vector<BinaryCopier::State>{BinaryCopier::kState_FinishedWithCancel});
    EXPECT_EQ(run.order.Get(), (std::vector<std::string>{"source", "sink", "finished"}));
  }
  {
    SCOPED_TRACE("a source that never answers");
    CopyRun run;
    auto source = std::make_shared<ScriptedSource>(std::vector<SourceStep>{{SourceStep::kNever}},
                                                   GetParam(), &run.order);
    auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order);
    auto copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
    copier->Start();
    // Waits until the request is out, so that Cancel meets a source that still owes an answer.
    ASSERT_TRUE(zeltest::WaitUntil([&] { return source->Calls() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    copier->Cancel();
    ASSERT_TRUE(run.WaitEnd());
    // The end must not depend on the source, which would never answer by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    source->AnswerHeld();  // late: dropped
    EXPECT_EQ(sink->Puts(), 0);
    EXPECT_EQ(run.Ends(),
              std::vector<BinaryCopier::State>{BinaryCopier::kState_FinishedWithCancel});
  }
  {
    SCOPED_TRACE("a put left pending");
    zeltest::AssertionCapture asserts;
    CopyRun run;
    auto source = std::make_shared<ScriptedSource>(std::vector<SourceStep>{Data(1), Data(1), End()},
                                                   GetParam(), &run.order);
    // No put fails, but the first is held back until AnswerHeld is called.
    auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order, 0, 1);
    auto copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
    copier->Start();
    ASSERT_TRUE(zeltest::WaitUntil([&] { return sink->Puts() == 1; }));
    copier->Cancel();
    ASSERT_TRUE(run.WaitEnd());
    sink->AnswerHeld();
    EXPECT_FALSE(
        zeltest::WaitUntil([&] { return source->Calls() > 1; }, std::chrono::milliseconds(50)));
    EXPECT_EQ(run.Ends(),
              std::vector<BinaryCopier::State>{BinaryCopier::kState_FinishedWithCancel});
    // The held put is answered only after the cancel, so its byte no longer counts as progress.
    EXPECT_TRUE(run.progress.empty());
    // A late first answer after a cancel is legitimate, unlike a second answer to the same
    // request, and so raises no assertion.
    EXPECT_EQ(asserts.Count(), 0u);
  }
}

TEST_P(BinaryCopierTable, PauseStopsAskingAndResumeGoesOn) {
  CopyRun run;
  auto source = std::make_shared<ScriptedSource>(
      std::vector<SourceStep>{Data(1), Data(1), Data(1), End()}, GetParam(), &run.order);
  auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order);
  // Declared ahead of the hook, which captures it by reference and first uses it once the copy has
  // started.
  std::shared_ptr<BinaryCopier> copier;
  // Pause from inside the first put: the step in hand completes, no more asks.
  sink->onPut = [&] {
    if (sink->Puts() == 1) copier->Pause();
  };
  copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
  copier->Start();
  ASSERT_TRUE(zeltest::WaitUntil([&] { return sink->Puts() == 1; }));
  // Shows that something does not happen, so this takes the full 300 ms whenever the test passes.
  EXPECT_FALSE(
      zeltest::WaitUntil([&] { return source->Calls() > 1; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(copier->GetState(), BinaryCopier::kState_Paused);
  copier->Resume();
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Ends(), std::vector<BinaryCopier::State>{BinaryCopier::kState_Finished});

  // The second copy is paused from its put and never resumed: Cancel alone must be enough to end
  // it.
  CopyRun second;
  auto source2 = std::make_shared<ScriptedSource>(std::vector<SourceStep>{Data(1), End()},
                                                  GetParam(), &second.order);
  auto sink2 = std::make_shared<ScriptedSink>(GetParam(), &second.order);
  auto copier2 = CreateBinaryCopier(source2, sink2, second.Finished(), second.Progress());
  sink2->onPut = [&] { copier2->Pause(); };
  copier2->Start();
  ASSERT_TRUE(zeltest::WaitUntil([&] { return sink2->Puts() == 1; }));
  copier2->Cancel();
  ASSERT_TRUE(second.WaitEnd());
  EXPECT_EQ(second.Ends(),
            std::vector<BinaryCopier::State>{BinaryCopier::kState_FinishedWithCancel});
}

// The source answers its first request twice. The sink must get that one byte once, the copy must
// finish normally, and exactly one assertion is raised for the extra answer.
TEST_P(BinaryCopierTable, ACompletionCalledTwiceIsReportedAndIgnored) {
  zeltest::AssertionCapture asserts;
  CopyRun run;
  auto source = std::make_shared<ScriptedSource>(
      std::vector<SourceStep>{{SourceStep::kTwice}, End()}, GetParam(), &run.order);
  auto sink = std::make_shared<ScriptedSink>(GetParam(), &run.order);
  auto copier = CreateBinaryCopier(source, sink, run.Finished(), run.Progress());
  copier->Start();
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_EQ(run.Ends(), std::vector<BinaryCopier::State>{BinaryCopier::kState_Finished});
  EXPECT_EQ(sink->Sizes(), (std::vector<int64_t>{1, -1}));
  EXPECT_EQ(asserts.Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, BinaryCopierTable,
                         ::testing::Values(Answer::kAtOnce, Answer::kLater), [](const auto& info) {
                           // Names the two variants in the test output by how the doubles answer.
                           return info.param == Answer::kAtOnce ? "AtOnce" : "Later";
                         });

// Answers given at once on the caller's thread must not nest: 100,000 of them
// would overflow the stack of a copier that recursed.
TEST(BinaryCopierTest, ManyImmediateAnswersDoNotRecurse) {
  constexpr size_t kChunks = 100000;
  std::vector<SourceStep> script(kChunks, Data(1));
  script.push_back(End());
  CopyRun run;
  auto source = std::make_shared<ScriptedSource>(script, Answer::kAtOnce, &run.order);
  auto sink = std::make_shared<ScriptedSink>(Answer::kAtOnce, &run.order);
  auto copier = CreateBinaryCopier(source, sink, run.Finished(), nullptr);
  copier->Start();
  // Allows a minute and not the usual five seconds, because 100,001 steps have to run.
  ASSERT_TRUE(run.WaitEnd(60000));
  EXPECT_EQ(run.Ends(), std::vector<BinaryCopier::State>{BinaryCopier::kState_Finished});
  // The end is put to the sink as well, hence one more than the number of buffers.
  EXPECT_EQ(sink->Puts(), int(kChunks + 1));
}

}  // namespace
