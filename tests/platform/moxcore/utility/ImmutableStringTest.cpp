/*
 * Builds the same text from UTF-8 and UTF-16 and expects equal strings; a default-constructed
 * string is unset and also counts as empty.
 */
#include <gtest/gtest.h>

#include "moxcore/utility/ImmutableString.h"

using namespace moxcore::utility;

TEST(ImmutableString, SharesAndConverts) {
  ImmutableString a("z\xC3\xA9");
  ImmutableString b(std::u16string(u"z\u00E9"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.ToString(), u"z\u00E9");
  EXPECT_TRUE(ImmutableString().IsEmpty());
  EXPECT_FALSE(ImmutableString().IsSet());
  EXPECT_TRUE(ImmutableString("").IsEmpty());
  EXPECT_TRUE(ImmutableString("a") < ImmutableString("b"));
}
