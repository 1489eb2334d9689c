#include <gtest/gtest.h>

#include <atomic>

#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/threads/RepeatDelayFunction.h"

using namespace moxcore::threads;

namespace {
// Milliseconds: far above any normal wait, so that under ThreadSanitizer on a
// loaded machine only a wait that never ends fails.
constexpr int64_t kWait = 30000;
}  // namespace

TEST(RepeatDelayFunction, TicksUntilStopped) {
  auto ex = CreateSubExecutor(GetCPUBoundExecutor(), 1);
  std::atomic<int> ticks{0};
  Gate three;
  {
    RepeatDelayFunction timer(ex, 5, [&] {
      if (++ticks == 3) three.Open();
    });
    EXPECT_TRUE(three.Wait(kWait));
  }
  ASSERT_TRUE(ex->WaitForIdle(kWait));
  int after = ticks.load();
  ex->Post([] {});
  ASSERT_TRUE(ex->WaitForIdle(kWait));
  EXPECT_EQ(ticks.load(), after);
}
