#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kw {

// An opaque, shared, immutable byte blob (the data of a media locator).
class BinaryData {
 public:
  // 16 bytes that tell blobs apart by identity rather than by contents.
  using Identity = std::array<uint8_t, 16>;

  BinaryData() = default;
  BinaryData(const void* data, size_t size)
      : BinaryData(std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                        static_cast<const uint8_t*>(data) + size)) {}
  explicit BinaryData(std::vector<uint8_t> bytes);

  const uint8_t* GetData() const { return mBlock ? mBlock->bytes.data() : nullptr; }
  size_t GetSize() const { return mBlock ? mBlock->bytes.size() : 0; }
  bool IsEmpty() const { return GetSize() == 0; }
  std::vector<uint8_t> ToVector() const { return mBlock ? mBlock->bytes : std::vector<uint8_t>(); }

  // Never reused within a process, shared by copies, 0 when empty. Unlike an
  // address, a freed blob's serial cannot come back with other contents, so
  // keys made from it cannot collide with a later blob's.
  uint64_t GetSerial() const { return mBlock ? mBlock->serial : 0; }
  // {serial as u64 little-endian, u64 0}.
  Identity GetIdentity() const;

  friend bool operator==(const BinaryData& a, const BinaryData& b) {
    return a.GetSize() == b.GetSize() &&
           (a.GetSize() == 0 || a.mBlock == b.mBlock || a.mBlock->bytes == b.mBlock->bytes);
  }
  friend bool operator!=(const BinaryData& a, const BinaryData& b) { return !(a == b); }
  // Byte-wise lexicographic order.
  friend bool operator<(const BinaryData& a, const BinaryData& b);

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    uint64_t serial;
  };
  std::shared_ptr<const Block> mBlock;
};

// Base64 text (RFC 4648, padded).
std::string EncodeBinaryDataToUTF8String(const BinaryData& data);
// Raises moxcore::debug::ContractViolation on text that is not base64.
BinaryData DecodeBinaryDataFromUTF8String(std::string_view text);

}  // namespace Kw
