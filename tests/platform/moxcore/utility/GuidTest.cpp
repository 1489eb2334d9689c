/*
 * Converts GUIDs between text, numeric components and raw bytes and checks that these forms agree.
 * Text that does not parse gives the null GUID, so a caller has to ask IsNull to notice. Ordering
 * works on the bytes and not on the text, so sorted GUIDs need not look alphabetical.
 */
#include <gtest/gtest.h>

#include <set>

#include "moxcore/utility/Guid.h"

using moxcore::utility::Guid;

TEST(Guid, TextAndComponentsRoundTrip) {
  struct Case {
    const char* text;
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
  };
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"677FE796-0D98-4B7E-8E4A-DAB9ADC34830",
       0x677FE796,
       0x0D98,
       0x4B7E,
       {0x8E, 0x4A, 0xDA, 0xB9, 0xAD, 0xC3, 0x48, 0x30}},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
       0xFFFFFFFF,
       0xFFFF,
       0xFFFF,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Guid fromText(c.text);
    Guid fromParts(c.d1, c.d2, c.d3, c.d4);
    EXPECT_EQ(fromText, fromParts) << c.text;
    EXPECT_EQ(fromText.AsUTF8String(), c.text);
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
    fromText.GuidToComponents(d1, d2, d3, d4);
    EXPECT_EQ(d1, c.d1);
    EXPECT_EQ(d2, c.d2);
    EXPECT_EQ(d3, c.d3);
    EXPECT_EQ(0, memcmp(d4, c.d4, 8));
    // Windows in-memory layout: Data1 little-endian first.
    EXPECT_EQ(fromText.Bytes()[0], static_cast<uint8_t>(c.d1));
    EXPECT_EQ(Guid(fromText.AsString()), fromText);
  }
  // Braces and lower case are accepted on input, but the text written back has upper case and no
  // braces.
  EXPECT_EQ(Guid("{677fe796-0d98-4b7e-8e4a-dab9adc34830}"),
            Guid("677FE796-0D98-4B7E-8E4A-DAB9ADC34830"));
}

TEST(Guid, TextThatIsNoGuidGivesNull) {
  // Among these are one digit too few, one too many, a wrong separator, a non-hex digit and an
  // unclosed brace.
  for (const char* bad :
       {"", "xyz", "677FE796-0D98-4B7E-8E4A-DAB9ADC3483", "677FE796-0D98-4B7E-8E4A-DAB9ADC348300",
        "677FE796+0D98-4B7E-8E4A-DAB9ADC34830", "G77FE796-0D98-4B7E-8E4A-DAB9ADC34830",
        "{677FE796-0D98-4B7E-8E4A-DAB9ADC34830"}) {
    EXPECT_TRUE(Guid(bad).IsNull()) << bad;
  }
}

TEST(Guid, OrderComparesFirstHalfAsSignedLittleEndian) {
  // Byte 7 is the most significant byte of the first half; 0x80 there is negative.
  uint8_t a[16] = {0}, b[16] = {0}, c[16] = {0};
  a[7] = 0x80;  // most negative first half
  b[0] = 0x01;  // small positive first half
  c[0] = 0x01;
  c[15] = 0x01;  // same first half as b, larger second half
  Guid ga = Guid::FromBytes(a), gb = Guid::FromBytes(b), gc = Guid::FromBytes(c);
  // An unsigned comparison would put ga after the null GUID.
  EXPECT_TRUE(ga < Guid());
  EXPECT_TRUE(Guid() < gb);
  EXPECT_TRUE(gb < gc);
  EXPECT_FALSE(gc < gb);
  EXPECT_FALSE(gb < gb);
}

TEST(Guid, CreateUniqueIsUniqueAndNotNull) {
  std::set<Guid> seen;
  for (int i = 0; i < 1000; ++i) {
    Guid g = Guid::CreateUnique();
    EXPECT_FALSE(g.IsNull());
    EXPECT_TRUE(seen.insert(g).second);
  }
}
