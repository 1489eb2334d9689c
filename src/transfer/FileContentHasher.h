#pragma once
#include <cstddef>
#include <cstdint>

#include "Export.h"
#include "moxcore/utility/Guid.h"
#include "olm/MixHash.h"

namespace ZelMedia {

// The content hash of a file, fed in any chunking: each 1024-byte block is
// mixed after its length is added to w3, the last block may be shorter.
class ZELMEDIA_EXPORT FileContentHasher {
 public:
  static constexpr size_t kBlockSize = 1024;

  FileContentHasher() = default;
  // Goes on from a state that covered alignedBytes, a multiple of kBlockSize
  // (false when it is not, and the hasher starts afresh).
  bool Restore(const Olm::HashValue& state, uint64_t alignedBytes);

  void Update(const void* data, size_t size);

  // The state covering the largest multiple of kBlockSize fed so far.
  const Olm::HashValue& GetAlignedState() const { return mState; }
  uint64_t GetAlignedByteCount() const { return mAlignedBytes; }
  uint64_t GetByteCount() const { return mAlignedBytes + mPending; }

  // The hash of everything fed, a short last block included.
  moxcore::utility::Guid GetHash() const;

 private:
  Olm::HashValue mState;
  uint64_t mAlignedBytes = 0;
  uint8_t mBlock[kBlockSize];
  size_t mPending = 0;
};

}  // namespace ZelMedia
