/*
 * Checks the conversions between bytes and text, the traced naming helper, and the view that
 * shares a received buffer. Much of the input is at the edges: empty and null buffers, broken
 * UTF-8, and stretches that touch or pass the end of their buffer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/NetworkUtils.h"
#include "moxcore/trace/Trace.h"
#include "support/TestSupport.h"

namespace {

using moxcore::utility::Guid;

TEST(NetworkUtilsTest, ByteAndTextHelpers) {
  auto empty = ZelMedia::ToUint8VectorPtr(std::string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ZelMedia::ToUTF8String(empty), "");
  EXPECT_EQ(ZelMedia::ToUTF8String(nullptr), "");
  EXPECT_EQ(ZelMedia::ToUTF16String(nullptr), u"");

  // U+00E9 takes two bytes in UTF-8. U+1F600 is a surrogate pair in UTF-16 but must become one
  // four-byte sequence.
  auto bytes = ZelMedia::ToUint8VectorPtr(std::u16string(u"a\u00e9\U0001F600"));
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(ZelMedia::ToUTF16String(bytes), u"a\u00e9\U0001F600");

  // Arbitrary peer bytes: the UTF-8 form keeps them, the UTF-16 form never over-reads.
  auto junk = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'x', 0xFF, 0xF0, 0x9F});
  EXPECT_EQ(ZelMedia::ToUTF8String(junk), std::string("x\xFF\xF0\x9F"));
  std::u16string decoded = ZelMedia::ToUTF16String(junk);
  // Only the start and the last unit are checked, so the number of replacement characters produced
  // for the cut-off sequence F0 9F stays open.
  EXPECT_EQ(decoded.substr(0, 2), u"x\uFFFD");
  EXPECT_EQ(decoded.back(), u'\uFFFD');
}

TEST(NetworkUtilsTest, GuidSpecificNameIsTracedOnItsChannel) {
  std::vector<std::string> lines;
  moxcore::trace::SetSink([&](const std::string& category, int level, const std::string& line) {
    if (category == "ZelMedia::NetworkUtils" && level == 6) lines.push_back(line);
  });
  moxcore::trace::Configure("ZelMedia::NetworkUtils=6");
  std::string name = ZelMedia::MakeGuidSpecificName("com.example.Transfer", Guid());
  // The sink refers to the local lines, so it is removed before the ASSERT below, which could
  // return early and leave it installed.
  moxcore::trace::Configure("");
  moxcore::trace::SetSink({});
  EXPECT_EQ(name, "com.example.Transfer" + Guid().AsUTF8String());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("MakeGuidSpecificName: " + name));
}

TEST(NetworkUtilsWrapReceivedBytes, ViewsWithoutCopyingAndRefusesStrayStretches) {
  zeltest::AssertionCapture asserts;
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  auto view = ZelMedia::WrapReceivedBytes(bytes, bytes->data() + 1, 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetData(), bytes->data() + 1);
  const uint8_t* data = bytes->data();
  bytes.reset();  // the view keeps the bytes
  EXPECT_EQ(view->GetData()[2], 4);
  EXPECT_EQ(view->GetData(), data + 1);

  auto other = std::make_shared<std::vector<uint8_t>>(8);
  // An empty stretch exactly at the end is accepted, while one starting a byte further is refused.
  EXPECT_TRUE(ZelMedia::WrapReceivedBytes(other, other->data() + 8, 0));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data() + 4, 5));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data() + 9, 0));
  // Added to the start pointer, SIZE_MAX wraps to just below it, so comparing end pointers alone
  // would let this through.
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(other, other->data(), SIZE_MAX));
  EXPECT_FALSE(ZelMedia::WrapReceivedBytes(nullptr, nullptr, 0));
  EXPECT_EQ(asserts.Count(), 4u);
}

}  // namespace
