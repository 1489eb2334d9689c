#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace moxcore::utility {

// Shared immutable text held as UTF-8. Copies share one buffer. An unset
// string and an empty one are both empty.
class ImmutableString {
 public:
  ImmutableString() = default;
  ImmutableString(const char* utf8);  // NOLINT: made from literals everywhere
  explicit ImmutableString(std::string_view utf8);
  explicit ImmutableString(const std::string& utf8) : ImmutableString(std::string_view(utf8)) {}
  explicit ImmutableString(std::u16string_view utf16);
  explicit ImmutableString(const std::u16string& utf16)
      : ImmutableString(std::u16string_view(utf16)) {}

  static ImmutableString MakeFromUTF8(std::string_view utf8) { return ImmutableString(utf8); }

  const std::string& UTF8() const;
  const char* c_str() const { return UTF8().c_str(); }
  std::u16string ToString() const;
  bool IsEmpty() const { return !mText || mText->empty(); }
  bool IsSet() const { return static_cast<bool>(mText); }
  size_t size() const { return mText ? mText->size() : 0; }

  friend bool operator==(const ImmutableString& a, const ImmutableString& b) {
    // Copies share their buffer; comparing them needs no look at the text.
    return a.mText == b.mText || a.UTF8() == b.UTF8();
  }
  friend bool operator!=(const ImmutableString& a, const ImmutableString& b) { return !(a == b); }
  // Byte order of the UTF-8 text: consistent within and across processes.
  friend bool operator<(const ImmutableString& a, const ImmutableString& b) {
    return a.UTF8() < b.UTF8();
  }

 private:
  std::shared_ptr<const std::string> mText;
};

inline std::ostream& operator<<(std::ostream& os, const ImmutableString& s) { return os << s.UTF8(); }

}  // namespace moxcore::utility

template <>
struct std::hash<moxcore::utility::ImmutableString> {
  size_t operator()(const moxcore::utility::ImmutableString& s) const noexcept {
    return std::hash<std::string>()(s.UTF8());
  }
};
