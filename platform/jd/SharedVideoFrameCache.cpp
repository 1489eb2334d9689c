/*
 * Keeps frames in a recency list with a hash index from key to list node, both guarded by one
 * mutex. The static functions forward to a single process-wide instance. Index and list hold the
 * same entries, and mBytes is the sum of their recorded sizes, so whatever adds or removes an
 * entry updates all three under the lock.
 */
#include "jd/SharedVideoFrameCache.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "gx/Gx.h"
#include "jd/Jd.h"

namespace Jd {
namespace {

struct Entry {
  moxcore::utility::Guid key;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // Recorded at insertion, so removal subtracts exactly the amount that was added.
  uint64_t bytes;
};

class Cache {
 public:
  void Insert(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, const moxcore::utility::Guid& key) {
    if (!frame) return;
    // Measured before the lock is taken, so the calls into the frame do not run while other
    // threads wait.
    uint64_t bytes = FrameBytes(frame);
    Olm::InterfaceRef<Kw::IVideoFrame> dropped;  // released outside the lock
    // Declared before the lock guard and therefore destroyed after it: replaced and evicted frames
    // drop their references once the mutex is free.
    std::list<Entry> evicted;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mIndex.find(key);
    if (it != mIndex.end()) {
      mBytes -= it->second->bytes;
      evicted.splice(evicted.end(), mLru, it->second);
      mIndex.erase(it);
    }
    mLru.push_front(Entry{key, frame, bytes});
    mIndex[key] = mLru.begin();
    mBytes += bytes;
    // The newest entry stays even when it alone passes the byte limit.
    while (mLru.size() > 1 && (mBytes > mMaxBytes || mLru.size() > mMaxEntries)) {
      // With a limit of 100 bytes and an old entry of 60, inserting one of 50 makes 110, so the
      // old one leaves and 50 remain.
      auto last = std::prev(mLru.end());
      mBytes -= last->bytes;
      mIndex.erase(last->key);
      evicted.splice(evicted.end(), mLru, last);
    }
  }

  Olm::InterfaceRef<Kw::IVideoFrame> Retrieve(const moxcore::utility::Guid& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mIndex.find(key);
    if (it == mIndex.end()) return {};
    // Splicing relinks the node without invalidating its iterator, so the index needs no update.
    mLru.splice(mLru.begin(), mLru, it->second);
    return it->second->frame;
  }

  void Clear() {
    std::list<Entry> old;
    std::lock_guard<std::mutex> lock(mMutex);
    old.swap(mLru);
    mIndex.clear();
    mBytes = 0;
  }
  // Evicts nothing itself; the new limits are applied by the next Insert.
  void SetLimits(uint64_t maxBytes, size_t maxEntries) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMaxBytes = maxBytes;
    mMaxEntries = maxEntries;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLru.size();
  }
  uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
  }

 private:
  // Computed from format and bounds, so it works for any frame class but can differ from the
  // memory really allocated.
  static uint64_t FrameBytes(const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
    Kw::Rect r = frame->GetBounds();
    return Gx_PixelFormatSize(TnPixelFormatToGxPixelFormat(frame->GetPixelFormat()), r.Width(),
                              r.Height());
  }

  std::mutex mMutex;
  std::list<Entry> mLru;  // most recently used first
  std::unordered_map<moxcore::utility::Guid, std::list<Entry>::iterator> mIndex;
  uint64_t mBytes = 0;
  uint64_t mMaxBytes = SharedVideoFrameCache::kDefaultMaxBytes;
  size_t mMaxEntries = SharedVideoFrameCache::kDefaultMaxEntries;
};

Cache& Instance() {
  static auto* cache = new Cache();  // frames may still be handed out at exit
  return *cache;
}

}  // namespace

void SharedVideoFrameCache::InsertIntoCache(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                            const moxcore::utility::Guid& key, uint32_t) {
  Instance().Insert(frame, key);
}
Olm::InterfaceRef<Kw::IVideoFrame> SharedVideoFrameCache::RetrieveFromCache(
    const moxcore::utility::Guid& key) {
  return Instance().Retrieve(key);
}
void SharedVideoFrameCache::ClearForTesting() { Instance().Clear(); }
void SharedVideoFrameCache::SetLimitsForTesting(uint64_t maxBytes, size_t maxEntries) {
  Instance().SetLimits(maxBytes, maxEntries);
}
size_t SharedVideoFrameCache::GetEntryCountForTesting() { return Instance().Count(); }
uint64_t SharedVideoFrameCache::GetByteCountForTesting() { return Instance().Bytes(); }

}  // namespace Jd
