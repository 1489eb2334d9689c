#include "moxtransport/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace moxtransport {

void FrameReader::BeginBody(std::vector<ByteVectorPtr>& out) {
  mDeclared = uint64_t(mHeader[0]) | uint64_t(mHeader[1]) << 8 | uint64_t(mHeader[2]) << 16 |
              uint64_t(mHeader[3]) << 24;
  mHeaderFill = 0;
  if (mDeclared > mMaxMessageSize) {
    mFailed = true;
    return;
  }
  mBody = std::make_shared<ByteVector>(static_cast<size_t>(mDeclared));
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
  return {mBody->data() + mBodyFill, mBody->size() - mBodyFill};
}

void FrameReader::CommitBody(size_t n, std::vector<ByteVectorPtr>& out) {
  if (!mBody || n == 0) return;
  mBodyFill += std::min(n, mBody->size() - mBodyFill);
  if (mBodyFill == mBody->size()) {
    out.push_back(std::move(mBody));
    mBody.reset();
  }
}

}  // namespace moxtransport
