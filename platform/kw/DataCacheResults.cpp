#include "kw/DataCacheResults.h"

#include "kw/DataCache.h"

namespace Kw {

namespace {

// kDataCacheNotFound is the generic not-found code and has its row there.
constexpr Olm::ResultInfo kDataCacheResults[] = {
    OLM_RESULT_ROW(kDataCacheReadCompleted, "the cached bytes came back at once"),
    OLM_RESULT_ROW(kDataCacheReadPending, "the read goes on and calls its completion"),
    OLM_RESULT_ROW(kDataCacheBadKey, "the key cannot name a cache file"),
};

}  // namespace

Olm::ResultTable DataCacheResults() { return kDataCacheResults; }

}  // namespace Kw
