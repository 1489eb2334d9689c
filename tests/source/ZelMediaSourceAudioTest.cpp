// The audio road end to end: real sources of the catalogued audio assets
// against the render-node simulator on loopback, with the disk caches in a
// temporary documents folder; every sample is compared with the signal both
// sides make.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "../peers/support/AudioAnswers.h"
#include "AudioTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/AudioPrefetchRequest.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "support/AudioSignal.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = ZelMedia::kAudioBlockSamples;
// What the memory-only getters return when part of the range is not in memory; the part they do
// hold is still written.
constexpr Olm::Result kAudioMissing = Olm::MakeResult(0xA007012Fu);

// The frame rate of one sample: its ticks per frame are the whole ticks between two samples, which
// SampleTime multiplies by the sample number.
moxmediatypes::FrameRate RateOf(const AudioAsset& a) {
  return moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / a.rate);
}
// Accepts a negative n, which gives a time before the start of the asset; one row of the first
// test reads from -500.
TickTime SampleTime(const AudioAsset& a, int64_t n) {
  return TickTime::TicksToTime(n * RateOf(a).GetTicksPerFrame());
}

// A host buffer filled with a value no answer holds, so that what was not
// written shows.
std::unique_ptr<Pk::AudioBuffer> HostBuffer(uint32_t channels, uint32_t samples) {
  auto b = std::make_unique<Pk::AudioBuffer>(samples, false);
  b->Init(channels, samples);
  for (uint32_t c = 0; c < channels; ++c) std::fill_n(b->GetChannel(c), samples, 7.0f);
  return b;
}
// The pointers still belong to b, so the result must not outlive it.
std::vector<const float*> Channels(const Pk::AudioBuffer& b) {
  std::vector<const float*> out;
  for (uint32_t c = 0; c < b.GetNumChannels(); ++c) out.push_back(b.GetChannel(c));
  return out;
}
// "" when b holds the asset's audio from sample `first` on.
std::string Compare(const AudioAsset& a, uint64_t first, const Pk::AudioBuffer& b) {
  // The length compared is that of the buffer. To check just the start of a longer read, tests
  // copy its head into a smaller buffer and pass that one.
  return CompareAudio(a, ExpectedAudio(a, first, b.GetNumSamples()), Channels(b));
}
// Skips the first `from` samples of each channel, so a read that is part signal and part silence
// can be checked in two steps.
bool AllZero(const Pk::AudioBuffer& b, uint32_t from = 0) {
  for (uint32_t c = 0; c < b.GetNumChannels(); ++c)
    for (uint32_t i = from; i < b.GetNumSamples(); ++i)
      if (b.GetChannel(c)[i] != 0.0f) return false;
  return true;
}

// One PrefetchAudio call as the simulator recorded it.
struct AudioCall {
  Guid request;
  int64_t priority = 0;
  uint64_t samplesPerBuffer = 0;
  // Block index and block identifier, in the order the request named them.
  std::vector<std::pair<uint32_t, Guid>> blocks;
  // Start time of each block in ticks; entry i belongs to blocks[i].
  std::vector<int64_t> times;
  // Stays false when the simulator's record carries no such key.
  bool answered = false;
};
// Converts the simulator's whole record on each call and keeps the PrefetchAudio entries in their
// order. The record grows through a test, so callers take the size beforehand and look at the
// entries past it.
std::vector<AudioCall> AudioCalls(SimNode& node) {
  std::vector<AudioCall> out;
  for (const ser::VariantPtr& v : node.Answers()) {
    auto get = [](const ser::VariantPtr& o, const char* key) {
      return o ? ser::GetVariantInObject(o, key) : nullptr;
    };
    auto name = get(v, "name");
    if (!name || boost::any_cast<std::string>(*name) != "PrefetchAudio") continue;
    AudioCall c;
    c.request = Guid(boost::any_cast<std::string>(*get(v, "request")));
    c.priority = ser::GetInt64(*get(v, "priority"));
    c.samplesPerBuffer = uint64_t(ser::GetInt64(*get(v, "samplesPerBuffer")));
    if (auto a = get(v, "answered")) c.answered = boost::any_cast<bool>(*a);
    for (const auto& b : ser::AsArray(*get(v, "blocks"))) {
      c.blocks.emplace_back(uint32_t(ser::GetInt64(*get(b, "index"))),
                            Guid(boost::any_cast<std::string>(*get(b, "id"))));
      c.times.push_back(ser::GetInt64(*get(b, "time")));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Gives each test sources on the live cluster, scripted answers from the node, and a direct view
// of the audio cache. Because DiskItem goes to the cache and not through a source, a test can tell
// what was stored from what a source holds in memory.
class ZelMediaSourceAudio : public LiveAudioTest {
 protected:
  SourceRef Online(const AudioAsset& a) { return OnlineSource(a.name); }
  // Sets how the node treats the next `count` PrefetchAudio calls; later calls are answered
  // normally. An empty fault leaves the key out, so the answer is good and at most late.
  bool Script(const char* fault, int64_t count = 1, int delayMs = 0) {
    auto s = ser::MakeObject();
    ser::AddToObject(s, "method", ser::MakeValue("PrefetchAudio"));
    if (*fault) ser::AddToObject(s, "fault", ser::MakeValue(fault));
    ser::AddToObject(s, "count", ser::MakeValue(count));
    ser::AddToObject(s, "delayMs", ser::MakeValue(int64_t(delayMs)));
    return Node().Script(s);
  }
  // Builds the identifier from the time of the block's first sample. Tests compare it with the one
  // in the request, so time, rate and index must be those the source itself uses.
  static Guid BlockID(ZelMediaSource& s, const AudioAsset& a, uint32_t b) {
    return s.GetIdentifierForSourceAudio(SampleTime(a, int64_t(b) * kBlock), RateOf(a), b);
  }
  // The disk item of a block, empty when none is kept.
  static moxcore::utility::RecycledMemory::Ptr DiskItem(const Guid& id, bool peaks = false) {
    auto cache = ZelMedia::ZelCluster::GetInstance()->GetAudioCache();
    Kw::ImmutableString key, sub;
    if (peaks)
      ZelMedia::Cache::CreatePeakCacheItemKey(id, key, sub);
    else
      ZelMedia::Cache::CreateAudioCacheItemKey(id, key, sub);
    moxcore::utility::RecycledMemory::Ptr out;
    // No cache, no item and a read that did not complete all give a null pointer, so a caller can
    // poll this inside WaitUntil.
    if (!cache || !cache->Contains(key, sub)) return out;
    auto read = cache->Read(key, sub, out, {});
    if (read != Kw::kDataCacheReadCompleted) out.reset();
    return out;
  }
  // Counts the blocks named in a stored message's header, with 0 for a null or unreadable one. The
  // count tells a whole answer from a single block: after a request for three blocks, 3 means the
  // full message and 1 the source's own copy.
  static size_t BlocksListed(const moxcore::utility::RecycledMemory::Ptr& message) {
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader h;
    uint64_t offset = 0;
    std::string why;
    if (!message || !::ZelCluster::ReadAudioBinaryTransferResponseHeader(
                        message->GetData(), message->GetSize(), offset, h, why))
      return 0;
    return h.mPrefetchAudioResponseHeader.mAudioBlocks.size();
  }
};

TEST_F(ZelMediaSourceAudio, ReadsFromTheNodeAcrossBlocksAndThenFromMemory) {
  const AudioAsset& a = kStereoPCMxAsset;
  // The first row takes 1000 samples from block 0 and 3096 from block 1, and GetAudio asks for
  // them in two calls. The second finds 100 samples in block 3 and silence after them, without
  // asking for a block 4.
  struct Row {
    const char* name;
    int64_t first;  // sample of the position; may be before 0
    uint32_t count;
    std::vector<uint32_t> asked;  // blocks asked of the node, a call each
  } rows[] = {
      {"straddling blocks 0 and 1", kBlock - 1000, 4096, {0, 1}},
      {"past the last block a silent tail", 4 * int64_t(kBlock) - 100, 4096, {3}},
      // Block 0 is on disk since the first row.
      {"before 0 reads from 0", -500, 2048, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new source per row starts with empty memory, while the disk and the node's record carry
    // over. The order of the rows therefore matters: the last one asks nothing of the node because
    // the first one left block 0 on disk.
    SourceRef s = Online(a);
    const size_t before = AudioCalls(Node()).size();
    auto out = HostBuffer(a.channels, row.count);
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, row.first)), 0);
    // A position before the start is moved to 0, not padded: for -500 the buffer begins with
    // sample 0 and holds 2048 samples of signal.
    EXPECT_EQ(Compare(a, uint64_t(std::max<int64_t>(0, row.first)), *out), "");
    EXPECT_EQ(out->GetNotificationCount(), 1u);
    auto calls = AudioCalls(Node());
    ASSERT_EQ(calls.size(), before + row.asked.size());
    for (size_t i = 0; i < row.asked.size(); ++i) {
      const AudioCall& c = calls[before + i];
      ASSERT_EQ(c.blocks.size(), 1u);
      EXPECT_EQ(c.blocks[0].first, row.asked[i]);
      EXPECT_EQ(c.blocks[0].second, BlockID(*s, a, row.asked[i]));
      EXPECT_EQ(c.times[0], SampleTime(a, int64_t(row.asked[i]) * kBlock).GetTicks());
      EXPECT_EQ(c.priority, 5000);
      // The size counts the samples of both channels together: 65536 for each of two makes 131072.
      EXPECT_EQ(c.samplesPerBuffer, 131072u);
    }
    // The same range again comes from memory.
    auto again = HostBuffer(a.channels, row.count);
    EXPECT_EQ(s->GetAudio(0, *again, SampleTime(a, row.first)), 0);
    EXPECT_EQ(Compare(a, uint64_t(std::max<int64_t>(0, row.first)), *again), "");
    EXPECT_EQ(AudioCalls(Node()).size(), before + row.asked.size());
  }
}

TEST_F(ZelMediaSourceAudio, OneRequestNamesEveryMissingBlockAndIsSharedByConcurrentCallers) {
  const AudioAsset& a = kStereoPCMxAsset;
  SourceRef s = Online(a);
  // The answer waits, so that the second caller finds the first one's request.
  ASSERT_TRUE(Script("", 1, 400));
  // PrefetchAudio waits for its answer here, so the first caller needs a thread of its own for the
  // second to overlap it.
  std::thread other([&] { s->PrefetchAudio(SampleTime(a, 0), 3 * kBlock); });
  // Once the count is 1 the request is in the source's table, and the call below has something to
  // join. Without this wait the main thread could come first and the test would not fix who shares
  // whose request.
  ASSERT_TRUE(WaitUntil([&] { return s->GetActiveAudioPrefetchCountForTesting() == 1; }));
  s->PrefetchAudio(SampleTime(a, 0), 3 * kBlock);
  other.join();
  auto calls = AudioCalls(Node());
  // Two callers and one call show the sharing. All three blocks travel in it, unlike GetAudio,
  // which sends a call for each block it misses.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].blocks.size(), 3u);
  ZelMedia::AudioBlockMap map;
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(calls[0].blocks[b].first, b);
    EXPECT_EQ(calls[0].blocks[b].second, BlockID(*s, a, b));
    map[b] = {SampleTime(a, int64_t(b) * kBlock), BlockID(*s, a, b)};
    EXPECT_TRUE(s->IsAudioBlockInMemory(b));
  }
  // The id is computed from the cluster source id and the block map, not drawn at random. The map
  // rebuilt above from times and identifiers must therefore give the same id as the one sent.
  EXPECT_EQ(calls[0].request, ZelMedia::MakeAudioPrefetchRequestID(s->GetClusterSourceID(), map));
  EXPECT_EQ(calls[0].priority, 5000);
  EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
}

TEST_F(ZelMediaSourceAudio, MultiBlockAnswersAreKeptBlockByBlockAndOneBlockIsNotStoredAgain) {
  const AudioAsset& a = kStereoPCMxAsset;
  TraceCapture traces("ZelMediaSource.Audio=6");
  SourceRef s = Online(a);
  s->PrefetchAudio(SampleTime(a, 0), 3 * kBlock);
  std::vector<Guid> ids;
  for (uint32_t b = 0; b < 3; ++b) ids.push_back(BlockID(*s, a, b));
  // The cluster stores the whole message under the first block once the source is done.
  ASSERT_TRUE(WaitUntil([&] { return BlocksListed(DiskItem(ids[0])) == 3; }));
  // Blocks 1 and 2 keep the one-block items the source wrote. Only the item of block 0 is replaced
  // by the whole message, because the cluster stores under the first block's key.
  EXPECT_EQ(BlocksListed(DiskItem(ids[1])), 1u);
  EXPECT_EQ(BlocksListed(DiskItem(ids[2])), 1u);
  // The source logs one store for each block of the answer; the cluster's store of the whole
  // message is not among these three.
  EXPECT_EQ(traces.Count("into disk cache with Key:", "ZelMediaSource.Audio", 6), 3u);
  // Each item decodes alone, as a disk read hands it over.
  for (uint32_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    SourceRef fresh = Online(a);
    // The empty id says that no request is waiting for this buffer. Even the item of block 0,
    // which lists three blocks, has to be accepted this way.
    EXPECT_EQ(fresh->OnReceiveAudioMessageBuffer(DiskItem(ids[b]), Guid()), 0);
    EXPECT_TRUE(fresh->IsAudioBlockInMemory(b));
  }
  traces.Clear();
  SourceRef one = Online(a);
  // Ten samples are enough to fetch all of block 3, in an answer that holds one block.
  one->PrefetchAudio(SampleTime(a, 3 * int64_t(kBlock)), 10);
  EXPECT_TRUE(one->IsAudioBlockInMemory(3));
  // With one block there is nothing to split, so the source stores nothing itself. The item found
  // below is the message kept by the cluster.
  EXPECT_EQ(traces.Count("into disk cache with Key:", "ZelMediaSource.Audio", 6), 0u);
  ASSERT_TRUE(WaitUntil([&] { return BlocksListed(DiskItem(BlockID(*one, a, 3))) == 1; }));
}

TEST_F(ZelMediaSourceAudio, SecondSourceReadsFromDiskWithNothingSent) {
  const AudioAsset& a = kStereoPCMxAsset;
  SourceRef s = Online(a);
  s->PrefetchAudio(SampleTime(a, 0), 2 * kBlock);
  // Two blocks listed under block 0 mean the cluster's store has landed. It follows the source's
  // own one-block stores, so block 1 can be found too.
  ASSERT_TRUE(WaitUntil([&] { return BlocksListed(DiskItem(BlockID(*s, a, 0))) == 2; }));
  const size_t before = AudioCalls(Node()).size();
  SourceRef fresh = Online(a);
  auto out = HostBuffer(a.channels, 8192);
  // Takes 4096 samples from each side of the boundary, so both disk items have to be read and
  // decoded.
  EXPECT_EQ(fresh->GetAudio(0, *out, SampleTime(a, kBlock - 4096)), 0);
  EXPECT_EQ(Compare(a, kBlock - 4096, *out), "");
  EXPECT_EQ(AudioCalls(Node()).size(), before);
}

TEST_F(ZelMediaSourceAudio, SurroundMP3xKeepsTheSignalTimeAligned) {
  const AudioAsset& a = kSurroundMP3xAsset;
  SourceRef s = Online(a);
  auto out = HostBuffer(a.channels, 8192);
  // The range lies half in block 0 and half in block 1, which are decoded apart. A codec delay
  // left in either would shift its half against the expected signal.
  EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, kBlock - 4096)), 0);
  EXPECT_EQ(Compare(a, kBlock - 4096, *out), "");
}

TEST_F(ZelMediaSourceAudio, OfflineSpringAndPrefetchedGetters) {
  const AudioAsset& a = kStereoPCMxAsset;
  TraceCapture traces("ZelMediaSource.Audio=6");
  {
    SCOPED_TRACE("offline with nothing cached");
    // The source is not set online here, unlike those from Online. GetAudio then still returns 0
    // and fills the buffer with silence instead of sending a request.
    SourceRef s = mFixture->MakeCatalogSource(a.name);
    auto out = HostBuffer(a.channels, 4096);
    const auto start = Clock::now();
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, 100)), 0);
    // Nothing is waited for: far below one block's wait even on a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(AllZero(*out));
    EXPECT_EQ(AudioCalls(Node()).size(), 0u);
  }
  // This context is held outside the sources and lasts until it is set back below. It also covers
  // the scope with the switch off, so there the switch alone accounts for the missing read-ahead.
  ZelMedia::Utils::SetMostRecentLocalRenderContext({3, 1.0, 1.0});
  {
    SCOPED_TRACE("the spring reads ahead while playing");
    SourceRef s = Online(a);
    auto out = HostBuffer(a.channels, 4096);
    // The read-ahead of the next 4096 samples reaches into block 1.
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, kBlock - 5000)), 0);
    ASSERT_TRUE(WaitUntil([&] { return AudioCalls(Node()).size() == 2; }));
    auto calls = AudioCalls(Node());
    EXPECT_EQ(calls[1].blocks.at(0).first, 1u);
    EXPECT_EQ(calls[1].priority, 5000);
    EXPECT_EQ(traces.Count("Audio spring request for 4096", "ZelMediaSource.Audio", 6), 1u);
    ASSERT_TRUE(WaitUntil([&] { return s->IsAudioBlockInMemory(1); }));
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
  }
  traces.Clear();
  {
    SCOPED_TRACE("no spring with the switch off");
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsAudioSpringEnabled",
                                                        "false");
    // A changed entry takes effect when the switches are read again, so this follows both the
    // change and its removal; otherwise the setting would reach into later tests.
    ZelMediaSource::ReReadSwitchesForTesting();
    SourceRef s = Online(a);
    auto out = HostBuffer(a.channels, 4096);
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, 1000)), 0);
    EXPECT_EQ(traces.Count("Audio spring request for", "ZelMediaSource.Audio", 6), 0u);
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsAudioSpringEnabled");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
  ZelMedia::Utils::SetMostRecentLocalRenderContext({-1, 1.0, 0.0});
  {
    SCOPED_TRACE("prefetched getters answer from memory only");
    SourceRef s = Online(a);
    s->PrefetchAudio(SampleTime(a, 0), 10);
    ASSERT_TRUE(s->IsAudioBlockInMemory(0));
    const size_t calls = AudioCalls(Node()).size();
    // Both rounds run on the test's own thread; the loop variable just chooses which of the two
    // getters is called.
    for (int thread = 0; thread < 2; ++thread) {
      SCOPED_TRACE(thread ? "render thread" : "any thread");
      auto out = HostBuffer(a.channels, 4096);
      // Of the 4096 samples, 1000 are in block 0 and 3096 in block 1, which was not loaded. The
      // getter reports the gap, yet writes the first part and puts zeros over the 7.0 filling in
      // the rest.
      const TickTime at = SampleTime(a, kBlock - 1000);
      EXPECT_EQ(
          thread ? s->GetPrefetchedAudioRenderThread(at, *out) : s->GetPrefetchedAudio(at, *out),
          kAudioMissing);
      auto head = HostBuffer(a.channels, 1000);
      head->CopyFrom(*out, 1000);
      EXPECT_EQ(Compare(a, kBlock - 1000, *head), "");
      EXPECT_TRUE(AllZero(*out, 1000));
      auto inside = HostBuffer(a.channels, 1000);
      EXPECT_EQ(thread ? s->GetPrefetchedAudioRenderThread(SampleTime(a, 5), *inside)
                       : s->GetPrefetchedAudio(SampleTime(a, 5), *inside),
                0);
      EXPECT_EQ(Compare(a, 5, *inside), "");
    }
    EXPECT_EQ(AudioCalls(Node()).size(), calls);
  }
}

// Scripted answers the node sends over its sockets. Each row's request names
// blocks 0 and 1 in one message.
TEST_F(ZelMediaSourceAudio, AnswersThatDoNotFitAreRefusedWithoutWaiting) {
  const AudioAsset& a = kStereoPCMxAsset;
  // The rows separate three outcomes: the cluster stops the bytes, the source refuses the whole
  // message, or the source uses what it can. With "unknowntag" block 0 is lost and block 1 is
  // still kept.
  struct Row {
    const char* fault;
    bool used;                    // the source took the message
    bool block0, block1;          // in memory afterwards
    bool clusterRefuses = false;  // refused before the source sees it
  } rows[] = {
      {"unknowntag", true, false, true},   {"size65537", false, false, false},
      {"channels", false, false, false},   {"blockpastend", false, false, false},
      {"shortsize", true, true, true},     {"outside", false, false, false, true},
      {"wrap", false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // Captures every channel, because the refusal by the cluster is logged before the source is
    // handed anything.
    TraceCapture traces("*=6");
    AssertionCapture asserts;
    ASSERT_TRUE(Script(row.fault));
    SourceRef s = Online(a);
    const Guid id0 = BlockID(*s, a, 0), id1 = BlockID(*s, a, 1);
    if (row.clusterRefuses) {
      // The request waits for a good answer; the source is never handed the bytes.
      s->PrefetchAudio(SampleTime(a, 0), 2 * kBlock, 5000, false);
      ASSERT_TRUE(WaitUntil([&] { return traces.Count("lies outside the payload") == 1; }));
      // A refusal by the cluster does not end the source's request, so nothing would open its gate
      // in time. That is why this branch prefetches without waiting and cancels the request
      // itself.
      EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 1u);
      s->CancelAudioPrefetchRequest();
    } else {
      // Waiting is the point here: the source opens the gate for a message it refuses as well as
      // for one it uses, so the call returns without the timeout trace.
      s->PrefetchAudio(SampleTime(a, 0), 2 * kBlock, 5000, true);
      EXPECT_EQ(traces.Count("Timed out PrefetchAudio"), 0u) << "the gate opened at once";
      EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
      // The cluster hears the source's answer after the gate opened.
      if (!row.used)
        ASSERT_TRUE(WaitUntil(
            [&] { return asserts.CountCondition("Olm::ResultSucceeded(decoded)") == 1; }));
    }
    EXPECT_EQ(s->IsAudioBlockInMemory(0), row.block0);
    EXPECT_EQ(s->IsAudioBlockInMemory(1), row.block1);
    // A refused message must leave nothing on disk, or a later source would read the bad bytes
    // back as a cached block.
    if (!row.used) {
      EXPECT_FALSE(DiskItem(id0));
      EXPECT_FALSE(DiskItem(id1));
    }
    if (std::string(row.fault) == "shortsize") {
      // A block of 1000 samples gives those and silence, never what the buffer held.
      auto out = HostBuffer(a.channels, 2000);
      EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, 0)), 0);
      auto head = HostBuffer(a.channels, 1000);
      head->CopyFrom(*out, 1000);
      EXPECT_EQ(Compare(a, 0, *head), "");
      EXPECT_TRUE(AllZero(*out, 1000));
    }
    if (row.used) {
      // The cluster keeps a message the source used under its first block. It
      // stores it after the source has answered (over the source's own
      // one-block copy), in memory first and on disk last; clearing the blocks
      // before the disk holds the whole message lets it land in the next row.
      // A read hook sends these reads past the memory tier to the disk.
      Kw::ImmutableString key, sub;
      ZelMedia::Cache::CreateAudioCacheItemKey(id0, key, sub);
      Kw::SetDataCacheReadDelayForTesting(key, std::chrono::milliseconds(1));
      // The outcome is held in a variable so that the read hook is taken off before the assertion
      // can leave the test.
      const bool stored = WaitUntil([&] { return BlocksListed(DiskItem(id0)) == 2; });
      Kw::SetDataCacheReadDelayForTesting(key, std::chrono::milliseconds(0));
      ASSERT_TRUE(stored);
      EXPECT_EQ(asserts.CountCondition("Olm::ResultSucceeded(decoded)"), 0u);
    }
    ASSERT_TRUE(Node().ClearScripts());
    // The next row starts from a disk without these blocks.
    for (const Guid& id : {id0, id1}) {
      Kw::ImmutableString key, sub;
      ZelMedia::Cache::CreateAudioCacheItemKey(id, key, sub);
      ZelMedia::ZelCluster::GetInstance()->GetAudioCache()->Remove(key, sub);
    }
  }
}

// The bytes the cluster refuses are refused by the source too, and the
// request they name is over at once.
TEST_F(ZelMediaSourceAudio, SourceChecksBlocksAgainstTheMessageItself) {
  const AudioAsset& a = kStereoPCMxAsset;
  const CatalogAsset& asset = SourceFixture::Catalog().Named(a.name);
  for (const char* fault : {"outside", "wrap", "size65537", "channels", "blockpastend"}) {
    SCOPED_TRACE(fault);
    AssertionCapture asserts;
    SourceRef s = Online(a);
    ZelMediaProtocol::ZelMediaPrefetchAudioRequest req;
    req.id = Guid::CreateUnique();
    req.channelLayout = asset.AudioDescription().mAudioChannelLayout;
    // Counts samples over all channels, as the requests the source sends do.
    req.samplesPerBuffer = kBlock * a.channels;
    for (uint32_t b = 0; b < 2; ++b)
      req.blockMap[b] = {SampleTime(a, int64_t(b) * kBlock), BlockID(*s, a, b)};
    auto messages = AudioAnswers(req, asset, fault);
    ASSERT_EQ(messages.size(), 1u);
    auto request = ZelMedia::AudioPrefetchRequest::Create(req.blockMap);
    // The request is entered in the table without being sent. The id passed along with the message
    // then finds it, and the test can see its gate open and its entry go.
    s->InsertAudioPrefetchForTesting(req.id, request);
    EXPECT_EQ(
        s->OnReceiveAudioMessageBuffer(
            moxcore::utility::RecycledMemory::CreateFromVector(std::move(messages[0])), req.id),
        Olm::kResultFailure);
    EXPECT_TRUE(request->mGate->IsOpen());
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
    EXPECT_FALSE(s->IsAudioBlockInMemory(0));
    EXPECT_FALSE(s->IsAudioBlockInMemory(1));
  }
}

TEST_F(ZelMediaSourceAudio, FailuresAndUnsentRequestsEndOrGoAgain) {
  const AudioAsset& a = kStereoPCMxAsset;
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  const CatalogAsset& asset = SourceFixture::Catalog().Named(a.name);
  {
    SCOPED_TRACE("an RPC error ends the request and forgets its id");
    TraceCapture traces("ZelMediaSource.Audio=6");
    // Taken before the request, so that an equal count afterwards shows the failed request's id
    // was removed from the cluster's table.
    const size_t ids = cluster->GetRequestCount();
    ASSERT_TRUE(Script("error"));
    SourceRef s = Online(a);
    auto out = HostBuffer(a.channels, 1024);
    // A failed request shows as silence and not as an error: the result is still 0, and the zeros
    // replace the 7.0 filling.
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, 0)), 0);
    EXPECT_TRUE(AllZero(*out));
    EXPECT_EQ(traces.Count("Timed out PrefetchAudio"), 0u);
    EXPECT_EQ(traces.Count("OnPrefetchAudioFailed ErrorCode:-32000"), 1u);
    EXPECT_EQ(cluster->GetRequestCount(), ids);
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
  }
  {
    SCOPED_TRACE(
        "without a node the entry stays unsent, and goes with the next call or on entry into 3");
    TraceCapture traces("ZelMediaSource.Audio=6");
    auto info = RecordingMediaInfo::Create(cluster);
    ASSERT_TRUE(info->Register(cluster));
    SourceRef s;
    ZelMediaSource::Create(s, asset.Identifier(), asset.AudioDescription(),
                           asset.VideoDescription(), asset.Duration(), mFixture->Station(), 0,
                           info->Id());
    s->SetMediaOnlineStatus(100, false);
    // The source was created under this media info's id, so removing the info takes away its way
    // to the node while the source itself stays online.
    cluster->RemoveSource(info->Id());
    const size_t ids = cluster->GetRequestCount();
    auto out = HostBuffer(a.channels, 1024);
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(a, 0)), 0);
    EXPECT_TRUE(AllZero(*out));
    EXPECT_EQ(traces.Count("SendPrefetchAudioRequest: No RPC available."), 1u);
    EXPECT_EQ(traces.Count("Timed out PrefetchAudio"), 0u) << "no wait without a node";
    EXPECT_EQ(cluster->GetRequestCount(), ids) << "no id left in the table";
    // The entry stays with the source although the cluster holds no id for it. This is what lets a
    // later call send it.
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 1u);
    s->PrefetchAudio(SampleTime(a, 2 * int64_t(kBlock)), 10, 5000, false);  // made while at 1
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 2u);
    const size_t calls = AudioCalls(Node()).size();
    ASSERT_TRUE(info->Register(cluster));
    // The next call for the blocks sends the unsent entry.
    auto again = HostBuffer(a.channels, 1024);
    EXPECT_EQ(s->GetAudio(0, *again, SampleTime(a, 0)), 0);
    EXPECT_EQ(Compare(a, 0, *again), "");
    // Entry into 3 sends the one made while away.
    s->SetConnectionState(3);
    ASSERT_TRUE(WaitUntil([&] { return s->IsAudioBlockInMemory(2); }));
    // One call comes from the second GetAudio for block 0 and one from the change to 3 for block
    // 2, so neither entry was sent twice.
    EXPECT_EQ(AudioCalls(Node()).size(), calls + 2);
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
    s.Reset();
  }
  {
    SCOPED_TRACE("two media infos of one asset get distinct ids and both their audio");
    // Both answers are held back 300 ms so that the two requests are open together; with equal ids
    // one could then take the other's place.
    ASSERT_TRUE(Script("", 2, 300));
    auto info = RecordingMediaInfo::Create(cluster);
    ASSERT_TRUE(info->Register(cluster));
    SourceRef first = Online(a), second;
    ZelMediaSource::Create(second, asset.Identifier(), asset.AudioDescription(),
                           asset.VideoDescription(), asset.Duration(), mFixture->Station(), 0,
                           info->Id());
    second->SetMediaOnlineStatus(100, false);
    const size_t before = AudioCalls(Node()).size();
    auto out1 = HostBuffer(a.channels, 1024), out2 = HostBuffer(a.channels, 1024);
    // Block 3 was not touched by the scopes above, so it is not on disk and both sources have to
    // ask the node.
    std::thread t([&] { second->GetAudio(0, *out2, SampleTime(a, 3 * int64_t(kBlock))); });
    first->GetAudio(0, *out1, SampleTime(a, 3 * int64_t(kBlock)));
    t.join();
    EXPECT_EQ(Compare(a, 3 * uint64_t(kBlock), *out1), "");
    EXPECT_EQ(Compare(a, 3 * uint64_t(kBlock), *out2), "");
    auto calls = AudioCalls(Node());
    ASSERT_EQ(calls.size(), before + 2);
    // Asset and blocks are the same, so the difference comes from the cluster source id that goes
    // into the request id.
    EXPECT_NE(calls[before].request, calls[before + 1].request);
    second.Reset();
  }
}

TEST_F(ZelMediaSourceAudio, DiskReadPastTheWaitAsksTheNode) {
  const AudioAsset& a = kStereoPCMxAsset;
  SourceRef s = Online(a);
  s->PrefetchAudio(SampleTime(a, 0), 2 * kBlock);
  const Guid id0 = BlockID(*s, a, 0);
  ASSERT_TRUE(WaitUntil([&] { return BlocksListed(DiskItem(id0)) == 2; }));
  ZelMedia::ZelCluster::GetInstance()->GetAudioCache()->Flush();
  Kw::ImmutableString key, sub;
  ZelMedia::Cache::CreateAudioCacheItemKey(id0, key, sub);
  // The delay is longer than GetAudio waits for the disk, so the call gives up on the read and
  // asks the node for the same block, which then delivers exact audio.
  Kw::SetDataCacheReadDelayForTesting(key, std::chrono::milliseconds(6000));
  const size_t before = AudioCalls(Node()).size();
  TraceCapture traces("ZelMediaSource.Audio=6");
  SourceRef fresh = Online(a);
  auto out = HostBuffer(a.channels, 1024);
  EXPECT_EQ(fresh->GetAudio(0, *out, SampleTime(a, 0)), 0);
  EXPECT_EQ(Compare(a, 0, *out), "");
  auto calls = AudioCalls(Node());
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().blocks.at(0).first, 0u);
  // Buffers from disk are traced under an empty id, and that tells the late read apart from the
  // node's answer, which carries its request's id.
  Kw::ResetDataCacheHooksForTesting();
  // The late read still lands, in the source that is still there.
  ASSERT_TRUE(WaitUntil(
      [&] { return traces.Count("Received data buffer " + Guid().AsUTF8String()) >= 1; }));
}

TEST_F(ZelMediaSourceAudio, ConnectionLossResendsAndCancelsWakeWaiters) {
  const AudioAsset& a = kStereoPCMxAsset;
  {
    SCOPED_TRACE("3 -> 1 -> 3 sends each outstanding request again");
    // Withholds the first two answers. The script is then used up, so the two calls sent again are
    // answered, which makes four calls in all.
    ASSERT_TRUE(Script("withhold", 2));
    SourceRef s = Online(a);
    // The source has to be at 3 first, so that the step to 1 below counts as a loss of the
    // connection.
    s->SetConnectionState(3);
    s->PrefetchAudio(SampleTime(a, 0), 10, 5000, false);
    s->PrefetchAudio(SampleTime(a, 2 * int64_t(kBlock)), 10, 5000, false);
    ASSERT_TRUE(WaitUntil([&] { return AudioCalls(Node()).size() == 2; }));
    s->SetConnectionState(1);
    // The loss moves both open requests to a separate set, and the return to 3 empties it by
    // sending them again under their old ids.
    EXPECT_EQ(s->GetSetAsideAudioPrefetchCountForTesting(), 2u);
    s->SetConnectionState(3);
    EXPECT_EQ(s->GetSetAsideAudioPrefetchCountForTesting(), 0u);
    ASSERT_TRUE(
        WaitUntil([&] { return s->IsAudioBlockInMemory(0) && s->IsAudioBlockInMemory(2); }));
    auto calls = AudioCalls(Node());
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].priority, 5000);
    EXPECT_EQ(calls[3].priority, 5000);
    // Re-sent in request-id order, each once.
    EXPECT_EQ((std::set<Guid>{calls[2].request, calls[3].request}),
              (std::set<Guid>{calls[0].request, calls[1].request}));
  }
  {
    SCOPED_TRACE("CancelAllRequests wakes every waiter at once");
    TraceCapture traces("ZelMediaSource.Audio=5");
    // One withheld answer is enough for three waiters, because their calls for the same block
    // share a single request.
    ASSERT_TRUE(Script("withhold", 1));
    SourceRef s = Online(a);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        auto out = HostBuffer(a.channels, 512);
        s->GetAudio(0, *out, SampleTime(a, 3 * int64_t(kBlock)));
      });
    ASSERT_TRUE(WaitUntil([&] { return s->GetActiveAudioPrefetchCountForTesting() == 1; }));
    // The answer will not come, so the joins below end early only if the cancel opens the shared
    // gate; the missing timeout trace confirms that it did.
    s->CancelAllRequests();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(traces.Count("Timed out PrefetchAudio"), 0u);
    EXPECT_EQ(s->GetActiveAudioPrefetchCountForTesting(), 0u);
  }
  {
    SCOPED_TRACE("the release of a source opens its gates");
    SourceRef s = Online(a);
    ZelMedia::AudioBlockMap map{{1, {SampleTime(a, kBlock), BlockID(*s, a, 1)}}};
    // This reference keeps the request alive after the source is gone, so its gate can still be
    // examined. The request was never sent, so no answer could have opened the gate.
    auto request = ZelMedia::AudioPrefetchRequest::Create(map);
    s->InsertAudioPrefetchForTesting(Guid::CreateUnique(), request);
    s.Reset();
    EXPECT_TRUE(request->mGate->IsOpen());
  }
}

}  // namespace
