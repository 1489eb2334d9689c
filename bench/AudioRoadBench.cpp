// The audio getters' hot paths against plain library baselines on the same
// input: a 4096-sample stereo read straddling a block boundary, answered from
// the memory cache of decoded blocks, against memcpy of the same floats; and
// the peak reduction of a 65536-sample stereo block against
// std::minmax_element per group of 256.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchPeers.h"
#include "kw/MediaCache.h"
#include "olm/CpuFeatures.h"
#include "source/AudioBlockCopy.h"
#include "source/PeakAudio.h"

namespace {

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRead = 4096;
// With 65536-sample blocks this is 63488, so a read takes samples 63488 to 65535 of block 0 and
// then samples 0 to 2047 of block 1.
constexpr uint32_t kFirst = 65536 - kRead / 2;  // half in block 0, half in block 1

// The sine's argument counts samples from the start of block 0, not of the block itself, so block
// 1 carries on where block 0 ends without a step. Channel 1 runs at twice channel 0's frequency,
// and the 0.5 amplitude keeps values within half of full scale.
std::shared_ptr<Pk::AudioBuffer> MakeBlock(uint32_t b) {
  auto block = std::make_shared<Pk::AudioBuffer>(65536, true);
  block->Init(kChannels, 65536);
  for (uint32_t c = 0; c < kChannels; ++c)
    for (uint32_t i = 0; i < 65536; ++i)
      block->GetChannel(c)[i] = float(0.5 * std::sin(0.001 * (i + 65536.0 * b) * (c + 1)));
  return block;
}

using BlockCache = Kw::MediaCache<uint32_t, std::shared_ptr<Pk::AudioBuffer>>;

void BM_GetAudioMemoryHit(benchmark::State& state) {
  BlockCache cache(4);
  // Both blocks go in before the timed loop, so their generation is not measured.
  cache.Insert(0, MakeBlock(0), 65536);
  cache.Insert(1, MakeBlock(1), 65536);
  Pk::AudioBuffer out(kRead, true);
  out.Init(kChannels, kRead);
  // Returns an empty pointer if Find leaves found unset. The shared_ptr is handed back by value,
  // so its handling is part of the measured time.
  const ZelMedia::AudioBlockLookup lookup = [&](uint32_t b) {
    std::shared_ptr<Pk::AudioBuffer> found;
    cache.Find(b, found);
    return found;
  };
  const ZelMedia::AudioBlockPosition start{kFirst, 0, kFirst};
  for (auto _ : state) {
    auto r = ZelMedia::CopyAudioFromBlocks(out, kChannels, start, 4, lookup);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.GetChannel(0)[kRead - 1]);
  }
  // One iteration delivers 4096 x 2 x 4 = 32768 bytes. The memcpy baseline uses the same formula,
  // which keeps the two rates comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * kRead * kChannels * sizeof(float));
}
BENCHMARK(BM_GetAudioMemoryHit);

void BM_MemcpyFloats(benchmark::State& state) {
  auto b0 = MakeBlock(0), b1 = MakeBlock(1);
  std::vector<std::vector<float>> out(kChannels, std::vector<float>(kRead));
  // 65536 - 63488 = 2048: the first copy fills out[c][0..2047] from block 0 and the second fills
  // the other 2048 from block 1.
  const uint32_t head = 65536 - kFirst;
  for (auto _ : state) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      std::memcpy(out[c].data(), b0->GetChannel(c) + kFirst, head * sizeof(float));
      std::memcpy(out[c].data() + head, b1->GetChannel(c), (kRead - head) * sizeof(float));
    }
    benchmark::DoNotOptimize(out[0][kRead - 1]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRead * kChannels * sizeof(float));
}
BENCHMARK(BM_MemcpyFloats);

void ReduceBench(benchmark::State& state, bool simd) {
  auto block = MakeBlock(0);
  auto scratch = Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
  scratch->Resize(kChannels, ZelMedia::kPeaksPerBlock);
  // The switch outlives this function, so it is cleared again after the loop; otherwise benchmarks
  // run later in the same process would inherit the plain path.
  Olm::ForceNoSIMD(!simd);
  for (auto _ : state) {
    ZelMedia::ReducePeaks(*block, *scratch);
    benchmark::DoNotOptimize(scratch->GetChannel(1)[255]);
  }
  Olm::ForceNoSIMD(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536 * kChannels * sizeof(float));
}
void BM_ReducePeaks(benchmark::State& state) { ReduceBench(state, true); }
void BM_ReducePeaksPlain(benchmark::State& state) { ReduceBench(state, false); }
BENCHMARK(BM_ReducePeaks);
BENCHMARK(BM_ReducePeaksPlain);

void BM_MinMaxElement(benchmark::State& state) {
  auto block = MakeBlock(0);
  std::vector<std::vector<uint32_t>> entries(kChannels, std::vector<uint32_t>(256));
  for (auto _ : state) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      const float* s = block->GetChannel(c);
      for (uint32_t g = 0; g < 256; ++g) {
        // Group 255 covers samples 65280 to 65535, the end of the block. minmax_element returns
        // the minimum first while MakePeakEntry is given the maximum first, hence the swapped
        // order below.
        auto [mn, mx] = std::minmax_element(s + g * 256, s + g * 256 + 256);
        entries[c][g] = ZelMedia::MakePeakEntry(ZelMedia::PeakValue(*mx), ZelMedia::PeakValue(*mn));
      }
    }
    benchmark::DoNotOptimize(entries[1][255]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536 * kChannels * sizeof(float));
}
BENCHMARK(BM_MinMaxElement);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_GetAudioMemoryHit => BM_MemcpyFloats; BM_ReducePeaks(Plain)? => BM_MinMaxElement");

BENCHMARK_MAIN();
