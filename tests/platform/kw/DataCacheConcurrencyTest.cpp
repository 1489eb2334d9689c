/*
 * Sets many reading threads against one writer on a cache chain of memory over disk, and counts
 * the answers. A read answers at once or later through its completion, and both ways end in the
 * same check, which adds to shared atomics. The shutdown order matters: join the readers, wait for
 * late completions, stop the writer, then drain the IO pool, because the completions refer to
 * locals of the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kw/DataCache.h"
#include "moxcore/threads/Executor.h"
#include "support/TestSupport.h"

namespace {

using Kw::ImmutableString;
using Kw::RecycledMemory;

// The item number comes first so that a reader can check it by prefix while leaving the version
// open, which depends on the race.
std::string Body(int item, int version) {
  return "item " + std::to_string(item) + " version " + std::to_string(version);
}

// Threads read items through a chain with completions while another thread
// stores new versions of them: every read is answered exactly once, at once
// or through its completion, with a whole version of the item it asked for.
TEST(DataCacheConcurrency, ManyAsynchronousReadsAtOnce) {
  zeltest::TempDir dir;
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  auto disk = Kw::CreateDataCacheInFilesystemAndManageDirectory(dir.Path() / "c", managed, true);
  ASSERT_TRUE(disk);
  auto memory = Kw::CreateDataCacheInMemory(64 << 10);  // small: reads keep reaching the disk
  auto chain = Kw::CreateDataCacheChain(memory, disk);
  constexpr int kItems = 16, kThreads = 8, kReadsPerThread = 200;
  // Each item exists before a reader starts, so no read may miss. Storing straight to the disk
  // leaves the memory cache empty at first.
  for (int i = 0; i < kItems; ++i)
    disk->Store(ImmutableString("item" + std::to_string(i)), ImmutableString("0"),
                RecycledMemory::CreateCopy(Body(i, 0).data(), Body(i, 0).size()));
  // Half the items are delayed a little, so completions overlap the stores.
  for (int i = 0; i < kItems; i += 2)
    Kw::SetDataCacheReadDelayForTesting(ImmutableString("item" + std::to_string(i)),
                                        std::chrono::milliseconds(1));

  std::atomic<int> answered{0}, wrong{0}, calledTwice{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 1; !stop.load(); ++v)
      for (int i = 0; i < kItems; ++i) {
        std::string b = Body(i, v);
        chain->Store(ImmutableString("item" + std::to_string(i)), ImmutableString("0"),
                     RecycledMemory::CreateCopy(b.data(), b.size()));
      }
  });
  auto check = [&](int item, const RecycledMemory::Ptr& bytes) {
    std::string text =
        bytes ? std::string(reinterpret_cast<const char*>(bytes->GetData()), bytes->GetSize()) : "";
    // Null bytes become an empty text and count as wrong. The word after the number keeps item 1
    // from matching item 10. wrong is raised before answered, so no verdict is outstanding once
    // the awaited total is reached.
    if (text.rfind("item " + std::to_string(item) + " version ", 0) != 0) ++wrong;
    ++answered;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      for (int n = 0; n < kReadsPerThread; ++n) {
        // The factor staggers the threads: they start at items 0, 7, 14, 5 and so on.
        const int item = (t * 7 + n) % kItems;
        // Shared with the completion by value, so a second call is still caught after this
        // iteration has ended.
        auto once = std::make_shared<std::atomic<int>>(0);
        RecycledMemory::Ptr out;
        Olm::Result r =
            chain->Read(ImmutableString("item" + std::to_string(item)), ImmutableString("0"), out,
                        [&, item, once](Olm::Result res, const ImmutableString&,
                                        const ImmutableString&, const RecycledMemory::Ptr& bytes) {
                          if (once->fetch_add(1) != 0) ++calledTwice;
                          if (res != Kw::kDataCacheReadCompleted) ++wrong;
                          check(item, bytes);
                        });
        // A pending read is left to its completion to count. Any other result is counted here as
        // wrong but answered, so that the wait below can end.
        if (r == Kw::kDataCacheReadCompleted) {
          check(item, out);
        } else if (r != Kw::kDataCacheReadPending) {
          ++wrong;
          ++answered;
        }
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return answered.load() == kThreads * kReadsPerThread; }))
      << "answered " << answered.load() << " of " << kThreads * kReadsPerThread;
  // The writer runs until the last answer is in, so stores overlap the reads all the way.
  stop = true;
  writer.join();
  // A surplus completion could still be queued; after the drain, the exact total shows it.
  EXPECT_TRUE(moxcore::threads::GetIOBoundExecutor()->WaitForIdle(30000));
  EXPECT_EQ(answered.load(), kThreads * kReadsPerThread);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(calledTwice.load(), 0);
  Kw::ResetDataCacheHooksForTesting();
}

}  // namespace
