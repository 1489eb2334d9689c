// The catalog both the simulator and the tests read: which asset an
// identifier gets, the grid of its frames and GOPs, and catalogs it refuses.
#include <gtest/gtest.h>

#include "peers/support/AssetCatalog.h"
#include "peers/support/RenderAnswers.h"

namespace {

using namespace zeltest;
namespace P = ZelMediaProtocol;
using moxcore::utility::ImmutableString;
using moxmediatypes::TickTime;

// Leaving out the group asks for group 0, which matters for rows whose catalog entry names a
// group.
P::RenderableSourceIdentifier Named(const char* prod, const char* version, const char* asset,
                                    uint32_t group = 0) {
  return P::RenderableSourceIdentifier(ImmutableString(prod), ImmutableString(version),
                                       ImmutableString(asset), group);
}

TEST(AssetCatalog, TheTreeCatalogHoldsTheDemoAssetAndADefault) {
  const auto catalog = AssetCatalog::FromFile(CatalogPath());
  // The result is a reference into the catalog, so the catalog has to outlive it.
  const auto& demo = catalog.Named("demo");
  // The addresses are compared, so an answer of the default asset, or of another entry with equal
  // members, would fail.
  EXPECT_EQ(&catalog.Find(demo.Identifier()), &demo);
  EXPECT_EQ(std::make_tuple(demo.width, demo.height, demo.FramesPerSecond(), demo.gopSize),
            std::make_tuple(1920, 1080, 25.0, 15));
  EXPECT_EQ(demo.Duration(), TickTime::TicksToTime(60 * TickTime::kTicksPerSecond));
  // 60 seconds at 25 frames per second make 1500 frames, and 1500 / 15 makes 100 whole GOPs with
  // no short one at the end.
  EXPECT_EQ(demo.FrameCount(), 1500);
  EXPECT_EQ(demo.GOPCount(), 100);
  const auto d = demo.SourceDescription();
  ASSERT_EQ(d.mVideoStreams.size(), 1u);
  EXPECT_EQ(d.mVideoStreams[0].mVideoFrameRect.mRight, 1920);
  EXPECT_EQ(d.mVideoStreams[0].mVideoFrameRate.GetTicksPerFrame(), TickTime::kTicksPerSecond / 25);
  EXPECT_EQ(d.mAudioStreams[0].mAudioChannelLayout.size(), 2u);
  EXPECT_EQ(demo.Preflight().mediaOnlineStatus, 100u);
  EXPECT_TRUE(catalog.Named("raw").uncompressed);
  const auto& located = catalog.Named("locator");
  EXPECT_EQ(&catalog.Find(located.Identifier()), &located);
  EXPECT_THROW(catalog.Named("nothing"), std::out_of_range);
}

TEST(AssetCatalog, IdentifiersFindTheirAssetOrTheDefault) {
  // The first entry names no version, so "v9" still finds it. The second names "v2", so "v1" of
  // the same asset falls through to the default. "group 1" is not found by group 0.
  const auto catalog = AssetCatalog::FromJSON(R"({
    "default": {"video": {"gopSize": 4}},
    "assets": [{"name": "any version", "production": "p", "asset": "a"},
               {"name": "v2 only", "production": "p", "version": "v2", "asset": "b"},
               {"name": "group 1", "production": "p", "asset": "c", "group": 1},
               {"name": "located", "locatorID": "loc-7"}]})");
  struct Row {
    P::RenderableSourceIdentifier id;
    const char* name;
  } rows[] = {
      {Named("p", "v9", "a"), "any version"},
      {Named("p", "v2", "b"), "v2 only"},
      {Named("p", "v1", "b"), "default"},
      {Named("p", "v1", "c", 1), "group 1"},
      {Named("p", "v1", "c", 0), "default"},
      {Named("q", "v1", "a"), "default"},
      {P::RenderableSourceIdentifier(ImmutableString("loc-7"), Kw::BinaryData()), "located"},
      {P::RenderableSourceIdentifier(ImmutableString("loc-8"), Kw::BinaryData()), "default"},
      {P::RenderableSourceIdentifier(), "default"},
  };
  for (const auto& r : rows) EXPECT_EQ(catalog.Find(r.id).name, r.name) << r.id.AsUTF8String();
  // Members an asset leaves out are the default asset's.
  EXPECT_EQ(catalog.Named("located").gopSize, 4);
}

TEST(AssetCatalog, GOPGridCoversTheAssetAndEndsOnItsLastFrame) {
  auto catalog = AssetCatalog::FromJSON(R"({"assets": [{"name": "n", "production": "p",
      "asset": "a", "video": {"frameRate": [30000, 1001], "duration": 1.0, "gopSize": 12}}]})");
  const auto& asset = catalog.Named("n");
  // Multiplying before dividing keeps the precision, as 1001 / 30000 alone would be 0 in whole
  // numbers.
  EXPECT_EQ(asset.TicksPerFrame(), TickTime::kTicksPerSecond * 1001 / 30000);
  EXPECT_EQ(asset.FrameCount(), 30);  // 29.97 frames, the last one partly shown
  const auto id = asset.Identifier();
  const auto gops = AssetGOPs(asset, id);
  // 30 frames in GOPs of 12 give frames 0 to 11, 12 to 23 and a short last one of 24 to 29.
  ASSERT_EQ(gops.size(), 3u);
  EXPECT_EQ(gops[0].start, asset.FrameTime(0));
  EXPECT_EQ(gops[0].end, asset.FrameTime(11));
  EXPECT_EQ(gops[2].start, asset.FrameTime(24));
  EXPECT_EQ(gops[2].end, asset.FrameTime(29));
  // A GOP's end is the time of its own last frame, not the start of the next GOP, so neighbours
  // must not touch.
  for (size_t k = 0; k + 1 < gops.size(); ++k) EXPECT_LT(gops[k].end, gops[k + 1].start);
  // A time between two frames is the earlier one.
  EXPECT_EQ(asset.FrameAt(TickTime::TicksToTime(asset.FrameTime(5).GetTicks() + 1)), 5);
  // An invalid time has no frame of its own and is answered with the first one.
  EXPECT_EQ(asset.FrameAt(moxmediatypes::kTime_Invalid), 0);
  // Ids depend on the asset and the GOP only, so every source and run agrees.
  EXPECT_EQ(gops[1].mIdentifier, GOPIdentifier(id, 1));
  EXPECT_NE(GOPIdentifier(id, 1), GOPIdentifier(Named("p", "v1", "other"), 1));
  EXPECT_NE(gops[0].mIdentifier, gops[1].mIdentifier);
}

TEST(AssetCatalog, CatalogsThatCannotBeReadAreRefusedWithTheReason) {
  struct Row {
    const char* text;
    const char* reason;
  } rows[] = {
      {"{not json", "not JSON"},
      {"[1, 2]", "not an object"},
      {R"({"assets": {}})", "not a list"},
      {R"({"assets": [{"video": {"width": "wide"}}]})", "\"width\" is not a number"},
      {R"({"assets": [{"video": {"codec": "MPEG"}}]})", "unknown codec"},
      {R"({"assets": [{"video": {"frameRate": 0}}]})", "not positive"},
      {R"({"assets": [{"video": {"gopSize": -3}}]})", "not positive"},
      {R"({"default": {"preflight": {"pixelFormats": ["RGB9"]}}})", "unknown pixel format"},
  };
  // Three things can happen to a row: a text that is read reports a failure, a runtime_error must
  // mention the reason somewhere in its message, and an exception of another type leaves the loop
  // and fails the test.
  for (const auto& r : rows) {
    try {
      AssetCatalog::FromJSON(r.text);
      ADD_FAILURE() << r.text << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos)
          << r.text << ": " << e.what();
    }
  }
  // A file that cannot be opened gives the same exception type as bad text, unlike the
  // out_of_range for an unknown name, which is not a runtime_error.
  EXPECT_THROW(AssetCatalog::FromFile("/nonexistent/catalog.json"), std::runtime_error);
}

}  // namespace
