/*
 * Sets the fault and delay hooks only while a debug-database switch is on; the switch is read when
 * a hook is set, not when its value is used.
 */
#include "transfer/TransferTestHooks.h"

#include <string>

#include "moxcore/debug/DebugDatabase.h"

namespace ZelMedia {

const char* const kFileTransferTestHooksSwitch = "ZelMS.FileTransfer.EnableTestHooks";

bool AreFileTransferTestHooksEnabled() {
  std::string v =
      moxcore::debug::DebugDatabase::Instance()->GetEntry(kFileTransferTestHooksSwitch, "false");
  // The match is exact: "TRUE" or "yes" leaves the hooks off.
  return v == "true" || v == "1";
}

void ForceErrorMixin::ForceError() {
  if (AreFileTransferTestHooksEnabled()) mForceError.store(true, std::memory_order_release);
}

void DelayMixin::SetDelay(const boost::posix_time::time_duration& delay) {
  if (AreFileTransferTestHooksEnabled())
    mDelayMicroseconds.store(delay.total_microseconds(), std::memory_order_release);
}

// Zero until a delay has been accepted.
boost::posix_time::time_duration DelayMixin::GetDelay() const {
  return boost::posix_time::microseconds(mDelayMicroseconds.load(std::memory_order_acquire));
}

}  // namespace ZelMedia
