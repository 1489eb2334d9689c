/*
 * Converts between UTF-8 and UTF-16, checks UTF-8 and parses decimal integers. UTF8to16 and
 * IsValidUTF8 both walk their input through DecodeOne, which advances the index by at least one
 * byte even on a fault, so their loops end on any input. UTF16to8 joins surrogate pairs itself and
 * passes whole scalars to AppendUTF8.
 */
#include "moxcore/utility/UTF.h"

#include <limits>

namespace moxcore::utility {

namespace {
// Decodes one scalar at data[i]; advances i; returns 0xFFFD on any fault.
char32_t DecodeOne(const uint8_t* s, size_t n, size_t& i) {
  uint8_t c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest scalar that needs this length. The bytes C0 80 decode to 0, which is
    // below 0x80, and are refused as overlong.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= n || (s[j] & 0xC0) != 0x80) {
      i = j;  // resynchronise at the offending byte
      return 0xFFFD;
    }
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::u16string UTF8to16(const uint8_t* s, size_t n) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    char32_t cp = DecodeOne(s, n, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits give 0xD83D and its low ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string UTF8to16(std::string_view utf8) {
  return UTF8to16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

std::string UTF16to8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only with a low one right behind it. Otherwise just this unit is
      // replaced, and the next one is read afresh.
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  return out;
}

bool IsValidUTF8(std::string_view v) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(v.data());
  size_t i = 0;
  while (i < v.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = DecodeOne(s, v.size(), i);
    if (cp == 0xFFFD) {
      // A literal U+FFFD is valid; a fault is not.
      if (!(i - before == 3 && s[before] == 0xEF && s[before + 1] == 0xBF && s[before + 2] == 0xBD))
        return false;
    }
  }
  return true;
}

namespace {
template <class Ch>
bool ParseNumber(const Ch* p, size_t n, int64_t& out) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '\v' ||
                   p[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) neg = (p[i++] == '-');
  // One sign at most is taken, so "+-5" ends here with out set to 0.
  if (i >= n || p[i] < '0' || p[i] > '9') {
    out = 0;
    return false;
  }
  uint64_t acc = 0;
  bool over = false;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(p[i] - '0');
    // Tested before multiplying, because an unsigned wrap could not be seen afterwards.
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      over = true;
    } else {
      acc = acc * 10 + d;
    }
  }
  // The negative range reaches one further, so "-9223372036854775808" is exact and not saturated.
  const uint64_t limit = neg ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  if (over || acc > limit) acc = limit;
  // Negating while unsigned avoids signed overflow for a magnitude of 2^63. Text after the digits
  // is ignored: "12px" gives 12.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}
}  // namespace

bool StringToNumber(std::string_view t, int64_t& out) { return ParseNumber(t.data(), t.size(), out); }
bool StringToNumber(std::u16string_view t, int64_t& out) {
  return ParseNumber(t.data(), t.size(), out);
}

}  // namespace moxcore::utility
