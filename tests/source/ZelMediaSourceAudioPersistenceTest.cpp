// Audio kept on disk by one process is read by a later one with the same
// documents folder and no render node at all, sample for sample, with nothing
// asked of a node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SourceTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "source/AudioPrefetchRequest.h"
#include "support/AudioSignal.h"

namespace {

using namespace zeltest;
using ZelMedia::ZelMediaSource;

// Carries the documents folder to the second process, and its presence also tells a process which
// of the two tests it has to run.
constexpr const char* kDocumentsVariable = "ZELTEST_AUDIO_DOCUMENTS";
constexpr uint32_t kBlock = ZelMedia::kAudioBlockSamples;
const AudioAsset& kAsset = kStereoPCMxAsset;

// The division comes first, giving whole ticks per sample, so the time is exact for a rate that
// divides kTicksPerSecond.
TickTime SampleTime(int64_t n) {
  return TickTime::TicksToTime(n * (TickTime::kTicksPerSecond / kAsset.rate));
}

TEST(ZelMediaSourceAudioPersistence, BlocksKeptOnDiskAreReadByALaterProcessWithoutANode) {
  if (std::getenv(kDocumentsVariable)) GTEST_SKIP() << "this is the second process";
  TempDir documents;
  {
    // The fixture ends with this scope, before the second process starts, while the temporary
    // folder declared outside it outlives both.
    SourceFixture f{LiveCluster{documents.Path()}};
    ASSERT_EQ(f.Failure(), "");
    auto s = f.MakeCatalogSource(kAsset.name);
    s->SetMediaOnlineStatus(100, false);
    s->PrefetchAudio(SampleTime(0), 3 * kBlock);
    auto cache = ZelMedia::ZelCluster::GetInstance()->GetAudioCache();
    const auto rate = moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / kAsset.rate);
    for (uint32_t b = 0; b < 3; ++b) {
      Kw::ImmutableString key, sub;
      ZelMedia::Cache::CreateAudioCacheItemKey(
          s->GetIdentifierForSourceAudio(SampleTime(int64_t(b) * kBlock), rate, b), key, sub);
      // PrefetchAudio may return before the blocks are stored, so each key is polled; the key
      // comes from the block's start time, the rate and its index.
      ASSERT_TRUE(WaitUntil([&] { return cache->Contains(key, sub); })) << "block " << b;
    }
    // An item may be listed before its bytes are on disk, and the second process shares nothing
    // but the folder, so pending writes are pushed out first.
    cache->Flush();
  }
  EXPECT_TRUE(RunSecondProcess(kDocumentsVariable, documents.Path(),
                               "ZelMediaSourceAudioPersistenceSecondProcess.*"));
}

// Run by the test above, in a process of its own; disabled in every other run.
TEST(ZelMediaSourceAudioPersistenceSecondProcess, DISABLED_ReadsTheBlocksFromDisk) {
  const char* documents = std::getenv(kDocumentsVariable);
  if (!documents) GTEST_SKIP() << "run by ZelMediaSourceAudioPersistence in a second process";
  // The folder and the cache switch are set before the cluster starts, so that its caches open on
  // what the first process left.
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", documents);
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  ZelMedia::InitializeZelCluster({});
  {
    // The source and the station are released at the end of this scope, before the cluster is
    // terminated.
    TraceCapture traces("ZelMediaSource.Audio=6");
    Olm::StationUtils::ManagedStation station;
    const CatalogAsset& c = SourceFixture::Catalog().Named(kAsset.name);
    Olm::InterfaceRef<ZelMediaSource> s;
    ZelMediaSource::Create(s, c.Identifier(), c.AudioDescription(), c.VideoDescription(),
                           c.Duration(), station.GetStationID(), 0,
                           moxcore::utility::Guid::CreateUnique());
    ASSERT_TRUE(s);
    s->SetMediaOnlineStatus(100, false);
    auto out = std::make_unique<Pk::AudioBuffer>(3 * 4096, false);
    out->Init(kAsset.channels, 3 * 4096);
    // With 12288 samples from here, 4096 come from the end of block 1 and 8192 from block 2, which
    // gives the two cache hits counted below.
    const uint64_t first = 2 * uint64_t(kBlock) - 4096;
    EXPECT_EQ(s->GetAudio(0, *out, SampleTime(int64_t(first))), 0);
    std::vector<const float*> got{out->GetChannel(0), out->GetChannel(1)};
    EXPECT_EQ(CompareAudioExact(ExpectedAudio(kAsset, first, 3 * 4096), got), "");
    EXPECT_EQ(traces.Count("found in cache!"), 2u);
    EXPECT_EQ(traces.Count("SendPrefetchAudioRequest"), 0u) << "nothing asked of a node";
  }
  ZelMedia::TerminateZelCluster();
}

}  // namespace
