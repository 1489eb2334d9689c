// Plain reference against the variant the process table chose, per kernel,
// on the same blocks and macroblocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "BenchPeers.h"
#include "codec/dct/kernels/DCTKernels.h"
#include "ipp/IppDCT248.h"

namespace {
using DCTCodec::KernelSet;

constexpr int kBlocks = 1536;  // 256 macroblocks of 4:2:0 with room for 4:4:4

// The seed is fixed, so the plain and the chosen kernels see the same numbers in each run. blocks
// is the untouched source and work the copy that kernels may overwrite.
struct Data {
  std::vector<int16_t> blocks, work, tab;
  std::vector<uint8_t> frame;
  Data() : blocks(64 * kBlocks), work(64 * kBlocks), tab(64), frame(64 * 16 * 16 + 64) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> s(-128, 127), q(1, 60), b(0, 255);
    for (auto& v : blocks) v = int16_t(s(rng));
    // Divisors of 1 to 60 give entries from 32767 down to 546, which all fit in 16 bits.
    for (auto& v : tab) v = int16_t(32767 / q(rng));
    for (auto& v : frame) v = uint8_t(b(rng));
  }
};
Data& D() {
  static Data d;
  return d;
}

// Level 0 gives the plain table, built once; other values give the process table. Callers may keep
// references to members, because the plain table is static.
const KernelSet& Set(int level) {
  static const KernelSet plain = DCTCodec::BuildKernelSet(0);
  return level == 0 ? plain : DCTCodec::Kernels();
}

template <typename F>
void RunBlocks(benchmark::State& s, F f) {
  Data& d = D();
  for (auto _ : s) {
    // The kernels work in place, so each iteration starts from fresh input; otherwise the second
    // would transform the first one's output. The copy of 196608 bytes is timed too, equally for
    // both variants.
    std::memcpy(d.work.data(), d.blocks.data(), d.blocks.size() * 2);
    for (int i = 0; i < kBlocks; ++i) f(d.work.data() + 64 * i, d.tab.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kBlocks);
}

void BM_ForwardDCTQuantize(benchmark::State& s) {
  auto f = Set(int(s.range(0))).forwardDCTQuantize;
  RunBlocks(s, [f](int16_t* b, const int16_t* t) { f(b, t); });
}
void BM_DequantizeInverseDCT(benchmark::State& s) {
  auto f = Set(int(s.range(0))).dequantizeInverseDCT;
  // With multipliers of 1 the coefficients keep to the -128 to 127 they were drawn from. The
  // random table starts at 546, and 127 x 546 already exceeds 16 bits.
  std::vector<int16_t> ones(64, 1);
  RunBlocks(s, [f, &ones](int16_t* b, const int16_t*) { f(b, ones.data()); });
}
void BM_Requantize(benchmark::State& s) {
  auto f = Set(int(s.range(0))).requantize;
  RunBlocks(s, [f](int16_t* b, const int16_t* t) { f(b, t, t); });
}
void BM_FieldBlockMask(benchmark::State& s) {
  auto f = Set(int(s.range(0))).fieldBlockMask;
  // The mask is the only result of interest, so it has to be consumed or the call might be
  // dropped.
  RunBlocks(s, [f](int16_t* b, const int16_t*) { benchmark::DoNotOptimize(f(b)); });
}
// The row stages on their own: the four instances make the row stage of
// one block.
void BM_InverseDCTRowPair(benchmark::State& s) {
  // A reference to the table's array of instances, one for each pair of row classes.
  const auto& f = Set(int(s.range(0))).inverseDCTRowPair;
  alignas(16) static int16_t out[64];
  RunBlocks(s, [&f](int16_t* b, const int16_t*) {
    using DCTCodec::InverseRowClasses;
    // Rows are eight values apart, so the calls cover rows 0 and 1, 2 and 3, 4 and 5, and then 7
    // and 6. The last pair is passed in reverse, for its output as well as its input, to suit the
    // order of classes in C1C2.
    f[int(InverseRowClasses::C4C1)](out, out + 8, b, b + 8);
    f[int(InverseRowClasses::C2C3)](out + 16, out + 24, b + 16, b + 24);
    f[int(InverseRowClasses::C4C3)](out + 32, out + 40, b + 32, b + 40);
    f[int(InverseRowClasses::C1C2)](out + 56, out + 48, b + 56, b + 48);
  });
}
void BM_ForwardDCTRowPairQuantize(benchmark::State& s) {
  const auto& f = Set(int(s.range(0))).forwardDCTRowPairQuantize;
  alignas(16) static int16_t out[64];
  RunBlocks(s, [&f](int16_t* b, const int16_t* t) {
    using DCTCodec::ForwardRows;
    // The four calls use each of the eight rows once. All receive the start of out and of the
    // table, not a row offset.
    f[int(ForwardRows::R0R4)](out, t, b, b + 32);
    f[int(ForwardRows::R2R6)](out, t, b + 16, b + 48);
    f[int(ForwardRows::R1R7)](out, t, b + 8, b + 56);
    f[int(ForwardRows::R3R5)](out, t, b + 24, b + 40);
  });
}
// One 8x8 chroma plane's horizontal stage per block.
void BM_InterpolateChromaRows(benchmark::State& s) {
  auto f = Set(int(s.range(0))).interpolateChromaRows;
  alignas(16) static int16_t out[128];
  RunBlocks(s, [f](int16_t* b, const int16_t*) {
    // Each call takes two rows of eight values and moves 32 values on in out, so the four calls
    // span its 128 entries.
    for (int j = 0; j < 4; ++j) f(b + 16 * j, b + 16 * j + 8, out + 32 * j);
  });
}
void BM_DCT248Forward(benchmark::State& s) {
  // This transform has a kernel table of its own, so the choice does not go through Set.
  auto f = s.range(0) == 0 ? IppDCT248::ForwardPlain : IppDCT248::ActiveKernels().forward;
  RunBlocks(s, [f](int16_t* b, const int16_t*) { f(b); });
}

// Macroblock transfers: 256 macroblocks per iteration.
template <typename F>
void RunMacroblocks(benchmark::State& s, F f) {
  Data& d = D();
  for (auto _ : s) {
    // Alternates between two areas of 768 values, 12 blocks each, while the frame bytes stay the
    // same ones.
    for (int i = 0; i < 256; ++i) f(d.work.data() + 768 * (i % 2), d.frame.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 256);
}
void BM_LoadMCU420FromVUYA(benchmark::State& s) {
  auto f = Set(int(s.range(0))).loadMCU420FromVUYA;
  // 16 pixels of four bytes make a line of 64 bytes, so 16 lines use the first 1024 bytes of the
  // frame buffer.
  int32_t stride = 64;
  RunMacroblocks(s, [f, &stride](int16_t* m, uint8_t* fr) {
    const uint8_t* p = fr;
    f(m, m, &p, &stride, 16);
  });
}
void BM_LoadMCU420FromPlanar(benchmark::State& s) {
  auto f = Set(int(s.range(0))).loadMCU420FromPlanar;
  int32_t strides[3] = {64, 32, 32};
  RunMacroblocks(s, [f, &strides](int16_t* m, uint8_t* fr) {
    // Luma takes 16 lines of 64 bytes, up to byte 1024 where the first chroma plane starts. Eight
    // chroma lines of 32 bytes end at 1280, clear of the second plane at 1536.
    const uint8_t* p[3] = {fr, fr + 1024, fr + 1536};
    f(m, m, p, strides, 16);
  });
}
void BM_StoreMCU420ToPlanarRows(benchmark::State& s) {
  auto f = Set(int(s.range(0))).storeMCU420ToPlanarRows;
  int32_t strides[3] = {64, 32, 32};
  RunMacroblocks(s, [f, &strides](int16_t* m, uint8_t* fr) {
    uint8_t* p[3] = {fr, fr + 1024, fr + 1536};
    // The luma of a macroblock is four blocks of 64 values, so chroma is passed from m + 256.
    f(16, m, m + 256, p, strides, false);
  });
}
void BM_LoadMCU420FromBGRA(benchmark::State& s) {
  auto f = Set(int(s.range(0))).loadMCU420FromBGRA;
  int32_t stride = 64;
  RunMacroblocks(s, [f, &stride](int16_t* m, uint8_t* fr) {
    const uint8_t* p = fr;
    f(m, m, &p, &stride, 16);
  });
}
void BM_LoadMCU422FromPacked422(benchmark::State& s) {
  auto f = Set(int(s.range(0))).loadMCU422FromPacked422;
  // Packed 4:2:2 has two bytes a pixel, so 16 pixels make 32 bytes.
  int32_t stride = 32;
  RunMacroblocks(s, [f, &stride](int16_t* m, uint8_t* fr) {
    const uint8_t* p = fr;
    f(m, m, &p, &stride, 16);
  });
}
void BM_StoreMCU420ToVUYASmooth(benchmark::State& s) {
  auto f = Set(int(s.range(0))).storeMCU420ToVUYASmooth;
  int32_t stride = 64;
  RunMacroblocks(s, [f, &stride](int16_t* m, uint8_t* fr) {
    uint8_t* const p = fr;
    f(16, nullptr, m, m + 256, &p, &stride);
  });
}
void BM_StoreMCU422ToPacked422(benchmark::State& s) {
  auto f = Set(int(s.range(0))).storeMCU422ToPacked422;
  RunMacroblocks(s, [f](int16_t* m, uint8_t* fr) { f(16, m, m, fr, 32); });
}
void BM_SmoothChromaSeamRows(benchmark::State& s) {
  auto f = Set(int(s.range(0))).smoothChromaSeamRows;
  // Starts one line down, so there is a line above the seam to read.
  RunMacroblocks(s, [f](int16_t*, uint8_t* fr) { f(16, fr + 64, 64); });
}
void BM_SmoothChromaSeamColumns(benchmark::State& s) {
  auto f = Set(int(s.range(0))).smoothChromaSeamColumns;
  // Starts in the middle of the 64-byte line, leaving pixels on both sides of the seam.
  RunMacroblocks(s, [f](int16_t*, uint8_t* fr) { f(16, fr + 32, 64); });
}

// Argument 0: the plain reference; 1: the process table's choice.
BENCHMARK(BM_ForwardDCTQuantize)->Arg(0)->Arg(1);
// Arg appends /0 and /1 to the names, and the peers rule below relies on both: BM_Requantize/1 is
// compared with BM_Requantize/0. A new kernel therefore needs both arguments.
BENCHMARK(BM_DequantizeInverseDCT)->Arg(0)->Arg(1);
BENCHMARK(BM_Requantize)->Arg(0)->Arg(1);
BENCHMARK(BM_FieldBlockMask)->Arg(0)->Arg(1);
BENCHMARK(BM_InverseDCTRowPair)->Arg(0)->Arg(1);
BENCHMARK(BM_ForwardDCTRowPairQuantize)->Arg(0)->Arg(1);
BENCHMARK(BM_InterpolateChromaRows)->Arg(0)->Arg(1);
BENCHMARK(BM_DCT248Forward)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadMCU420FromVUYA)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadMCU420FromPlanar)->Arg(0)->Arg(1);
BENCHMARK(BM_StoreMCU420ToPlanarRows)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadMCU420FromBGRA)->Arg(0)->Arg(1);
BENCHMARK(BM_LoadMCU422FromPacked422)->Arg(0)->Arg(1);
BENCHMARK(BM_StoreMCU420ToVUYASmooth)->Arg(0)->Arg(1);
BENCHMARK(BM_StoreMCU422ToPacked422)->Arg(0)->Arg(1);
BENCHMARK(BM_SmoothChromaSeamRows)->Arg(0)->Arg(1);
BENCHMARK(BM_SmoothChromaSeamColumns)->Arg(0)->Arg(1);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers("(BM_\\w+)/1 => \\1/0");

BENCHMARK_MAIN();
