#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mediainfo/ZelMediaModule.h"

namespace {

// Getters and releasers race the revival and the destruction in place; every
// reference must see a live object and the last release must leave it dormant.
TEST(ZelMediaModuleConcurrency, GettersAndReleasersOnEightThreads) {
  ASSERT_TRUE(ZelMedia::ZelMediaModule::IsDormantForTesting());
  std::atomic<bool> go{false};
  std::atomic<int> wrongNames{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto module = ZelMedia::ZelMediaModule::GetModule();
        std::u16string name;
        module->GetName(name);
        if (name != u"ZelMediaSource") wrongNames.fetch_add(1);
        auto again = Olm::InterfaceRef<Ry::IMediaModule>::QueryFrom(module);
        if (!again || again->GetFourCC() != module->GetFourCC()) wrongNames.fetch_add(1);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongNames.load(), 0);
  EXPECT_TRUE(ZelMedia::ZelMediaModule::IsDormantForTesting());
  EXPECT_GE(ZelMedia::ZelMediaModule::ConstructionCountForTesting(), 1u);
}

}  // namespace
