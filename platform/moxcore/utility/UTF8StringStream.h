/*
 * Collects text in one string through chained << calls, each of which appends and returns the
 * stream; bytes go in as they are, without a UTF-8 check.
 */
#pragma once
// An appendable UTF-8 text stream: the host's narrow stream for trace and log text.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace moxcore {

class oUTF8StringStream {
 public:
  oUTF8StringStream& operator<<(std::string_view utf8) {
    mText.append(utf8);
    return *this;
  }
  oUTF8StringStream& operator<<(const std::string& utf8) { return *this << std::string_view(utf8); }
  oUTF8StringStream& operator<<(const char* utf8) {
    // A null pointer appends nothing.
    return *this << std::string_view(utf8 ? utf8 : "");
  }
  oUTF8StringStream& operator<<(char c) {
    mText.push_back(c);
    return *this;
  }
  // Byte-sized integers print as numbers: a uint8_t of 65 appends "65", while the char 'A' appends
  // the letter.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  oUTF8StringStream& operator<<(T v) {
    mText += std::to_string(v);
    return *this;
  }

  const std::string& str() const { return mText; }
  void clear() { mText.clear(); }

 private:
  std::string mText;
};

}  // namespace moxcore
