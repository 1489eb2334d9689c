/*
 * Keeps byte items under a pair of keys in memory, on disk, or in a two-member chain that copies
 * the second member's hits into the first. A disk store writes a temporary file, renames it into
 * place, updates a running usage count and trims the folder once that count passes the managed
 * directory's limits. A disk read verifies the item, drops it when damaged and renews its file
 * time, which is the order trimming goes by. With a completion the read is posted to the IO-bound
 * executor, otherwise it runs on the calling thread. A process-wide table of hooks can delay or
 * fail disk reads by key.
 */
#include "kw/DataCache.h"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"

namespace Kw {
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kItemMagic[4] = {'K', 'w', 'D', 'C'};
// Longer encoded names would pass the file system's limit.
constexpr size_t kMaxFileNameLength = 200;
// The dot keeps temporary files apart from items: EncodeDataCacheFileName writes '.' as "%2E", so
// even a key containing ".tmp" gives a name without this marker.
constexpr const char* kTempMarker = ".tmp";

// Shifts rather than a memory copy, so the file bytes are the same whatever the host's byte order.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool IsPlainNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
// Lower-case hex is refused because the encoder writes upper case; accepting "%2f" would give '/'
// a second name beside "%2F".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTempName(const fs::path& p) {
  return p.filename().string().find(kTempMarker) != std::string::npos;
}

struct ReadHook {
  std::chrono::milliseconds delay{0};
  bool fail = false;
};

// The mutex guards byKey. The any flag mirrors whether byKey has entries and is written under the
// mutex, but read without it.
struct ReadHooks {
  std::mutex mutex;
  std::map<std::string, ReadHook> byKey;
  // Lets the reads of a process without hooks skip the lock.
  std::atomic<bool> any{false};
  std::atomic<uint64_t> pendingReads{0};
};
ReadHooks& Hooks() {
  static auto* hooks = new ReadHooks;  // never destroyed: pool threads may read it at exit
  return *hooks;
}

// Returns a copy, so a delayed read sleeps without holding the hooks' lock, and a hook changed
// after the read began does not affect it.
std::optional<ReadHook> HookFor(const ImmutableString& key) {
  ReadHooks& h = Hooks();
  if (!h.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.byKey.find(key.UTF8());
  if (it == h.byKey.end()) return std::nullopt;
  return it->second;
}

// Creates the entry on demand, applies the change, and erases the entry once it neither delays nor
// fails. With a 50 ms delay and a failure set, clearing the delay keeps the entry; clearing the
// failure as well removes it and, if it was the last, turns the any flag off again.
template <class Change>
void ChangeHook(const ImmutableString& key, Change change) {
  ReadHooks& h = Hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  ReadHook& hook = h.byKey[key.UTF8()];
  change(hook);
  if (hook.delay.count() <= 0 && !hook.fail) h.byKey.erase(key.UTF8());
  h.any.store(!h.byKey.empty(), std::memory_order_release);
}

}  // namespace

void SetDataCacheReadDelayForTesting(const ImmutableString& key, std::chrono::milliseconds delay) {
  ChangeHook(key, [delay](ReadHook& h) { h.delay = delay; });
}
void SetDataCacheReadFailureForTesting(const ImmutableString& key, bool fail) {
  ChangeHook(key, [fail](ReadHook& h) { h.fail = fail; });
}
void ResetDataCacheHooksForTesting() {
  ReadHooks& h = Hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.byKey.clear();
  h.any.store(false, std::memory_order_release);
}
uint64_t GetDataCachePendingReadCountForTesting() {
  return Hooks().pendingReads.load(std::memory_order_relaxed);
}

// The key "a/b" becomes "a%2Fb", as '/' is 0x2F. The bare "@" for an empty key cannot clash with
// the key "@", which becomes "%40". A name can be three times as long as its key, which is why
// callers check the length of the result and not of the key.
std::string EncodeDataCacheFileName(std::string_view key) {
  if (key.empty()) return "@";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  // Unsigned, so a byte of 0x80 or more gives a table index from 8 to 15 instead of a negative
  // one.
  for (unsigned char c : key) {
    if (IsPlainNameChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Builds the text in a local and assigns key on success, so a refused name leaves the caller's
// string as it was.
bool DecodeDataCacheFileName(std::string_view name, std::string& key) {
  if (name == "@") {
    key.clear();
    return true;
  }
  if (name.empty()) return false;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (IsPlainNameChar(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Two digits must follow the '%': "%40" passes at i = 0 with size 3, while "%4" is refused
    // before reading past its end.
    if (c != '%' || i + 2 >= name.size()) return false;
    int hi = HexValue(name[i + 1]), lo = HexValue(name[i + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (IsPlainNameChar(b)) return false;  // one text, one name
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  key = std::move(out);
  return true;
}

// The vector starts zeroed, so bytes 4 to 7 stay zero, as DecodeDataCacheItem demands. The size
// goes to offset 8 and the hash to offset 16.
std::vector<uint8_t> EncodeDataCacheItemHeader(const uint8_t* payload, size_t size) {
  std::vector<uint8_t> h(kDataCacheItemHeaderSize, 0);
  std::memcpy(h.data(), kItemMagic, 4);
  PutU64(h.data() + 8, size);
  PutU64(h.data() + 16, XXH64(payload, size, 0));
  return h;
}

// The cheap checks come first and the hash over the payload last. The two outputs are written when
// every check has passed, and stay untouched otherwise.
bool DecodeDataCacheItem(const uint8_t* bytes, size_t size, size_t& payloadOffset,
                         size_t& payloadSize) {
  if (!bytes || size < kDataCacheItemHeaderSize) return false;
  if (std::memcmp(bytes, kItemMagic, 4) != 0) return false;
  for (int i = 4; i < 8; ++i)
    if (bytes[i] != 0) return false;
  uint64_t declared = GetU64(bytes + 8);
  // The length check above keeps this subtraction from wrapping. Equality refuses both cut-off and
  // overlong files: 124 bytes must declare a payload of exactly 100. It also keeps the hash below
  // within the buffer.
  if (declared != size - kDataCacheItemHeaderSize) return false;
  const uint8_t* payload = bytes + kDataCacheItemHeaderSize;
  if (XXH64(payload, static_cast<size_t>(declared), 0) != GetU64(bytes + 16)) return false;
  payloadOffset = kDataCacheItemHeaderSize;
  payloadSize = static_cast<size_t>(declared);
  return true;
}

// ---------------------------------------------------------------------------
namespace DiskCacheManager {

ManagedDirectory::ManagedDirectory(fs::path path, std::optional<std::chrono::seconds> maxAge)
    : mPath(std::move(path)), mMaxAge(maxAge) {}

ManagedDirectory::Ptr ManagedDirectory::Create(const fs::path& path,
                                               std::optional<std::chrono::seconds> maxAge) {
  // The constructor is private, so std::make_shared could not reach it; the new object goes
  // straight into its shared owner.
  return Ptr(new ManagedDirectory(path, maxAge));
}

void ManagedDirectory::SetDeleteEmptySubDirectories(bool on) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDeleteEmptySubDirectories = on;
}
// A lowered limit deletes nothing by itself; it takes effect at the next Trim. Trim holds the same
// mutex throughout, so a setter called meanwhile waits for it to finish.
void ManagedDirectory::SetMaxFileCount(uint64_t count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMaxFileCount = count;
}
void ManagedDirectory::SetMaxTotalBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMaxTotalBytes = bytes;
}
uint64_t ManagedDirectory::GetMaxFileCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMaxFileCount;
}
uint64_t ManagedDirectory::GetMaxTotalBytes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMaxTotalBytes;
}

// Needs no lock, since mPath is const. A missing folder gives zero usage, and an error during the
// walk ends it with what was counted so far. Unlike Trim, this counts temporary files too.
ManagedDirectory::Usage ManagedDirectory::Measure() const {
  Usage u;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(mPath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      ++u.files;
      u.bytes += it->file_size(fec);
    }
  }
  return u;
}

// One walk collects files and folders and removes what is too old; then the oldest files go if a
// limit is passed, and finally empty folders. The age rule applies even when both limits hold.
ManagedDirectory::Usage ManagedDirectory::Trim() {
  std::lock_guard<std::mutex> lock(mMutex);
  struct File {
    fs::file_time_type time;
    uint64_t bytes;
    fs::path path;
  };
  std::vector<File> files;
  std::vector<fs::path> dirs;
  Usage u;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::recursive_directory_iterator it(mPath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec)) {
      dirs.push_back(it->path());
    } else if (it->is_regular_file(fec)) {
      // Another store's item in the making is neither counted nor removed.
      if (IsTempName(it->path())) continue;
      File f{it->last_write_time(fec), it->file_size(fec), it->path()};
      if (mMaxAge && now - f.time > *mMaxAge) {
        fs::remove(f.path, fec);
        continue;
      }
      u.files++;
      u.bytes += f.bytes;
      files.push_back(std::move(f));
    }
  }
  if (u.files > mMaxFileCount || u.bytes > mMaxTotalBytes) {
    // With a limit of 1000 files, trimming begins at 1001 and goes on down to 900. Limits below 10
    // get no slack, as the division gives 0. Subtracting a tenth also avoids the overflow that
    // multiplying the default UINT64_MAX by nine would cause.
    const uint64_t keepFiles = mMaxFileCount - mMaxFileCount / 10;
    const uint64_t keepBytes = mMaxTotalBytes - mMaxTotalBytes / 10;
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.time < b.time; });
    for (const File& f : files) {
      // Both targets must be met: many small files can satisfy the byte total while the count is
      // still too high.
      if (u.files <= keepFiles && u.bytes <= keepBytes) break;
      std::error_code fec;
      // The usage drops when a file was really removed, so one that could not be deleted still
      // counts in the result.
      if (fs::remove(f.path, fec)) {
        u.files--;
        u.bytes -= f.bytes;
      }
    }
  }
  if (mDeleteEmptySubDirectories) {
    // Deepest first, so a folder emptied by its children's removal goes too.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
      // Path length is enough to order by depth here, because a child's path contains its parent's
      // and is therefore longer. The managed folder itself is not in the list, so it stays even
      // when empty.
      return a.native().size() > b.native().size();
    });
    for (const auto& d : dirs) {
      std::error_code dec;
      if (fs::is_empty(d, dec) && !dec) fs::remove(d, dec);
    }
  }
  return u;
}

}  // namespace DiskCacheManager

// ---------------------------------------------------------------------------
namespace {

// Each entry in mItems holds its bytes and the position of its key in mLRU; the two containers
// hold the same keys, and mBytes is the sum of the entries' sizes. mMutex guards all three, so
// they must change together under it.
class MemoryDataCache final : public DataCache {
 public:
  explicit MemoryDataCache(uint64_t maxBytes) : mMaxBytes(maxBytes) {}

  Olm::Result Store(const ImmutableString& key, const ImmutableString& subKey,
                    const RecycledMemory::Ptr& bytes) override {
    if (!bytes) return Olm::kResultFailure;
    std::lock_guard<std::mutex> lock(mMutex);
    // The old item goes first, so its size does not count against the new one and an oversized
    // replacement does not leave outdated bytes behind. With a limit of 100 and items of 60
    // (older) and 30, storing 50 under a new key evicts the 60 and ends at 80.
    EraseLocked({key.UTF8(), subKey.UTF8()});
    if (bytes->GetSize() > mMaxBytes) return Olm::kSuccess;  // never kept, never wrong
    while (mBytes + bytes->GetSize() > mMaxBytes && !mLRU.empty()) EraseLocked(mLRU.back());
    mLRU.push_front({key.UTF8(), subKey.UTF8()});
    mItems[mLRU.front()] = {bytes, mLRU.begin()};
    mBytes += bytes->GetSize();
    return Olm::kSuccess;
  }

  Olm::Result Read(const ImmutableString& key, const ImmutableString& subKey,
                   RecycledMemory::Ptr& out, DataCacheReadCompletion) override {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mItems.find({key.UTF8(), subKey.UTF8()});
    if (it == mItems.end()) return kDataCacheNotFound;
    // Splicing moves the list node without invalidating iterators, so the position stored in the
    // entry stays valid.
    mLRU.splice(mLRU.begin(), mLRU, it->second.lru);
    out = it->second.bytes;
    return kDataCacheReadCompleted;
  }

  bool Contains(const ImmutableString& key, const ImmutableString& subKey) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems.count({key.UTF8(), subKey.UTF8()}) != 0;
  }

  std::vector<ImmutableString> GetSubKeys(const ImmutableString& key) override {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<ImmutableString> out;
    // Pairs sort by key and then sub-key, and the empty string sorts before all others, so this
    // lands on the key's first entry. Walking on from there gives the sub-keys in ascending order.
    for (auto it = mItems.lower_bound({key.UTF8(), std::string()});
         it != mItems.end() && it->first.first == key.UTF8(); ++it)
      out.emplace_back(it->first.second);
    return out;
  }

  void Remove(const ImmutableString& key, const ImmutableString& subKey) override {
    std::lock_guard<std::mutex> lock(mMutex);
    EraseLocked({key.UTF8(), subKey.UTF8()});
  }

  void Flush() override {}

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    RecycledMemory::Ptr bytes;
    std::list<Key>::iterator lru;
  };
  // The caller must hold mMutex. The key is taken by value because Store passes mLRU.back(), whose
  // node is erased here.
  void EraseLocked(Key k) {
    auto it = mItems.find(k);
    if (it == mItems.end()) return;
    mBytes -= it->second.bytes->GetSize();
    mLRU.erase(it->second.lru);
    mItems.erase(it);
  }

  const uint64_t mMaxBytes;
  std::mutex mMutex;
  std::map<Key, Entry> mItems;
  std::list<Key> mLRU;  // most recent first
  uint64_t mBytes = 0;
};

// Items lie at folder/key/sub-key, both parts encoded. Stores and removals hold mTrimMutex shared
// and a trim holds it exclusively; mMutex guards mUsage and is taken after mTrimMutex. Objects
// must be owned by a shared_ptr, since a read with a completion calls shared_from_this.
class FilesystemDataCache final : public DataCache,
                                  public std::enable_shared_from_this<FilesystemDataCache> {
 public:
  FilesystemDataCache(fs::path folder, DiskCacheManager::ManagedDirectory::Ptr managed)
      : mFolder(std::move(folder)), mManaged(std::move(managed)) {
    // Temporary files are what a crash left behind mid-write.
    std::error_code ec;
    // Paths are collected first and removed after the walk, so the folder does not change under
    // the iterator.
    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(mFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code fec;
      if (it->is_regular_file(fec) && IsTempName(it->path())) stale.push_back(it->path());
    }
    for (const auto& p : stale) fs::remove(p, ec);
    // Measured after the cleanup, so the leftovers do not count towards the limits.
    mUsage = mManaged->Measure();
  }

  Olm::Result Store(const ImmutableString& key, const ImmutableString& subKey,
                    const RecycledMemory::Ptr& bytes) override {
    if (!bytes) return Olm::kResultFailure;
    fs::path dir, file;
    if (!PathFor(key, subKey, dir, file)) return kDataCacheBadKey;
    // Stores run side by side; a trim runs alone, so it neither removes a
    // folder a store is about to write into nor misses a file landing during
    // its scan (which would leave the count below what the folder holds).
    std::shared_lock<std::shared_mutex> storing(mTrimMutex);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      MOX_TRACE("KwDataCache", 5, "Cannot create " << dir.string() << ": " << ec.message());
      return Olm::kResultFailure;
    }
    // The temporary file sits beside its target, so the rename stays within one folder and
    // replaces an older item in one step. The process id and the counter keep concurrent writers,
    // in this process or another, off each other's file.
    fs::path temp = file;
    temp += std::string(kTempMarker) + std::to_string(getpid()) + "-" +
            std::to_string(mTempCounter.fetch_add(1));
    auto header = EncodeDataCacheItemHeader(bytes->GetData(), bytes->GetSize());
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(header.data()),
                static_cast<std::streamsize>(header.size()));
      if (bytes->GetSize())
        out.write(reinterpret_cast<const char*>(bytes->GetData()),
                  static_cast<std::streamsize>(bytes->GetSize()));
      // Flushed before the check, so that a write error still held back in the stream's buffer
      // shows up here and not after the rename.
      out.flush();
      if (!out) {
        out.close();
        fs::remove(temp, ec);
        MOX_TRACE("KwDataCache", 5, "Cannot write " << temp.string());
        return Olm::kResultFailure;
      }
    }
    std::error_code sec;
    // Must be read before the rename, after which the path names the new file. UINT64_MAX marks
    // that there was no older item.
    uint64_t oldSize = fs::exists(file, sec) ? fs::file_size(file, sec) : UINT64_MAX;
    fs::rename(temp, file, ec);
    if (ec) {
      fs::remove(temp, sec);
      MOX_TRACE("KwDataCache", 5, "Cannot rename " << temp.string() << ": " << ec.message());
      return Olm::kResultFailure;
    }
    bool trim;
    {
      // Replacing a 124-byte file with a 200-byte payload leaves the count alone and changes the
      // total by -124 + 224 = 100. The std::min keeps the unsigned total from wrapping when it is
      // smaller than the old size.
      std::lock_guard<std::mutex> lock(mMutex);
      if (oldSize == UINT64_MAX) {
        mUsage.files++;
      } else {
        mUsage.bytes -= std::min(mUsage.bytes, oldSize);
      }
      mUsage.bytes += header.size() + bytes->GetSize();
      trim =
          mUsage.files > mManaged->GetMaxFileCount() || mUsage.bytes > mManaged->GetMaxTotalBytes();
    }
    // A std::shared_mutex cannot be upgraded: asking for the exclusive lock while still holding
    // the shared one would leave this thread waiting for itself.
    storing.unlock();
    if (trim) {
      std::unique_lock<std::shared_mutex> trimming(mTrimMutex);
      {
        std::lock_guard<std::mutex> lock(mMutex);
        // Another store's trim may have made room meanwhile.
        trim = mUsage.files > mManaged->GetMaxFileCount() ||
               mUsage.bytes > mManaged->GetMaxTotalBytes();
      }
      if (trim) {
        // The scan's result replaces the running count, which also takes in changes made to the
        // folder by others. The exclusive lock is still held, so no store or removal of this cache
        // falls between scan and assignment.
        auto left = mManaged->Trim();
        std::lock_guard<std::mutex> lock(mMutex);
        mUsage = left;
      }
    }
    return Olm::kSuccess;
  }

  Olm::Result Read(const ImmutableString& key, const ImmutableString& subKey,
                   RecycledMemory::Ptr& out, DataCacheReadCompletion completion) override {
    fs::path dir, file;
    // A key too long for a file name was refused by Store as well, so the answer is simply that
    // the item is not there.
    if (!PathFor(key, subKey, dir, file)) return kDataCacheNotFound;
    const std::optional<ReadHook> hook = HookFor(key);
    if (completion) {
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return kDataCacheNotFound;
      // The task keeps the cache alive until its completion has run.
      auto task = [self = shared_from_this(), key, subKey, file, hook,
                   completion = std::move(completion)] {
        RecycledMemory::Ptr bytes;
        Olm::Result r = self->ReadHooked(key, subKey, file, hook, bytes);
        completion(r, key, subKey, r == kDataCacheReadCompleted ? bytes : RecycledMemory::Ptr());
      };
      // Counted first, so whoever waited for the completion sees the count.
      Hooks().pendingReads.fetch_add(1, std::memory_order_relaxed);
      auto io = moxcore::threads::GetIOBoundExecutor();
      if (io && io->Post(std::move(task), 0)) return kDataCacheReadPending;
      // A refused task is dropped unrun; the read is then done here, at once.
      Hooks().pendingReads.fetch_sub(1, std::memory_order_relaxed);
    }
    // Reached without a completion, or when the executor is absent or refused the task. The
    // completion went into that task and is not called; the caller gets the answer from the return
    // value and out.
    return ReadHooked(key, subKey, file, hook, out);
  }

  // Looks for the file without verifying it, so a damaged item is reported as present until a read
  // drops it.
  bool Contains(const ImmutableString& key, const ImmutableString& subKey) override {
    fs::path dir, file;
    std::error_code ec;
    return PathFor(key, subKey, dir, file) && fs::is_regular_file(file, ec);
  }

  std::vector<ImmutableString> GetSubKeys(const ImmutableString& key) override {
    std::vector<ImmutableString> out;
    std::string name = EncodeDataCacheFileName(key.UTF8());
    if (name.size() > kMaxFileNameLength) return out;
    // The set orders decoded sub-keys, since directory order is unspecified and file name order
    // differs: '~' sorts after 'a', but its name "%7E" sorts before "a".
    std::set<std::string> subKeys;
    std::error_code ec;
    for (fs::directory_iterator it(mFolder / name, ec), end; !ec && it != end; it.increment(ec)) {
      std::string subKey;
      if (!IsTempName(it->path()) &&
          DecodeDataCacheFileName(it->path().filename().string(), subKey))
        subKeys.insert(subKey);
    }
    for (const auto& s : subKeys) out.emplace_back(s);
    return out;
  }

  // Takes mTrimMutex shared, so it must not be called with that mutex already held; ReadNow calls
  // it holding no lock.
  void Remove(const ImmutableString& key, const ImmutableString& subKey) override {
    fs::path dir, file;
    if (!PathFor(key, subKey, dir, file)) return;
    std::shared_lock<std::shared_mutex> removing(mTrimMutex);
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    if (!ec && fs::remove(file, ec)) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mUsage.files) mUsage.files--;
      mUsage.bytes -= std::min(mUsage.bytes, size);
    }
  }

  void Flush() override {}

 private:
  // Runs on the executor's thread for a pending read and on the caller's otherwise, and a delay
  // blocks that thread. A forced failure returns before the file is opened, so the item is not
  // taken for damaged and removed.
  Olm::Result ReadHooked(const ImmutableString& key, const ImmutableString& subKey,
                         const fs::path& file, const std::optional<ReadHook>& hook,
                         RecycledMemory::Ptr& out) {
    if (hook) {
      if (hook->delay.count() > 0) std::this_thread::sleep_for(hook->delay);
      if (hook->fail) return Olm::kResultFailure;
    }
    return ReadNow(key, subKey, file, out);
  }

  Olm::Result ReadNow(const ImmutableString& key, const ImmutableString& subKey,
                      const fs::path& file, RecycledMemory::Ptr& out) {
    // Opened at the end, so that the first position reported is the file's size.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return kDataCacheNotFound;
    std::streamoff size = in.tellg();
    if (size < 0) return kDataCacheNotFound;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
    in.seekg(0);
    // An empty file skips the read and is then refused by DecodeDataCacheItem as shorter than a
    // header, which removes it.
    if (size && !in.read(reinterpret_cast<char*>(bytes->data()), size)) return kDataCacheNotFound;
    size_t offset = 0, payload = 0;
    if (!DecodeDataCacheItem(bytes->data(), bytes->size(), offset, payload)) {
      MOX_TRACE("KwDataCache", 5, "Dropping damaged cache item " << file.string());
      Remove(key, subKey);
      return kDataCacheNotFound;
    }
    // A read makes the item recent: trimming removes the least recently used first.
    std::error_code tec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), tec);
    // Taken before bytes is moved from. Moving the shared_ptr leaves the vector's storage where it
    // is, so the pointer stays valid.
    const uint8_t* data = bytes->data() + offset;
    out = RecycledMemory::CreateAliasing(std::move(bytes), data, payload);
    return kDataCacheReadCompleted;
  }

  // The limit applies to the encoded names: 67 slashes encode to 201 characters and are refused.
  // On failure dir and file are left unset.
  bool PathFor(const ImmutableString& key, const ImmutableString& subKey, fs::path& dir,
               fs::path& file) const {
    std::string k = EncodeDataCacheFileName(key.UTF8());
    std::string s = EncodeDataCacheFileName(subKey.UTF8());
    if (k.size() > kMaxFileNameLength || s.size() > kMaxFileNameLength) return false;
    dir = mFolder / k;
    file = dir / s;
    return true;
  }

  const fs::path mFolder;
  const DiskCacheManager::ManagedDirectory::Ptr mManaged;
  std::atomic<uint64_t> mTempCounter{0};
  std::shared_mutex mTrimMutex;
  std::mutex mMutex;
  // A running count that spares Store a scan of the folder each time; bytes include the item
  // headers.
  DiskCacheManager::ManagedDirectory::Usage mUsage;
};

// Holds no lock of its own and relies on its members' locking, so an operation on both members is
// not one atomic step.
class ChainDataCache final : public DataCache {
 public:
  ChainDataCache(DataCachePtr first, DataCachePtr second)
      : mFirst(std::move(first)), mSecond(std::move(second)) {}

  Olm::Result Store(const ImmutableString& key, const ImmutableString& subKey,
                    const RecycledMemory::Ptr& bytes) override {
    // The first member's result is dropped: it serves as a front copy, and the second member
    // decides whether the store succeeded.
    mFirst->Store(key, subKey, bytes);
    return mSecond->Store(key, subKey, bytes);
  }

  Olm::Result Read(const ImmutableString& key, const ImmutableString& subKey,
                   RecycledMemory::Ptr& out, DataCacheReadCompletion completion) override {
    if (!HookFor(key)) {
      // No completion is passed, so even a disk cache as first member answers on this thread.
      Olm::Result r = mFirst->Read(key, subKey, out);
      if (r == kDataCacheReadCompleted) return r;
    }
    // Only a caller's completion may take the second member's read off this thread.
    DataCacheReadCompletion keep;
    if (completion) {
      // Held weakly, so a pending read does not keep the first member alive. If it is gone by
      // then, the bytes still reach the caller.
      std::weak_ptr<DataCache> first = mFirst;
      keep = [first, completion = std::move(completion)](Olm::Result res, const ImmutableString& k,
                                                         const ImmutableString& s,
                                                         const RecycledMemory::Ptr& b) {
        // Stored before the completion runs, so a caller that reads the item again from there can
        // already find it in the first member.
        if (res == kDataCacheReadCompleted && b)
          if (auto f = first.lock()) f->Store(k, s, b);
        completion(res, k, s, b);
      };
    }
    Olm::Result r = mSecond->Read(key, subKey, out, std::move(keep));
    // Covers hits answered at once, for which keep is not called. A pending answer must not get
    // here, because out may then still hold whatever the caller passed in.
    if (r == kDataCacheReadCompleted && out) mFirst->Store(key, subKey, out);
    return r;
  }

  bool Contains(const ImmutableString& key, const ImmutableString& subKey) override {
    return mFirst->Contains(key, subKey) || mSecond->Contains(key, subKey);
  }

  std::vector<ImmutableString> GetSubKeys(const ImmutableString& key) override {
    // Sub-keys held by both members appear once and the order stays ascending: {a, c} and {b, c}
    // give a, b, c.
    std::set<std::string> all;
    for (const auto& s : mFirst->GetSubKeys(key)) all.insert(s.UTF8());
    for (const auto& s : mSecond->GetSubKeys(key)) all.insert(s.UTF8());
    std::vector<ImmutableString> out;
    for (const auto& s : all) out.emplace_back(s);
    return out;
  }

  // Both members must drop the item; left in the second, it would be copied back into the first by
  // the next read.
  void Remove(const ImmutableString& key, const ImmutableString& subKey) override {
    mFirst->Remove(key, subKey);
    mSecond->Remove(key, subKey);
  }

  void Flush() override {
    mFirst->Flush();
    mSecond->Flush();
  }

 private:
  const DataCachePtr mFirst;
  const DataCachePtr mSecond;
};

}  // namespace

DataCachePtr CreateDataCacheInMemory(uint64_t maxBytes) {
  return std::make_shared<MemoryDataCache>(maxBytes);
}

DataCachePtr CreateDataCacheInFilesystemAndManageDirectory(
    const fs::path& folder, DiskCacheManager::ManagedDirectory::Ptr& managed, bool createFolder) {
  std::error_code ec;
  if (createFolder) fs::create_directories(folder, ec);
  // This check decides, whatever create_directories reported. On failure managed keeps its former
  // value.
  if (!fs::is_directory(folder, ec)) {
    MOX_TRACE("KwDataCache", 5, "No cache folder " << folder.string());
    return {};
  }
  // The caller and the cache share this object, so limits set through managed afterwards apply
  // from the next store on.
  managed = DiskCacheManager::ManagedDirectory::Create(folder);
  return std::make_shared<FilesystemDataCache>(folder, managed);
}

// A missing member makes a chain pointless, so the other one is returned as it is; two missing
// members give an empty result.
DataCachePtr CreateDataCacheChain(DataCachePtr first, DataCachePtr second) {
  if (!first) return second;
  if (!second) return first;
  return std::make_shared<ChainDataCache>(std::move(first), std::move(second));
}

}  // namespace Kw
