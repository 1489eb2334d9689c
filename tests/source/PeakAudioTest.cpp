#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/KernelChecker.h"
#include "source/PeakAudio.h"

namespace {

using ZelMedia::MakePeakEntry;

TEST(PeakValue, ClampsScalesAndRoundsAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    int16_t value;
  };
  const Case cases[] = {{1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                        {1.0f, 32767}, {0.0f, 0},       {-0.0f, 0},    {nan, 0},
                        {inf, 32767},  {-inf, -32767},  {1e-6f, 0},    {-0.25f, -8192}};
  for (const Case& c : cases) EXPECT_EQ(ZelMedia::PeakValue(c.sample), c.value) << c.sample;
}

Olm::InterfaceRef<Pk::IAudioWaveformBuffer> Scratch(uint32_t channels) {
  auto s = Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
  EXPECT_EQ(s->Resize(channels, ZelMedia::kPeaksPerBlock), 0);
  return s;
}

// Group g of channel c peaks at (g + c) / 1024 and dips to -(g / 2048); one
// sample of the last group is NaN.
void FillBlock(Pk::AudioBuffer& block, uint32_t channels, uint32_t samples) {
  block.Init(channels, samples);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < samples; ++i) {
      const uint32_t g = i / 256;
      float v = 0;
      if (i % 256 == 3) v = float(g + c) / 1024;
      if (i % 256 == 9) v = -float(g) / 2048;
      if (i == samples - 1) v = std::numeric_limits<float>::quiet_NaN();
      block.GetChannel(c)[i] = v;
    }
}

// The item layout is frozen: channel after channel, 256 entries each, an
// entry the little-endian maximum and then the minimum.
TEST(PeakItem, StereoBlockGivesTheFrozenLayout) {
  Pk::AudioBuffer block(65536, true);
  FillBlock(block, 2, 65536);
  auto scratch = Scratch(2);
  ZelMedia::ReducePeaks(block, *scratch);
  const auto item = ZelMedia::EncodePeakItem(*scratch, 2);
  ASSERT_EQ(item.size(), 2048u);
  auto at = [&](uint32_t c, uint32_t g, uint32_t byte) { return item[c * 1024 + g * 4 + byte]; };
  // Channel 0, group 0: max 0 (the sample at 3 is 0/1024), min 0.
  EXPECT_EQ(at(0, 0, 0), 0x00);
  EXPECT_EQ(at(0, 0, 2), 0x00);
  // Channel 1, group 16: max 17/1024 * 32767 = 543.97 -> 544 (0x0220); min -16/2048 -> -256
  // (0xFF00).
  EXPECT_EQ(at(1, 16, 0), 0x20);
  EXPECT_EQ(at(1, 16, 1), 0x02);
  EXPECT_EQ(at(1, 16, 2), 0x00);
  EXPECT_EQ(at(1, 16, 3), 0xFF);
  // The NaN in the last group counts as 0; the peaks around it stand.
  EXPECT_EQ(ZelMedia::PeakEntryMax(scratch->GetChannel(0)[255]),
            ZelMedia::PeakValue(255.0f / 1024));
  EXPECT_EQ(ZelMedia::PeakEntryMin(scratch->GetChannel(0)[255]),
            ZelMedia::PeakValue(-255.0f / 2048));

  auto back = Scratch(2);
  ASSERT_TRUE(ZelMedia::DecodePeakItem(item.data(), item.size(), 2, *back));
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t g = 0; g < 256; ++g) EXPECT_EQ(back->GetChannel(c)[g], scratch->GetChannel(c)[g]);
}

TEST(PeakItem, AnyOtherLengthCountsAsMissing) {
  auto scratch = Scratch(2);
  scratch->GetChannel(0)[0] = 77;
  const std::vector<uint8_t> bytes(3072, 0x11);
  for (size_t size : {0u, 1024u, 2047u, 2049u, 3072u})
    EXPECT_FALSE(ZelMedia::DecodePeakItem(bytes.data(), size, 2, *scratch)) << size;
  EXPECT_FALSE(ZelMedia::DecodePeakItem(bytes.data(), 3072, 3, *scratch));  // scratch too narrow
  EXPECT_EQ(scratch->GetChannel(0)[0], 77u);
}

// A short block after a full one leaves no entry of the full one behind, and
// a partial last group is reduced over the samples it has.
TEST(ReducePeaks, ShortBlockLeavesNoStaleEntries) {
  auto scratch = Scratch(2);
  Pk::AudioBuffer full(65536, true);
  FillBlock(full, 2, 65536);
  ZelMedia::ReducePeaks(full, *scratch);
  ASSERT_NE(scratch->GetChannel(1)[200], 0u);

  Pk::AudioBuffer shortBlock(65536, true);
  shortBlock.Init(1, 300);  // one channel, a group and 44 samples
  for (uint32_t i = 0; i < 300; ++i) shortBlock.GetChannel(0)[i] = 0.0f;
  shortBlock.GetChannel(0)[299] = 0.5f;
  ZelMedia::ReducePeaks(shortBlock, *scratch);
  EXPECT_EQ(scratch->GetChannel(0)[0], MakePeakEntry(0, 0));
  EXPECT_EQ(scratch->GetChannel(0)[1], MakePeakEntry(16384, 0));
  for (uint32_t g = 2; g < 256; ++g) ASSERT_EQ(scratch->GetChannel(0)[g], 0u) << g;
  for (uint32_t g = 0; g < 256; ++g) ASSERT_EQ(scratch->GetChannel(1)[g], 0u) << g;
}

// The SIMD form against the plain one on random samples of every kind,
// counts that end inside a group included.
TEST(ReducePeaks, SSE2FormMatchesThePlainOne) {
  SCOPED_TRACE(zelkernels::SeedText());
  std::mt19937 rng(zelkernels::Seed());
  std::uniform_real_distribution<float> wide(-3.0f, 3.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            1.0f,
                            -1.0f};
  for (int round = 0; round < 40; ++round) {
    const uint32_t count = round < 4 ? 65536 : 1 + rng() % 65536;
    // The samples end at the allocation's end, so a read past them shows under ASan.
    std::vector<float> samples(count);
    for (float& v : samples)
      v = rng() % 50 == 0 ? specials[rng() % 6] : wide(rng) * (rng() % 2 ? 1 : 0.001f);
    if (round == 1)
      for (float& v : samples) v = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint32_t> plain(256, 0xDEADBEEF), sse2(256, 0xDEADBEEF);
    ZelMedia::ReducePeakGroupsPlain(samples.data(), count, plain.data());
    ZelMedia::ReducePeakGroupsSSE2(samples.data(), count, sse2.data());
    ASSERT_EQ(plain, sse2) << "count " << count;
    const uint32_t groups = (count + 255) / 256;
    for (uint32_t g = groups; g < 256; ++g)
      ASSERT_EQ(plain[g], 0xDEADBEEF) << "wrote past the groups";
  }
}

struct Clocks {
  static inline bool fineWorks = true;
  static inline int64_t fineNs = 0, coarseMs = 0;
  static bool Fine(int64_t& ns) {
    ns = fineNs;
    return fineWorks;
  }
  static int64_t Coarse() { return coarseMs; }
};

TEST(AudioStopwatch, CoarseClockDecidesWhenTheFineOneIsOffOrUnusable) {
  struct Case {
    const char* name;
    bool fineWorks;
    int64_t fineEndNs, coarseEndMs;
    double seconds;
  };
  const Case cases[] = {
      {"clocks agree: the fine one", true, 1'200'000'000, 1000, 1.2},
      {"clocks disagree by more than 0.5 s", true, 2'000'000'000, 1000, 1.0},
      {"fine clock unusable", false, 5'000'000'000, 1000, 1.0},
      {"time ran backwards", true, -1'000'000'000, -1000, 0.0},
  };
  for (const Case& c : cases) {
    Clocks::fineWorks = c.fineWorks;
    Clocks::fineNs = 0;
    Clocks::coarseMs = 0;
    ZelMedia::AudioStopwatch w(&Clocks::Fine, &Clocks::Coarse);
    w.Start();
    Clocks::fineNs = c.fineEndNs;
    Clocks::coarseMs = c.coarseEndMs;
    EXPECT_DOUBLE_EQ(w.ElapsedSeconds(), c.seconds) << c.name << " (running)";
    w.Stop();
    Clocks::fineNs += 9'000'000'000;  // a stopped watch no longer moves
    Clocks::coarseMs += 9000;
    EXPECT_DOUBLE_EQ(w.ElapsedSeconds(), c.seconds) << c.name;
  }
  ZelMedia::AudioStopwatch real;
  real.Start();
  real.Stop();
  EXPECT_GE(real.ElapsedSeconds(), 0.0);
  EXPECT_LT(real.ElapsedSeconds(), 0.5);
}

}  // namespace

namespace {

// Block b's peaks: entry g of channel c is (b << 16 | c << 8 | g), so every
// copied entry names where it came from.
bool Peaks(uint32_t b, Pk::IAudioWaveformBuffer& scratch) {
  if (b == 2) return false;  // a block whose peaks cannot be had
  for (uint32_t c = 0; c < scratch.GetNumChannels(); ++c)
    for (uint32_t g = 0; g < 256; ++g) scratch.GetChannel(c)[g] = (b << 16) | (c << 8) | g;
  return true;
}

TEST(CopyPeaksFromBlocks, WalksBlocksFromAnEntryInsideTheFirst) {
  struct Case {
    const char* name;
    uint32_t startBlock, startEntry;
    uint64_t count, resultEntries;
    uint32_t lastBlock;
  };
  const Case cases[] = {
      {"inside one block", 0, 10, 20, 20, 0},
      {"from the middle across four blocks", 0, 200, 600, 600, 3},
      {"past the last block", 3, 100, 400, 400, 3},
      {"more asked than the result holds", 1, 0, 1000, 300, 2},
      {"starting past the end", 9, 0, 10, 10, 9},
  };
  for (const Case& k : cases) {
    auto result = Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
    ASSERT_EQ(result->Resize(2, k.resultEntries), 0);
    auto scratch = Scratch(2);
    auto r = ZelMedia::CopyPeaksFromBlocks(*result, k.startBlock, k.startEntry, k.count, 4,
                                           *scratch, &Peaks);
    EXPECT_EQ(r.lastBlock, k.lastBlock) << k.name;
    for (uint32_t c = 0; c < 2; ++c)
      for (uint64_t i = 0; i < k.resultEntries; ++i) {
        const uint64_t pos = k.startEntry + i;
        const uint32_t b = k.startBlock + uint32_t(pos / 256), g = uint32_t(pos % 256);
        const uint32_t want = (b >= 4 || b == 2) ? 0 : (b << 16) | (c << 8) | g;
        ASSERT_EQ(result->GetChannel(c)[i], want) << k.name << " channel " << c << " entry " << i;
      }
  }
}

}  // namespace
