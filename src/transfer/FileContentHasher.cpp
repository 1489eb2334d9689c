/*
 * Hashes a byte stream in fixed blocks, whatever the chunk sizes. Bytes that do not fill a block
 * wait in mBlock, whole blocks are mixed into mState. mState and mAlignedBytes advance together,
 * so a saved pair can be handed to Restore later.
 */
#include "transfer/FileContentHasher.h"

#include <cstring>

namespace ZelMedia {

namespace {
void MixBlock(Olm::HashValue& state, const void* data, size_t n) {
  state.w[3] += static_cast<uint32_t>(n);
  Olm::MixHash::MixInData(state, data, n);
}
}  // namespace

bool FileContentHasher::Restore(const Olm::HashValue& state, uint64_t alignedBytes) {
  mPending = 0;
  if (alignedBytes % kBlockSize != 0) {
    mState = Olm::HashValue{};
    mAlignedBytes = 0;
    return false;
  }
  mState = state;
  mAlignedBytes = alignedBytes;
  return true;
}

void FileContentHasher::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (mPending) {
    // With 1000 bytes pending and 100 arriving, take is 24: that block is mixed and 76 bytes go on
    // below.
    size_t take = std::min(size, kBlockSize - mPending);
    std::memcpy(mBlock + mPending, p, take);
    mPending += take;
    p += take;
    size -= take;
    if (mPending < kBlockSize) return;
    MixBlock(mState, mBlock, kBlockSize);
    mAlignedBytes += kBlockSize;
    mPending = 0;
  }
  // Whole blocks straight from the caller's bytes.
  while (size >= kBlockSize) {
    MixBlock(mState, p, kBlockSize);
    mAlignedBytes += kBlockSize;
    p += kBlockSize;
    size -= kBlockSize;
  }
  if (size) {
    std::memcpy(mBlock, p, size);
    mPending = size;
  }
}

moxcore::utility::Guid FileContentHasher::GetHash() const {
  // The short block is mixed into a copy, so Update can still go on afterwards.
  Olm::HashValue state = mState;
  if (mPending) MixBlock(state, mBlock, mPending);
  return Olm::HashValueToGuid(state);
}

}  // namespace ZelMedia
