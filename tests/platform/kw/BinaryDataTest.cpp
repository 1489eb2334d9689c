/*
 * Checks the Base64 text form of BinaryData by round trips, one known text and malformed texts
 * that must throw.
 */
#include <gtest/gtest.h>

#include "kw/BinaryData.h"
#include "moxcore/debug/Assert.h"

TEST(BinaryData, Base64RoundTripAndContract) {
  // Lengths 0 to 39 cover all three remainders modulo 3, and so no, one and two padding signs.
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    Kw::BinaryData d(bytes);
    std::string text = Kw::EncodeBinaryDataToUTF8String(d);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Kw::DecodeBinaryDataFromUTF8String(text), d);
  }
  EXPECT_EQ(Kw::EncodeBinaryDataToUTF8String(Kw::BinaryData("foob", 4)), "Zm9vYg==");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=vYg==", "Zg==Zg=="}) {
    EXPECT_THROW(Kw::DecodeBinaryDataFromUTF8String(bad), moxcore::debug::ContractViolation) << bad;
  }
}
