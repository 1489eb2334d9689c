#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/trace/Trace.h"

using namespace moxcore::threads;

namespace {
// Milliseconds: far above any normal wait, so that under ThreadSanitizer on a
// loaded machine only a wait that never ends fails.
constexpr int64_t kWait = 30000;
}  // namespace

TEST(Executor, UnlimitedSubExecutorRunsTasksInParallel) {
  auto ex = CreateSubExecutor(GetIOBoundExecutor(), -1);
  // Every task waits for all the others to have started: only parallel runs finish.
  constexpr int kTasks = 4;
  std::atomic<int> started{0};
  Gate allStarted, done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ex->Post([&] {
      if (++started == kTasks) allStarted.Open();
      EXPECT_TRUE(allStarted.Wait(kWait));
      if (++finished == kTasks) done.Open();
    });
  }
  EXPECT_TRUE(done.Wait(kWait));
  EXPECT_TRUE(ex->WaitForIdle(kWait));
}

TEST(Executor, SerialSubExecutorKeepsOrderAndNeverOverlaps) {
  for (const auto& parent : {GetCPUBoundExecutor(), GetIOBoundExecutor()}) {
    auto ex = CreateSubExecutor(parent, 1);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
      ex->Post([&, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard<std::mutex> lock(m);
          order.push_back(i);
        }
        inside.fetch_sub(1);
      });
    }
    ASSERT_TRUE(ex->WaitForIdle(kWait));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  }
}

// Idle IO pool threads poll for a while before they sleep, and a task posted
// to a polling thread wakes nobody: whatever the gap since the pool last ran
// something (inside and past that window), and for a serial queue handing on
// its next task, every task must still run. A lone poster shows a stranded
// task (nothing else wakes a thread); several show races between posters.
TEST(Executor, IOPoolTasksRunWhateverTheGapSinceTheLastOne) {
  constexpr int kRounds = 300;
  for (int posters : {1, 4}) {
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&, p] {
        auto serial = CreateSubExecutor(GetIOBoundExecutor(), 1);
        for (int r = 0; r < kRounds && lost == 0; ++r) {
          // Busy, not asleep: the gap must be short and exact.
          auto until =
              std::chrono::steady_clock::now() + std::chrono::microseconds((r * 37 + p * 11) % 150);
          while (std::chrono::steady_clock::now() < until) {
          }
          auto ran = std::make_shared<Gate>();
          auto second = std::make_shared<Gate>();
          if (r % 2) {
            GetIOBoundExecutor()->Post([ran] { ran->Open(); });
            second->Open();
          } else {
            serial->Post([ran] { ran->Open(); });
            serial->Post([second] { second->Open(); });
          }
          if (!ran->Wait(kWait) || !second->Wait(kWait)) ++lost;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lost, 0) << posters << " posters";
  }
}

TEST(Executor, ShutdownAndWaitFromInsideATaskReturn) {
  auto ex = CreateSubExecutor(GetCPUBoundExecutor(), 1);
  Gate done;
  std::atomic<bool> laterRan{false};
  ex->Post([&, raw = ex.get()] {
    EXPECT_TRUE(raw->WaitForIdle(kWait));  // does not wait for itself
    raw->Shutdown();
    EXPECT_FALSE(raw->Post([&] { laterRan = true; }));
    done.Open();
  });
  ASSERT_TRUE(done.Wait(kWait));
  EXPECT_TRUE(ex->WaitForIdle(kWait));
  EXPECT_FALSE(laterRan);
}

TEST(Executor, LastReferenceDyingOnItsOwnExecutorDoesNotDeadlock) {
  struct Owner {
    AsyncExecutorPtr ex = CreateSubExecutor(GetCPUBoundExecutor(), 1);
    Gate* gone;
    ~Owner() {
      ex->Shutdown();
      ex->WaitForIdle(kWait);
      gone->Open();
    }
  };
  Gate gone;
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  auto ex = owner->ex;
  ex->Post([o = std::move(owner)]() mutable { o.reset(); });
  EXPECT_TRUE(gone.Wait(kWait));
}

TEST(Executor, EscapingExceptionIsTracedAndExecutorGoesOn) {
  std::atomic<int> traced{0};
  moxcore::trace::Configure("Executor=5");
  moxcore::trace::SetSink([&](const std::string& cat, int level, const std::string& line) {
    if (cat == "Executor" && level == 5 && line.find("boom") != std::string::npos) ++traced;
  });
  auto ex = CreateSubExecutor(GetCPUBoundExecutor(), 1);
  Gate after;
  ex->Post([] { throw std::runtime_error("boom"); });
  ex->Post([&] { after.Open(); });
  EXPECT_TRUE(after.Wait(kWait));
  EXPECT_TRUE(ex->WaitForIdle(kWait));
  moxcore::trace::SetSink(nullptr);
  moxcore::trace::Configure("");
  EXPECT_EQ(traced.load(), 1);
}

TEST(Executor, AllProcessorsTaskNestedInPoolTaskCompletes) {
  auto pool = GetCPUBoundExecutor();
  int n = pool->GetThreadCount();
  ASSERT_GT(n, 0);
  // Occupy every pool thread with a task that itself fans out.
  std::atomic<int> pieces{0};
  std::atomic<int> outer{0};
  Gate done;
  for (int t = 0; t < n; ++t) {
    pool->Post([&, n] {
      ExecuteCPUBoundTaskOnAllProcessors([&](int) { ++pieces; }, 8);
      if (++outer == n) done.Open();
    });
  }
  ASSERT_TRUE(done.Wait(kWait));
  EXPECT_EQ(pieces.load(), 8 * n);
}

TEST(Executor, AllProcessorsCallsEachIndexOnce) {
  std::vector<std::atomic<int>> hits(37);
  ExecuteCPUBoundTaskOnAllProcessors([&](int i) { hits[i]++; }, 37);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}
