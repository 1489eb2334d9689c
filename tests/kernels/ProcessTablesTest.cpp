// Every kernel table the library builds for itself comes from the one
// feature set, within the cap of the environment; the CTest reruns under
// ZELMEDIA_SIMD_CAP=none and =sse2 make this check each cap.
#include <gtest/gtest.h>

#include <cstdlib>

#include "codec/DownscaleKernels.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "codec/nvenc/Convert.h"
#include "ipp/IppCore.h"
#include "ipp/IppDCT248.h"
#include "ipp/IppHuffmanPrepare.h"
#include "olm/CpuFeatures.h"
#include "olm/SystemInfo.h"

namespace {

uint32_t ExpectedFeatures() {
  return Olm::ProcessorFeatures() &
         Olm::CapFeatures(std::getenv("ZELMEDIA_SIMD_CAP"), std::getenv("ZELMEDIA_NO_SIMD"));
}

TEST(ProcessTables, FollowTheCappedFeatureSet) {
  const uint32_t f = ExpectedFeatures();
  EXPECT_EQ(f, Olm::KernelFeatures());
  EXPECT_EQ(f, DCTCodec::ActiveKernelFeatures());
  const DCTCodec::KernelSet expected = DCTCodec::BuildKernelSet(f);
  EXPECT_EQ(expected.forwardDCTQuantize, DCTCodec::Kernels().forwardDCTQuantize);
  EXPECT_EQ(expected.smoothChromaSeamRows, DCTCodec::Kernels().smoothChromaSeamRows);
  EXPECT_EQ(IppDCT248::BuildKernels(f).forward, IppDCT248::ActiveKernels().forward);
  EXPECT_EQ(IppHuffmanKernels::BuildPrepare(f), IppHuffmanKernels::Prepare());
  EXPECT_EQ(NVidiaH264Codec::BuildConvert(f), NVidiaH264Codec::SelectConvert());
  using ZelDownscale::Filter;
  using ZelDownscale::Layout;
  EXPECT_EQ(ZelDownscale::BuildRowKernels(f).At(Layout::LumaFirst422, Filter::Box2),
            ZelDownscale::SelectRowKernel(Layout::LumaFirst422, Filter::Box2));
  EXPECT_EQ(bool(f & Olm::kCpuSSSE3), Olm::SystemInfo::ProcessorSupportsMNI());
  EXPECT_EQ(bool(f & Olm::kCpuSSE2), Olm::SystemInfo::ProcessorSupportsSSE2());
  // Below SSSE3 the library code path is the generic one.
  if (!(f & Olm::kCpuSSSE3)) {
    EXPECT_EQ(ippCpuEM64T, ippGetCpuType());
  }
}

TEST(ProcessTables, ForcingNoSIMDReachesPerCallChoicesOnly) {
  using ZelDownscale::Filter;
  using ZelDownscale::Layout;
  const auto plain = ZelDownscale::BuildRowKernels(0).At(Layout::Planar, Filter::Box4);
  Olm::SystemInfo::ForceNoSIMD(true);
  EXPECT_EQ(0u, Olm::KernelFeatures());
  EXPECT_EQ(plain, ZelDownscale::SelectRowKernel(Layout::Planar, Filter::Box4));
  // Tables built at load keep what they were built from.
  EXPECT_EQ(ExpectedFeatures(), DCTCodec::ActiveKernelFeatures());
  Olm::SystemInfo::ForceNoSIMD(false);
  EXPECT_EQ(ExpectedFeatures(), Olm::KernelFeatures());
}

}  // namespace
