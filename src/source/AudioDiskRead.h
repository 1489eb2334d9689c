#pragma once
// One read of an item of the Audio disk cache by a caller that waits a while
// at most. The cache's completion may run after the caller has given up, on
// another thread; it then only fills a holder it shares with the read, never
// anything of the caller's call.
#include <cstdint>
#include <functional>
#include <memory>

#include "Export.h"
#include "kw/DataCache.h"

namespace ZelMedia {

struct DiskCacheReadResult {
  // The read's answer: negative when nothing was found; the completion's
  // result when the read went on in the background and finished in time.
  Olm::Result answer = Olm::kResultNotFound;
  bool arrived = false;  // the bytes came back within the wait
  Kw::RecycledMemory::Ptr bytes;
};

// Runs once with what the cache gave, before the waiter is woken: inline for
// an item at hand, else on the cache's thread, in time or late.
using DiskCacheArrival =
    std::function<void(Olm::Result result, const Kw::ImmutableString& key,
                       const Kw::ImmutableString& subKey, const Kw::RecycledMemory::Ptr& bytes)>;

ZELMEDIA_EXPORT DiskCacheReadResult ReadDiskCacheItem(const Kw::DataCachePtr& cache,
                                                      const Kw::ImmutableString& key,
                                                      const Kw::ImmutableString& subKey,
                                                      int64_t timeoutMs,
                                                      DiskCacheArrival onArrival = {});

}  // namespace ZelMedia
