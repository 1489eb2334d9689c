#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#include "Export.h"

namespace ZelMedia {

// The debug-database switch that arms the hooks below; only the file-transfer
// self test turns it on. Off, the hooks are inert.
ZELMEDIA_EXPORT extern const char* const kFileTransferTestHooksSwitch;
ZELMEDIA_EXPORT bool AreFileTransferTestHooksEnabled();

// Fault injection for the binary sources and sinks.
class ZELMEDIA_EXPORT ForceErrorMixin {
 public:
  void ForceError();
  bool ShouldForceError() const { return mForceError.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> mForceError{false};
};

// A wait before the file source handles each read result.
class ZELMEDIA_EXPORT DelayMixin {
 public:
  void SetDelay(const boost::posix_time::time_duration& delay);
  boost::posix_time::time_duration GetDelay() const;

 private:
  std::atomic<int64_t> mDelayMicroseconds{0};
};

}  // namespace ZelMedia
