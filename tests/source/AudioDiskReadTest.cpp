/*
 * Tests a single read from the audio disk cache by its result, its bytes and the number of
 * callbacks. One item is stored, then three reads follow: that item, a subkey never stored, and no
 * cache at all. They share one callback and one counter, so the count must stay at 1 after the
 * first read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "source/AudioDiskRead.h"
#include "support/TestSupport.h"

namespace {

using Kw::ImmutableString;

// Reads of a real disk cache in a temporary folder: an item at hand arrives
// inline, once, before the read returns; a missing one is negative and calls
// nothing.
TEST(ReadDiskCacheItem, ItemAtHandArrivesInlineAndMissingOnesCallNothing) {
  // Declared first so that it is destroyed last, after the cache that works in this folder.
  zeltest::TempDir dir;
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  auto cache =
      Kw::CreateDataCacheInFilesystemAndManageDirectory(dir.Path() / "Audio", managed, true);
  ASSERT_TRUE(cache);
  const std::vector<uint8_t> item = {1, 2, 3, 4, 5};
  ASSERT_GE(cache->Store(ImmutableString("block"), ImmutableString("pek"),
                         Kw::RecycledMemory::CreateCopy(item.data(), item.size())),
            0);

  int arrivals = 0;
  auto onArrival = [&](Olm::Result r, const ImmutableString& key, const ImmutableString& subKey,
                       const Kw::RecycledMemory::Ptr& bytes) {
    ++arrivals;
    EXPECT_EQ(r, Kw::kDataCacheReadCompleted);
    EXPECT_EQ(key, ImmutableString("block"));
    EXPECT_EQ(subKey, ImmutableString("pek"));
    EXPECT_TRUE(bytes);
  };
  auto found = ZelMedia::ReadDiskCacheItem(cache, ImmutableString("block"), ImmutableString("pek"),
                                           5000, onArrival);
  // Checked right after the call with no wait, so an arrival delivered later would fail here.
  EXPECT_EQ(arrivals, 1);
  EXPECT_TRUE(found.arrived);
  EXPECT_GE(found.answer, 0);
  ASSERT_TRUE(found.bytes);
  EXPECT_EQ(
      std::vector<uint8_t>(found.bytes->GetData(), found.bytes->GetData() + found.bytes->GetSize()),
      item);

  // The key is the stored one and only the subkey differs, so a hit needs both to match.
  auto missing = ZelMedia::ReadDiskCacheItem(cache, ImmutableString("block"), ImmutableString("0"),
                                             5000, onArrival);
  EXPECT_EQ(arrivals, 1);
  EXPECT_FALSE(missing.arrived);
  EXPECT_LT(missing.answer, 0);

  // A null cache is accepted and answers as a miss does, with a negative result and no callback.
  auto noCache = ZelMedia::ReadDiskCacheItem(nullptr, ImmutableString("block"),
                                             ImmutableString("pek"), 5000, onArrival);
  EXPECT_LT(noCache.answer, 0);
  EXPECT_EQ(arrivals, 1);
}

}  // namespace
