/*
 * Checks how message text is sorted into requests, notifications, results, errors and invalid
 * messages, and that what the Encode functions write is read back by ParseRPCMessage with the same
 * content. Malformed text matters as much as valid text: the id and the looksLikeCall flag are
 * recovered where possible, which tells a receiver whether there is a call to answer or a pending
 * request to fail.
 */
#include <gtest/gtest.h>

#include "moxmarshal/RPCMessage.h"

namespace moxmarshal {
namespace {

namespace ser = moxcore::serialization;
using Kind = RPCMessage::Kind;

RPCMessage Parse(const std::string& s) {
  return ParseRPCMessage(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(RPCMessageTest, ClassifiesEveryForm) {
  struct Case {
    const char* text;
    Kind kind;
    bool hasId;
    int64_t id;
    bool looksLikeCall;
  };
  // A method with an id is a request, without one a notification. An error needs an integer code
  // that fits int32_t, so 4294967296 is refused, while its message may be left out. The id
  // 18446744073709551615 is above the int64_t maximum and is not recovered, nor is the string "6".
  // Text that breaks off after the method still gives id 10 and counts as a call.
  const Case cases[] = {
      {R"({"id":3,"method":"m","params":[1]})", Kind::kRequest, true, 3, true},
      {R"({"method":"m","params":[]})", Kind::kNotification, false, 0, true},
      {R"({"method":"m"})", Kind::kNotification, false, 0, true},
      {R"({"id":-2,"result":{"value":1}})", Kind::kResult, true, -2, false},
      {R"({"id":4,"result":null})", Kind::kResult, true, 4, false},
      {R"({"id":5,"error":{"code":-10011,"message":"no"}})", Kind::kError, true, 5, false},
      {R"({"id":5,"error":{"code":1}})", Kind::kError, true, 5, false},
      // Malformed, with what can still be recovered.
      {R"({"id":6,"method":"m","params":{}})", Kind::kInvalid, true, 6, true},
      {R"({"id":"6","method":"m"})", Kind::kInvalid, false, 0, true},
      {R"({"id":7,"method":3})", Kind::kInvalid, true, 7, true},
      {R"({"id":8})", Kind::kInvalid, true, 8, false},
      {R"({"id":9,"error":{"code":"x"}})", Kind::kInvalid, true, 9, false},
      {R"({"id":9,"error":{"code":4294967296}})", Kind::kInvalid, true, 9, false},
      {R"({"id":18446744073709551615,"result":1})", Kind::kInvalid, false, 0, false},
      {R"({"id": 10, "method": "m", "params": [)", Kind::kInvalid, true, 10, true},
      {R"({"id":11,"result":)", Kind::kInvalid, true, 11, false},
      {R"([1,2])", Kind::kInvalid, false, 0, false},
      {"", Kind::kInvalid, false, 0, false},
      {"\xff\xfe", Kind::kInvalid, false, 0, false},
  };
  for (const auto& c : cases) {
    RPCMessage m = Parse(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.hasId, c.hasId) << c.text;
    if (c.hasId) {
      EXPECT_EQ(m.id, c.id) << c.text;
    }
    EXPECT_EQ(m.looksLikeCall, c.looksLikeCall) << c.text;
    if (m.kind == Kind::kRequest || m.kind == Kind::kNotification) {
      // Holds for the row without params too, so a reader of a valid call need not handle a null
      // pointer.
      ASSERT_TRUE(m.params);
      EXPECT_TRUE(ser::IsArray(*m.params)) << c.text;
    }
    if (m.kind == Kind::kInvalid) {
      EXPECT_FALSE(m.problem.empty()) << c.text;
    }
  }
}

TEST(RPCMessageTest, EncodedMessagesReadBack) {
  auto params = ser::MakeArray();
  ser::AppendToArray(params, ser::MakeValue("a"));
  auto call = ser::BuildCall("zel.Method", params);
  RPCMessage r = Parse(EncodeRequest(42, call));
  EXPECT_EQ(r.kind, Kind::kRequest);
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.method, "zel.Method");
  EXPECT_TRUE(ser::Equal(*r.params, *params));
  // The caller's call is not changed by adding the id.
  EXPECT_FALSE(ser::ObjectHasProperty(*call, "id"));

  // Uses the same call object again, which only gives a notification because encoding the request
  // left no id in it.
  RPCMessage n = Parse(EncodeNotification(call));
  EXPECT_EQ(n.kind, Kind::kNotification);
  EXPECT_EQ(n.method, "zel.Method");

  auto value = ser::MakeObject();
  ser::AddToObject(value, "value", ser::MakeValue(int64_t(7)));
  RPCMessage res = Parse(EncodeResult(-1, value));
  EXPECT_EQ(res.kind, Kind::kResult);
  EXPECT_EQ(res.id, -1);
  EXPECT_TRUE(ser::Equal(*res.result, *value));

  RPCMessage err = Parse(EncodeError(9, -10004, "bad \"argument\""));
  EXPECT_EQ(err.kind, Kind::kError);
  EXPECT_EQ(err.errorCode, -10004);
  EXPECT_EQ(err.errorMessage, "bad \"argument\"");

  // Failure to encode is reported as an empty string, both for a value that is not a call and for
  // a null pointer.
  EXPECT_TRUE(EncodeRequest(1, ser::MakeValue("not a call")).empty());
  EXPECT_TRUE(EncodeRequest(1, nullptr).empty());
}

}  // namespace
}  // namespace moxmarshal
