#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "ClusterTestMessages.h"
#include "moxcore/debug/DebugDatabase.h"

namespace {

using namespace zeltest;

TEST(ZelClusterMessageConcurrency, PartsFromManyThreadsAssembleExactlyOnce) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  // Every message is in flight at once here; the cap on partial messages is not under test.
  ZelMedia::ZelCluster::PartialLimits limits;
  limits.maxMessages = 100000;
  ZelMedia::ZelCluster::SetPartialLimitsForTesting(limits);
  auto cluster = ZelMedia::ZelCluster::Create({});
  const int kMessages = kSanitized ? 60 : 300;
  auto source = RecordingSource::Create(AssetId());
  std::vector<moxtransport::ByteVectorPtr> all;
  size_t duplicates = 0;
  for (int i = 0; i < kMessages; ++i) {
    Guid id = Guid::CreateUnique();
    cluster->AddRequest(source->GetWeakReference(), id);
    uint32_t parts = 1 + i % 4;
    for (uint32_t p = 0; p < parts; ++p) {
      VideoMessage m;
      m.id = id;
      m.parts = parts;
      m.part = p;
      m.payload = Payload(64, static_cast<uint8_t>(p));
      all.push_back(m.Bytes());
      if (p == 0 && parts > 1) {
        all.push_back(all.back());  // a duplicate
        ++duplicates;
      }
    }
  }
  std::shuffle(all.begin(), all.end(), std::mt19937(11));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < all.size();)
        cluster->OnProcessReceivedVideoMessage(nullptr, all[i]);
    });
  for (auto& t : threads) t.join();
  std::set<Guid> delivered;
  {
    std::lock_guard<std::mutex> lock(source->mMutex);
    for (const auto& d : source->video) EXPECT_TRUE(delivered.insert(d.request).second);
  }
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kMessages));
  // A duplicate that arrives after its message completed starts a set that only
  // the age and count bounds remove; nothing else may be left over.
  EXPECT_LE(cluster->GetPartialMessageCount(), duplicates);
  EXPECT_EQ(cluster->GetRequestCount(), 0u);
  cluster.reset();
  ZelMedia::ZelCluster::SetPartialLimitsForTesting({});
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");
}

}  // namespace
