#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace moxcore::utility {

// 128-bit identifier in the Windows in-memory layout (Data1 little-endian u32,
// Data2/Data3 little-endian u16, Data4 eight bytes).
class Guid {
 public:
  Guid() : mBytes{} {}
  Guid(uint32_t data1, uint16_t data2, uint16_t data3, uint8_t b0, uint8_t b1, uint8_t b2,
       uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7);
  Guid(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);
  // Text that is not a Guid (8-4-4-4-12, braces allowed) gives the null Guid.
  explicit Guid(std::string_view text);
  explicit Guid(const std::u16string& text);
  explicit Guid(const char* text) : Guid(std::string_view(text ? text : "")) {}

  static Guid CreateUnique();
  // Inline: identity hashes go through these for every frame.
  static Guid FromBytes(const uint8_t bytes[16]) {
    Guid g;
    std::memcpy(g.mBytes.data(), bytes, 16);
    return g;
  }
  static bool TryParse(std::string_view text, Guid& out);

  uint32_t Data1() const;
  uint16_t Data2() const;
  uint16_t Data3() const;
  std::array<uint8_t, 8> Data4() const;
  void GuidToComponents(uint32_t& d1, uint16_t& d2, uint16_t& d3, uint8_t d4[8]) const;
  void GuidToBytes(uint8_t out[16]) const { std::memcpy(out, mBytes.data(), 16); }
  const std::array<uint8_t, 16>& Bytes() const { return mBytes; }

  bool IsNull() const;
  std::string AsUTF8String() const;  // 36 characters, upper-case hex, no braces
  std::u16string AsString() const;

  friend bool operator==(const Guid& a, const Guid& b) { return a.mBytes == b.mBytes; }
  friend bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
  // Host order: first eight bytes as a little-endian signed 64-bit integer, then the last eight.
  friend bool operator<(const Guid& a, const Guid& b);
  friend bool operator>(const Guid& a, const Guid& b) { return b < a; }

 private:
  std::array<uint8_t, 16> mBytes;
};

inline std::ostream& operator<<(std::ostream& os, const Guid& g) { return os << g.AsUTF8String(); }

extern const Guid kNullGuid;

}  // namespace moxcore::utility

template <>
struct std::hash<moxcore::utility::Guid> {
  size_t operator()(const moxcore::utility::Guid& g) const noexcept {
    uint64_t a, b;
    __builtin_memcpy(&a, g.Bytes().data(), 8);
    __builtin_memcpy(&b, g.Bytes().data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
