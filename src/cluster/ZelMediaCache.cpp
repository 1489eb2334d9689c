/*
 * Hands out the disk-backed caches for frames, GOPs and audio, and builds and parses the keys of
 * their items. A getter works out its folder and byte limit, then asks the process-wide holder,
 * which returns the live cache or chains the shared in-memory cache with a new disk cache. The
 * holders keep weak pointers, so a cache lives as long as its users hold it and is rebuilt from
 * its folder on the next request. An unknown documents folder travels through as an empty path and
 * ends as an empty cache pointer.
 */
#include "cluster/ZelMediaCache.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "moxcore/debug/Assert.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/trace/Trace.h"
#include "olm/DirectoryRegistry.h"

namespace ZelMedia::Cache {
namespace {

namespace fs = std::filesystem;
using Kw::DataCachePtr;
using Kw::DiskCacheManager::ManagedDirectory;

// Kept in step with the protocol version, so a new protocol starts fresh caches.
constexpr uint32_t kCacheProtocolVersion = 35;
constexpr uint64_t kMaxFilesPerCache = 100000;
// Lower than three full caches (3 x 100000 files), so the root can reach its limit while the
// caches below it are still within theirs.
constexpr uint64_t kMaxFilesInRoot = 200000;
// Byte bounds per disk cache, debug-database settings so a workstation can
// give more or less: a node sending frames nobody asked for must not fill the disk.
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr const char* kVideoFrameBytesSetting = "ZelMS.VideoFrameCacheMaxBytes";
constexpr const char* kVideoGOPBytesSetting = "ZelMS.VideoGOPCacheMaxBytes";
constexpr const char* kAudioBytesSetting = "ZelMS.AudioCacheMaxBytes";

// The setting must be a plain count of bytes: parsing stops at the first non-digit, so "500MB"
// means 500 bytes. Zero, empty text or text without leading digits gives the fallback.
uint64_t MaxBytes(const char* setting, uint64_t fallback) {
  std::string text =
      moxcore::debug::DebugDatabase::Instance()->GetEntry(setting, std::to_string(fallback));
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end != text.c_str() && v > 0 ? v : fallback;
}

// Audio and peaks of one Guid share an item key, so these two must differ. Neither contains an
// 'x', so SubKeyToRenderVideoQuality rejects both.
const ImmutableString kAudioSubKey("0");
const ImmutableString kPeakSubKey("pek");

// The match is exact: "YES", "on" and an empty text all read as false.
bool ReadBool(const std::string& text) {
  return text == "1" || text == "true" || text == "TRUE" || text == "True" || text == "yes";
}

fs::path Folder(const char* leaf) {
  fs::path root = GetCacheRootFolder();
  // Without this check the result would be a path relative to the working directory, such as
  // "ZelMedia.35/Audio".
  if (root.empty()) return {};
  fs::path version = root / ("ZelMedia." + std::to_string(kCacheProtocolVersion));
  return leaf ? version / leaf : version;
}

struct WeakGlobalDataCacheInMemory {
  bool mCreatedCacheOnce = false;
  std::weak_ptr<Kw::DataCache> mCache;
  std::recursive_mutex mMutex;

  DataCachePtr Get() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (auto c = mCache.lock()) return c;
    // Reached when no cache is alive; a set flag means an earlier one has expired and its contents
    // are gone.
    MOX_ASSERT(!mCreatedCacheOnce, "The in-memory cache was made before",
               "ZelMedia::Cache::GetDataCacheInMemory");
    DataCachePtr c = Kw::CreateDataCacheInMemory();
    mCache = c;
    mCreatedCacheOnce = true;
    return c;
  }
};

WeakGlobalDataCacheInMemory& MemoryHolder() {
  static auto* holder = new WeakGlobalDataCacheInMemory();  // outlives every cache user
  return *holder;
}

struct WeakGlobalZelMediaCaches {
  std::recursive_mutex mMutex;
  bool mCreatedVideoFrameCacheOnce = false;
  std::weak_ptr<Kw::DataCache> mVideoFrameCache;
  bool mCreatedVideoGOPCacheOnce = false;
  std::weak_ptr<Kw::DataCache> mVideoGOPCache;
  bool mCreatedAudioBufferCacheOnce = false;
  std::weak_ptr<Kw::DataCache> mAudioBufferCache;
  ManagedDirectory::Ptr mRootDirectory;
  ManagedDirectory::Ptr mVersionDirectory;

  // Runs once, inside the first cache request. If the documents folder is unknown at that moment,
  // both directory members stay null for the rest of the process.
  WeakGlobalZelMediaCaches() {
    fs::path version = GetVersionFolder();
    if (!version.empty()) {
      std::error_code ec;
      // Creates the root as well, since it is the parent. The error_code overload keeps a file
      // system failure from throwing out of the first cache request.
      fs::create_directories(version, ec);
      mVersionDirectory = ManagedDirectory::Create(version);
      mVersionDirectory->SetDeleteEmptySubDirectories(false);
    }
    fs::path root = GetCacheRootFolder();
    if (!root.empty()) {
      mRootDirectory = ManagedDirectory::Create(root);
      mRootDirectory->SetDeleteEmptySubDirectories(true);
      mRootDirectory->SetMaxFileCount(kMaxFilesInRoot);
      // Older protocol versions' folders count against the root's limit too.
      mRootDirectory->Trim();
    }
  }

  // `createdOnce` and `weak` must be members of this holder, because they are read and written
  // under its mutex. The result is empty if the folder is empty or the disk cache cannot be made.
  DataCachePtr Get(bool& createdOnce, std::weak_ptr<Kw::DataCache>& weak, const char* condition,
                   const fs::path& folder, uint64_t maxBytes) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (auto c = weak.lock()) return c;
    // Reports that the earlier cache has expired, then carries on and makes a new one.
    if (createdOnce)
      moxcore::debug::ReportAssertion({condition, "The cache was made before", __FILE__, __LINE__,
                                       "ZelMedia::Cache::WeakGlobalZelMediaCaches::Get"});
    DataCachePtr result;
    if (!folder.empty()) {
      ManagedDirectory::Ptr managed;
      DataCachePtr disk = Kw::CreateDataCacheInFilesystemAndManageDirectory(folder, managed, true);
      if (disk) {
        managed->SetMaxFileCount(kMaxFilesPerCache);
        managed->SetMaxTotalBytes(maxBytes);
        // What an earlier run left is held to the bounds at once.
        managed->Trim();
        // The memory holder's mutex is taken while this one is held, so code running under that
        // mutex must not call back into this function.
        result = Kw::CreateDataCacheChain(MemoryHolder().Get(), disk);
      }
    }
    // A failure leaves both the flag and the weak pointer as they were, so the next call tries
    // again without an assertion.
    if (result) {
      weak = result;
      createdOnce = true;
    }
    return result;
  }
};

WeakGlobalZelMediaCaches& CachesHolder() {
  static auto* holder = new WeakGlobalZelMediaCaches();
  return *holder;
}

}  // namespace

bool IsCachingEnabled() {
  return ReadBool(
      moxcore::debug::DebugDatabase::Instance()->GetEntry("ZelMS.IsZelMediaCacheEnabled", "true"));
}

fs::path GetCacheRootFolder() {
  fs::path documents = Olm::DirectoryRegistry::FindDirectory("moxshared.documents");
  if (documents.empty()) {
    MOX_TRACE("ZelMediaCache", 5, "Can't create cache folder!");
    return {};
  }
  return documents / "VelmoraCache";
}

fs::path GetVersionFolder() { return Folder(nullptr); }
fs::path GetVideoFrameFolder() { return Folder("VideoFrame"); }
fs::path GetVideoGOPFolder() { return Folder("VideoGOP"); }
fs::path GetAudioFolder() { return Folder("Audio"); }

std::shared_ptr<Kw::DataCache> GetVideoFrameCache() {
  auto& h = CachesHolder();
  // The fallback is 8 x 2^30 = 8589934592 bytes. The setting is read on each call but applied when
  // a cache is made, so a change has no effect on a live one.
  return h.Get(h.mCreatedVideoFrameCacheOnce, h.mVideoFrameCache, "!mCreatedVideoFrameCacheOnce",
               GetVideoFrameFolder(), MaxBytes(kVideoFrameBytesSetting, 8 * kGiB));
}

std::shared_ptr<Kw::DataCache> GetVideoGOPCache() {
  auto& h = CachesHolder();
  return h.Get(h.mCreatedVideoGOPCacheOnce, h.mVideoGOPCache, "!mCreatedVideoGOPCacheOnce",
               GetVideoGOPFolder(), MaxBytes(kVideoGOPBytesSetting, 8 * kGiB));
}

std::shared_ptr<Kw::DataCache> GetAudioBufferCache() {
  auto& h = CachesHolder();
  return h.Get(h.mCreatedAudioBufferCacheOnce, h.mAudioBufferCache, "!mCreatedAudioBufferCacheOnce",
               GetAudioFolder(), MaxBytes(kAudioBytesSetting, 2 * kGiB));
}

// For example, width 1920, height 1080, render 2 and compression 5 give "1920x1080-2-5". Qualities
// of one Guid share the item key and differ in the sub-key. SubKeyToRenderVideoQuality parses this
// form, so the two must change together.
void CreateVideoCacheItemKey(const moxcore::utility::Guid& id, int32_t render, int32_t compression,
                             int32_t width, int32_t height, ImmutableString& itemKey,
                             ImmutableString& subKey) {
  itemKey = ImmutableString(id.AsUTF8String());
  subKey = ImmutableString(std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(render) + "-" + std::to_string(compression));
}

void CreateVideoCacheItemKey(const moxcore::utility::Guid& id,
                             const ZelMediaProtocol::RenderVideoQuality& quality,
                             ImmutableString& itemKey, ImmutableString& subKey) {
  // Four int32_t values go by position, render and compression before the size; a swap would
  // compile and give wrong keys.
  CreateVideoCacheItemKey(id, quality.render, quality.compression, quality.w, quality.h, itemKey,
                          subKey);
}

bool SubKeyToRenderVideoQuality(const ImmutableString& subKey,
                                ZelMediaProtocol::RenderVideoQuality& quality) {
  return SubKeyToRenderVideoQuality(subKey, quality.render, quality.compression, quality.w,
                                    quality.h);
}

void CreateAudioCacheItemKey(const moxcore::utility::Guid& id, ImmutableString& itemKey,
                             ImmutableString& subKey) {
  itemKey = ImmutableString(id.AsUTF8String());
  subKey = kAudioSubKey;
}

void CreatePeakCacheItemKey(const moxcore::utility::Guid& id, ImmutableString& itemKey,
                            ImmutableString& subKey) {
  itemKey = ImmutableString(id.AsUTF8String());
  subKey = kPeakSubKey;
}

bool SubKeyToRenderVideoQuality(const ImmutableString& subKey, int32_t& render,
                                int32_t& compression, int32_t& width, int32_t& height) {
  const std::string& s = subKey.UTF8();
  size_t x = s.find('x');
  if (x == std::string::npos) return false;
  // In "1920x1080-2-5" the 'x' is at 4 and the dashes at 9 and 11. With a single dash both
  // searches find the same one, and the key is refused. Height and compression must not be
  // negative for a round trip: in "1920x1080-2--1" the last dash is taken as the separator, and
  // compression reads as 1.
  size_t d1 = s.find('-', x);
  size_t d2 = s.rfind('-');
  if (d1 == std::string::npos || d2 == std::string::npos || d1 == d2) return false;
  // Reads the half-open range [from, to). Text without digits gives 0, so "axb-c-d" is accepted
  // with four zeros: a true result vouches for the separators, not the numbers.
  auto atoiOf = [&](size_t from, size_t to) {
    // atoi's reading, without its undefined overflow.
    long long v = std::strtoll(s.substr(from, to - from).c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  width = atoiOf(0, x);
  height = atoiOf(x + 1, d1);
  render = atoiOf(d1 + 1, d2);
  compression = atoiOf(d2 + 1, s.size());
  return true;
}

}  // namespace ZelMedia::Cache
