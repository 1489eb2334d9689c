#pragma once
// A map whose entries lapse once they have not been found for a while. Not
// thread-safe: the owner holds its own lock around every call.
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "moxcore/utility/HighPrecisionTime.h"

namespace moxcore::utility {

template <class Key, class Value>
class ExpiringEntryMap {
 public:
  // idleSeconds: an entry not found for longer is gone. sweepSeconds: inserts
  // sweep out lapsed entries at most this often. entryLimit: 0 for none;
  // otherwise an insert into a full map drops the entry idle the longest.
  ExpiringEntryMap(uint32_t idleSeconds, uint32_t sweepSeconds, size_t entryLimit)
      : mIdleTicks(uint64_t(idleSeconds) * HighPrecisionTime::kTicksPerSecond),
        mSweepTicks(uint64_t(sweepSeconds) * HighPrecisionTime::kTicksPerSecond),
        mEntryLimit(entryLimit),
        mLastSweep(HighPrecisionTime::GetTickCount()) {}

  // The live entry, refreshed; a lapsed one is removed and not found.
  Value* Find(const Key& key) {
    auto it = mEntries.find(key);
    if (it == mEntries.end()) return nullptr;
    uint64_t now = HighPrecisionTime::GetTickCount();
    if (IsLapsed(it->second.lastAccess, now)) {
      mEntries.erase(it);
      return nullptr;
    }
    it->second.lastAccess = now;
    return &it->second.value;
  }

  // Inserts or replaces, and refreshes.
  void Insert(const Key& key, Value value) {
    uint64_t now = HighPrecisionTime::GetTickCount();
    if (now - mLastSweep >= mSweepTicks) {
      mLastSweep = now;
      for (auto it = mEntries.begin(); it != mEntries.end();)
        it = IsLapsed(it->second.lastAccess, now) ? mEntries.erase(it) : std::next(it);
    }
    auto it = mEntries.find(key);
    if (it != mEntries.end()) {
      it->second = Entry{std::move(value), now};
      return;
    }
    if (mEntryLimit != 0 && mEntries.size() >= mEntryLimit) DropOldest();
    mEntries.emplace(key, Entry{std::move(value), now});
  }

  bool Erase(const Key& key) { return mEntries.erase(key) != 0; }
  void Clear() { mEntries.clear(); }
  // Entries held, lapsed ones not yet swept included.
  size_t Size() const { return mEntries.size(); }

 private:
  struct Entry {
    Value value;
    uint64_t lastAccess;
  };
  // A clock that moved backwards (a test clock set anew) lapses nothing.
  bool IsLapsed(uint64_t lastAccess, uint64_t now) const {
    return now > lastAccess && now - lastAccess > mIdleTicks;
  }
  void DropOldest() {
    auto oldest = mEntries.begin();
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
      if (it->second.lastAccess < oldest->second.lastAccess) oldest = it;
    if (oldest != mEntries.end()) mEntries.erase(oldest);
  }

  uint64_t mIdleTicks;
  uint64_t mSweepTicks;
  size_t mEntryLimit;
  uint64_t mLastSweep;
  std::map<Key, Entry> mEntries;
};

}  // namespace moxcore::utility
