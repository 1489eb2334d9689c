// Media infos and the frame renderer against the render-node simulator on
// loopback: what the preflight gives, where the asset renders and what is
// pending, and frames rendered, prefetched and cancelled.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ClusterTestPeers.h"
#include "jd/SharedVideoFrameCache.h"
#include "mediainfo/ZelMediaEntryPoints.h"
#include "mediainfo/ZelMediaFrameRenderer.h"
#include "moxcore/serialization/Serialization.h"
#include "peers/support/AssetCatalog.h"
#include "ry/MediaModule.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "support/RecordingFrameClient.h"
#include "support/TestSupport.h"

using namespace ZelMedia;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;

namespace {

namespace ser = moxcore::serialization;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
using Client = zeltest::RecordingFrameClient;
using Kind = Client::Kind;

// The catalog is read on the first call and kept for the life of the process, so callers may hold
// the returned reference for a whole test.
const zeltest::CatalogAsset& Asset(const std::string& name) {
  static const zeltest::AssetCatalog catalog =
      zeltest::AssetCatalog::FromFile(zeltest::CatalogPath());
  return catalog.Named(name);
}

// Pairs the asset's identifier with its description as wrapped JSON. Media infos take the pair
// whole, while the frame renderer takes the identifier and the desc part separately.
DescribedSourceIdentifier DescribedAsset(const std::string& name) {
  const auto& a = Asset(name);
  return {a.Identifier(), ImmutableString(ToSerializerWrappedJSON(a.SourceDescription()))};
}

// Asks for the asset's full frame in 8-bit BGRA. A test that expects a repeated request to be
// answered at once must pass this same format both times.
Tn::FrameFormat Format(const zeltest::CatalogAsset& a) {
  Tn::FrameFormat f;
  f.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
  f.frameRect = {0, 0, a.width, a.height};
  f.renderQuality = 4;
  return f;
}

// A failed call or an answer that is not an array counts as 0, so a caller that polls this simply
// goes on waiting.
size_t ListSize(zeltest::SimNode& sim, const char* method) {
  auto v = sim.Call(method);
  return v && ser::IsArray(*v) ? ser::AsArray(*v).size() : 0;
}

// The script stays in force for later renders too, until ClearScripts. ASSERT_TRUE returns only
// from this helper, so a test goes on after a failure here.
void Withhold(zeltest::SimNode& sim) {
  ASSERT_TRUE(sim.Script(ser::JSONParse(R"({"method": "RenderVideo", "fault": "withhold"})")));
}

class MediaInfoLiveTest : public zeltest::NodeClusterTest {
 protected:
  void SetUp() override {
    NodeClusterTest::SetUp();
    // Frames are shared process-wide; each test starts from a node's render.
    Jd::SharedVideoFrameCache::ClearForTesting();
    ASSERT_TRUE(mSim.Ok());
    mCluster = Start({mSim.Node()});
    // The tests create sources and ask for renders at once, so setup does not end until the
    // cluster reports the node available.
    ASSERT_TRUE(zeltest::WaitAvailable(mCluster, mSim.Uid()));
  }
  void TearDown() override {
    // Removes a withhold script that a test left in place before the cluster is taken down.
    mSim.ClearScripts();
    NodeClusterTest::TearDown();
  }
  // Made and connected as a host would: the first CreateSource registers it
  // and starts the preflight, whose answer sets every source online.
  InfoRef Connected(const std::string& asset, Olm::InterfaceRef<Kw::ISource>* source = nullptr) {
    // The checks here are EXPECT ones because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(DescribedAsset(asset), info), 0);
    Olm::InterfaceRef<Kw::ISource> out;
    EXPECT_EQ(info->CreateSource(Kw::kMediaType_Video, 0, {}, {}, u"", out), 0);
    EXPECT_TRUE(zeltest::WaitUntil([&] { return info->IsOnline(); }));
    if (source) *source = out;
    return info;
  }
  zeltest::SimNode mSim;
  ZelMedia::ZelCluster::Ptr mCluster;
};

TEST_F(MediaInfoLiveTest, MetadataAnswersFollowThePreflight) {
  InfoRef info;
  ASSERT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(DescribedAsset("demo"), info), 0);
  Tn::IMediaMetaData& meta = *info.Get();
  // The question mark shows that the getter writes an empty text before the preflight, rather than
  // leaving the caller's value alone.
  std::u16string text = u"?";
  meta.GetOriginalReel(text);
  EXPECT_EQ(text, u"");
  Olm::InterfaceRef<Kw::ISource> source;
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Video, 0, {}, {}, u"", source), 0);
  // The metadata arrives with the preflight answer, so reading it before the info is online would
  // still give the empty text.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return info->IsOnline(); }));
  meta.GetOriginalReel(text);
  EXPECT_EQ(text, u"A001");
  meta.GetLogComment(text);
  EXPECT_EQ(text, u"moving test pattern");
  moxmediatypes::PixelAspectRatio par{};
  meta.GetPixelAspectRatio(par);
  EXPECT_EQ(par, moxmediatypes::kPixelAspectRatio_Square);
  EXPECT_EQ(meta.GetFieldType(), 0u);
}

TEST_F(MediaInfoLiveTest, TestingLinesNameTheNodeAndCountWithheldRenders) {
  Olm::InterfaceRef<Kw::ISource> kwSource;
  InfoRef info = Connected("raw", &kwSource);
  EXPECT_EQ(info->GetLocationText(), "127.0.0.1");

  Withhold(mSim);
  // The source that Connected handed back is asked for its render interface, so the renders below
  // belong to the same info whose lines are read.
  auto source = Olm::InterfaceRef<IZelMediaSource>::QueryFrom(kwSource);
  ASSERT_TRUE(source);
  auto client = Client::Create();
  const auto& raw = Asset("raw");
  // Frames 1 to 3 are accepted with 0 but not answered, which is where the count of 3 in the
  // expected lines comes from.
  for (int64_t f = 1; f <= 3; ++f) {
    FrameRef frame;
    ASSERT_EQ(source->RenderVideo(raw.Identifier(), raw.FrameTime(f), Format(raw), {}, client, 0,
                                  frame, nullptr),
              0);
  }
  // The seeded entry must be gone afterwards, as the call replaces the caller's list and does not
  // append to it.
  std::vector<std::u16string> lines = {u"dropped"};
  ASSERT_EQ(info->GetImporterTestingInfo({}, {}, {}, {}, {}, {}, {}, {}, {}, lines), 0);
  // The node's analysis lines first. The group plays video and audio, so its
  // one source counts in both lines.
  EXPECT_EQ(lines, (std::vector<std::u16string>{
                       u"frames: 200", u"gopSize: 15", u"Render Node IP Address : 127.0.0.1",
                       u"Pending Video Renders : 3 : ---", u"Pending Audio Renders : 3 : ---"}));

  // The info still counts as connected, but the cluster no longer has an entry under its id to
  // take an address from, so the text is "Unknown" and not "Offline".
  mCluster->RemoveSource(info->GetGuid());
  EXPECT_EQ(info->GetLocationText(), "Unknown");
  // The source outlives its removal from the cluster, and the cancel must still tell the client
  // about each of the three withheld renders.
  source->CancelAllRenders();
  EXPECT_TRUE(client->WaitForCalls(3));
}

// The host with the library's module registered, as the frame renderer's
// importer road needs it.
class FrameRendererLiveTest : public MediaInfoLiveTest {
 protected:
  void SetUp() override {
    MediaInfoLiveTest::SetUp();
    // The host classes are registered before the library is initialized. TearDown goes the other
    // way: library first, then the module registry, then the cluster.
    Ry::RegisterHostClasses();
    ZelMedia::Initialize();
  }
  void TearDown() override {
    ZelMedia::Shutdown();
    Ry::MediaModuleRegistry::ClearForTesting();
    MediaInfoLiveTest::TearDown();
  }
};

TEST_F(FrameRendererLiveTest, RendersPrefetchesAndCancelsThroughTheLibrarysSource) {
  const auto& raw = Asset("raw");
  // The rate comes from the asset's own ticks per frame, so FrameTime(4) falls exactly on frame 4,
  // the number the traces below must show.
  const FrameRate rate = FrameRate::Create(raw.TicksPerFrame());
  auto renderer = CreateZelMediaFrameRenderer();
  ASSERT_EQ(renderer->Initialize(raw.Identifier(), DescribedAsset("raw").desc, rate, {}, {}, {}),
            0);
  // Initialize alone starts the preflight, with no render asked for. That the node has it on its
  // list does not yet make the source ready.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return ListSize(mSim, "sim.Preflights") == 1; }));
  EXPECT_FALSE(renderer->IsSourceReady());

  const Guid registered = Guid::CreateUnique();
  Utils::RegisterCutlistHashForAsset(raw.Identifier(), registered);
  // The registration takes effect asynchronously, so it is polled. The unrelated id that follows
  // shows that the renderer matches the hash and does not accept just any.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return renderer->CanRenderCutlistHash(registered); }));
  EXPECT_FALSE(renderer->CanRenderCutlistHash(Guid::CreateUnique()));

  auto client = Client::Create();
  // Opened before the render because the first of the two expected lines is written while the
  // request is being started.
  zeltest::TraceCapture traces("Zel.MediaFrameRenderer=6");
  FrameRef frame;
  uint32_t id = 0;
  // A first request leaves the frame empty and gives a non-zero id, under which the client later
  // gets the finished frame.
  ASSERT_EQ(renderer->RenderVideo(raw.FrameTime(4), Format(raw), rate, {}, client, 7, frame, &id),
            kFramePending);
  EXPECT_FALSE(frame);
  ASSERT_NE(id, 0u);
  Client::Call done;
  ASSERT_TRUE(client->WaitForRequest(id, &done));
  EXPECT_EQ(done.kind, Kind::Completed);
  EXPECT_TRUE(done.frame);
  std::ostringstream name;
  name << raw.Identifier();
  EXPECT_EQ(traces.Count("RenderVideo(): initiating render for frame:4 asset:" + name.str()), 1u);
  EXPECT_EQ(traces.Count("RenderVideo(): render request id:" + std::to_string(id) +
                         " for frame:4 asset:" + name.str()),
            1u);

  // Frame 4 was just completed in this format, so the same request now returns the frame directly
  // instead of going pending.
  ASSERT_EQ(renderer->RenderVideo(raw.FrameTime(4), Format(raw), rate, {}, client, 7, frame, &id),
            kFrameRendered);
  EXPECT_TRUE(frame);
  uint32_t prefetchID = 0;
  // A prefetch reports pending even for a frame that a render would hand back at once.
  EXPECT_EQ(
      renderer->PrefetchVideo(raw.FrameTime(4), Format(raw), rate, {}, client, 7, &prefetchID),
      kFramePending);

  // A withheld render cancelled by its id: the node hears of it and the
  // client is told; a second cancel of the same id finds nothing.
  Withhold(mSim);
  uint32_t held = 0;
  FrameRef none;
  // Frame 6 has not been rendered yet. Frame 4 would come back immediately and leave nothing to
  // cancel.
  ASSERT_EQ(renderer->RenderVideo(raw.FrameTime(6), Format(raw), rate, {}, client, 8, none, &held),
            kFramePending);
  const size_t cancelsBefore = ListSize(mSim, "sim.Cancels");
  renderer->CancelRender(held);
  ASSERT_TRUE(client->WaitForRequest(held, &done));
  EXPECT_EQ(done.kind, Kind::Cancelled);
  EXPECT_TRUE(zeltest::WaitUntil([&] { return ListSize(mSim, "sim.Cancels") > cancelsBefore; }));
  const size_t callsAfter = client->Count();
  renderer->CancelRender(held);
  renderer->CancelAllRenders();
  EXPECT_EQ(client->CallsFor(held).size(), 1u);
  // The prefetch was given the same client and may report at any moment, so the total has only a
  // lower bound, while the calls for the held id are counted exactly.
  EXPECT_GE(client->Count(), callsAfter);
}

TEST_F(FrameRendererLiveTest, ARenderOutstandingWhenTheSessionDropsIsSentAgainAndToldOnce) {
  const auto& raw = Asset("raw");
  const FrameRate rate = FrameRate::Create(raw.TicksPerFrame());
  auto renderer = CreateZelMediaFrameRenderer();
  ASSERT_EQ(renderer->Initialize(raw.Identifier(), DescribedAsset("raw").desc, rate, {}, {}, {}),
            0);
  const Guid registered = Guid::CreateUnique();
  Utils::RegisterCutlistHashForAsset(raw.Identifier(), registered);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return renderer->CanRenderCutlistHash(registered); }));

  Withhold(mSim);
  // Taken before the render, so that the numbers below are relative: one more for the withheld
  // render and at least two more once it is sent again.
  const size_t rendersBefore = mSim.Answers().size();
  auto client = Client::Create();
  FrameRef frame;
  uint32_t id = 0;
  ASSERT_EQ(renderer->RenderVideo(raw.FrameTime(9), Format(raw), rate, {}, client, 3, frame, &id),
            kFramePending);
  // The render must have reached the node before the session drops. Otherwise the test would cover
  // a first send, not a repeated one.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mSim.Answers().size() == rendersBefore + 1; }));

  // Cleared before the drop, because the render that is sent again would otherwise be withheld as
  // well and never complete.
  mSim.ClearScripts();
  const size_t connects = mSim.ConnectCount();
  mSim.DropRPC(0);
  // A higher connect count than before the drop proves that a new session was made.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return mSim.ConnectCount() > connects; }));
  Client::Call done;
  // The client is told under the id it got before the drop, so sending the render again does not
  // change the request id.
  ASSERT_TRUE(client->WaitForRequest(id, &done));
  EXPECT_EQ(done.kind, Kind::Completed);
  EXPECT_GE(mSim.Answers().size(), rendersBefore + 2) << "the render was sent again";
  renderer->CancelAllRenders();
  // Cancelling everything after the completion must not produce a second call for a request that
  // is already finished.
  EXPECT_EQ(client->CallsFor(id).size(), 1u);
}

}  // namespace
