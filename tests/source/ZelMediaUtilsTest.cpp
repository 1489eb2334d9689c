/*
 * Checks the process-wide registries of ZelMedia::Utils, the locator IDs derived from files, and
 * the choice of a cached frame size. The registries outlive a test, so the fixtures that use them
 * reset them before and after each one. BestCachedQuality adds a disk cache in a temporary
 * directory: Store writes sub-keys and flushes them, then Choose asks the source which of them
 * suits a target. That choice also depends on the most recent rendered quality, which is why its
 * fixture builds on Registries.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "SourceTestSupport.h"
#include "kw/DataCache.h"
#include "ry/RyFoundation.h"
#include "source/ZelMediaUtils.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
namespace U = ZelMedia::Utils;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using P::RenderVideoQuality;

class Registries : public ::testing::Test {
 protected:
  void SetUp() override { U::ResetRegistriesForTesting(); }
  void TearDown() override { U::ResetRegistriesForTesting(); }
};

// The arguments come in another order than in a cache sub-key, which puts the size first: Q(4, 32,
// 1728, 972) corresponds to "1728x972-4-32".
RenderVideoQuality Q(int32_t render, int32_t compression, int32_t w, int32_t h) {
  RenderVideoQuality q;
  q.render = render;
  q.compression = compression;
  q.w = w;
  q.h = h;
  return q;
}

TEST_F(Registries, QualitySlotsByIntentAndRenderQuality) {
  const int renders[] = {1, 2, 4, 5};
  // Intents -1 and 6 lie just outside the known range of 0 to 5. Until something is set, each
  // combination reads the same default, with size 0 x 0.
  for (int intent = -1; intent <= 6; ++intent)
    for (int r : renders)
      EXPECT_EQ(U::GetMostRecentRenderedQuality(intent, moxmediatypes::RenderQuality(r)),
                Q(4, 32, 0, 0));
  // Each (intent, quality) writes a marker; every pair that shares the slot reads it.
  auto slotOf = [](int intent, int r) {
    if (intent == 0 || intent == 1) return 1;
    if (intent == 2) return 2;
    if (intent >= 3 && intent <= 5) return 3;
    if (r == 1) return 2;
    if (r == 4 || r == 5) return 1;
    return 3;
  };
  for (int intent = -1; intent <= 6; ++intent)
    for (int r : renders) {
      // Width and height encode the pair, so a stale value from an earlier write cannot pass:
      // intent 2 with quality 5 writes 102 x 205.
      const RenderVideoQuality marker = Q(r, intent, 100 + intent, 200 + r);
      U::SetMostRecentRenderedQuality(intent, moxmediatypes::RenderQuality(r), marker);
      for (int i2 = -1; i2 <= 6; ++i2)
        for (int r2 : renders) {
          if (slotOf(i2, r2) == slotOf(intent, r)) {
            EXPECT_EQ(U::GetMostRecentRenderedQuality(i2, moxmediatypes::RenderQuality(r2)), marker)
                << intent << "/" << r << " read as " << i2 << "/" << r2;
          }
        }
    }
  EXPECT_EQ(U::GetMostRecentLocalRenderContext(), (pkRenderContext{-1, 1.0, 0.0}));
  U::SetMostRecentLocalRenderContext({3, 0.5, 24.0});
  EXPECT_EQ(U::GetMostRecentLocalRenderContext(), (pkRenderContext{3, 0.5, 24.0}));
}

TEST_F(Registries, GOPIndexFirstWinsAndOutlivesUnregistration) {
  // The end tick, 10 or 20, tells the two indexes apart.
  auto index = [](int64_t end) {
    return std::make_shared<const std::vector<P::VideoGOPInfo>>(std::vector<P::VideoGOPInfo>{
        P::VideoGOPInfo(TickTime::TicksToTime(0), TickTime::TicksToTime(end), Guid())});
  };
  auto first = index(10), second = index(20);
  EXPECT_FALSE(U::GetRegisteredVideoGOPIndexForAsset(AssetID()));
  U::RegisterVideoGOPIndexForAsset(AssetID(), first);
  U::RegisterVideoGOPIndexForAsset(AssetID(), second);
  U::GOPIndexPtr held = U::GetRegisteredVideoGOPIndexForAsset(AssetID());
  EXPECT_EQ(held, first);
  EXPECT_EQ(U::GetRegisteredVideoGOPIndexForAsset(AssetID("v1", 1)), held)
      << "one index per asset, whatever the group";
  EXPECT_FALSE(U::GetRegisteredVideoGOPIndexForAsset(AssetID("v2"))) << "another version";
  // With the test's own reference gone, only the registry and held still share the index. The use
  // count of 1 below then proves that unregistering let go of it, while held keeps it readable.
  first.reset();
  U::UnRegisterVideoGOPIndexForAsset(AssetID());
  // Unregistering an asset that has no index must do nothing.
  U::UnRegisterVideoGOPIndexForAsset(AssetID());
  ASSERT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->front().end.GetTicks(), 10);
  // The second index lost while the first was registered; once the place is free, it is accepted.
  U::RegisterVideoGOPIndexForAsset(AssetID(), second);
  EXPECT_EQ(U::GetRegisteredVideoGOPIndexForAsset(AssetID()), second);
}

TEST_F(Registries, CutlistHashesAndTheirTraces) {
  TraceCapture traces("ZelMediaSource.CutlistHash=6");
  const Guid hash = Guid::CreateUnique();
  const std::string reg = "RegisterCutlistHashForAsset: Asset: " + AssetID().AsUTF8String() +
                          ", CutlistHash: " + hash.AsUTF8String();
  // An empty hash or an identifier without a version is ignored, and no trace claims otherwise.
  U::RegisterCutlistHashForAsset(AssetID(), Guid());
  U::RegisterCutlistHashForAsset(P::RenderableSourceIdentifier(), hash);
  EXPECT_EQ(traces.Size(), 0u);
  U::RegisterCutlistHashForAsset(AssetID(), hash);
  // The hash is already bound to the first asset, so this neither rebinds it nor traces.
  U::RegisterCutlistHashForAsset(AssetID("v2"), hash);
  EXPECT_EQ(traces.Count(reg, "ZelMediaSource.CutlistHash", 6), 1u);
  EXPECT_EQ(traces.Size(), 1u);
  EXPECT_EQ(U::GetRenderableSourceIdentifierForRegisteredCutlistHash(hash), AssetID());
  const Guid unknown = Guid::CreateUnique();
  // A miss is told by an identifier without a valid version, which callers have to check.
  EXPECT_FALSE(U::GetRenderableSourceIdentifierForRegisteredCutlistHash(unknown).HasValidVersion());
  EXPECT_EQ(
      traces.Count("GetAssetNameForRegisteredCutlistHash: CutlistHash: " + unknown.AsUTF8String()),
      1u);
  // The shorter prefix matches both lookups, the hit and the miss, so lookups are traced either
  // way.
  EXPECT_EQ(traces.Count("GetAssetNameForRegisteredCutlistHash: CutlistHash: "), 2u);
}

TEST_F(Registries, MediaLocatorContextsReplaceUpdateAndMiss) {
  const ImmutableString id("locator-1");
  // Filled beforehand to show that a miss leaves the caller's context as it was.
  U::MediaLocatorContext out{u"keep", u"keep", ImmutableString("keep")};
  EXPECT_FALSE(U::GetRegisteredMediaLocatorContext(id, out));
  EXPECT_EQ(out.mediaHRef, u"keep");
  U::UpdateRegisteredMediaLocatorContextByMediaHRef(id, u"zelmedia://x");
  EXPECT_FALSE(U::GetRegisteredMediaLocatorContext(id, out)) << "an update registers nothing";
  U::RegisterMediaLocatorContext(id, {u"a", u"/f", ImmutableString("{}")});
  // Here the later registration replaces the whole entry, unlike GOP indexes and cutlist hashes,
  // where the first one stays.
  U::RegisterMediaLocatorContext(id, {u"b", u"/g", ImmutableString("[]")});
  ASSERT_TRUE(U::GetRegisteredMediaLocatorContext(id, out));
  EXPECT_EQ(out.mediaHRef, u"b");
  EXPECT_EQ(out.filePath, u"/g");
  EXPECT_EQ(out.description, ImmutableString("[]"));
  // Changes the reference alone; the file path from the last registration has to survive.
  U::UpdateRegisteredMediaLocatorContextByMediaHRef(id, u"c");
  ASSERT_TRUE(U::GetRegisteredMediaLocatorContext(id, out));
  EXPECT_EQ(out.mediaHRef, u"c");
  EXPECT_EQ(out.filePath, u"/g");
}

TEST(MediaLocatorIDForFilePath, FollowsTheFileAndMissesCleanly) {
  TempDir dir;
  const auto path = dir.Path() / "clip.mov";
  // The stream is a temporary, so the file is closed and written by the end of the statement,
  // before its size and time are read.
  std::ofstream(path) << "first";
  const std::u16string path16 = moxcore::utility::UTF8to16(path.string());
  Guid doc1, state1, doc2, state2;
  ImmutableString id1 = U::GetMediaLocatorIDForFilePath(path16, doc1, state1);
  EXPECT_FALSE(id1.UTF8().empty());
  EXPECT_EQ(U::GetMediaLocatorIDForFilePath(path16, doc2, state2), id1);
  std::ofstream(path) << "second, longer";
  // The time is moved on by five seconds because two quick writes could get the same stamp on a
  // coarse file clock. The length changes too, from 5 to 14 bytes.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  ImmutableString id2 = U::GetMediaLocatorIDForFilePath(path16, doc2, state2);
  // The document ID follows the path and stays; the content state follows size and time and
  // changes. The locator ID is made from both, so it changes as well.
  EXPECT_EQ(doc2, doc1);
  EXPECT_NE(state2, state1);
  EXPECT_NE(id2, id1);
  EXPECT_EQ(id2, ZelCL::IZelCMediaLocator::CreateMediaLocatorID(doc2, state2));

  // One variable serves for both outputs, so a write to either of them on failure would show.
  Guid untouched = Guid::CreateUnique(), keep = untouched;
  EXPECT_TRUE(
      U::GetMediaLocatorIDForFilePath(u"/no/such/file", untouched, untouched).UTF8().empty());
  EXPECT_EQ(untouched, keep);
  EXPECT_EQ(Ry::RyFoundation::GetDocumentIDAndContentStateFromPath(u"/no/such", false, keep, keep),
            Olm::kResultNotFound);
}

// The inputs are literals instead of a real file, so the results do not depend on the machine. A
// change to the hashing or to how its input is laid out gives other IDs for the same files and
// fails here.
TEST(MediaLocatorIDForFilePath, DerivationsAreFrozen) {
  EXPECT_EQ(Ry::RyFoundation::DocumentIDFromCanonicalPath("/media/clip.mov").AsUTF8String(),
            "79B40153-7303-9F24-1A59-D73D0E0804A9");
  EXPECT_EQ(Ry::RyFoundation::ContentStateFromSizeAndTime(1234, 1700000000123456789).AsUTF8String(),
            "C8FC6EF3-FC81-1F41-77FB-E6FDC2804C52");
}

// ---------------------------------------------------------------------------
// Best cached size

class BestCachedQuality : public Registries {
 protected:
  void SetUp() override {
    Registries::SetUp();
    cache = Kw::CreateDataCacheInFilesystemAndManageDirectory(dir.Path() / "frames", managed, true);
    ASSERT_TRUE(cache);
  }
  // One byte of content is enough because the choice goes by the sub-keys. The flush puts them on
  // disk before Choose lists them.
  void Store(const std::vector<std::string>& subKeys) {
    for (const auto& s : subKeys)
      cache->Store(ImmutableString(item.AsUTF8String()), ImmutableString(s),
                   moxcore::utility::RecycledMemory::CreateCopy("x", 1));
    cache->Flush();
  }
  // Returns the chosen sub-key, or "none" when the source finds nothing suitable. The key itself
  // must be the item's ID as text.
  std::string Choose(const RenderVideoQuality& target, double ratio = 1.0, int intent = 0) {
    ImmutableString key, sub;
    if (!ZelMedia::ZelMediaSource::SelectBestCachedQuality(cache, item, {intent, ratio, 0.0},
                                                           target, key, sub))
      return "none";
    EXPECT_EQ(key, ImmutableString(item.AsUTF8String()));
    return sub.UTF8();
  }
  TempDir dir;
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  Kw::DataCachePtr cache;
  Guid item = Guid::CreateUnique();
};

TEST_F(BestCachedQuality, ChoosesTheNearestSizeOnDisk) {
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080)), "none") << "no sub-keys";
  ImmutableString key, sub;
  EXPECT_FALSE(ZelMedia::ZelMediaSource::SelectBestCachedQuality(nullptr, item, {}, Q(4, 32, 1, 1),
                                                                 key, sub));
  // Stored in the opposite order to the ascending listing, so the result cannot come from the
  // order of writing.
  Store({"1920x1080-2-32", "1728x972-4-32"});
  // Against 1920 x 1080 the smaller entry is 10 % off each way, within the 15 %; against 640 x 360
  // it is 2.7 times too wide. With a ratio below one, 1800 x 1000 rules out the 1920 entry but
  // admits the 1728 one. A target side of 0 finds nothing in either mode.
  struct Row {
    const char* name;
    RenderVideoQuality target;
    double ratio;
    const char* expected;
  } rows[] = {
      // Listed in ascending order, the 1728 comes first; the 1920 is better in
      // width and height but not strictly in compression, so the first stays.
      {"both within 15 %", Q(4, 32, 1920, 1080), 1.0, "1728x972-4-32"},
      {"exact compression breaks ties", Q(4, 40, 1920, 1080), 1.0, "1728x972-4-32"},
      {"ratio below one: not larger than the target", Q(4, 32, 1800, 1000), 0.5, "1728x972-4-32"},
      {"ratio below one: nothing fits", Q(4, 32, 100, 100), 0.5, "none"},
      {"far off", Q(4, 32, 640, 360), 1.0, "none"},
      {"target width 0", Q(4, 32, 0, 1080), 1.0, "none"},
      {"target height 0", Q(4, 32, 1920, 0), 0.5, "none"},
  };
  for (const Row& r : rows) EXPECT_EQ(Choose(r.target, r.ratio), r.expected) << r.name;
}

TEST_F(BestCachedQuality, LaterChoicesMustBeStrictlyBetter) {
  Store({"1900x1070-4-32", "1920x1080-4-32"});
  // The second entry fits the size exactly, while the first is 20 and 10 pixels off. Their
  // compression distances are both 0, though, and a later entry has to win on each of the three.
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080)), "1900x1070-4-32") << "dc 0 is not strictly below 0";
  // A new item ID keeps the earlier sub-keys out of the next choice.
  item = Guid::CreateUnique();
  Store({"1900x1060-4-32", "1920x1080-4-31"});
  EXPECT_EQ(Choose(Q(4, 31, 1920, 1080)), "1920x1080-4-31") << "better in all three";
}

TEST_F(BestCachedQuality, TheMostRecentQualityStandsInForALargerTarget) {
  Store({"960x540-4-32", "1920x1080-4-32"});
  // 960 x 540 is half the target and far outside the 15 %, yet it is chosen, because the last
  // rendered size replaces a larger target before the sizes are compared.
  U::SetMostRecentRenderedQuality(0, moxmediatypes::RenderQuality(4), Q(4, 32, 960, 540));
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080), 1.0, 0), "960x540-4-32");
  U::SetMostRecentRenderedQuality(0, moxmediatypes::RenderQuality(4), Q(4, 32, 3840, 2160));
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080), 1.0, 0), "1920x1080-4-32") << "a larger one is not used";
}

TEST_F(BestCachedQuality, SizesThatCannotBeFramesAreSkipped) {
  // The first width does not fit 32 bits, the second size overflows when its sides are multiplied,
  // the third is negative, and the last two are not sizes at all.
  Store({"99999999999x1-4-32", "2147483647x2147483647-4-32", "-5x3-4-32", "x-", "junk"});
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080)), "none");
  // With a ratio below one, "not larger than the target" alone would let the negative width
  // through.
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080), 0.5), "none");
  // The bad entries remain in the cache, so a good one must still be found among them.
  Store({"1920x1080-4-32"});
  EXPECT_EQ(Choose(Q(4, 32, 1920, 1080)), "1920x1080-4-32");
}

}  // namespace
