/*
 * Checks the allocators over several lengths, with the bad ones refused, then processor detection
 * and initialisation, first as they are and then under each forced test mode.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ipp/IppCore.h"

namespace {

TEST(IppCore, AlignedAllocation) {
  for (int len : {1, 3, 64, 1000, 1 << 20}) {
    Ipp8u* a = ippsMalloc_8u(len);
    Ipp16u* b = ippsMalloc_16u(len);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 64);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 64);
    // Writing the last element shows that the area really reaches len elements, which for the
    // 16-bit buffer means 2 * len bytes.
    a[len - 1] = 1;
    b[len - 1] = 1;
    ippsFree(a);
    ippsFree(b);
  }
  EXPECT_EQ(nullptr, ippsMalloc_8u(0));
  EXPECT_EQ(nullptr, ippsMalloc_16u(-1));
  ippsFree(nullptr);
}

TEST(IppCore, CpuTypeAndInit) {
  IppCpuType t = ippGetCpuType();
  EXPECT_TRUE(t == ippCpuEM64T || t == ippCpuSSE42 || t == ippCpuAVX || t == ippCpuAES);
  EXPECT_EQ(ippStsNoErr, ippInitCpu(t));
  EXPECT_EQ(ippStsNoErr, ippInitCpu(ippCpuEM64T));
  EXPECT_NE(ippStsNoErr, ippInitCpu(ippCpuUnknown));

  ippTestSetInitMode(1);
  EXPECT_LT(ippInitCpu(ippCpuEM64T), 0);
  ippTestSetInitMode(2);
  EXPECT_EQ(ippStsNonIntelCpu, ippInitCpu(ippCpuEM64T));
  ippTestSetInitMode(3);
  EXPECT_EQ(ippCpuUnknown, ippGetCpuType());
  // The mode outlives the calls above, so it goes back to 0 before other tests run.
  ippTestSetInitMode(0);
}

}  // namespace
