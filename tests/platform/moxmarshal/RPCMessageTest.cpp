#include <gtest/gtest.h>

#include "moxmarshal/ArgumentTraits.h"
#include "moxmarshal/FunctionHandlers.h"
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

  EXPECT_TRUE(EncodeRequest(1, ser::MakeValue("not a call")).empty());
  EXPECT_TRUE(EncodeRequest(1, nullptr).empty());
}

template <class T>
bool Conv(const ser::VariantPtr& v, T& out) {
  return ArgumentTraits<T>::FromVariant(v, out);
}

TEST(ArgumentTraitsTest, ConvertsAndRefuses) {
  int32_t i32;
  EXPECT_TRUE(Conv(ser::MakeValue(int64_t(-5)), i32));
  EXPECT_EQ(i32, -5);
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(1) << 31), i32));
  EXPECT_FALSE(Conv(ser::MakeValue("1"), i32));
  uint32_t u32;
  EXPECT_TRUE(Conv(ser::MakeValue(uint64_t(4294967295u)), u32));
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(-1)), u32));
  uint64_t u64;
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(-1)), u64));
  int64_t i64;
  EXPECT_FALSE(Conv(ser::MakeValue(~uint64_t(0)), i64));
  bool b;
  EXPECT_TRUE(Conv(ser::MakeValue(true), b));
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(1)), b));
  double d;
  EXPECT_TRUE(Conv(ser::MakeValue(int64_t(3)), d));
  EXPECT_EQ(d, 3.0);
  std::u16string u16;
  EXPECT_TRUE(Conv(ser::MakeValue("h\xc3\xa9"), u16));
  EXPECT_EQ(u16, u"h\u00e9");
  moxcore::utility::Guid g;
  auto text = moxcore::utility::Guid::CreateUnique().AsUTF8String();
  EXPECT_TRUE(Conv(ser::MakeValue(text), g));
  EXPECT_EQ(g.AsUTF8String(), text);
  EXPECT_FALSE(Conv(ser::MakeValue("not-a-guid"), g));
  std::vector<int32_t> list;
  auto arr = ser::MakeArray();
  ser::AppendToArray(arr, ser::MakeValue(int64_t(1)));
  ser::AppendToArray(arr, ser::MakeValue(int64_t(2)));
  EXPECT_TRUE(Conv(arr, list));
  EXPECT_EQ(list, (std::vector<int32_t>{1, 2}));
  ser::AppendToArray(arr, ser::MakeValue("x"));
  EXPECT_FALSE(Conv(arr, list));
  ser::VariantPtr any;
  EXPECT_FALSE(Conv(ser::VariantPtr(), any));
  EXPECT_TRUE(Conv(ser::MakeNull(), any));

  EXPECT_STREQ(VariantKindName(nullptr), "missing");
  EXPECT_STREQ(VariantKindName(ser::MakeValue(int64_t(1))), "integer");
  EXPECT_STREQ(VariantKindName(ser::MakeObject()), "object");
}

// A record's trait reads it bare or wrapped; a reader that raises refuses it.
struct Point {
  int64_t x = 0;
};
TEST(ArgumentTraitsTest, RecordsReadBareOrWrapped) {
  auto read = [](const ser::Variant& o, Point& p) {
    auto v = ser::GetVariantInObject(o, "x");
    if (v) p.x = boost::any_cast<int64_t>(*v);  // raises on the wrong kind
  };
  auto bare = ser::MakeObject();
  ser::AddToObject(bare, "x", ser::MakeValue(int64_t(4)));
  auto wrapped = ser::MakeObject();
  ser::AddToObject(wrapped, "SerializerWrappedObject", bare);
  Point p;
  EXPECT_TRUE(ReadRecordArgument(bare, p, read));
  EXPECT_EQ(p.x, 4);
  p = {};
  EXPECT_TRUE(ReadRecordArgument(wrapped, p, read));
  EXPECT_EQ(p.x, 4);
  auto wrong = ser::MakeObject();
  ser::AddToObject(wrong, "x", ser::MakeValue("4"));
  EXPECT_FALSE(ReadRecordArgument(wrong, p, read));
  EXPECT_FALSE(ReadRecordArgument(ser::MakeValue(int64_t(1)), p, read));
}

}  // namespace
}  // namespace moxmarshal

namespace recordns {
struct Span {
  int64_t length = 0;
};
inline void FromVariant(const moxcore::serialization::Variant& o, Span& s) {
  auto v = moxcore::serialization::GetVariantInObject(o, "length");
  if (v) s.length = boost::any_cast<int64_t>(*v);
}
}  // namespace recordns
template <>
struct moxmarshal::ArgumentTraits<recordns::Span>
    : moxmarshal::RecordArgumentTraits<recordns::Span> {
  static const char* TypeName() { return "Span"; }
};

namespace moxmarshal {
namespace {
// A record trait declared in one line converts call arguments like any other.
TEST(ArgumentTraitsTest, RecordTraitFromItsNamespacesReader) {
  auto good = ser::MakeObject();
  ser::AddToObject(good, "length", ser::MakeValue(int64_t(9)));
  auto bad = ser::MakeObject();
  ser::AddToObject(bad, "length", ser::MakeValue(true));
  auto params = ser::MakeArray();
  ser::AppendToArray(params, good);
  int64_t seen = 0;
  FunctionNotificationHandler<const recordns::Span&> handler(
      [&](const recordns::Span& s) { seen = s.length; });
  handler.HandleNotification({nullptr, "m"}, ser::AsArray(*params));
  EXPECT_EQ(seen, 9);
  recordns::Span s;
  EXPECT_FALSE(ArgumentTraits<recordns::Span>::FromVariant(bad, s));
  EXPECT_STREQ(ArgumentTraits<recordns::Span>::TypeName(), "Span");
}
}  // namespace
}  // namespace moxmarshal
