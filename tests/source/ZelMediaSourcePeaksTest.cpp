// Peaks of a source's audio against the render-node simulator, with the disk
// cache in a temporary documents folder: every entry is compared with the
// peaks of the signal both sides make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "AudioTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "source/AudioPrefetchRequest.h"
#include "source/PeakAudio.h"
#include "source/ZelMediaSource.h"
#include "support/AudioSignal.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using moxcore::utility::RecycledMemory;
using ZelMedia::ZelMediaSource;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;

constexpr uint32_t kBlock = ZelMedia::kAudioBlockSamples;
const AudioAsset& kAsset = kStereoPCMxAsset;

// Treats each sample as a frame: the ticks of one second divided by the sample rate give the ticks
// per sample.
moxmediatypes::FrameRate Rate() {
  return moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / kAsset.rate);
}
// One peak entry covers 256 samples, so its frame lasts 256 times as long as a sample.
moxmediatypes::FrameRate PeakRate() {
  return moxmediatypes::FrameRate::Create(Rate().GetTicksPerFrame() * 256);
}
// Multiplies whole ticks per entry in 64 bits, so an entry number maps to its start without
// rounding.
TickTime EntryTime(int64_t entry) {
  return TickTime::TicksToTime(entry * PeakRate().GetTicksPerFrame());
}

// The entries of block b of channel c, as the signal's samples give them;
// `samples` of the block hold audio, the rest of its groups none.
std::vector<uint32_t> ExpectedPeaks(uint32_t b, uint32_t c, uint32_t samples = kBlock) {
  const AudioChannels block = AudioSignalBlock(kAsset.rate, kAsset.channels, kAsset.samples, b);
  // Starts from zeros, which is also what a group without audio must hold in the result.
  std::vector<uint32_t> out(256, 0);
  // Stops at the first group that starts at or past the end of the audio. With 1000 samples,
  // groups 0 to 3 are filled and entries 4 to 255 stay 0.
  for (uint32_t g = 0; g * 256 < samples; ++g) {
    const auto first = block[c].begin() + g * 256;
    // The last group may be short: for 1000 samples, group 3 starts at 768 and covers 232. The
    // loop condition keeps the subtraction from going below zero.
    const auto [lo, hi] = std::minmax_element(first, first + std::min(256u, samples - g * 256));
    out[g] = ZelMedia::MakePeakEntry(ZelMedia::PeakValue(*hi), ZelMedia::PeakValue(*lo));
  }
  return out;
}

class ZelMediaSourcePeaks : public LiveAudioTest {
 protected:
  SourceRef Online() { return OnlineSource(kAsset.name); }
  size_t Prefetches() { return SimCalls(*mFixture->Node(), "PrefetchAudio").size(); }
  // Builds the keys from the source's own audio identifier for the block's start time, so the test
  // reads and writes the very item the source uses. The block number is widened before multiplying
  // to avoid a 32-bit overflow.
  static void PeakKeys(ZelMediaSource& s, uint32_t b, Kw::ImmutableString& key,
                       Kw::ImmutableString& sub) {
    const TickTime t = TickTime::TicksToTime(int64_t(b) * kBlock * Rate().GetTicksPerFrame());
    ZelMedia::Cache::CreatePeakCacheItemKey(s.GetIdentifierForSourceAudio(t, Rate(), b), key, sub);
  }
  static size_t PeakItemSize(ZelMediaSource& s, uint32_t b) {
    Kw::ImmutableString key, sub;
    PeakKeys(s, b, key, sub);
    RecycledMemory::Ptr out;
    auto cache = ZelMedia::ZelCluster::GetInstance()->GetAudioCache();
    // A read that did not complete and one without data both count as size 0, so a missing item
    // fails the size checks instead of crashing them.
    if (cache->Read(key, sub, out, {}) != Kw::kDataCacheReadCompleted || !out) return 0;
    return out->GetSize();
  }
  // "" when the result holds, from entry `first` of the asset on, the
  // expected entries of every channel (0 past the asset's blocks).
  static std::string Compare(const Pk::IAudioWaveformBuffer& result, uint64_t first,
                             uint32_t shortBlock = ~0u, uint32_t shortSamples = kBlock) {
    // Keeps the expected entries per block and channel, since making them generates the whole
    // block's signal again.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> expected;
    for (uint32_t c = 0; c < kAsset.channels; ++c)
      for (uint64_t i = 0; i < result.GetNumEntries(); ++i) {
        const uint64_t entry = first + i;
        // Each block holds 256 entries. Entry 300 of the asset is therefore entry 44 of block 1.
        const uint32_t b = uint32_t(entry / 256);
        auto it = expected.find({b, c});
        if (it == expected.end())
          it = expected
                   .emplace(std::make_pair(b, c),
                            ExpectedPeaks(b, c, b == shortBlock ? shortSamples : kBlock))
                   .first;
        // The asset has four blocks, so entries from 1024 on must be 0. A request for 200 entries
        // from entry 968 gets 56 with audio and 144 zeros.
        const uint32_t want = b < 4 ? it->second[entry % 256] : 0;
        if (result.GetChannel(c)[i] != want)
          return "channel " + std::to_string(c) + " entry " + std::to_string(entry) + ": " +
                 std::to_string(result.GetChannel(c)[i]) + ", expected " + std::to_string(want);
      }
    return "";
  }
};

TEST_F(ZelMediaSourcePeaks, ReducedOnceAndThenReadFromDisk) {
  struct Row {
    const char* name;
    int64_t first;  // entry of the asset
    uint64_t count;
    bool fetches;  // audio is asked of the node
  } rows[] = {
      {"one stereo block", 0, 256, true},
      {"again from disk, no audio fetched", 0, 256, false},
      {"from the middle of a block into the next", 100, 300, true},
      {"a count past the end leaves zeros", 3 * 256 + 200, 200, true},
  };
  // The order of the rows matters: the second finds the item the first stored. The third takes 156
  // entries from block 0 and 144 from block 1, which is not stored yet, so audio is fetched again.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row makes its own source, so what the second row finds has outlived the source that
    // computed it.
    SourceRef s = Online();
    const size_t before = Prefetches();
    auto result = s->GetPeakAudio(0, EntryTime(row.first), PeakRate(), row.count);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->GetNumChannels(), 2u);
    ASSERT_EQ(result->GetNumEntries(), row.count);
    EXPECT_EQ(Compare(*result, uint64_t(row.first)), "");
    EXPECT_EQ(Prefetches() > before, row.fetches);
    const uint32_t firstBlock = uint32_t(row.first / 256);
    // Two channels of 256 entries at 4 bytes each make 2048 bytes.
    EXPECT_EQ(PeakItemSize(*s, firstBlock), 2048u) << "channel after channel, 1024 bytes each";
  }
  auto calls = SimCalls(*mFixture->Node(), "PrefetchAudio");
  ASSERT_FALSE(calls.empty());
  // The audio fetched for peaks is asked for at a priority of -1000.
  EXPECT_EQ(calls.front().priority, -1000);
}

TEST_F(ZelMediaSourcePeaks, ItemsOfAnotherLengthAndShortBlocksAreMadeAgain) {
  {
    SCOPED_TRACE("a wrong-length item is recomputed and overwritten");
    SourceRef s = Online();
    Kw::ImmutableString key, sub;
    PeakKeys(*s, 0, key, sub);
    // Plants 100 bytes under the key of block 0, where a whole item has 2048. The length gives it
    // away, and the size check below shows that the new item replaced it.
    ZelMedia::ZelCluster::GetInstance()->GetAudioCache()->Store(
        key, sub, RecycledMemory::CreateFromVector(std::vector<uint8_t>(100, 0x7F)));
    auto result = s->GetPeakAudio(0, EntryTime(0), PeakRate(), 256);
    EXPECT_EQ(Compare(*result, 0), "");
    EXPECT_EQ(PeakItemSize(*s, 0), 2048u);
  }
  {
    SCOPED_TRACE("a short last block leaves no entries of the block before it");
    SourceRef s = Online();
    // Brings block 2 into memory before the fault is scripted. Otherwise the one faulty answer
    // could go to block 2 instead of block 3.
    s->PrefetchAudio(TickTime::TicksToTime(2 * int64_t(kBlock) * Rate().GetTicksPerFrame()), 10);
    ASSERT_TRUE(s->IsAudioBlockInMemory(2));
    auto script = ser::MakeObject();
    ser::AddToObject(script, "method", ser::MakeValue("PrefetchAudio"));
    ser::AddToObject(script, "fault", ser::MakeValue("shortsize"));
    ser::AddToObject(script, "count", ser::MakeValue(int64_t(1)));
    ASSERT_TRUE(mFixture->Node()->Script(script));
    auto result = s->GetPeakAudio(0, EntryTime(2 * 256), PeakRate(), 512);
    // Asks for blocks 2 and 3 together, with 1000 samples expected in block 3. Anything left over
    // from the full block 2 would show in the entries that must be zero.
    EXPECT_EQ(Compare(*result, 2 * 256, 3, 1000), "");
  }
}

TEST_F(ZelMediaSourcePeaks, ReadCompletingAfterTheWaitTouchesOnlyWhatItShares) {
  SourceRef s = Online();
  // Reduced once, so that its item is on disk.
  ASSERT_EQ(Compare(*s->GetPeakAudio(0, EntryTime(0), PeakRate(), 256), 0), "");
  // Flushes the cache so that the later read finds a stored item and not one still waiting to be
  // written.
  ZelMedia::ZelCluster::GetInstance()->GetAudioCache()->Flush();
  Kw::ImmutableString key, sub;
  PeakKeys(*s, 0, key, sub);
  TraceCapture traces("ZelMediaSource.Audio=6");
  // The read fails late, so that its end shows in the trace.
  Kw::SetDataCacheReadDelayForTesting(key, std::chrono::milliseconds(5600));
  Kw::SetDataCacheReadFailureForTesting(key, true);
  {
    // This source is released at the end of the scope, while the delayed read may still be
    // running, so its completion must not depend on the source.
    SourceRef fresh = Online();
    auto result = fresh->GetPeakAudio(0, EntryTime(0), PeakRate(), 256);
    EXPECT_EQ(Compare(*result, 0), "") << "the block is reduced again after the wait";
  }
  // Waiting for the trace also keeps the capture and the fixture alive until the late read has
  // ended.
  ASSERT_TRUE(WaitUntil([&] {
    return traces.Count("ReceiveCachedPeakBuffer Error getting cached buffer: ", "", 0) == 1;
  }));
}

}  // namespace
