#include <gtest/gtest.h>

#include <memory>

#include "kw/MediaCache.h"

namespace {

using Cache = Kw::MediaCache<uint32_t, std::shared_ptr<int>>;

TEST(KwMediaCache, KeepsTheMostRecentlyUsedWithinTheCapacity) {
  Cache cache(4);
  for (uint32_t k = 0; k < 4; ++k) cache.Insert(k, std::make_shared<int>(k), 65536);
  std::shared_ptr<int> v;
  ASSERT_TRUE(cache.Find(0, v));   // 0 becomes the most recent, so 1 goes next
  EXPECT_TRUE(cache.Contains(1));  // asking does not count as a use
  cache.Insert(4, std::make_shared<int>(4), 65536);
  EXPECT_FALSE(cache.Contains(1));
  for (uint32_t k : {0u, 2u, 3u, 4u}) EXPECT_TRUE(cache.Contains(k)) << k;
  EXPECT_EQ(cache.GetEntryCount(), 4u);
  EXPECT_EQ(cache.GetTotalSize(), 4u * 65536);

  cache.Insert(2, std::make_shared<int>(20), 100);  // replacing keeps one entry
  ASSERT_TRUE(cache.Find(2, v));
  EXPECT_EQ(*v, 20);
  EXPECT_EQ(cache.GetTotalSize(), 3u * 65536 + 100);

  cache.SetCapacity(1);
  EXPECT_EQ(cache.GetEntryCount(), 1u);
  EXPECT_TRUE(cache.Contains(2));
  cache.Remove(2);
  EXPECT_FALSE(cache.Find(2, v));
  EXPECT_EQ(cache.GetTotalSize(), 0u);

  Cache none(0);
  none.Insert(1, std::make_shared<int>(1), 1);
  EXPECT_EQ(none.GetEntryCount(), 0u);
}

// A value handed out stays valid after its entry was evicted.
TEST(KwMediaCache, ValuesOutliveTheirEntries) {
  Cache cache(1);
  cache.Insert(1, std::make_shared<int>(11), 1);
  std::shared_ptr<int> held;
  ASSERT_TRUE(cache.Find(1, held));
  cache.Insert(2, std::make_shared<int>(22), 1);
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(*held, 11);
}

}  // namespace
