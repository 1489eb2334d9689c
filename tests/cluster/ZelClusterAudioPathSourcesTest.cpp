// The audio path once more, with real sources in place of the recording one:
// the source's own road sends the prefetch to the simulator, which takes it
// and stays silent; the test then hands the cluster the node's answer as each
// row shapes it, and the source's request, memory and disk show what became
// of it.
#include <gtest/gtest.h>

#include "../source/SourceTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "source/AudioPrefetchRequest.h"
#include "support/AudioSignal.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;

constexpr uint32_t kBlock = ZelMedia::kAudioBlockSamples;

TEST(ZelClusterAudioPathSources, EachShapeOfAnswerEndsOrKeepsTheRequestAsTheClusterDecides) {
  TempDir documents;
  SourceFixture fixture{LiveCluster{documents.Path()}};
  ASSERT_EQ(fixture.Failure(), "");
  ASSERT_TRUE(fixture.Node()->Script(ser::JSONParse(R"({"fault": "withhold"})")));
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  const AudioAsset& a = kStereoPCMxAsset;
  const auto rate = moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / a.rate);
  const std::vector<uint8_t> pcm =
      CompressAudioChannels("PCMx", AudioSignalBlock(a.rate, a.channels, a.samples, 0), a.rate);
  ASSERT_FALSE(pcm.empty());

  struct Row {
    const char* name;
    int32_t type;
    bool live;          // the cluster still routes the request id
    uint32_t channels;  // what the header says
    bool withBlock;     // the header lists the block
    uint32_t offset, size;
    bool requestOver;  // the source's request ended
    bool inMemory, stored;
    const char* assertion;
  } rows[] = {
      {"a good one-block answer", 14, true, 2, true, 0, 0, true, true, true, nullptr},
      {"cancelled on the client", 14, false, 2, true, 0, 0, false, false, false, nullptr},
      {"type 12", 12, true, 2, true, 0, 0, false, false, false, nullptr},
      {"the source refuses it", 14, true, 3, true, 0, 0, true, false, false,
       "Olm::ResultSucceeded(decoded)"},
      {"no blocks", 14, true, 2, false, 0, 0, true, false, false, "blocks.size() > 0"},
      {"past the payload", 14, true, 2, true, 15, 0, false, false, false, nullptr},
      {"wraps in 32 bits", 14, true, 2, true, 0xFFFFFFF0u, 0x20, false, false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AssertionCapture asserts;
    auto source = fixture.MakeCatalogSource(a.name);
    source->SetMediaOnlineStatus(100, false);
    source->PrefetchAudio(TickTime::TicksToTime(0), 10, 5000, false);
    ASSERT_EQ(source->GetActiveAudioPrefetchCountForTesting(), 1u);
    const Guid block = source->GetIdentifierForSourceAudio(TickTime::TicksToTime(0), rate, 0);
    ZelMedia::AudioBlockMap map{{0, {TickTime::TicksToTime(0), block}}};
    const Guid request = ZelMedia::MakeAudioPrefetchRequestID(source->GetClusterSourceID(), map);
    if (!row.live) cluster->RemoveRequest(request);

    P::ZelMediaAudioBinaryTransferResponseHeader h;
    h.mBinaryTransferResponseHeader.id = request;
    h.mBinaryTransferResponseHeader.mType = row.type;
    h.mBinaryTransferResponseHeader.payload = uint32_t(pcm.size());
    h.mPrefetchAudioResponseHeader.channels = row.channels;
    h.mPrefetchAudioResponseHeader.size = kBlock;
    if (row.withBlock)
      h.mPrefetchAudioResponseHeader.mAudioBlocks.push_back(
          {row.offset, row.size ? row.size : uint32_t(pcm.size()), 0, block});
    auto bytes = std::make_shared<moxtransport::ByteVector>(
        P::MakeBinaryTransferMessage(P::ToSerializerWrappedJSON(h), pcm.data(), pcm.size()));
    cluster->OnProcessReceivedAudioMessage(nullptr, bytes);

    EXPECT_EQ(source->GetActiveAudioPrefetchCountForTesting(), row.requestOver ? 0u : 1u);
    EXPECT_EQ(source->IsAudioBlockInMemory(0), row.inMemory);
    Kw::ImmutableString key, sub;
    ZelMedia::Cache::CreateAudioCacheItemKey(block, key, sub);
    EXPECT_EQ(cluster->GetAudioCache()->Contains(key, sub), row.stored);
    if (row.assertion) {
      EXPECT_EQ(asserts.CountCondition(row.assertion), 1u);
    }
    source->CancelAudioPrefetchRequest();
    cluster->RemoveRequest(request);
    cluster->GetAudioCache()->Remove(key, sub);
  }
}

}  // namespace
