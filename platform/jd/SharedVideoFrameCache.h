#pragma once
// The host's process-wide cache of decoded frames, shared by every source and
// keyed by frame hash. Least recently used frames go first once either the
// byte or the entry limit is passed.
#include <cstddef>
#include <cstdint>

#include "kw/VideoFrame.h"
#include "moxcore/utility/Guid.h"
#include "olm/OlmUnknown.h"

namespace Jd {

class SharedVideoFrameCache {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 512ull << 20;
  static constexpr size_t kDefaultMaxEntries = 4096;

  // Keeps a reference to the frame, no copy; the same key replaces its entry.
  // The third argument is the host's and carries nothing here.
  static void InsertIntoCache(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                              const moxcore::utility::Guid& key, uint32_t unused = 0);
  // The frame, or empty; a hit makes the entry the most recently used.
  static Olm::InterfaceRef<Kw::IVideoFrame> RetrieveFromCache(const moxcore::utility::Guid& key);

  static void ClearForTesting();
  static void SetLimitsForTesting(uint64_t maxBytes, size_t maxEntries);
  static size_t GetEntryCountForTesting();
  static uint64_t GetByteCountForTesting();
};

}  // namespace Jd
