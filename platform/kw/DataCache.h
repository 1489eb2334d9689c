#pragma once
// The host's data caches: items addressed by an item key and a sub-key, kept in
// memory, in a folder on disk, or in a chain of both. Disk items are written
// under a temporary name and renamed, so a crash never leaves a torn item, and
// keys are encoded into file names that cannot leave the cache folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "moxcore/utility/ImmutableString.h"
#include "moxcore/utility/RecycledMemory.h"
#include "olm/Result.h"

namespace Kw {

using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

// Read answers: the bytes came back at once (out is set, the completion is not
// called), or the read goes on and calls the completion once.
//
// A disk read given a completion, of an item that is there, goes on on the
// host's IO-bound executor and answers kDataCacheReadPending; its completion
// runs there, under no lock of the cache, with kDataCacheReadCompleted and the
// bytes, or with a failure and no bytes (kDataCacheNotFound when the item went
// meanwhile, Olm::kResultFailure when it could not be read). Everything else
// answers at once: a read without a completion, a memory hit, a missing item.
constexpr Olm::Result kDataCacheReadCompleted = Olm::MakeResult(0x20330001u);
constexpr Olm::Result kDataCacheReadPending = Olm::MakeResult(0x20330002u);
// The item is not in the cache.
constexpr Olm::Result kDataCacheNotFound = Olm::kResultNotFound;
// A key that cannot name a cache file (too long).
constexpr Olm::Result kDataCacheBadKey = Olm::MakeResult(0xA0330001u);

using DataCacheReadCompletion =
    std::function<void(Olm::Result, const ImmutableString& key, const ImmutableString& subKey,
                       const RecycledMemory::Ptr& bytes)>;

class DataCache {
 public:
  virtual ~DataCache() = default;
  // Keeps the bytes under (key, subKey), replacing what was there.
  virtual Olm::Result Store(const ImmutableString& key, const ImmutableString& subKey,
                            const RecycledMemory::Ptr& bytes) = 0;
  virtual Olm::Result Read(const ImmutableString& key, const ImmutableString& subKey,
                           RecycledMemory::Ptr& out, DataCacheReadCompletion completion = {}) = 0;
  virtual bool Contains(const ImmutableString& key, const ImmutableString& subKey) = 0;
  // The sub-keys held under key, in ascending order.
  virtual std::vector<ImmutableString> GetSubKeys(const ImmutableString& key) = 0;
  virtual void Remove(const ImmutableString& key, const ImmutableString& subKey) = 0;
  // Returns once everything stored so far is on its medium.
  virtual void Flush() = 0;
};
using DataCachePtr = std::shared_ptr<DataCache>;

namespace DiskCacheManager {

// A folder whose files are kept within a count, a byte total and an age, the
// oldest (by modification time, which a disk cache's reads renew, so the
// least recently used) going first.
class ManagedDirectory {
 public:
  using Ptr = std::shared_ptr<ManagedDirectory>;
  static Ptr Create(const std::filesystem::path& path,
                    std::optional<std::chrono::seconds> maxAge = std::nullopt);

  const std::filesystem::path& GetPath() const { return mPath; }
  void SetDeleteEmptySubDirectories(bool on);
  void SetMaxFileCount(uint64_t count);
  void SetMaxTotalBytes(uint64_t bytes);
  uint64_t GetMaxFileCount() const;
  uint64_t GetMaxTotalBytes() const;

  struct Usage {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  // Counts the files below the folder.
  Usage Measure() const;
  // Deletes files (oldest first) until the limits hold, with a tenth to spare
  // so that trimming does not run on every store; then, when asked to, the
  // empty sub-folders. Returns what is left.
  Usage Trim();

 private:
  ManagedDirectory(std::filesystem::path path, std::optional<std::chrono::seconds> maxAge);
  const std::filesystem::path mPath;
  const std::optional<std::chrono::seconds> mMaxAge;
  mutable std::mutex mMutex;
  bool mDeleteEmptySubDirectories = false;
  uint64_t mMaxFileCount = UINT64_MAX;
  uint64_t mMaxTotalBytes = UINT64_MAX;
};

}  // namespace DiskCacheManager

// An in-memory cache; the least recently used items go once maxBytes is passed.
constexpr uint64_t kDefaultMemoryCacheBytes = 256ull << 20;
DataCachePtr CreateDataCacheInMemory(uint64_t maxBytes = kDefaultMemoryCacheBytes);

// A cache in folder, which becomes a managed directory (out managed). With
// createFolder the folder is made when missing; otherwise a missing folder
// gives an empty result.
DataCachePtr CreateDataCacheInFilesystemAndManageDirectory(
    const std::filesystem::path& folder, DiskCacheManager::ManagedDirectory::Ptr& managed,
    bool createFolder);

// Reads from first, then second (keeping what second gave in first); stores in both.
DataCachePtr CreateDataCacheChain(DataCachePtr first, DataCachePtr second);

// Test hooks for the reads of one item key, in every cache of the process.
// A hooked key is never answered from a chain's memory, so its reads reach
// the disk, where they wait the delay first or fail as an unreadable file
// would (the item stays).
void SetDataCacheReadDelayForTesting(const ImmutableString& key, std::chrono::milliseconds delay);
void SetDataCacheReadFailureForTesting(const ImmutableString& key, bool fail);
void ResetDataCacheHooksForTesting();
// Disk reads that have answered kDataCacheReadPending in this process.
uint64_t GetDataCachePendingReadCountForTesting();

// The file form of one disk item: a 24-byte header (magic "KwDC", a reserved
// word, the payload size and its XXH64, little-endian) and the payload.
constexpr size_t kDataCacheItemHeaderSize = 24;
std::vector<uint8_t> EncodeDataCacheItemHeader(const uint8_t* payload, size_t size);
// True when bytes hold one whole, intact item; gives where its payload lies.
bool DecodeDataCacheItem(const uint8_t* bytes, size_t size, size_t& payloadOffset,
                         size_t& payloadSize);

// The file name a key part is kept under: letters, digits, '-' and '_' as
// they are, every other byte as %XX, the empty text as "@". Never ".", ".."
// or a name holding '/'.
std::string EncodeDataCacheFileName(std::string_view key);
// The inverse; false for a name that EncodeDataCacheFileName cannot give.
bool DecodeDataCacheFileName(std::string_view name, std::string& key);

}  // namespace Kw
