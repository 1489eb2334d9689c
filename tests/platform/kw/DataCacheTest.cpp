/*
 * Exercises the data caches from file names and item headers up to asynchronous reads: in memory,
 * in a folder, and as a chain of the two. Small helpers turn strings into cached bytes and back,
 * and use marker texts so that an empty item differs from a missing one. The folder tests share a
 * temporary directory and reopen the cache to see what the disk kept. The asynchronous tests put a
 * chain over that folder and record each completion; the IO pool must be idle before their fixture
 * goes away.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kw/DataCache.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/Gate.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Kw::ImmutableString;
using Kw::RecycledMemory;

RecycledMemory::Ptr Bytes(const std::string& s) {
  return RecycledMemory::CreateCopy(s.data(), s.size());
}
std::string Text(const RecycledMemory::Ptr& m) {
  return m ? std::string(reinterpret_cast<const char*>(m->GetData()), m->GetSize()) : "<none>";
}
// Passes no completion, so the read has to answer before it returns. Any result other than
// completed, a failure included, reads as a miss.
std::string ReadBack(Kw::DataCache& c, const char* key, const char* sub) {
  RecycledMemory::Ptr out;
  return c.Read(ImmutableString(key), ImmutableString(sub), out) == Kw::kDataCacheReadCompleted
             ? Text(out)
             : "<miss>";
}
size_t FilesBelow(const fs::path& p) {
  size_t n = 0;
  // The boolean adds 1 for a regular file and 0 for a directory.
  for (auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
  return n;
}

TEST(DataCacheFileName, EncodingIsSafeAndReversible) {
  // Covers the empty key, path steps, separators, text that already looks encoded, and a NUL,
  // which needs the explicit length of 3 to get into the string.
  const std::string keys[] = {"",
                              ".",
                              "..",
                              "../../etc/passwd",
                              "a/b",
                              "C:\\x",
                              "%41",
                              "@",
                              std::string("n\0l", 3),
                              "1920x1080-4-32",
                              "9C6E2F38-1111-4F1B-9A1B-0123456789AB"};
  for (const auto& k : keys) {
    std::string name = Kw::EncodeDataCacheFileName(k);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    // With no dot in encoded names, a name such as 2.tmp123-0 cannot be mistaken for an item.
    EXPECT_EQ(name.find('.'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    std::string back;
    ASSERT_TRUE(Kw::DecodeDataCacheFileName(name, back));
    EXPECT_EQ(back, k);
  }
  std::string out;
  // Beside broken escapes this refuses the well-formed %41, so that a key cannot be reached under
  // a second name, and the empty name, although the empty key itself does encode.
  for (const char* bad : {"", "%4", "%zz", "%41", "a.b", "x%"})
    EXPECT_FALSE(Kw::DecodeDataCacheFileName(bad, out)) << bad;
}

TEST(DataCacheItem, HeaderDetectsTruncationAndDamage) {
  std::string payload = "frame bytes";
  auto header = Kw::EncodeDataCacheItemHeader(reinterpret_cast<const uint8_t*>(payload.data()),
                                              payload.size());
  std::vector<uint8_t> item(header);
  item.insert(item.end(), payload.begin(), payload.end());
  size_t off = 0, size = 0;
  ASSERT_TRUE(Kw::DecodeDataCacheItem(item.data(), item.size(), off, size));
  EXPECT_EQ(off, Kw::kDataCacheItemHeaderSize);
  EXPECT_EQ(size, payload.size());
  // One byte short: the payload no longer has the size that the header records.
  EXPECT_FALSE(Kw::DecodeDataCacheItem(item.data(), item.size() - 1, off, size));
  EXPECT_FALSE(Kw::DecodeDataCacheItem(item.data(), 0, off, size));
  // Flipping one bit leaves the size right, so only a check over the payload's content can notice
  // it.
  item.back() ^= 1;
  EXPECT_FALSE(Kw::DecodeDataCacheItem(item.data(), item.size(), off, size));
}

TEST(DataCacheInMemory, StoresReadsListsAndEvictsLeastRecent) {
  // Ten bytes hold two of the four-byte items (8) but not three (12).
  auto c = Kw::CreateDataCacheInMemory(10);
  auto four = Bytes("aaaa");
  ASSERT_EQ(c->Store(ImmutableString("k"), ImmutableString("1"), four), Olm::kSuccess);
  c->Store(ImmutableString("k"), ImmutableString("2"), Bytes("bbbb"));
  RecycledMemory::Ptr out;
  // This read also makes k/1 the more recent of the two, which decides the eviction below.
  ASSERT_EQ(c->Read(ImmutableString("k"), ImmutableString("1"), out), Kw::kDataCacheReadCompleted);
  EXPECT_EQ(out.get(), four.get());  // shared, not copied
  c->Store(ImmutableString("j"), ImmutableString("1"),
           Bytes("cccc"));  // evicts k/2, the least recent
  EXPECT_EQ(ReadBack(*c, "k", "2"), "<miss>");
  EXPECT_EQ(ReadBack(*c, "k", "1"), "aaaa");
  // Eleven bytes can never fit in ten. The item is not kept, and nothing is evicted in a vain
  // attempt to make room.
  c->Store(ImmutableString("big"), ImmutableString("1"), Bytes("0123456789A"));  // larger than all
  EXPECT_FALSE(c->Contains(ImmutableString("big"), ImmutableString("1")));
  EXPECT_EQ(ReadBack(*c, "k", "1"), "aaaa");
  auto subs = c->GetSubKeys(ImmutableString("k"));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].UTF8(), "1");
}

class DiskCacheTest : public ::testing::Test {
 protected:
  // Each call opens the same folder again, as a restart would, and sets mManaged, so a test must
  // call this before it sets limits there.
  Kw::DataCachePtr Open() {
    return Kw::CreateDataCacheInFilesystemAndManageDirectory(mDir.Path() / "cache", mManaged, true);
  }
  // Declared before mManaged and so destroyed after it: the folder outlasts its manager.
  zeltest::TempDir mDir;
  Kw::DiskCacheManager::ManagedDirectory::Ptr mManaged;
};

// The inner scope releases the first cache, so the second one can answer only from what is on
// disk.
TEST_F(DiskCacheTest, SurvivesReopenAndListsSubKeys) {
  {
    auto c = Open();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Store(ImmutableString("G"), ImmutableString("1920x1080-4-32"), Bytes("hd")),
              Olm::kSuccess);
    c->Store(ImmutableString("G"), ImmutableString("960x540-4-32"), Bytes("sd"));
    // Storing under the same pair of keys replaces the item, and the listing below still counts
    // two.
    c->Store(ImmutableString("G"), ImmutableString("960x540-4-32"), Bytes("sd2"));
    // An empty item is a valid one: it must read back as empty text and not as a miss.
    c->Store(ImmutableString("H"), ImmutableString("0"), Bytes(""));
  }
  auto c = Open();
  EXPECT_EQ(ReadBack(*c, "G", "1920x1080-4-32"), "hd");
  EXPECT_EQ(ReadBack(*c, "G", "960x540-4-32"), "sd2");
  EXPECT_EQ(ReadBack(*c, "H", "0"), "");
  EXPECT_EQ(ReadBack(*c, "G", "0"), "<miss>");
  auto subs = c->GetSubKeys(ImmutableString("G"));
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].UTF8(), "1920x1080-4-32");
  c->Remove(ImmutableString("G"), ImmutableString("960x540-4-32"));
  EXPECT_EQ(c->GetSubKeys(ImmutableString("G")).size(), 1u);
}

TEST_F(DiskCacheTest, HostileKeysStayInsideTheFolder) {
  auto c = Open();
  // Used as plain paths, these keys would climb out of the folder, name it, or start from the
  // root; the sub key does the same one level down.
  for (const char* key : {"..", "../../outside", "/abs/path", ".", "a/../../b"}) {
    ASSERT_EQ(c->Store(ImmutableString(key), ImmutableString(".."), Bytes(key)), Olm::kSuccess);
    EXPECT_EQ(ReadBack(*c, key, ".."), key);
  }
  // A key of 300 characters is too long for a file name on common file systems. It is refused with
  // its own result and not shortened, which could make two keys collide.
  EXPECT_EQ(c->Store(ImmutableString(std::string(300, 'k')), ImmutableString("0"), Bytes("x")),
            Kw::kDataCacheBadKey);
  // Everything written lies in the cache folder.
  size_t outside = 0;
  // An item lies exactly two levels down, as cache/key/sub key, so the grandparent of each file
  // must be the cache folder. A key with slashes must therefore become one folder name.
  for (auto& e : fs::recursive_directory_iterator(mDir.Path()))
    if (e.is_regular_file() && e.path().parent_path().parent_path() != mDir.Path() / "cache")
      ++outside;
  EXPECT_EQ(outside, 0u);
  // Five accepted keys give one file each; the refused key leaves nothing behind.
  EXPECT_EQ(FilesBelow(mDir.Path()), 5u);
}

TEST_F(DiskCacheTest, TornAndDamagedItemsAreMisses) {
  {
    auto c = Open();
    c->Store(ImmutableString("K"), ImmutableString("0"), Bytes("whole item"));
    c->Store(ImmutableString("K"), ImmutableString("1"), Bytes("whole item"));
  }
  // Reaches the files directly, which works because the plain keys K, 0 and 1 are their own file
  // names.
  auto dir = mDir.Path() / "cache" / "K";
  fs::resize_file(dir / "0", fs::file_size(dir / "0") - 3);  // cut short
  // Opening for both input and output keeps the old content, so just the first byte changes and
  // the file size stays right.
  std::ofstream(dir / "1", std::ios::binary | std::ios::in | std::ios::out).write("X", 1);
  std::ofstream(dir / "2.tmp123-0") << "left by a crash";
  auto c = Open();
  // Checked before any read: opening the cache is what clears the leftover.
  EXPECT_FALSE(fs::exists(dir / "2.tmp123-0"));
  EXPECT_EQ(ReadBack(*c, "K", "0"), "<miss>");
  EXPECT_EQ(ReadBack(*c, "K", "1"), "<miss>");
  EXPECT_TRUE(c->GetSubKeys(ImmutableString("K")).empty());  // damaged items were dropped
}

TEST_F(DiskCacheTest, FileCountIsBounded) {
  auto c = Open();
  // The limits belong to the managed directory, which exists only once the cache is open.
  mManaged->SetMaxFileCount(20);
  mManaged->SetDeleteEmptySubDirectories(true);
  for (int i = 0; i < 100; ++i)
    c->Store(ImmutableString("item" + std::to_string(i)), ImmutableString("0"), Bytes("x"));
  // Eviction may go below the limit, so a range is checked: at most the 20 allowed, yet at least
  // 10, so that trimming does not empty the cache.
  EXPECT_LE(FilesBelow(mDir.Path() / "cache"), 20u);
  EXPECT_GE(FilesBelow(mDir.Path() / "cache"), 10u);
  size_t dirs = 0;
  for (auto& e : fs::directory_iterator(mDir.Path() / "cache")) dirs += e.is_directory();
  // Each item has a key of its own and so a folder with a single file; the counts agree only if
  // evicted items take their folders with them.
  EXPECT_EQ(dirs, FilesBelow(mDir.Path() / "cache"));  // emptied folders went
}

size_t BytesBelow(const fs::path& p) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// The byte bound holds from what the folder holds, a read keeps an item, and a
// cache at its bound still takes new items.
TEST_F(DiskCacheTest, ByteBoundEvictsTheLeastRecentlyUsed) {
  const std::string item(1000, 'x');
  // The bound counts whole files, header included, so it fits exactly the ten items stored next.
  const uint64_t bound = 10 * (item.size() + Kw::kDataCacheItemHeaderSize);
  {
    auto c = Open();
    for (int i = 0; i < 10; ++i)
      c->Store(ImmutableString("old" + std::to_string(i)), ImmutableString("0"), Bytes(item));
  }
  auto c = Open();  // measures what the last run left
  mManaged->SetMaxTotalBytes(bound);
  // Makes old0 the most recently used, which leaves old1 first in line for eviction.
  EXPECT_EQ(ReadBack(*c, "old0", "0"), item);
  // The cache is full, so each new item has to push out an old one. If no more than needed goes,
  // new0 to new4 replace old1 to old5.
  for (int i = 0; i < 5; ++i) {
    c->Store(ImmutableString("new" + std::to_string(i)), ImmutableString("0"), Bytes(item));
    EXPECT_LE(BytesBelow(mDir.Path() / "cache"), bound);
    EXPECT_EQ(ReadBack(*c, ("new" + std::to_string(i)).c_str(), "0"), item);
  }
  EXPECT_EQ(ReadBack(*c, "old0", "0"), item);
  EXPECT_EQ(ReadBack(*c, "old1", "0"), "<miss>");
}

TEST_F(DiskCacheTest, ChainReadsThroughAndKeepsInMemory) {
  auto disk = Open();
  disk->Store(ImmutableString("K"), ImmutableString("0"), Bytes("from disk"));
  auto memory = Kw::CreateDataCacheInMemory();
  auto chain = Kw::CreateDataCacheChain(memory, disk);
  // The memory cache is still empty, so this read falls through to the disk, and the chain then
  // keeps the bytes in memory.
  EXPECT_EQ(ReadBack(*chain, "K", "0"), "from disk");
  EXPECT_TRUE(memory->Contains(ImmutableString("K"), ImmutableString("0")));
  // A store through the chain reaches both caches, as reading each one directly shows.
  chain->Store(ImmutableString("L"), ImmutableString("1"), Bytes("both"));
  EXPECT_EQ(ReadBack(*memory, "L", "1"), "both");
  EXPECT_EQ(ReadBack(*disk, "L", "1"), "both");
  EXPECT_EQ(ReadBack(*chain, "M", "1"), "<miss>");
}

TEST_F(DiskCacheTest, ConcurrentStoresOfOneItemNeverTear) {
  auto c = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes one letter of its own, so a mixture of two stores is visible in the
      // text.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        c->Store(ImmutableString("same"), ImmutableString("0"), Bytes(body));
        std::string got = ReadBack(*c, "same", "0");
        // The text may come from another thread, so it is compared with its own first letter. A
        // miss has the wrong length and fails too: the item must stay readable while it is being
        // replaced.
        EXPECT_TRUE(got.size() == 4096 && got.find_first_not_of(got[0]) == std::string::npos);
      }
    });
  for (auto& t : threads) t.join();
}

// What the completions of asynchronous reads were called with.
class Completions {
 public:
  struct Call {
    Olm::Result result;
    std::string key, subKey, text;
    // Kept so that a test can tell whether the completion ran on the thread that asked.
    std::thread::id thread;
  };
  Kw::DataCacheReadCompletion Make() {
    // The closure holds a pointer to this recorder, which must therefore outlive each read it was
    // given to.
    return [this](Olm::Result r, const ImmutableString& k, const ImmutableString& s,
                  const RecycledMemory::Ptr& b) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back({r, k.UTF8(), s.UTF8(), b ? Text(b) : "<none>", std::this_thread::get_id()});
    };
  }
  ::testing::AssertionResult WaitFor(size_t n) {
    // The count runs from construction, so a caller waiting for its next completion passes the
    // count it saw before plus one.
    auto r = zeltest::WaitUntil([&] { return Count() >= n; });
    if (!r) r << " (waiting for " << n << " completions, have " << Count() << ")";
    return r;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.size();
  }
  // Returns a copy, as a reference could dangle when a later completion makes the vector grow.
  Call At(size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.at(i);
  }

 private:
  // Completions arrive on pool threads while the test thread reads the list.
  std::mutex mMutex;
  std::vector<Call> mCalls;
};

// Nothing of this test is still queued or running on the IO pool.
void DrainIOPool() { ASSERT_TRUE(moxcore::threads::GetIOBoundExecutor()->WaitForIdle(30000)); }

class AsyncReadTest : public DiskCacheTest {
 protected:
  void SetUp() override {
    mDisk = Open();
    ASSERT_TRUE(mDisk);
    mMemory = Kw::CreateDataCacheInMemory();
    mChain = Kw::CreateDataCacheChain(mMemory, mDisk);
    // Stored straight to the disk, behind the chain's back, so the chain's first read cannot be a
    // memory hit.
    mDisk->Store(ImmutableString("K"), ImmutableString("0"), Bytes("from disk"));
  }
  void TearDown() override {
    // Comes first because mCompletions, declared last, is destroyed before the caches; no
    // completion may still be on its way to it.
    DrainIOPool();
    Kw::ResetDataCacheHooksForTesting();
  }
  Olm::Result Read(Kw::DataCache& c, const char* key, RecycledMemory::Ptr& out) {
    return c.Read(ImmutableString(key), ImmutableString("0"), out, mCompletions.Make());
  }
  Kw::DataCachePtr mDisk, mMemory, mChain;
  Completions mCompletions;
};

TEST_F(AsyncReadTest, DiskReadWithACompletionGoesOnOnTheIOPool) {
  // The tests compare differences, as the counter is shared and earlier tests may have raised it.
  const uint64_t pendingBefore = Kw::GetDataCachePendingReadCountForTesting();
  // The disk goes first: reading it directly does not fill the memory cache, so the chain's read
  // of the same key is pending as well.
  for (Kw::DataCache* c : {mDisk.get(), mChain.get()}) {
    RecycledMemory::Ptr out;
    const size_t before = mCompletions.Count();
    ASSERT_EQ(Read(*c, "K", out), Kw::kDataCacheReadPending);
    EXPECT_FALSE(out);  // the bytes come through the completion only
    ASSERT_TRUE(mCompletions.WaitFor(before + 1));
    auto call = mCompletions.At(before);
    EXPECT_EQ(call.result, Kw::kDataCacheReadCompleted);
    EXPECT_EQ(call.key, "K");
    EXPECT_EQ(call.subKey, "0");
    EXPECT_EQ(call.text, "from disk");
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
  // Both reads have finished and still count, so this is a total of reads that went pending and
  // not the number in flight.
  EXPECT_EQ(Kw::GetDataCachePendingReadCountForTesting(), pendingBefore + 2);
  // The chain kept what the disk gave: the next read is a memory hit, at once.
  EXPECT_TRUE(mMemory->Contains(ImmutableString("K"), ImmutableString("0")));
  RecycledMemory::Ptr out;
  EXPECT_EQ(Read(*mChain, "K", out), Kw::kDataCacheReadCompleted);
  EXPECT_EQ(Text(out), "from disk");
  // Only after the drain would a surplus completion show up in the count.
  DrainIOPool();
  EXPECT_EQ(mCompletions.Count(), 2u);  // each completion once, none for the hit
}

TEST_F(AsyncReadTest, EverythingElseAnswersAtOnceWithoutTheCompletion) {
  const uint64_t pendingBefore = Kw::GetDataCachePendingReadCountForTesting();
  // Stored in memory alone, so that the hit below cannot have come from the disk.
  mMemory->Store(ImmutableString("M"), ImmutableString("0"), Bytes("in memory"));
  const struct {
    const char* what;
    Kw::DataCache* cache;
    const char* key;
    bool completion;
    Olm::Result result;
    const char* text;
  } cases[] = {
      {"disk without a completion", mDisk.get(), "K", false, Kw::kDataCacheReadCompleted,
       "from disk"},
      {"chain without a completion", mChain.get(), "K", false, Kw::kDataCacheReadCompleted,
       "from disk"},
      {"memory hit", mChain.get(), "M", true, Kw::kDataCacheReadCompleted, "in memory"},
      {"missing on disk", mDisk.get(), "none", true, Kw::kDataCacheNotFound, "<none>"},
      {"missing in the chain", mChain.get(), "none", true, Kw::kDataCacheNotFound, "<none>"},
  };
  // A completion is used only when there are bytes to fetch from the disk. A missing key is
  // reported at once even with one, so a caller must handle the returned result and not just wait.
  for (const auto& c : cases) {
    RecycledMemory::Ptr out;
    Olm::Result r = c.completion ? Read(*c.cache, c.key, out)
                                 : c.cache->Read(ImmutableString(c.key), ImmutableString("0"), out);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(out ? Text(out) : "<none>", c.text) << c.what;
  }
  DrainIOPool();
  EXPECT_EQ(mCompletions.Count(), 0u);
  EXPECT_EQ(Kw::GetDataCachePendingReadCountForTesting(), pendingBefore);
}

TEST_F(AsyncReadTest, ACompletionMayUseTheSameCache) {
  // Were the completion run under a lock of the cache, this would deadlock.
  moxcore::threads::OpenOnceGate done;
  std::string readBack;
  RecycledMemory::Ptr out;
  auto completion = [&](Olm::Result, const ImmutableString&, const ImmutableString&,
                        const RecycledMemory::Ptr& bytes) {
    // Runs on a pool thread, inside the completion of another read of the same chain.
    mChain->Store(ImmutableString("K2"), ImmutableString("0"), bytes);
    RecycledMemory::Ptr again;
    if (mChain->Read(ImmutableString("K2"), ImmutableString("0"), again) ==
        Kw::kDataCacheReadCompleted)
      readBack = Text(again);
    // Opened last, so readBack is written before the waiting test thread looks at it.
    done.Open();
  };
  ASSERT_EQ(mChain->Read(ImmutableString("K"), ImmutableString("0"), out, completion),
            Kw::kDataCacheReadPending);
  // The completion refers to locals of this test, which waits here for it to finish.
  ASSERT_TRUE(done.Wait(30000)) << "the completion never finished";
  EXPECT_EQ(readBack, "from disk");
  EXPECT_EQ(ReadBack(*mDisk, "K2", "0"), "from disk");
}

TEST_F(AsyncReadTest, HooksDelayOrFailTheReadsOfOneKey) {
  mDisk->Store(ImmutableString("other"), ImmutableString("0"), Bytes("untouched"));
  // A memory copy would answer at once; a hooked key must reach the disk all the same.
  RecycledMemory::Ptr out;
  // Puts a copy of K in memory, so the pending results below show that the hook passes it by.
  ASSERT_EQ(ReadBack(*mChain, "K", "0"), "from disk");
  ASSERT_TRUE(mMemory->Contains(ImmutableString("K"), ImmutableString("0")));

  const auto delay = std::chrono::milliseconds(300);
  Kw::SetDataCacheReadDelayForTesting(ImmutableString("K"), delay);
  // Taken before the read starts, so the measured time includes the whole delay.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Read(*mChain, "K", out), Kw::kDataCacheReadPending);
  ASSERT_TRUE(mCompletions.WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  EXPECT_EQ(mCompletions.At(0).text, "from disk");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadBack(*mChain, "K", "0"), "from disk");  // without a completion: waits here
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  EXPECT_EQ(ReadBack(*mChain, "other", "0"), "untouched");

  // Clears the delay first, so the failing reads below do not wait as well.
  Kw::SetDataCacheReadDelayForTesting(ImmutableString("K"), std::chrono::milliseconds(0));
  Kw::SetDataCacheReadFailureForTesting(ImmutableString("K"), true);
  // The item exists, so the read still goes pending. The failure appears later, as a negative
  // result and null bytes in the completion, or directly as the result when no completion is
  // given.
  ASSERT_EQ(Read(*mChain, "K", out), Kw::kDataCacheReadPending);
  ASSERT_TRUE(mCompletions.WaitFor(2));
  EXPECT_LT(mCompletions.At(1).result, 0);
  EXPECT_EQ(mCompletions.At(1).text, "<none>");
  EXPECT_LT(mChain->Read(ImmutableString("K"), ImmutableString("0"), out), 0);
  EXPECT_TRUE(mDisk->Contains(ImmutableString("K"), ImmutableString("0")));  // the item stays

  Kw::ResetDataCacheHooksForTesting();
  // The memory copy outlived the hooks: they bypassed it without dropping it.
  EXPECT_EQ(Read(*mChain, "K", out), Kw::kDataCacheReadCompleted);  // memory again
}

}  // namespace
