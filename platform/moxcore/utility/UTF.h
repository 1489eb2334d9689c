#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace moxcore::utility {

// Both conversions are total: invalid or truncated sequences become U+FFFD.
std::u16string UTF8to16(std::string_view utf8);
std::u16string UTF8to16(const uint8_t* data, size_t size);
std::string UTF16to8(std::u16string_view utf16);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUTF8(std::string_view utf8);

// Parses a decimal integer the way an input stream reads one: leading blanks,
// optional sign, digits. Returns false when no digits were found; saturates on overflow.
bool StringToNumber(std::string_view text, int64_t& out);
bool StringToNumber(std::u16string_view text, int64_t& out);

}  // namespace moxcore::utility
