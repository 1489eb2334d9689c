/*
 * Tests the steps from a playback time to a request for audio blocks. A time is split into sample,
 * block and offset; block indexes and ids form a map; the request id is derived from that map and
 * the cluster source id; and the call is filled from the same map. The tests work at 48 kHz, apart
 * from one check with a huge sample length. The ids are compared with frozen values and with each
 * other.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cluster/WireEncoding.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "source/AudioPrefetchRequest.h"

namespace {

using moxcore::utility::Guid;
using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;
using ZelMedia::AudioBlockMap;

// The rate is made from the length of one sample in ticks, not from the number of samples per
// second.
const FrameRate k48k = FrameRate::Create(TickTime::kTicksPerSecond / 48000);

// Uses the same whole number of ticks per sample as k48k, so the result falls exactly on a sample
// boundary and one tick more or less tests the rounding.
TickTime SampleTime(int64_t sample) {
  return TickTime::TicksToTime(sample * (TickTime::kTicksPerSecond / 48000));
}

TEST(AudioBlockPosition, SplitsATimeIntoBlockAndOffset) {
  struct Case {
    TickTime time;
    uint64_t sample;
    uint32_t block, offset;
  };
  // Sample 3 * 65536 + 7 = 196615 gives block 3 and offset 7, and samples 65535 and 65536 lie on
  // either side of the first block boundary. Times before the start must clamp to 0, because the
  // results are unsigned and a wrapped value would name a huge sample.
  const Case cases[] = {
      {SampleTime(0), 0, 0, 0},
      {SampleTime(65535), 65535, 0, 65535},
      {SampleTime(65536), 65536, 1, 0},
      {SampleTime(3 * 65536 + 7), 3 * 65536 + 7, 3, 7},
      {TickTime::TicksToTime(SampleTime(100).GetTicks() + 1), 100, 0, 100},  // rounds down
      {SampleTime(-5), 0, 0, 0},  // before the start reads from sample 0
      {TickTime::TicksToTime(-1), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto p = ZelMedia::GetAudioBlockPosition(c.time, k48k);
    EXPECT_EQ(p.sample, c.sample) << c.time.GetTicks();
    EXPECT_EQ(p.block, c.block) << c.time.GetTicks();
    EXPECT_EQ(p.offset, c.offset) << c.time.GetTicks();
  }
  // Block 2 starts at sample 131072.
  EXPECT_EQ(ZelMedia::AudioBlockTime(2, k48k), SampleTime(2 * 65536));
  EXPECT_EQ(ZelMedia::AdvanceBySamples(SampleTime(10), 4096, k48k), SampleTime(4106));
  // Far ends saturate instead of wrapping.
  EXPECT_EQ(ZelMedia::AudioBlockTime(0xFFFFFFFFu, FrameRate::Create(INT64_MAX / 2)).GetTicks(),
            INT64_MAX);
}

// Builds a map from block index to the block's start time and id. The map is kept in index order,
// and an index given twice would keep the last id.
AudioBlockMap Blocks(std::initializer_list<std::pair<uint32_t, const char*>> blocks) {
  AudioBlockMap m;
  for (const auto& [index, id] : blocks)
    m[index] = {ZelMedia::AudioBlockTime(index, k48k), Guid(id)};
  return m;
}

// The ids are frozen: a change of seed or of what is mixed in shows here.
TEST(AudioPrefetchRequestID, GoldenValues) {
  const Guid cluster("7A1C0E52-93B4-4D21-8F6E-2B9D04C3A511");
  struct Case {
    const char* name;
    Guid clusterSourceID;
    AudioBlockMap blocks;
    const char* id;
  };
  // The first two rows differ only in the cluster source id, so their different results show that
  // it is mixed in.
  const Case cases[] = {
      {"one block, null cluster id", Guid(), Blocks({{0, "00000000-0000-0000-0000-000000000001"}}),
       "F2EAF701-43E9-6EB7-FF09-8D6773AA938F"},
      {"one block", cluster, Blocks({{0, "00000000-0000-0000-0000-000000000001"}}),
       "3459A799-A250-A575-666A-5A7B6C68E82E"},
      {"three blocks", cluster,
       Blocks({{4, "11111111-2222-3333-4444-555555555555"},
               {5, "66666666-7777-8888-9999-AAAAAAAAAAAA"},
               {6, "BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF"}}),
       "843EE6E8-4543-FCDD-3AB6-FB98A4B20195"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZelMedia::MakeAudioPrefetchRequestID(c.clusterSourceID, c.blocks).AsUTF8String(),
              c.id)
        << c.name;
}

TEST(AudioPrefetchRequestID, SameBlocksShareAnIdAndSourcesKeepThemApart) {
  // The two source ids differ only in their last digit, so even the smallest change must reach the
  // request id.
  const Guid a("7A1C0E52-93B4-4D21-8F6E-2B9D04C3A511"), b("7A1C0E52-93B4-4D21-8F6E-2B9D04C3A512");
  const auto blocks = Blocks(
      {{1, "00000000-0000-0000-0000-0000000000A1"}, {2, "00000000-0000-0000-0000-0000000000A2"}});
  AudioBlockMap reversed;  // made in the other order, kept in block order
  reversed.insert(*blocks.rbegin());
  reversed.insert(*blocks.begin());
  // Four requests that must all differ: the base one, the same blocks from another source, one
  // block fewer, and the same two ids swapped between the blocks. A set drops duplicates, so any
  // collision brings its size below 4.
  std::set<Guid> ids = {
      ZelMedia::MakeAudioPrefetchRequestID(a, blocks),
      ZelMedia::MakeAudioPrefetchRequestID(b, blocks),
      ZelMedia::MakeAudioPrefetchRequestID(a,
                                           Blocks({{1, "00000000-0000-0000-0000-0000000000A1"}})),
      ZelMedia::MakeAudioPrefetchRequestID(a,
                                           Blocks({{1, "00000000-0000-0000-0000-0000000000A2"},
                                                   {2, "00000000-0000-0000-0000-0000000000A1"}})),
  };
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ZelMedia::MakeAudioPrefetchRequestID(a, reversed),
            ZelMedia::MakeAudioPrefetchRequestID(a, blocks));
}

TEST(AudioPrefetchRequest, RecordStartsClosedAndUnsentAndTheCallAsksWholeBlocks) {
  // The record keeps the block map it is created with, and the calls below are built from that
  // kept map.
  auto r =
      ZelMedia::AudioPrefetchRequest::Create(Blocks({{3, "00000000-0000-0000-0000-000000000003"}}));
  ASSERT_TRUE(r->mGate);
  EXPECT_FALSE(r->mGate->IsOpen());
  EXPECT_FALSE(r->mSent);
  EXPECT_EQ(r->mBlockMap.size(), 1u);

  ZelMediaProtocol::RenderableSourceIdentifier source;
  const Guid id("0F0F0F0F-0000-0000-0000-000000000000");
  for (const auto& [layout, samples] :
       {std::pair{moxmediatypes::CreateStereoChannelLayout(), 131072u},
        std::pair{moxmediatypes::CreateLegacy51ChannelLayout(), 393216u}}) {
    const auto call = ZelMedia::MakePrefetchAudioRequest(source, k48k, layout, r->mBlockMap, id, 2,
                                                         ZelMedia::kAudioPlaybackPriority);
    // The count covers all channels of one whole block: 65536 * 2 = 131072 for stereo and 65536 *
    // 6 = 393216 for 5.1. It does not grow with the number of blocks asked for.
    EXPECT_EQ(call.samplesPerBuffer, samples);
    // Written as a number, so a change of the playback priority constant shows here.
    EXPECT_EQ(call.priority, 5000);
    EXPECT_EQ(call.streamgroup, 2u);
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.blockMap.at(3).id, r->mBlockMap.at(3).id);
    EXPECT_EQ(call.channelLayout, layout);
  }
}

}  // namespace
