/*
 * An atomic counter gives concurrent callers different numbers without a lock.
 */
#include "ryhub/MetadataRequestID.h"

#include <atomic>

namespace Ryhub {

int32_t GetNextMetadataRequestID() {
  static std::atomic<int32_t> next{1};
  return next.fetch_add(1);
}

}  // namespace Ryhub
