#pragma once
// The host's slot for the text of the last SDK-level failure, which the host
// shows in its own error reporting. Here it is a process-wide record.
#include <cstdint>
#include <string>

namespace Ry::SDKErrors {

void SetSDKErrorString(const std::u16string& message, const std::u16string& text);

struct SDKErrorString {
  std::u16string message;
  std::u16string text;
  uint64_t setCount = 0;  // how many times the slot was set since the last reset
};
SDKErrorString GetSDKErrorString();
void ResetSDKErrorString();

}  // namespace Ry::SDKErrors
