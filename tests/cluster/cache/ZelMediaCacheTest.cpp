/*
 * Pins down how media cache keys are built and read back, when the caching switch takes effect,
 * and where stored bytes land on disk. An item key names a folder and its sub key a file inside
 * it, both below the folder of the chain that stored them. The folder test redirects the documents
 * directory before its first cache call, and its last checks depend on the cache handles having
 * been released.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "olm/DirectoryRegistry.h"

namespace {

namespace fs = std::filesystem;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
namespace Cache = ZelMedia::Cache;

TEST(ZelMediaCacheKeys, VideoSubKeyForms) {
  ImmutableString item, sub;
  Guid g("9C6E2F38-1111-4F1B-9A1B-0123456789AB");
  Cache::CreateVideoCacheItemKey(g, 4, 32, 1920, 1080, item, sub);
  EXPECT_EQ(item.UTF8(), "9C6E2F38-1111-4F1B-9A1B-0123456789AB");
  EXPECT_EQ(sub.UTF8(), "1920x1080-4-32");

  struct Row {
    const char* sub;
    bool ok;
    int32_t w, h, r, c;
  } rows[] = {
      {"1920x1080-4-32", true, 1920, 1080, 4, 32},
      {"1920x1080-4", false, 0, 0, 0, 0},
      {"1920x1080", false, 0, 0, 0, 0},
      {"1920x1080-4-32-7", true, 1920, 1080, 4, 7},
      {"-5x3-4-32", true, -5, 3, 4, 32},
      {"5x-3-4-32", true, 5, 0, 3, 32},  // a negative height's sign is taken as the separator
      {"99999999999x1-1-1", true, INT32_MAX, 1, 1, 1},
      {"", false, 0, 0, 0, 0},
  };
  // A surplus number replaces the one before it: 1920x1080-4-32-7 yields 7 for c, and the 32 is
  // lost.
  for (const auto& r : rows) {
    // All four start at 0, so the rejected 1920x1080-4 also shows that no half-read 1920 is left
    // in the outputs.
    int32_t w = 0, h = 0, q = 0, c = 0;
    EXPECT_EQ(Cache::SubKeyToRenderVideoQuality(ImmutableString(r.sub), q, c, w, h), r.ok) << r.sub;
    EXPECT_EQ(std::vector<int32_t>({w, h, q, c}), std::vector<int32_t>({r.w, r.h, r.r, r.c}))
        << r.sub;
  }

  ImmutableString audioItem, audioSub, peakItem, peakSub;
  Cache::CreateAudioCacheItemKey(g, audioItem, audioSub);
  Cache::CreatePeakCacheItemKey(g, peakItem, peakSub);
  // Audio and peaks of one asset share the item key, so only the sub keys keep their entries
  // apart.
  EXPECT_EQ(audioItem, peakItem);
  EXPECT_EQ(audioSub.UTF8(), "0");
  EXPECT_EQ(peakSub.UTF8(), "pek");
}

TEST(ZelMediaCacheSwitch, ReadOnEveryCall) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  EXPECT_TRUE(Cache::IsCachingEnabled());
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  EXPECT_FALSE(Cache::IsCachingEnabled());
  db->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
  EXPECT_TRUE(Cache::IsCachingEnabled());
  // Removing the entry, rather than leaving it at true, keeps the setting from reaching later
  // tests.
  db->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
}

TEST(ZelMediaCacheFolders, ChainsLiveInTheVersionFolderAndAreMadeOnce) {
  zeltest::TempDir docs;
  zeltest::AssertionCapture asserts;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  const fs::path version = docs.Path() / "VelmoraCache" / "ZelMedia.35";
  EXPECT_EQ(Cache::GetVersionFolder(), version);
  {
    // These handles live only inside this block, because the end of the test needs all of them
    // gone.
    auto frames = Cache::GetVideoFrameCache();
    auto gops = Cache::GetVideoGOPCache();
    auto audio = Cache::GetAudioBufferCache();
    ASSERT_TRUE(frames && gops && audio);
    EXPECT_EQ(Cache::GetVideoFrameCache(), frames);  // shared while held
    ImmutableString item, sub;
    Cache::CreateVideoCacheItemKey(Guid("9C6E2F38-1111-4F1B-9A1B-0123456789AB"), 4, 32, 8, 6, item,
                                   sub);
    auto bytes = moxcore::utility::RecycledMemory::CreateCopy("frame", 5);
    ASSERT_EQ(frames->Store(item, sub, bytes), Olm::kSuccess);
    EXPECT_TRUE(fs::is_regular_file(version / "VideoFrame" / item.UTF8() / sub.UTF8()));
    audio->Store(item, ImmutableString("0"), bytes);
    EXPECT_TRUE(fs::is_regular_file(version / "Audio" / item.UTF8() / "0"));
    EXPECT_TRUE(gops->GetSubKeys(ImmutableString("0C6E2F38-1111-4F1B-9A1B-0123456789AB")).empty());
    // One in-memory cache serves every chain.
    moxcore::utility::RecycledMemory::Ptr out;
    EXPECT_EQ(frames->Read(item, sub, out), Kw::kDataCacheReadCompleted);
    // The same pointer, not merely equal bytes, shows that the read was answered from memory and
    // not from the file.
    EXPECT_EQ(out.get(), bytes.get());
  }
  EXPECT_EQ(asserts.Count(), 0u);
  // Every holder let go: asking again is a fault of the caller, and still works.
  auto again = Cache::GetVideoFrameCache();
  EXPECT_TRUE(again);
  EXPECT_EQ(asserts.CountCondition("!mCreatedVideoFrameCacheOnce"), 1u);
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
}

}  // namespace
