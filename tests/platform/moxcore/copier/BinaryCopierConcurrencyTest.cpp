/*
 * Stresses the copier by pausing, resuming and cancelling it from its source's and sink's hooks
 * and from a second thread, over many short copies of eight buffers and an end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/TestSupport.h"
#include "transfer/support/CopierDoubles.h"

namespace {

using moxcore::utility::BinaryCopier;
using zeltest::Answer;
using zeltest::ScriptedSink;
using zeltest::ScriptedSource;
using zeltest::SourceStep;

// The doubles steer the copier from inside their completions while holding a
// lock of their own, and another thread steers it at the same time: every run
// must end exactly once, without a deadlock.
TEST(BinaryCopierConcurrencyTest, ControlFromInsideCompletionsAndAnotherThread) {
  for (int run = 0; run < 1000; ++run) {
    std::vector<SourceStep> script(8, SourceStep{SourceStep::kData, 16});
    script.push_back({SourceStep::kEnd});
    const Answer answer = run % 2 ? Answer::kAtOnce : Answer::kLater;
    auto source = std::make_shared<ScriptedSource>(script, answer, nullptr);
    auto sink = std::make_shared<ScriptedSink>(answer, nullptr);
    std::mutex ownLock;
    // Counts the finished callbacks, which may come on another thread.
    std::atomic<int> ends{0};
    std::shared_ptr<BinaryCopier> copier = moxcore::utility::CreateBinaryCopier(
        source, sink, [&](BinaryCopier::State) { ++ends; }, nullptr);
    int step = 0;
    source->onRequest = [&] {
      std::lock_guard<std::mutex> lock(ownLock);
      if (++step % 3 == 0) copier->Pause();
      // Each Pause is followed by a Resume under the same lock, so no run can be left paused and
      // miss its end.
      copier->Resume();
    };
    sink->onPut = [&] {
      std::lock_guard<std::mutex> lock(ownLock);
      if (run % 5 == 0 && step == 4) copier->Cancel();
      copier->Resume();
    };
    copier->Start();
    std::thread other([&] {
      std::lock_guard<std::mutex> lock(ownLock);
      copier->Pause();
      copier->Resume();
      // Run 35, for example, may be cancelled both here and in the sink's hook, and must still end
      // once.
      if (run % 7 == 0) copier->Cancel();
    });
    other.join();
    ASSERT_TRUE(zeltest::WaitUntil([&] { return ends.load() == 1; },
                                   std::chrono::milliseconds(10000)))
        << "run " << run << " never ended";
    // The hooks refer to locals of this run, so they are dropped before those go out of scope.
    source->onRequest = nullptr;
    sink->onPut = nullptr;
    EXPECT_EQ(ends.load(), 1);
  }
}

}  // namespace
