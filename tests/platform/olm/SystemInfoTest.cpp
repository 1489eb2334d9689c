/*
 * Checks that the no-SIMD switch overrides the processor queries, and turns it off again so later
 * tests see real answers.
 */
#include <gtest/gtest.h>

#include "olm/SystemInfo.h"

TEST(SystemInfo, ForcingNoSIMDReportsNone) {
  Olm::SystemInfo::ForceNoSIMD(true);
  EXPECT_FALSE(Olm::SystemInfo::ProcessorSupportsSSE2());
  EXPECT_FALSE(Olm::SystemInfo::ProcessorSupportsMNI());
  EXPECT_FALSE(Olm::SystemInfo::ProcessorSupportsAVX());
  Olm::SystemInfo::ForceNoSIMD(false);
  EXPECT_TRUE(Olm::SystemInfo::ProcessorSupportsSSE2());  // every x86-64 has it
}
