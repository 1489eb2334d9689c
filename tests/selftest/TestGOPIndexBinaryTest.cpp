/*
 * Runs the GOP index self test as a gtest case and checks the two pieces beside it. The random
 * index generator is tested against frozen values for seed 0 and for its ordering over four seeds.
 * The recorder is tested for gathering separate failures into one exception.
 */
#include <gtest/gtest.h>

#include <boost/random/mersenne_twister.hpp>

#include "selftest/TestGOPIndexBinary.h"

namespace {
using ZelMedia::Test::MakeRandomGOPIndex;

TEST(TestGOPIndexBinary, GOPIndexBinary) {
  try {
    // Constructing the suite is the whole run. A SelfTestFailure thrown from it becomes one gtest
    // failure carrying its text.
    ZelMedia::Test::TestGOPIndexBinary suite;
  } catch (const ZelMedia::Test::SelfTestFailure& failure) {
    ADD_FAILURE() << failure.what();
  }
}

// The times a seed gives are fixed by the generator and the distribution, so a
// change of either (or of the drawing order) shows here first.
TEST(TestGOPIndexBinary, GOPIndexOfSeedZeroIsFrozen) {
  boost::random::mt19937 generator(0u);
  const auto list = MakeRandomGOPIndex(generator);
  ASSERT_EQ(list.size(), 549u);
  EXPECT_EQ(list.front().start.GetTicks(), 6596457590333680175);
  EXPECT_EQ(list.front().end.GetTicks(), 8184889254827423472);
  EXPECT_EQ(list.back().start.GetTicks(), 9223372036854775805);
  EXPECT_EQ(list.back().end.GetTicks(), 9223372036854775806);
}

TEST(TestGOPIndexBinary, RandomGOPIndexesAscendWithoutOverlap) {
  for (uint32_t seed : {0u, 1u, 77u, 199u}) {
    boost::random::mt19937 generator(seed);
    const auto list = MakeRandomGOPIndex(generator);
    ASSERT_GE(list.size(), 1u);
    ASSERT_LE(list.size(), 1000u);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_GT(list[i].end.GetTicks(), list[i].start.GetTicks()) << "seed " << seed << " #" << i;
      if (i > 0) {
        // Strictly greater, so an entry that starts on the very tick where the one before it ends
        // fails as well.
        EXPECT_GT(list[i].start.GetTicks(), list[i - 1].end.GetTicks())
            << "seed " << seed << " #" << i;
      }
    }
  }
}

TEST(TestGOPIndexBinary, RecorderThrowsOneFailureListingEveryCheck) {
  ZelMedia::Test::SelfTestRecorder recorder;
  // With nothing recorded the call must return quietly; only the two failures below may make it
  // throw.
  EXPECT_NO_THROW(recorder.ThrowIfFailed());
  recorder.Fail("(a)", "First check ");
  recorder.Fail("(b)", "Second check ");
  try {
    recorder.ThrowIfFailed();
    ADD_FAILURE() << "no exception";
  } catch (const ZelMedia::Test::SelfTestFailure& failure) {
    ASSERT_EQ(failure.failures().size(), 2u);
    EXPECT_EQ(failure.failures()[1].first, "(b)");
    // Each line is the message followed by the place, the reverse of the argument order, and the
    // space between them comes from the message itself.
    EXPECT_NE(std::string(failure.what()).find("First check (a)\nSecond check (b)"),
              std::string::npos)
        << failure.what();
  }
}
}  // namespace
