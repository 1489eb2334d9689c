#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "moxtransport/TransportTypes.h"

namespace moxtransport {

// Splits a byte stream into messages framed as a u32 little-endian length
// followed by that many bytes. Bodies are collected in the vector that will be
// delivered, so a large body can be read straight into it. That vector grows
// with the bytes that arrive, not with the length a peer declares, so a length
// with nothing behind it costs a few pages.
class FrameReader {
 public:
  enum class Status { kOk, kOversize };

  explicit FrameReader(size_t maxMessageSize) : mMaxMessageSize(maxMessageSize) {}

  // Consumes all bytes; complete messages are appended to out. After kOversize
  // the reader stays failed and consumes nothing more.
  Status Feed(const uint8_t* data, size_t size, std::vector<ByteVectorPtr>& out);

  // Room for the next bytes of the body being collected (empty when none):
  // at most what is still missing, grown by a step once the last room is full.
  std::span<uint8_t> PendingBody();
  // Marks n bytes of PendingBody() as filled.
  void CommitBody(size_t n, std::vector<ByteVectorPtr>& out);

  bool Failed() const { return mFailed; }
  uint64_t DeclaredLength() const { return mDeclared; }

 private:
  // Large bodies come back here when their last holder lets go, so a stream
  // of big messages reuses a few warm buffers instead of fresh pages.
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<ByteVector>> free;
  };
  ByteVectorPtr Allocate(size_t size);
  void BeginBody(std::vector<ByteVectorPtr>& out);
  // Makes room for more of the body once what it has is filled.
  void GrowBody();

  std::shared_ptr<Pool> mPool = std::make_shared<Pool>();
  size_t mMaxMessageSize;
  uint8_t mHeader[4] = {};
  size_t mHeaderFill = 0;
  ByteVectorPtr mBody;
  size_t mBodyFill = 0;
  uint64_t mDeclared = 0;
  bool mFailed = false;
};

}  // namespace moxtransport
