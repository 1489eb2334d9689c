/*
 * Feeds ResolveRenderSettings a table of contexts, render types and requested qualities, and
 * compares the quality, priority and GOP choice it returns. Each row sets the two pieces of global
 * state its result can depend on, the GOP switch and the most recent render context, before the
 * call. The switch is undone at the end of each row, while the context stays until the next row
 * overwrites it or the closing reset runs.
 */
#include <gtest/gtest.h>

#include "SourceTestSupport.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"

namespace {

using ZelMedia::RenderType;
using ZelMedia::ZelMediaSource;

TEST(ResolveRenderSettings, FollowsIntentQualityRatioAndKind) {
  struct Row {
    const char* name;
    // The braces fill in intent, ratio and rate, in that order. The two rows with no recent intent
    // give context and recent opposite rates, so the expected priority, -1000 for a recent rate of
    // 0 and 1000 for 1, shows that the registry's rate decides.
    pkRenderContext context;
    pkRenderContext recent;  // the registry's, for intent -1
    RenderType type;
    int32_t q;
    bool gop;
    // Here quality is the outcome and q the request: intent 0 turns 1 into 2 and 4 into 5, while
    // intent 9 hands q back unchanged.
    int32_t quality, priority;
    // The switch only permits GOPs: with it on, intent 0 expects none for an asynchronous render
    // but one for a prefetch.
    bool useGOP;
  } rows[] = {
      {"intent 0 below 4", {0, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 1, true, 2, 1000, false},
      {"intent 0 at 4", {0, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 5, -1000, false},
      {"intent 0 at 5", {0, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 5, true, 5, -1000, false},
      {"intent 1 below 4", {1, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 2, true, 2, 1000, false},
      {"intent 1 at 4", {1, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 5, 1000, false},
      {"intent 2", {2, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 2, 1000, false},
      {"intent 3, GOPs on", {3, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 2, 0, true},
      {"intent 3, GOPs off", {3, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, false, 2, 0, false},
      {"intent 4", {4, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 1, true, 2, 0, true},
      {"intent 5", {5, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 2, -1000, true},
      {"intent 9 keeps q 2", {9, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 2, true, 2, 1000, true},
      {"intent 9, q 2, GOPs off",
       {9, 1.0, 0.0},
       {},
       ZelMedia::Asynchronous,
       2,
       false,
       2,
       1000,
       false},
      {"intent 9 keeps q 1", {9, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 1, true, 1, 1000, false},
      {"intent 9 keeps q 4", {9, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 4, -1000, false},
      {"intent 9 keeps q 5", {9, 1.0, 0.0}, {}, ZelMedia::Asynchronous, 5, true, 5, -1000, false},
      {"intent -1, none recent, rate 0",
       {-1, 1.0, 1.0},
       {-1, 1.0, 0.0},
       ZelMedia::Asynchronous,
       2,
       true,
       2,
       -1000,
       true},
      {"intent -1, none recent, rate 1",
       {-1, 1.0, 0.0},
       {-1, 1.0, 1.0},
       ZelMedia::Asynchronous,
       2,
       true,
       2,
       1000,
       true},
      {"intent -1 takes the recent intent 2",
       {-1, 1.0, 0.0},
       {2, 1.0, 0.0},
       ZelMedia::Asynchronous,
       4,
       true,
       2,
       1000,
       false},
      {"intent -1 takes the recent ratio",
       {-1, 1.0, 0.0},
       {3, 0.5, 0.0},
       ZelMedia::Asynchronous,
       4,
       true,
       1,
       1000,
       false},
      {"ratio 0.5", {3, 0.5, 0.0}, {}, ZelMedia::Asynchronous, 4, true, 1, 1000, false},
      {"ratio 0.5, synchronous",
       {3, 0.5, 0.0},
       {},
       ZelMedia::Synchronous,
       4,
       true,
       1,
       10000,
       false},
      {"ratio 0.5, prefetch takes GOPs",
       {3, 0.5, 0.0},
       {},
       ZelMedia::Prefetch,
       4,
       true,
       1,
       0,
       true},
      {"synchronous", {0, 1.0, 0.0}, {}, ZelMedia::Synchronous, 1, true, 2, 10000, false},
      {"memory only is as asynchronous",
       {5, 1.0, 0.0},
       {},
       ZelMedia::MemoryCacheOnly,
       4,
       true,
       2,
       -1000,
       true},
      {"prefetch, GOPs on", {0, 1.0, 0.0}, {}, ZelMedia::Prefetch, 1, true, 2, 0, true},
      {"prefetch, GOPs off", {0, 1.0, 0.0}, {}, ZelMedia::Prefetch, 1, false, 2, 0, false},
      {"idle GOP, GOPs on", {9, 1.0, 0.0}, {}, ZelMedia::IdleGOP, 4, true, 4, -10000, true},
      {"idle GOP, GOPs off", {9, 1.0, 0.0}, {}, ZelMedia::IdleGOP, 4, false, 4, -10000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Has to precede the call, because its constructor makes the source class read the switch
    // again.
    zeltest::GOPSwitch gop(row.gop);
    ZelMedia::Utils::SetMostRecentLocalRenderContext(row.recent);
    const ZelMedia::RenderSettings s =
        ZelMediaSource::ResolveRenderSettings(row.context, row.type, row.q);
    EXPECT_EQ(s.quality, row.quality);
    EXPECT_EQ(s.priority, row.priority);
    EXPECT_EQ(s.useGOP, row.useGOP);
  }
  // Reached even after a failed row, since EXPECT does not leave the test; without it the last
  // row's context would remain for later tests in this process.
  ZelMedia::Utils::ResetRegistriesForTesting();
}

}  // namespace
