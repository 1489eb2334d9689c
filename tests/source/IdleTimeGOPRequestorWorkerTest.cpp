// The idle-time requestor's worker against the render-node simulator: which
// GOPs it asks for and in what order, when it asks, and how its requests end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IdleRequestorTestSupport.h"

namespace {

using namespace zeltest;
using ZelMediaProtocol::VideoGOPInfo;

// The GOP numbers (positions in the index) of the GOP renders seen, in order.
std::vector<int> Order(const std::vector<SimCall>& calls,
                       const ZelMedia::Utils::GOPIndexPtr& index) {
  std::vector<int> out;
  for (const SimCall& c : calls)
    for (size_t k = 0; k < index->size(); ++k)
      if ((*index)[k].start.GetTicks() == c.time && (*index)[k].mIdentifier == c.frameID)
        out.push_back(int(k));
  return out;
}

std::string Tagged(const std::vector<SimCall>& calls,
                   const std::vector<std::pair<char, ZelMedia::Utils::GOPIndexPtr>>& indexes) {
  std::string out;
  for (const SimCall& c : calls)
    for (const auto& [tag, index] : indexes)
      for (size_t k = 0; k < index->size(); ++k)
        if ((*index)[k].mIdentifier == c.frameID)
          out += std::string(1, tag) + std::to_string(k) + " ";
  return out;
}

TEST(IdleTimeGOPRequestorWorker, OffWithTheSourcesDefaultGOPSwitch) {
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
  IdleCluster c(false);
  ASSERT_EQ(c.Failure(), "");
  EXPECT_FALSE(c.Requestor().HasWorker());
  SourceRef source = c.Source("raw");
  c.RegisterIndex("raw", 3);
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 1));
  c.Requestor().NotifyNotIdle();
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  EXPECT_TRUE(c.GOPCalls().empty());
}

// Every row on a cluster and cache of its own: the shown time, the GOPs in the
// cache before the asset is shown, and the GOPs asked for, in order.
TEST(IdleTimeGOPRequestorWorker, AsksUncachedGOPsFromTheShownTimeOnThenBackwards) {
  struct Row {
    const char* name;
    TickTime shown;
    std::vector<int> cachedBefore;
    std::vector<int> expected;
  } rows[] = {
      {"shown in the third of five", IdleCluster::InGOP("raw", 2), {}, {2, 3, 4, 1, 0}},
      {"shown after the last", IdleCluster::InGOP("raw", 7), {}, {4, 3, 2, 1, 0}},
      {"the second and fourth cached", IdleCluster::InGOP("raw", 2), {1, 3}, {2, 4, 0}},
      {"all cached", IdleCluster::InGOP("raw", 2), {0, 1, 2, 3, 4}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IdleCluster c;
    ASSERT_EQ(c.Failure(), "");
    ASSERT_TRUE(c.Requestor().HasWorker());
    TraceCapture traces("IdleTimeGOPRequestor=6");
    SourceRef source = c.Source("raw");
    ASSERT_TRUE(source);
    auto index = c.RegisterIndex("raw", 5);
    for (int k : row.cachedBefore) c.PutInCache((*index)[k]);
    c.Requestor().NotifyAssetActivity(AsUnknown(source), row.shown);

    // Nothing within 3 s of the notification.
    HPT::AdvanceTestClockForTesting(kIdleTicks - 1);
    c.Requestor().TickForTesting();
    EXPECT_TRUE(c.GOPCalls().empty());
    HPT::AdvanceTestClockForTesting(1);
    c.Requestor().TickForTesting();

    ASSERT_TRUE(c.WaitForAnsweredGOPs(row.expected.size()));
    c.Requestor().TickForTesting();  // the entry has nothing left
    const auto calls = c.GOPCalls();
    EXPECT_EQ(Order(calls, index), row.expected);
    for (const SimCall& call : calls) {
      EXPECT_EQ(call.priority, -10000);
      EXPECT_EQ(call.quality.render, 2);
      EXPECT_EQ(call.quality.w, 64);
      EXPECT_EQ(call.quality.h, 36);
      EXPECT_EQ(call.context, (pkRenderContext{4, 1.0, 1.0}));
    }
    for (int k : row.expected) EXPECT_TRUE(WaitUntil([&] { return c.IsCached((*index)[k]); })) << k;
    // Cached for later playback, not decoded now.
    EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 0u);
    EXPECT_EQ(traces.Count("Requesting GOP @ time:", "IdleTimeGOPRequestor", 6),
              row.expected.size());
    // The cluster stores a GOP before it hands it to the source, so the last
    // render may still be ending when its GOP is on disk.
    EXPECT_TRUE(WaitUntil([&] { return source->GetPendingRenderCount() == 0u; }));
  }
}

// While a request is out nothing else is asked; the host's activity holds the
// next request back 3 s; activity of the request's own source is not the user's.
TEST(IdleTimeGOPRequestorWorker, OneRequestAtATimeAndOnlyWhileIdle) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  SourceRef source = c.Source("raw");
  auto index = c.RegisterIndex("raw", 4);
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 0));
  c.BecomeIdle();
  {
    HeldReceivedWork held(ZelMedia::ZelCluster::GetInstance());
    c.Requestor().TickForTesting();
    ASSERT_TRUE(WaitUntil([&] { return c.GOPCalls().size() == 1; }));
    c.Requestor().TickForTesting();
    c.Requestor().TickForTesting();
    EXPECT_EQ(c.GOPCalls().size(), 1u);
    c.Requestor().NotifyNotIdle();
  }
  ASSERT_TRUE(c.WaitForAnsweredGOPs(1));
  c.Requestor().TickForTesting();
  HPT::AdvanceTestClockForTesting(kIdleTicks - 1);
  c.Requestor().TickForTesting();
  EXPECT_EQ(c.GOPCalls().size(), 1u);
  {
    HeldReceivedWork held(ZelMedia::ZelCluster::GetInstance());
    HPT::AdvanceTestClockForTesting(1);
    c.Requestor().TickForTesting();
    ASSERT_TRUE(WaitUntil([&] { return c.GOPCalls().size() == 2; }));
    // Shown at another time while its GOP is out: no activity and no new
    // choice, so the rest follow at once and in the old order.
    c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 3));
  }
  ASSERT_TRUE(c.WaitForAnsweredGOPs(4));
  EXPECT_EQ(Order(c.GOPCalls(), index), (std::vector<int>{0, 1, 2, 3}));
}

TEST(IdleTimeGOPRequestorWorker, TheAssetShownLastIsServedFirst) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  SourceRef raw = c.Source("raw"), ntsc = c.Source("ntsc");
  auto rawIndex = c.RegisterIndex("raw", 4), ntscIndex = c.RegisterIndex("ntsc", 2);
  c.Requestor().NotifyAssetActivity(AsUnknown(raw), c.InGOP("raw", 0));
  c.Requestor().NotifyAssetActivity(AsUnknown(ntsc), c.InGOP("ntsc", 0));
  c.BecomeIdle();
  {
    HeldReceivedWork held(ZelMedia::ZelCluster::GetInstance());
    c.Requestor().TickForTesting();
    ASSERT_TRUE(WaitUntil([&] { return c.GOPCalls().size() == 1; }));
    // The first asset again, later: to the front, choosing anew from there.
    c.Requestor().NotifyAssetActivity(AsUnknown(raw), c.InGOP("raw", 2));
  }
  ASSERT_TRUE(c.WaitForAnsweredGOPs(1));
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  ASSERT_TRUE(c.WaitForAnsweredGOPs(6));
  EXPECT_EQ(Tagged(c.GOPCalls(), {{'r', rawIndex}, {'n', ntscIndex}}), "n0 r2 r3 r1 r0 n1 ");
}

TEST(IdleTimeGOPRequestorWorker, AnAssetWithoutAnIndexHasNoEntryUntilItsIndexCame) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  SourceRef source = c.Source("raw");
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 0));
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  EXPECT_TRUE(c.GOPCalls().empty());
  auto index = c.RegisterIndex("raw", 2);
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 0));
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  ASSERT_TRUE(c.WaitForAnsweredGOPs(2));
  EXPECT_EQ(Order(c.GOPCalls(), index), (std::vector<int>{0, 1}));
}

// A render the node fails ends the request like any other; a source released
// while listed is dropped without a request.
TEST(IdleTimeGOPRequestorWorker, FailedRendersAndGoneSourcesDoNotStopTheRest) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  TraceCapture traces("IdleTimeGOPRequestor=0");
  SourceRef raw = c.Source("raw"), ntsc = c.Source("ntsc");
  auto rawIndex = c.RegisterIndex("raw", 3), ntscIndex = c.RegisterIndex("ntsc", 2);
  c.Requestor().NotifyAssetActivity(AsUnknown(ntsc), c.InGOP("ntsc", 0));
  c.Requestor().NotifyAssetActivity(AsUnknown(raw), c.InGOP("raw", 0));
  auto script = ser::MakeObject();
  ser::AddToObject(script, "method", ser::MakeValue("RenderVideoEx"));
  ser::AddToObject(script, "fault", ser::MakeValue("error"));
  ser::AddToObject(script, "count", ser::MakeValue(int64_t(1)));
  ser::AddToObject(script, "errorCode", ser::MakeValue(int64_t(-32001)));
  ASSERT_TRUE(c.Node().Script(script));
  {
    HeldReceivedWork held(ZelMedia::ZelCluster::GetInstance());
    c.BecomeIdle();
    c.Requestor().TickForTesting();
    // The failure is not held back: the next GOP follows it at once.
    ASSERT_TRUE(WaitUntil([&] { return c.GOPCalls().size() == 2; }));
    ntsc.Reset();
  }
  ASSERT_TRUE(c.WaitForAnsweredGOPs(3));
  c.Requestor().TickForTesting();
  const auto calls = c.GOPCalls();
  EXPECT_EQ(Tagged(calls, {{'r', rawIndex}, {'n', ntscIndex}}), "r0 r1 r2 ");
  EXPECT_EQ(traces.Count("OnRenderError for GOP " + (*rawIndex)[0].mIdentifier.AsUTF8String(),
                         "IdleTimeGOPRequestor", 0),
            1u);
  EXPECT_TRUE(WaitUntil([&] { return c.IsCached((*rawIndex)[2]); }));
  EXPECT_FALSE(c.IsCached((*rawIndex)[0]));
}

// A new worker in place of one with a request out: the old request still
// ends through the old worker, which then goes quietly.
TEST(IdleTimeGOPRequestorWorker, ASecondStartLeavesTheOldRequestToItsOwnWorker) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  RenderBalance balance;
  SourceRef source = c.Source("raw");
  auto index = c.RegisterIndex("raw", 3);
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 0));
  c.BecomeIdle();
  {
    HeldReceivedWork held(ZelMedia::ZelCluster::GetInstance());
    c.Requestor().TickForTesting();
    ASSERT_TRUE(WaitUntil([&] { return c.GOPCalls().size() == 1; }));
    c.Requestor().Start();
    ASSERT_TRUE(c.Requestor().HasWorker());
  }
  ASSERT_TRUE(c.WaitForAnsweredGOPs(1));
  EXPECT_TRUE(WaitUntil([&] { return source->GetPendingRenderCount() == 0; }));
  EXPECT_TRUE(balance.Balanced());
  // The new worker knows nothing yet; shown again, it asks what is left.
  ASSERT_TRUE(WaitUntil([&] { return c.IsCached((*index)[0]); }));
  c.Requestor().TickForTesting();
  EXPECT_EQ(c.GOPCalls().size(), 1u);
  c.Requestor().NotifyAssetActivity(AsUnknown(source), c.InGOP("raw", 0));
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  ASSERT_TRUE(c.WaitForAnsweredGOPs(3));
  EXPECT_EQ(Order(c.GOPCalls(), index), (std::vector<int>{0, 1, 2}));
}

// An entry keeps its index: an index unregistered and another registered in
// its place is never taken for the old one.
TEST(IdleTimeGOPRequestorWorker, AnEntryHoldsItsIndex) {
  IdleCluster c;
  ASSERT_EQ(c.Failure(), "");
  SourceRef raw = c.Source("raw"), ntsc = c.Source("ntsc");
  std::weak_ptr<const ZelMediaProtocol::VideoGOPInfoList> first;
  {
    auto index = c.RegisterIndex("raw", 2);
    first = index;
    const long registered = index.use_count();
    c.Requestor().NotifyAssetActivity(AsUnknown(raw), c.InGOP("raw", 0));
    EXPECT_EQ(index.use_count(), registered + 1);
  }
  ZelMedia::Utils::UnRegisterVideoGOPIndexForAsset(
      SourceFixture::Catalog().Named("raw").Identifier());
  EXPECT_EQ(first.use_count(), 1);  // the entry's
  auto second = c.RegisterIndex("ntsc", 2);
  EXPECT_NE(second.get(), first.lock().get());
  c.Requestor().NotifyAssetActivity(AsUnknown(ntsc), c.InGOP("ntsc", 0));
  c.BecomeIdle();
  c.Requestor().TickForTesting();
  ASSERT_TRUE(c.WaitForAnsweredGOPs(2));
  EXPECT_EQ(Tagged(c.GOPCalls(), {{'n', second}}), "n0 n1 ");
}

}  // namespace
