// The frame renderer: its identity, what it does before Initialize, and the
// importer road from a described asset to the library's own media source.
#include <gtest/gtest.h>

#include "MediaInfoTestSupport.h"
#include "cluster/cluster/ClusterTestPeers.h"
#include "mediainfo/ZelMediaEntryPoints.h"
#include "mediainfo/ZelMediaFrameRenderer.h"
#include "ry/MediaModule.h"
#include "source/ZelMediaUtils.h"
#include "support/RecordingFrameClient.h"
#include "support/TestSupport.h"
#include "tn/MediaFactory.h"

using namespace ZelMedia;
using moxcore::utility::Guid;
using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;

namespace {

using RendererRef = Olm::InterfaceRef<IZelMediaFrameRenderer>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;

// One frame lasts a twenty-fifth of a second in ticks, so the tests run at 25 frames per second.
const FrameRate kRate = FrameRate::Create(TickTime::kTicksPerSecond / 25);

// A small but valid request: the rectangle is 64 by 36 and not empty. A test that wants an empty
// frame copies this and overwrites only the rectangle.
Tn::FrameFormat Format() {
  Tn::FrameFormat f;
  f.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
  f.frameRect = {0, 0, 64, 36};
  f.renderQuality = 4;
  return f;
}

// The pointer starts at a non-null value, and the first query replaces it with the renderer. The
// null seen at the end must therefore have been written by the refused query itself, which is the
// rule callers rely on.
TEST(ZelMediaFrameRenderer, AnswersItsInterfaceAndUnknownOnly) {
  RendererRef renderer = CreateZelMediaFrameRenderer();
  ASSERT_TRUE(renderer);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(renderer->QueryInterfaceNoAddRef(Olm::OlmUnknown::IID(), &out), Olm::kSuccess);
  EXPECT_EQ(out, renderer.Get());
  EXPECT_EQ(renderer->QueryInterfaceNoAddRef(Tn::IMediaInfo::IID(), &out), Olm::kResultNoInterface);
  EXPECT_EQ(out, nullptr);
}

// Two ways of failing are pinned here. The render and prefetch calls return a failure code, while
// the calls that need a source throw because there is none yet.
TEST(ZelMediaFrameRenderer, BeforeInitializeRendersFailQuietlyAndTheRestRaise) {
  RendererRef renderer = CreateZelMediaFrameRenderer();
  zeltest::TraceCapture traces("Zel.MediaFrameRenderer=6");
  FrameRef frame;
  uint32_t id = 9;
  EXPECT_EQ(renderer->RenderVideo(TickTime::TicksToTime(0), Format(), kRate, {}, {}, 0, frame, &id),
            Olm::kResultFailure);
  EXPECT_EQ(renderer->PrefetchVideo(TickTime::TicksToTime(0), Format(), kRate, {}, {}, 0, &id),
            Olm::kResultFailure);
  // Both calls must give up before they write their first trace, so the capture stays empty.
  EXPECT_EQ(traces.Size(), 0u);
  EXPECT_THROW(renderer->CancelAllRenders(), Olm::NullInterfaceException);
  EXPECT_THROW(renderer->CancelRender(1), Olm::NullInterfaceException);
  EXPECT_THROW(renderer->IsSourceReady(), Olm::NullInterfaceException);
  EXPECT_THROW(renderer->CanRenderCutlistHash(Guid::CreateUnique()), Olm::NullInterfaceException);
}

// The host with the library's module registered, and a cluster without
// nodes: the media info is made but cannot connect (it stays in state 2).
class FrameRendererRoadTest : public zeltest::NodeClusterTest {
 protected:
  // The order matters: the host classes and the library's module are registered before a test
  // calls Initialize on a renderer, which finds its importer through that registry.
  void SetUp() override {
    NodeClusterTest::SetUp();
    Ry::RegisterHostClasses();
    ZelMedia::Initialize();
    mCluster = Start({});
  }
  // Undone in reverse, with the registry emptied before the base class takes the cluster down, so
  // that no module registration reaches the next test.
  void TearDown() override {
    ZelMedia::Shutdown();
    Ry::MediaModuleRegistry::ClearForTesting();
    NodeClusterTest::TearDown();
  }
  ZelMedia::ZelCluster::Ptr mCluster;
};

TEST_F(FrameRendererRoadTest, InitializeReachesTheLibrarysSourceThroughTheModule) {
  const auto id = zeltest::AssetIdentifier(1);
  const auto described = zeltest::Described(id);
  RendererRef renderer = CreateZelMediaFrameRenderer();
  ASSERT_EQ(renderer->Initialize(id, described.desc, kRate, {}, {}, {}), Olm::kSuccess);
  EXPECT_FALSE(renderer->IsSourceReady());
  // Initialize builds the source without sending any request to the cluster.
  EXPECT_EQ(mCluster->GetRequestCount(), 0u);

  // Offline (no node took it): the registry is not even asked.
  const Guid hash = Guid::CreateUnique();
  // The hash is registered for this very asset first, so the refusal below cannot be explained by
  // an unknown hash.
  Utils::RegisterCutlistHashForAsset(id, hash);
  {
    zeltest::TraceCapture traces("*=8");
    EXPECT_FALSE(renderer->CanRenderCutlistHash(hash));
    EXPECT_EQ(traces.Count("Cutlist"), 0u);
  }

  // A null out id: no crash, and the trace reads the id the source gave.
  zeltest::TraceCapture traces("Zel.MediaFrameRenderer=6");
  FrameRef frame;
  Tn::FrameFormat empty = Format();
  empty.frameRect = {0, 0, 0, 0};
  const Olm::Result r =
      renderer->RenderVideo(TickTime::TicksToTime(0), empty, kRate, {}, {}, 0, frame, nullptr);
  EXPECT_TRUE(Olm::ResultFailed(r));
  EXPECT_EQ(traces.Count("RenderVideo(): initiating render for frame:0 asset:"), 1u);
  EXPECT_EQ(traces.Count("RenderVideo(): render request id:"), 1u);
  // A marker value: if the prefetch left the id alone, 77 would still be there afterwards.
  uint32_t out = 77;
  renderer->PrefetchVideo(TickTime::TicksToTime(0), empty, kRate, {}, {}, 0, &out);
  EXPECT_NE(out, 77u) << "the out id is always written";
  EXPECT_EQ(traces.Count("PrefetchVideo(): render request id:" + std::to_string(out) +
                         " for frame:0 asset:"),
            1u);
  renderer->CancelRender(12345);  // nothing pending: nothing happens
  renderer->CancelAllRenders();

  // A second Initialize names the new asset.
  const auto other = zeltest::AssetIdentifier(2);
  ASSERT_EQ(renderer->Initialize(other, zeltest::Described(other).desc, kRate, {}, {}, {}),
            Olm::kSuccess);
  // The earlier traces name the first asset, so they are dropped before the renderer is asked
  // again.
  traces.Clear();
  renderer->RenderVideo(TickTime::TicksToTime(0), empty, kRate, {}, {}, 0, frame, nullptr);
  std::ostringstream name;
  name << other;
  // One render call writes two lines, one when it starts and one with the request id, and both
  // must name the second asset.
  EXPECT_EQ(traces.Count("asset:" + name.str()), 2u);
}

// Emptying the registry takes away the module that the fixture registered. Initialize then returns
// the importer's own error code, and the renderer behaves as if it had never been initialized: a
// render returns the plain failure.
TEST_F(FrameRendererRoadTest, APathNoModuleClaimsIsTheImportersFailure) {
  Ry::MediaModuleRegistry::ClearForTesting();
  RendererRef renderer = CreateZelMediaFrameRenderer();
  const auto id = zeltest::AssetIdentifier(3);
  EXPECT_EQ(renderer->Initialize(id, zeltest::Described(id).desc, kRate, {}, {}, {}),
            Olm::MakeResult(0xA00F0003u));
  FrameRef frame;
  EXPECT_EQ(
      renderer->RenderVideo(TickTime::TicksToTime(0), Format(), kRate, {}, {}, 0, frame, nullptr),
      Olm::kResultFailure);
}

// An empty media info is refused with a result code, and the out reference stays empty.
TEST(ZelMediaFileMedia, AnswersFromItsMediaInfoAndRefusesAnEmptyOne) {
  Olm::InterfaceRef<Tn::IMedia> media;
  EXPECT_EQ(Tn::MediaFactory::CreateFileMedia({}, {}, {}, kRate, false, true, -1, 0, media),
            Olm::kResultFailure);
  EXPECT_FALSE(media);
}

}  // namespace
