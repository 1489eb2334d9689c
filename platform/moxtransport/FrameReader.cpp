#include "moxtransport/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace moxtransport {

namespace {
constexpr size_t kPooledMinimum = 256 * 1024;
constexpr size_t kPooledMaximum = size_t(4) << 20;  // a rare huge message is not kept
constexpr size_t kPoolCapacity = 4;
// A body starts this large (or at what a reused buffer already holds) and
// doubles as it fills, so memory follows the bytes received: at most about
// twice what has arrived.
constexpr size_t kFirstBodyStep = 16 * 1024;
}  // namespace

// A vector for a body of `size` bytes, sized to its first step.
ByteVectorPtr FrameReader::Allocate(size_t size) {
  const size_t first = std::min(size, kFirstBodyStep);
  if (size < kPooledMinimum || size > kPooledMaximum) return std::make_shared<ByteVector>(first);
  std::unique_ptr<ByteVector> v;
  {
    std::lock_guard<std::mutex> lock(mPool->mutex);
    if (!mPool->free.empty()) {
      v = std::move(mPool->free.back());
      mPool->free.pop_back();
    }
  }
  if (!v) v = std::make_unique<ByteVector>();
  // What a reused buffer already holds costs nothing more; only growth past
  // its last use is zero-filled.
  v->resize(std::min(size, std::max(first, v->capacity())));
  std::weak_ptr<Pool> pool = mPool;
  return ByteVectorPtr(v.release(), [pool](ByteVector* p) {
    std::unique_ptr<ByteVector> owned(p);
    if (auto live = pool.lock()) {
      std::lock_guard<std::mutex> lock(live->mutex);
      if (live->free.size() < kPoolCapacity && owned->capacity() <= kPooledMaximum)
        live->free.push_back(std::move(owned));
    }
  });
}

void FrameReader::GrowBody() {
  if (!mBody || mBodyFill < mBody->size() || mBody->size() >= mDeclared) return;
  const size_t next = static_cast<size_t>(
      std::min<uint64_t>(mDeclared, std::max(mBody->size() * 2, kFirstBodyStep)));
  mBody->reserve(next);  // exactly: the delivered vector holds no more than its length
  mBody->resize(next);
}

void FrameReader::BeginBody(std::vector<ByteVectorPtr>& out) {
  mDeclared = uint64_t(mHeader[0]) | uint64_t(mHeader[1]) << 8 | uint64_t(mHeader[2]) << 16 |
              uint64_t(mHeader[3]) << 24;
  mHeaderFill = 0;
  if (mDeclared > mMaxMessageSize) {
    mFailed = true;
    return;
  }
  mBody = Allocate(static_cast<size_t>(mDeclared));
  mBodyFill = 0;
  if (mDeclared == 0) {
    out.push_back(std::move(mBody));
    mBody.reset();
  }
}

FrameReader::Status FrameReader::Feed(const uint8_t* data, size_t size,
                                      std::vector<ByteVectorPtr>& out) {
  while (size > 0 && !mFailed) {
    if (!mBody) {
      size_t n = std::min(size, sizeof(mHeader) - mHeaderFill);
      std::memcpy(mHeader + mHeaderFill, data, n);
      mHeaderFill += n;
      data += n;
      size -= n;
      if (mHeaderFill == sizeof(mHeader)) BeginBody(out);
      continue;
    }
    GrowBody();
    size_t n = std::min(size, mBody->size() - mBodyFill);
    std::memcpy(mBody->data() + mBodyFill, data, n);
    data += n;
    size -= n;
    CommitBody(n, out);
  }
  return mFailed ? Status::kOversize : Status::kOk;
}

std::span<uint8_t> FrameReader::PendingBody() {
  if (!mBody || mFailed) return {};
  GrowBody();
  return {mBody->data() + mBodyFill, mBody->size() - mBodyFill};
}

void FrameReader::CommitBody(size_t n, std::vector<ByteVectorPtr>& out) {
  if (!mBody || n == 0) return;
  mBodyFill += std::min(n, mBody->size() - mBodyFill);
  if (mBodyFill == mDeclared) {
    out.push_back(std::move(mBody));
    mBody.reset();
  }
}

}  // namespace moxtransport
