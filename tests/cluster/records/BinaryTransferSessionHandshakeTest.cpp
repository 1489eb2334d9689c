/*
 * Checks the JSON text that opens a binary-transfer session: how it is written, which forms are
 * read back, and how an echo is compared with what was sent. The text is built as UTF-8 or UTF-16,
 * travels as UTF-8 bytes and is read through overloads for both encodings. Text that cannot be
 * read raises an exception to the caller and does not yield a default handshake.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>

#include "RecordTestSupport.h"
#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"

using namespace ZelMediaProtocol;
using RecordTest::kGuidA;
using RecordTest::kGuidB;

TEST(BinaryTransferSessionHandshake, WritesTheBareObjectWithExactlyThreeKeys) {
  // The arguments are render node, client and type. Two different GUIDs make an exchange of the
  // first two visible in the text.
  ZelMediaBinaryTransferSessionHandshake h(kGuidA, kGuidB, kBinaryTransferSessionType_Video);
  const std::string expected = "{\"binaryTransferSessionType\":12,\"clientID\":\"" +
                               kGuidB.AsUTF8String() + "\",\"renderNodeUID\":\"" +
                               kGuidA.AsUTF8String() + "\"}";
  EXPECT_EQ(WriteSessionHandshakeJSON(h), expected);
  EXPECT_EQ(moxcore::utility::UTF16to8(WriteSessionHandshakeText(h)), expected);

  // The road of the bytes on a session: UTF-16 text, UTF-8 bytes, back.
  auto bytes = ZelMedia::ToUint8VectorPtr(WriteSessionHandshakeText(h));
  EXPECT_EQ(ReadSessionHandshakeJSON(ZelMedia::ToUTF16String(bytes)), h);
}

TEST(BinaryTransferSessionHandshake, ReadsWrappedAndBareFormsAlike) {
  const std::string bare = "{\"binaryTransferSessionType\":14,\"clientID\":\"" +
                           kGuidB.AsUTF8String() + "\",\"renderNodeUID\":\"" +
                           kGuidA.AsUTF8String() + "\"}";
  const ZelMediaBinaryTransferSessionHandshake expected(kGuidA, kGuidB, 14);
  // Each text goes through the UTF-8 and the UTF-16 overload below, and both must give the same
  // handshake. Keys that are absent leave null GUIDs and the default type.
  struct Case {
    std::string text;
    ZelMediaBinaryTransferSessionHandshake read;
  } cases[] = {
      {bare, expected},
      {"{\"SerializerWrappedObject\":" + bare + "}", expected},
      // The wrapper wins over other members of the root.
      {"{\"renderNodeUID\":\"" + kGuidB.AsUTF8String() + "\",\"SerializerWrappedObject\":" + bare +
           "}",
       expected},
      {"{}", {}},
      {"{\"SerializerWrappedObject\":{}}", {}},
      // A negative type travels as a negative number and reads back.
      {"{\"binaryTransferSessionType\":-1}", {{}, {}, -1}},
      // Either integer kind; the low 32 bits are kept.
      {"{\"binaryTransferSessionType\":4294967308}", {{}, {}, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadSessionHandshakeJSON(std::string_view(c.text)), c.read) << c.text;
    EXPECT_EQ(ReadSessionHandshakeJSON(moxcore::utility::UTF8to16(c.text)), c.read) << c.text;
  }
  EXPECT_TRUE(ReadSessionHandshakeJSON(std::string_view("{}")).renderNodeUID.IsNull());
}

TEST(BinaryTransferSessionHandshake, AnEchoMatchesOnlyWhenEveryFieldDoes) {
  const ZelMediaBinaryTransferSessionHandshake sent(kGuidA, kGuidB, 12);
  EXPECT_EQ(sent, ZelMediaBinaryTransferSessionHandshake(kGuidA, kGuidB, 12));
  // Flipped bits 0, 64 and 127 fall in bytes 0, 8 and 15, so a comparison that covers just part of
  // a GUID would let one through. The exchanged pair catches a comparison that ignores which GUID
  // is which.
  const ZelMediaBinaryTransferSessionHandshake echoes[] = {
      {kGuidA, kGuidB, 14},
      {kGuidA, RecordTest::FlipBit(kGuidB, 0), 12},
      {kGuidA, RecordTest::FlipBit(kGuidB, 127), 12},
      {RecordTest::FlipBit(kGuidA, 64), kGuidB, 12},
      {kGuidB, kGuidA, 12},
      {},
  };
  for (const auto& e : echoes) {
    EXPECT_FALSE(e == sent) << WriteSessionHandshakeJSON(e);
    EXPECT_TRUE(e != sent);
  }
}

TEST(BinaryTransferSessionHandshake, UnreadableTextRaisesToTheCaller) {
  // Two kinds of exception reach the caller: ParseError when the text is not JSON, and
  // bad_any_cast when it is valid JSON of the wrong kind. A caller that wants to survive bad input
  // has to handle both.
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("not json")),
               moxcore::serialization::ParseError);
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("")), moxcore::serialization::ParseError);
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("[1,2]")), boost::bad_any_cast);
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("{\"clientID\":7}")), boost::bad_any_cast);
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("{\"binaryTransferSessionType\":\"12\"}")),
               boost::bad_any_cast);
  // A number with a decimal point is stored as a floating-point value, so it is refused even
  // though 12.0 is whole.
  EXPECT_THROW(ReadSessionHandshakeJSON(std::string_view("{\"binaryTransferSessionType\":12.0}")),
               boost::bad_any_cast);
}
