/*
 * Draws from one seeded index picker and checks its range, its avoidance of immediate repeats and
 * its handling of tiny counts.
 */
#include <gtest/gtest.h>

#include "cluster/ZelCluster.h"

namespace {

TEST(ZelClusterRandomIndexPicker, NeverRepeatsAndIgnoresTinyCounts) {
  ZelMedia::RandomIndexPicker picker(7);
  EXPECT_EQ(picker.Pick(0), 0);
  EXPECT_EQ(picker.Pick(1), 0);
  EXPECT_EQ(picker.GetLastPick(), -1);
  int64_t last = -1;
  for (int i = 0; i < 10000; ++i) {
    int64_t k = picker.Pick(3);
    ASSERT_TRUE(k >= 0 && k < 3);
    ASSERT_NE(k, last);
    last = k;
  }
  // With two candidates, no repeats means strict alternation, so a 1 is followed by 0.
  while (picker.Pick(2) != 1) {
  }
  EXPECT_EQ(picker.Pick(2), 0);
}

}  // namespace
