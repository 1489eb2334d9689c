#pragma once
#include <atomic>
#include <cstdint>

#include "Export.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

// The process-wide hardware-encoder service. State 0 not started, 1 a start
// failed, 2 started.
class ZELMEDIA_EXPORT Service {
 public:
  enum State : uint32_t { kNotStarted = 0, kFailed = 1, kStarted = 2 };

  static Service& Instance();

  Olm::Result Start();
  // Back to state 0; always 0.
  Olm::Result Shutdown();
  uint32_t GetState() const { return mState.load(std::memory_order_acquire); }

  Olm::Result LoadEncoderAPI();

 private:
  Service() = default;

  std::atomic<uint32_t> mState{kNotStarted};
  moxcore::threads::RecursiveMutex mMutex;
  void* mLibrary = nullptr;
  void* mCreateInstance = nullptr;
};

}  // namespace NVidiaH264Codec
