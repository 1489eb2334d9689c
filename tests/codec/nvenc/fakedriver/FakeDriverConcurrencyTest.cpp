/*
 * Runs four encoders at once, each with its own client, context and session, and checks the fake
 * driver's shared counters afterwards. The loader is filled before the threads start, and the
 * counters are read after all have joined, so the sums are final.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FakeDriverSupport.h"

namespace Cuda = NVidiaH264Codec::Cuda;
using fakedriver::Control;

namespace {

// Encoders on their own contexts and sessions at once: the fakes' shared
// state stays consistent.
TEST(FakeDriverConcurrencyTest, SessionsEncodeAtOnceAndTheCountersAddUp) {
  Control().Reset();
  Cuda::ResetForTesting();
  ASSERT_EQ(Cuda::Load(0, 5000), 0);
  constexpr int kThreads = 4, kPictures = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Start pushes the context onto the calling thread's stack and Finish pops it, so both
      // belong in the same thread. The widths are 160, 192, 224 and 256.
      fakedriver::EncodeClient client;
      client.Start();
      client.Open(160 + 32 * t, 128, 1000000);
      for (int i = 0; i < kPictures; ++i) {
        EXPECT_EQ(client.Submit(fakedriver::MakePicture(160 + 32 * t, 128, i), 160 + 32 * t, 128),
                  NV_ENC_SUCCESS);
        EXPECT_FALSE(client.Collect().empty());
      }
      client.Finish();
    });
  for (auto& t : threads) t.join();
  const FakeNvidiaCounters& c = *Control().Counters();
  // 4 threads with 5 pictures each make 20; a lost update would show as less.
  EXPECT_EQ(c.picturesEncoded, kThreads * kPictures);
  EXPECT_EQ(Control().Calls("nvEncEncodePicture"), kThreads * kPictures);
  EXPECT_EQ(c.locks, kThreads * kPictures);
  EXPECT_EQ(c.unlocks, kThreads * kPictures);
  EXPECT_EQ(c.maps, c.unmaps);
  EXPECT_EQ(c.pushes, c.pops);
  EXPECT_EQ(c.currentDepth, 0);
  EXPECT_EQ(c.contextsAlive, 0);
  EXPECT_EQ(c.sessionsOpen, 0);
  EXPECT_EQ(c.deviceAllocationsAlive, 0);
  Cuda::ResetForTesting();
}

}  // namespace
