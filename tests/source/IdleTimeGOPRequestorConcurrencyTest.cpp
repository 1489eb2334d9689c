// Stopping the idle-time requestor while its ticks run and its request is out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "IdleRequestorTestSupport.h"

namespace {

using namespace zeltest;

void ForgetCachedGOPs(const ZelMedia::Utils::GOPIndexPtr& index) {
  auto cache = ZelMedia::Cache::GetVideoGOPCache();
  ASSERT_TRUE(cache);
  for (const auto& gop : *index) {
    const moxcore::utility::ImmutableString key(gop.mIdentifier.AsUTF8String());
    for (const auto& sub : cache->GetSubKeys(key)) cache->Remove(key, sub);
  }
}

TEST(IdleTimeGOPRequestorConcurrency, StopWithTicksAndARequestInFlight) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  RenderBalance balance;
  TraceCapture traces("IdleTimeGOPRequestor=6");
  SourceRef source = c.Source("raw");
  auto index = c.RegisterIndex("raw", 14);
  auto settled = [&] {
    auto cluster = ZelMedia::ZelCluster::GetInstance();
    return cluster->GetRequestCount() == 0 && source->GetPendingRenderCount() == 0;
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // The renders of the rounds before end first. One still out would be
    // joined by this round's request instead of asked of the node again; on
    // a loaded machine answers lag many rounds behind, and a worker that
    // joins one after another has nothing left to ask.
    ASSERT_TRUE(WaitUntil(settled))
        << "pending renders " << source->GetPendingRenderCount() << ", requests "
        << ZelMedia::ZelCluster::GetInstance()->GetRequestCount();
    ForgetCachedGOPs(index);
    c.Requestor().Start();
    ASSERT_TRUE(c.Requestor().HasWorker());
    c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", round % 14));
    c.BecomeIdle();
    const size_t before = c.GOPCalls().size();
    std::atomic<bool> stop{false};
    // A request of the last round's worker may still be sent and count as
    // activity, so idleness is kept up while ticking.
    std::thread ticking([&] {
      while (!stop.load()) {
        c.BecomeIdle();
        c.Requestor().TickForTesting();
      }
    });
    const bool sent = WaitUntil([&] { return c.GOPCalls().size() > before; });
    c.Requestor().Stop();
    stop = true;
    ticking.join();
    ASSERT_TRUE(sent) << "pending renders " << source->GetPendingRenderCount() << ", requests "
                      << ZelMedia::ZelCluster::GetInstance()->GetRequestCount() << ", asked "
                      << traces.Count("Requesting GOP @ time:") << ", calls " << before;
    EXPECT_FALSE(c.Requestor().HasWorker());
  }
  // Every request made ended, and nothing asks once the workers are let go.
  ASSERT_TRUE(WaitUntil(settled));
  const size_t calls = c.GOPCalls().size();
  const size_t asked = traces.Count("Requesting GOP @ time:", "IdleTimeGOPRequestor", 6);
  EXPECT_GE(asked, calls);  // a request for a GOP still out joins its render
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  EXPECT_EQ(c.GOPCalls().size(), calls);
  EXPECT_EQ(traces.Count("Requesting GOP @ time:", "IdleTimeGOPRequestor", 6), asked);
  EXPECT_TRUE(balance.Balanced());
}

}  // namespace
