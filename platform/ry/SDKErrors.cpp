/*
 * Guards one message, text and counter with a mutex, so readers get a copy whose parts belong to
 * the same call; a reset also zeroes the counter.
 */
#include "ry/SDKErrors.h"

#include <mutex>

namespace Ry::SDKErrors {
namespace {
std::mutex gMutex;
SDKErrorString gSlot;
}  // namespace

void SetSDKErrorString(const std::u16string& message, const std::u16string& text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSlot.message = message;
  gSlot.text = text;
  ++gSlot.setCount;
}

SDKErrorString GetSDKErrorString() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSlot;
}

void ResetSDKErrorString() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSlot = {};
}

}  // namespace Ry::SDKErrors
