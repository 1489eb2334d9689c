#pragma once
// The host's small per-object media caches: values under keys, each with a
// size, behind a lock of their own. The naive manager keeps at most
// `capacity` entries and lets the least recently used go first; the sizes are
// kept and reported, the manager does not weigh them.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace Kw {

template <class Key, class Value>
class MediaCache {
 public:
  explicit MediaCache(size_t capacity = 0) : mCapacity(capacity) {}
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;

  // Lowering the capacity evicts at once.
  void SetCapacity(size_t capacity) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCapacity = capacity;
    EvictLocked();
  }
  size_t GetCapacity() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCapacity;
  }

  // Replaces what the key held. The new entry is the most recently used; with
  // a capacity of 0 nothing is kept.
  void Insert(const Key& key, Value value, uint64_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it != mEntries.end()) {
      mTotalSize -= it->second.size;
      mUse.erase(it->second.use);
      mEntries.erase(it);
    }
    mUse.push_front(key);
    mEntries.emplace(key, Entry{std::move(value), size, mUse.begin()});
    mTotalSize += size;
    EvictLocked();
  }

  // A copy of the value, which becomes the most recently used.
  bool Find(const Key& key, Value& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it == mEntries.end()) return false;
    mUse.splice(mUse.begin(), mUse, it->second.use);
    out = it->second.value;
    return true;
  }
  // Asks without counting as a use.
  bool Contains(const Key& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.count(key) != 0;
  }
  void Remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(key);
    if (it == mEntries.end()) return;
    mTotalSize -= it->second.size;
    mUse.erase(it->second.use);
    mEntries.erase(it);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
    mUse.clear();
    mTotalSize = 0;
  }
  size_t GetEntryCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
  }
  uint64_t GetTotalSize() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTotalSize;
  }

 private:
  struct Entry {
    Value value;
    uint64_t size;
    typename std::list<Key>::iterator use;
  };
  void EvictLocked() {
    while (mEntries.size() > mCapacity) {
      auto it = mEntries.find(mUse.back());
      mTotalSize -= it->second.size;
      mEntries.erase(it);
      mUse.pop_back();
    }
  }

  mutable std::mutex mMutex;
  size_t mCapacity;
  std::map<Key, Entry> mEntries;
  std::list<Key> mUse;  // most recently used first
  uint64_t mTotalSize = 0;
};

}  // namespace Kw
