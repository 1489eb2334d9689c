/*
 * Checks conversion between UTF-8 and UTF-16 and the reading of integers from text. Malformed text
 * still converts, with U+FFFD in place of the bad part, so IsValidUTF8 is what tells broken bytes
 * from a genuine U+FFFD.
 */
#include <gtest/gtest.h>

#include "moxcore/utility/UTF.h"

using namespace moxcore::utility;

TEST(UTF, ConversionsAreTotal) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // A bad sequence gives one U+FFFD however many bytes it spans: F4 90 80 80 yields a single one.
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},  // surrogate pair
      {"\xC3", u"\uFFFD"},                  // truncated
      {"\xE2\x82", u"\uFFFD"},              // truncated in the middle
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                    // invalid lead byte
      {"\xC0\xAF", u"\uFFFD"},          // overlong
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
      {"\xE2\x82x", u"\uFFFDx"},        // resynchronises
  };
  for (const Case& c : cases) EXPECT_EQ(UTF8to16(c.utf8), c.utf16) << c.utf8;
  // Lone surrogates in UTF-16 become U+FFFD.
  EXPECT_EQ(UTF16to8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(UTF16to8(std::u16string(1, char16_t(0xDC00)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(UTF16to8(u"\U0001F3AC"), "\xF0\x9F\x8E\xAC");
  EXPECT_TRUE(IsValidUTF8("\xEF\xBF\xBD ok"));
  EXPECT_FALSE(IsValidUTF8("\xC3"));
}

TEST(UTF, StringToNumberReadsLikeAStream) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Text after the digits is ignored, and a number out of range is clamped yet still counts as
  // success.
  const Case cases[] = {{"4", true, 4},
                        {"  -12x", true, -12},
                        {"+7", true, 7},
                        {"", false, 0},
                        {"abc", false, 0},
                        {"-", false, 0},
                        {"99999999999999999999", true, INT64_MAX},
                        {"-99999999999999999999", true, INT64_MIN}};
  for (const Case& c : cases) {
    // Starting from 123 shows that a failed read sets the output to 0.
    int64_t v = 123;
    EXPECT_EQ(StringToNumber(std::string_view(c.text), v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}
