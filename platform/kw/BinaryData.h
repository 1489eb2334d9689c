#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kw {

// An opaque, shared, immutable byte blob (the data of a media locator).
class BinaryData {
 public:
  BinaryData() = default;
  BinaryData(const void* data, size_t size)
      : mBytes(std::make_shared<const std::vector<uint8_t>>(
            static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)) {}
  explicit BinaryData(std::vector<uint8_t> bytes)
      : mBytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}

  const uint8_t* GetData() const { return mBytes ? mBytes->data() : nullptr; }
  size_t GetSize() const { return mBytes ? mBytes->size() : 0; }
  bool IsEmpty() const { return GetSize() == 0; }
  std::vector<uint8_t> ToVector() const { return mBytes ? *mBytes : std::vector<uint8_t>(); }

  friend bool operator==(const BinaryData& a, const BinaryData& b) {
    return a.GetSize() == b.GetSize() && (a.GetSize() == 0 || *a.mBytes == *b.mBytes);
  }
  friend bool operator!=(const BinaryData& a, const BinaryData& b) { return !(a == b); }
  // Byte-wise lexicographic order.
  friend bool operator<(const BinaryData& a, const BinaryData& b);

 private:
  std::shared_ptr<const std::vector<uint8_t>> mBytes;
};

// Base64 text (RFC 4648, padded).
std::string EncodeBinaryDataToUTF8String(const BinaryData& data);
// Raises moxcore::debug::ContractViolation on text that is not base64.
BinaryData DecodeBinaryDataFromUTF8String(std::string_view text);

}  // namespace Kw
