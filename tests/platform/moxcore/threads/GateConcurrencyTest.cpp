/*
 * Checks that a closed gate times out and only the first Open succeeds.
 */
#include <gtest/gtest.h>

#include "moxcore/threads/Gate.h"

using namespace moxcore::threads;

TEST(Gate, OpenOnceAndTimedWaits) {
  OpenOnceGate g;
  EXPECT_FALSE(g.Wait(10));
  EXPECT_TRUE(g.Open());
  EXPECT_FALSE(g.Open());
  EXPECT_TRUE(g.Wait(0));
}
