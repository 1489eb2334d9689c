/*
 * Tests copying a range of samples from cached blocks of 65536 samples into a host buffer, and the
 * choice AudioSpringWanted makes from the playback state. Blocks plays both the memory cache and
 * the node: a lookup reads its memory map, and a fetch notes what was asked and puts the node's
 * block into memory, where a later lookup finds it. The output is filled with a nonzero value
 * before each copy and then compared with the signal generated for the same samples, or with
 * zeros, so leftovers show.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "source/AudioBlockCopy.h"
#include "support/AudioSignal.h"

namespace {

using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;
using ZelMedia::AudioBlockPosition;

const zeltest::AudioAsset& kAsset = zeltest::kStereoPCMxAsset;
constexpr uint32_t kBlocks = 4;  // the asset is 3 blocks and a part

// Builds block b of the asset's signal in stereo. A smaller samples value makes a short block that
// holds only the start of the signal; it must not exceed the generated length, since copy_n checks
// nothing.
std::shared_ptr<Pk::AudioBuffer> Block(uint32_t b, uint32_t samples = 65536) {
  auto buffer = std::make_shared<Pk::AudioBuffer>(65536, true);
  buffer->Init(2, samples);
  const auto signal = zeltest::AudioSignalBlock(kAsset.rate, 2, kAsset.samples, b);
  for (uint32_t c = 0; c < 2; ++c) std::copy_n(signal[c].begin(), samples, buffer->GetChannel(c));
  return buffer;
}

// The memory cache of a test, and a node that fills it when asked.
struct Blocks {
  std::map<uint32_t, std::shared_ptr<Pk::AudioBuffer>> memory;
  std::map<uint32_t, std::shared_ptr<Pk::AudioBuffer>> node;
  std::vector<std::pair<uint32_t, uint64_t>> fetched;  // block, first sample
  // The returned function keeps a pointer to this object, so the Blocks must outlive it; the same
  // holds for Fetch.
  ZelMedia::AudioBlockLookup Lookup() {
    return [this](uint32_t b) {
      auto it = memory.find(b);
      return it == memory.end() ? nullptr : it->second;
    };
  }
  ZelMedia::AudioBlockFetch Fetch() {
    // The request is noted before the node is consulted, so fetched also lists blocks the node
    // could not give.
    return [this](uint32_t b, uint64_t first, uint32_t) {
      fetched.emplace_back(b, first);
      // A block the node lacks leaves memory unchanged, which is how a test keeps a block missing
      // even after its fetch.
      if (node.count(b)) memory[b] = node[b];
    };
  }
};

// Sizes the buffer, fills each channel with -7 and returns the same object, so the call can stand
// inside the argument list of the copy. A sample the copy forgets then reads -7 and cannot pass
// for silence.
Pk::AudioBuffer& Out(Pk::AudioBuffer& out, uint32_t channels, uint32_t samples) {
  out.Init(channels, samples);
  for (uint32_t c = 0; c < channels; ++c)
    std::fill_n(out.GetChannel(c), samples, -7.0f);  // what a reused host buffer holds
  return out;
}

// The pointers are borrowed from the buffer and must not be used after it is gone.
std::vector<const float*> Pointers(const Pk::AudioBuffer& b) {
  std::vector<const float*> p;
  for (uint32_t c = 0; c < b.GetNumChannels(); ++c) p.push_back(b.GetChannel(c));
  return p;
}

// A block is 65536 samples, so the low 16 bits are the offset and the bits above them the block
// index: sample 64536 is block 0 at offset 64536, and sample 65536 is block 1 at offset 0.
AudioBlockPosition At(uint64_t sample) {
  return {sample, uint32_t(sample >> 16), uint32_t(sample & 0xFFFF)};
}

TEST(CopyAudioFromBlocks, StraddlingReadFetchesEachMissingBlockAtItsOwnFirstSample) {
  Blocks blocks;
  blocks.node = {{0, Block(0)}, {1, Block(1)}};
  Pk::AudioBuffer out(0, false);
  // The read covers samples 64536 to 68631: 1000 from block 0 and 3096 from block 1.
  const uint64_t first = 65536 - 1000;
  auto r = ZelMedia::CopyAudioFromBlocks(Out(out, 2, 4096), 2, At(first), kBlocks, blocks.Lookup(),
                                         blocks.Fetch());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.lastBlock, 1u);
  // Block 0 is asked for from the first sample of the read, not from the start of the block; block
  // 1 is asked for from its own start, 65536.
  EXPECT_EQ(blocks.fetched, (std::vector<std::pair<uint32_t, uint64_t>>{{0, first}, {1, 65536}}));
  EXPECT_EQ(zeltest::CompareAudioExact(zeltest::ExpectedAudio(kAsset, first, 4096), Pointers(out)),
            "");
  // One notification for the whole read, although two blocks took part.
  EXPECT_EQ(out.GetNotificationCount(), 1u);

  blocks.fetched.clear();  // a second read is a memory hit
  ZelMedia::CopyAudioFromBlocks(Out(out, 2, 4096), 2, At(first), kBlocks, blocks.Lookup(),
                                blocks.Fetch());
  EXPECT_TRUE(blocks.fetched.empty());
}

TEST(CopyAudioFromBlocks, PastTheLastBlockIsSilence) {
  Blocks blocks;
  blocks.memory = {{3, Block(3)}};
  Pk::AudioBuffer out(0, false);
  // Sample 262044 lies in block 3, 100 samples before its end, so the remaining 900 samples are
  // past every block.
  const uint64_t first = 4 * 65536 - 100;
  auto r = ZelMedia::CopyAudioFromBlocks(Out(out, 2, 1000), 2, At(first), kBlocks, blocks.Lookup(),
                                         blocks.Fetch());
  // Samples past the last block do not count as missing, so the read is still complete.
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.lastBlock, 3u);
  EXPECT_EQ(zeltest::CompareAudioExact(zeltest::ExpectedAudio(kAsset, first, 1000), Pointers(out)),
            "");  // the asset's own silence, then the silence past its blocks
  for (uint32_t i = 100; i < 1000; ++i) ASSERT_EQ(out.GetChannel(1)[i], 0.0f);

  // A request wholly past the end touches no block.
  r = ZelMedia::CopyAudioFromBlocks(Out(out, 2, 10), 2, At(9 * 65536), kBlocks, blocks.Lookup(),
                                    blocks.Fetch());
  // Block 9 is not in memory, so trying to get it would have left an entry here.
  EXPECT_TRUE(blocks.fetched.empty());
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(out.GetChannel(0)[i], 0.0f);
}

// A block that stays missing silences the whole request, the part already
// copied included, and the host is not told of samples.
TEST(CopyAudioFromBlocks, BlockMissingAfterItsFetchSilencesEverything) {
  Blocks blocks;
  blocks.memory = {{0, Block(0)}};
  Pk::AudioBuffer out(0, false);
  // Ten samples come from block 0 and 4086 are due from block 1, which is in neither map, so its
  // fetch changes nothing.
  auto r = ZelMedia::CopyAudioFromBlocks(Out(out, 2, 4096), 2, At(65536 - 10), kBlocks,
                                         blocks.Lookup(), blocks.Fetch());
  EXPECT_TRUE(r.silenced);
  EXPECT_FALSE(r.complete);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(out.GetChannel(c)[i], 0.0f);
  EXPECT_EQ(out.GetNotificationCount(), 0u);
}

// Without a fetch (the prefetched getters) a missing block is a silent part
// and the later blocks still come.
TEST(CopyAudioFromBlocks, WithoutFetchMissingPartsAreSilentAndTheRestCopied) {
  Blocks blocks;
  blocks.memory = {{0, Block(0)}, {2, Block(2)}};
  Pk::AudioBuffer out(0, false);
  // The 65556 samples are the last 10 of block 0, all 65536 of block 1 and the first 10 of block
  // 2.
  auto r = ZelMedia::CopyAudioFromBlocks(Out(out, 2, 65536 + 20), 2, At(65536 - 10), kBlocks,
                                         blocks.Lookup());
  EXPECT_FALSE(r.complete);
  // Only the missing part is blank, so this is not the silenced outcome, and the notification
  // checked below is still given.
  EXPECT_FALSE(r.silenced);
  EXPECT_EQ(r.lastBlock, 2u);
  auto want = zeltest::ExpectedAudio(kAsset, 65536 - 10, 65536 + 20);
  for (uint32_t c = 0; c < 2; ++c)
    std::fill(want[c].begin() + 10, want[c].begin() + 10 + 65536, 0.0f);
  EXPECT_EQ(zeltest::CompareAudioExact(want, Pointers(out)), "");
  EXPECT_EQ(out.GetNotificationCount(), 1u);
}

// A peer's short block, or a host buffer of more channels, never shows what
// the buffer held before: the parts no block holds are 0.
TEST(CopyAudioFromBlocks, CopiesAtMostWhatABlockHolds) {
  Blocks blocks;
  blocks.memory = {{0, Block(0, 1000)}, {1, Block(1)}};
  Pk::AudioBuffer out(0, false);
  ZelMedia::CopyAudioFromBlocks(Out(out, 3, 65536 + 50), 3, At(500), kBlocks, blocks.Lookup());
  auto want = zeltest::ExpectedAudio(kAsset, 500, 65536 + 50);
  // The read starts at sample 500 and block 0 holds 1000, so 500 samples are copied. Block 1
  // begins at output index 65536 - 500 = 65036, and the gap between is silence.
  for (uint32_t c = 0; c < 2; ++c) std::fill(want[c].begin() + 500, want[c].begin() + 65036, 0.0f);
  want.push_back(std::vector<float>(65536 + 50, 0.0f));  // the block has no third channel
  EXPECT_EQ(zeltest::CompareAudioExact(want, Pointers(out)), "");
}

TEST(AudioSpringWanted, OnlyWhilePlayingForwardInsideTheAsset) {
  // The two end times are one tick apart: 999 is still inside the asset, while 1000 is already its
  // end.
  const TickTime duration = TickTime::TicksToTime(1000), before = TickTime::TicksToTime(999);
  const pkRenderContext playing{3, 1.0, 1.0}, scrubbing{4, 1.0, 2.0}, paused{3, 1.0, 0.0},
      exporting{1, 1.0, 1.0};
  struct Case {
    const char* name;
    bool enabled;
    uint32_t lastBlock;
    bool nextInMemory;
    TickTime end;
    pkRenderContext context;
    bool want;
  };
  // The first two rows are wanted. Each later row changes a single argument of the first, so a
  // failing name points at the condition that broke. With four blocks, a last block of 3 has no
  // successor.
  const Case cases[] = {
      {"playing", true, 1, false, before, playing, true},
      {"intent 4", true, 1, false, before, scrubbing, true},
      {"switched off", false, 1, false, before, playing, false},
      {"no next block", true, 3, false, before, playing, false},
      {"next block in memory", true, 1, true, before, playing, false},
      {"ends at the asset's end", true, 1, false, duration, playing, false},
      {"rate 0", true, 1, false, before, paused, false},
      {"another intent", true, 1, false, before, exporting, false},
      {"no context", true, 1, false, before, pkRenderContext{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZelMedia::AudioSpringWanted(c.enabled, c.lastBlock, kBlocks, c.nextInMemory, c.end,
                                          duration, c.context),
              c.want)
        << c.name;
}

}  // namespace
