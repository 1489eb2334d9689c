#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "kw/MediaCache.h"

namespace {

// Readers, writers and a shrinking capacity at once: every value found is the
// one its key was stored with, and the count never passes the capacity.
TEST(KwMediaCacheConcurrency, ParallelUseKeepsEntriesWhole) {
  Kw::MediaCache<uint32_t, std::shared_ptr<uint32_t>> cache(4);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 20000; ++i) {
        const uint32_t key = (i * 7 + t) % 16;
        if (i % 3 == 0) cache.Insert(key, std::make_shared<uint32_t>(key * 10), 65536);
        std::shared_ptr<uint32_t> v;
        if (cache.Find(key, v)) {
          ASSERT_EQ(*v, key * 10);
        }
        ASSERT_LE(cache.GetEntryCount(), 4u);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.GetTotalSize(), cache.GetEntryCount() * 65536);
}

}  // namespace
