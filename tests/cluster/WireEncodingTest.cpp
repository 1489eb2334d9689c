/*
 * Pins down how record fields are written as JSON and what the readers make of absent, mistyped
 * and out-of-range values. A table drives one reader per field kind: the case's JSON text is
 * placed under the key "k", parsed, read and rendered to a string, so all kinds share one column
 * of expected text. Separate tests cover the writers with a round trip, pairs and maps, optional
 * reads, and the wrapped and RPC forms. In the table an absent member gives a default, while a
 * value of the wrong kind throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cluster/NetworkUtils.h"
#include "cluster/WireEncoding.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;
using moxcore::utility::Guid;
using moxmediatypes::PixelFormat;
using moxmediatypes::TickTime;

namespace {

// The negative value is there because enumerations are written as unsigned 64-bit numbers: -1 goes
// out as 18446744073709551615 and has to come back as -1.
enum class TestEnum : int32_t { kMinusOne = -1, kZero = 0, kSeven = 7 };

// Stands in the expected column for a read that must throw. It is compared by content, so no
// reader may render this text as a real result.
constexpr const char* kThrows = "<bad_any_cast>";
const char* const kGuidA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* const kGuidB = "00000000-0000-0000-0000-000000000001";

// Reads key "k" of an object with the reader of one field kind and renders the result.
using Reader = std::function<std::string(const ms::VariantPtr&)>;

// An empty list renders as an empty string, which is also what the table expects for an absent
// member.
std::string Render(const zp::FrameHashPairList& l) {
  std::string s;
  for (const auto& [a, b] : l) s += "(" + a.AsUTF8String() + "," + b.AsUTF8String() + ")";
  return s;
}

// Built once, on first use. The table test looks kinds up with at(), so a case that names an
// unknown kind throws instead of being skipped.
const std::map<std::string, Reader>& Readers() {
  static const std::map<std::string, Reader> readers = {
      {"u32", [](const ms::VariantPtr& o) { return std::to_string(zp::GetEnumInObject(o, "k")); }},
      {"u16",
       [](const ms::VariantPtr& o) { return std::to_string(zp::GetUInt16InObject(o, "k")); }},
      {"u64",
       [](const ms::VariantPtr& o) { return std::to_string(zp::GetUInt64InObject(o, "k")); }},
      {"i32",
       [](const ms::VariantPtr& o) {
         // Starts at 99 so that the absent case, which expects 0, proves that the reader
         // overwrites the destination.
         int32_t v = 99;
         zp::GetEnumInObject(o, "k", v);
         return std::to_string(v);
       }},
      {"enum",
       [](const ms::VariantPtr& o) {
         // Starts away from zero because the absent case must show 0 being written.
         TestEnum e = TestEnum::kSeven;
         zp::GetEnumInObject(o, "k", e);
         return std::to_string(static_cast<int32_t>(e));
       }},
      {"bool",
       [](const ms::VariantPtr& o) {
         return std::string(zp::GetBoolInObject(o, "k") ? "true" : "false");
       }},
      {"utf8", [](const ms::VariantPtr& o) { return zp::GetStringInObject(o, "k"); }},
      {"utf16",
       [](const ms::VariantPtr& o) {
         return moxcore::utility::UTF16to8(zp::GetUTF16StringInObject(o, "k"));
       }},
      {"istr",
       [](const ms::VariantPtr& o) {
         auto s = zp::GetImmutableStringInObject(o, "k");
         // The prefix tells a string that was never set from one that was set but is empty.
         return (s.IsSet() ? "set:" : "unset:") + s.UTF8();
       }},
      {"guid", [](const ms::VariantPtr& o) { return zp::GetGuidInObject(o, "k").AsUTF8String(); }},
      {"tick",
       [](const ms::VariantPtr& o) {
         TickTime t = zp::GetTickTimeInObject(o, "k");
         // An absent member gives an invalid time, shown as "default", while an empty object gives
         // a valid time of 0 ticks. Printing the ticks alone could hide that difference.
         return t.IsValid() ? std::to_string(t.GetTicks()) : std::string("default");
       }},
      {"binary",
       [](const ms::VariantPtr& o) {
         // The member holds base64 text and the rendering shows the decoded bytes, so "aGk="
         // appears as "hi".
         auto v = zp::GetBinaryDataInObject(o, "k").ToVector();
         return std::string(v.begin(), v.end());
       }},
      {"pixfmts",
       [](const ms::VariantPtr& o) {
         std::string s;
         for (auto f : zp::GetPixelFormatListInObject(o, "k"))
           s += std::to_string(f.fourcc) + "/" + std::to_string(f.properties) + ";";
         return s;
       }},
      {"texts",
       [](const ms::VariantPtr& o) {
         std::string s;
         // Every entry is closed by a semicolon, so empty entries still count: the list "a", ""
         // renders as "a;;".
         for (auto& t : zp::GetUTF16StringListInObject(o, "k"))
           s += moxcore::utility::UTF16to8(t) + ";";
         return s;
       }},
      {"pairs",
       [](const ms::VariantPtr& o) { return Render(zp::GetFrameHashPairListInObject(o, "k")); }},
  };
  return readers;
}

struct FieldCase {
  const char* kind;
  const char* member;  // JSON text of the value of "k", or nullptr when absent
  // For a throwing case this holds the kThrows marker, not a value.
  std::string expected;
};

// Must stay above kFieldCases: both are initialised at run time in order of definition, and the
// guid rows copy this string.
const std::string kNullGuidText = Guid().AsUTF8String();

// Field kinds x (absent, signed, unsigned, wrong kind, out of range).
const FieldCase kFieldCases[] = {
    {"u32", nullptr, "0"},
    {"u32", "-1", "4294967295"},
    {"u32", "7", "7"},
    {"u32", "4294967297", "1"},
    {"u32", "18446744073709551615", "4294967295"},
    {"u32", "3.0", kThrows},
    {"u32", "\"3\"", kThrows},
    {"u32", "true", kThrows},
    {"u32", "null", kThrows},
    {"u16", nullptr, "0"},
    {"u16", "65537", "1"},
    {"u16", "-1", "65535"},
    {"u16", "1.5", kThrows},
    {"u64", nullptr, "0"},
    {"u64", "18446744073709551615", "18446744073709551615"},
    {"u64", "-1", "18446744073709551615"},
    {"u64", "{}", kThrows},
    {"i32", nullptr, "0"},
    {"i32", "-1", "-1"},
    {"i32", "4294967295", "-1"},
    {"i32", "-2147483648", "-2147483648"},
    {"i32", "4294967296", "0"},
    {"i32", "2.0", kThrows},
    {"enum", nullptr, "0"},
    {"enum", "18446744073709551615", "-1"},  // how a negative enumeration is written
    {"enum", "-1", "-1"},
    {"enum", "7", "7"},
    {"enum", "[]", kThrows},
    {"bool", nullptr, "false"},
    {"bool", "true", "true"},
    {"bool", "1", kThrows},
    {"bool", "\"true\"", kThrows},
    {"utf8", nullptr, ""},
    {"utf8", "\"a\\u00e9\"", "a\xC3\xA9"},
    {"utf8", "5", kThrows},
    {"utf16", nullptr, ""},
    {"utf16", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
    {"utf16", "null", kThrows},
    {"istr", nullptr, "unset:"},
    {"istr", "\"x\"", "set:x"},
    {"istr", "[]", kThrows},
    {"guid", nullptr, kNullGuidText},
    {"guid", "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\"", kGuidA},
    {"guid", "\"not a guid\"", kNullGuidText},
    {"guid", "1", kThrows},
    {"tick", nullptr, "default"},
    {"tick", "{\"ticks\":-5}", "-5"},
    {"tick", "{\"ticks\":18446744073709551615}", "-1"},
    {"tick", "{}", "0"},
    {"tick", "5", kThrows},
    {"tick", "{\"ticks\":1.0}", kThrows},
    {"binary", nullptr, ""},
    {"binary", "\"aGk=\"", "hi"},
    {"binary", "7", kThrows},
    {"pixfmts", nullptr, ""},
    {"pixfmts", "[{\"fourcc\":5},{},{\"fourcc\":1,\"properties\":0}]", "5/245760;0/245760;1/0;"},
    {"pixfmts", "[{\"fourcc\":4294967297,\"properties\":-1}]", "1/4294967295;"},
    {"pixfmts", "[5]", kThrows},
    {"pixfmts", "{}", kThrows},
    {"texts", nullptr, ""},
    {"texts", "[\"a\",\"\"]", "a;;"},
    {"texts", "[\"a\",1]", kThrows},
    {"pairs", nullptr, ""},
    {"pairs", "[]", ""},
    {"pairs",
     "[[\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"00000000-0000-0000-0000-000000000001\"]]",
     std::string("(") + kGuidA + "," + kGuidB + ")"},
    // A pair is exactly two strings; anything else makes the record unreadable.
    {"pairs", "[[]]", kThrows},
    {"pairs", "[[\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"]]", kThrows},
    {"pairs", "[[\"a\",\"b\",\"c\"]]", kThrows},
    {"pairs", "[[\"a\",1]]", kThrows},
    {"pairs", "[[null,\"a\"]]", kThrows},
    {"pairs", "[\"ab\"]", kThrows},
    {"pairs", "{}", kThrows},
};

// Integers that do not fit keep their low bits: 4294967297 is 2^32 + 1 and reads as 1 in 32 bits,
// 65537 reads as 1 in 16 bits, and -1 becomes the largest unsigned value. A number written with a
// fraction throws even when it is whole, as 3.0 does.
TEST(WireEncodingTest, FieldKindTable) {
  for (const auto& c : kFieldCases) {
    // The absent case still parses an object with some other member, so it tests a missing key and
    // not an empty or null object.
    std::string text = c.member ? std::string("{\"k\":") + c.member + "}" : "{\"other\":1}";
    SCOPED_TRACE(std::string(c.kind) + " " + text);
    ms::VariantPtr object = ms::JSONParse(text);
    const Reader& read = Readers().at(c.kind);
    if (c.expected == kThrows) {
      EXPECT_THROW(read(object), boost::bad_any_cast);
    } else {
      EXPECT_EQ(read(object), c.expected);
    }
  }
}

// Having no object to look in is not the same as a missing key: the read throws and does not fall
// back to 0. A null pointer is treated the same way.
TEST(WireEncodingTest, ReadersRefuseNonObjects) {
  for (const char* text : {"[]", "1", "\"s\"", "null"}) {
    ms::VariantPtr v = ms::JSONParse(std::string_view(text));
    EXPECT_THROW(zp::GetEnumInObject(v, "k"), boost::bad_any_cast) << text;
  }
  EXPECT_THROW(zp::GetEnumInObject(ms::VariantPtr(), "k"), boost::bad_any_cast);
}

// The value is of the right kind, a string, but cannot be decoded, and that raises a different
// exception from a wrong kind. Compare the guid reader, which turns "not a guid" into the null
// Guid.
TEST(WireEncodingTest, BadBinaryTextIsAContractViolation) {
  ms::VariantPtr o = ms::JSONParse(std::string_view("{\"k\":\"!!!\"}"));
  EXPECT_THROW(zp::GetBinaryDataInObject(o, "k"), moxcore::debug::ContractViolation);
}

TEST(WireEncodingTest, WritersUseTheFieldEncodings) {
  ms::VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "u32", uint32_t{0xFFFFFFFF});
  zp::AddToObject(o, "i32", int32_t{-1});
  zp::AddToObject(o, "enum", TestEnum::kMinusOne);
  // Takes a plain integer but writes it as an enumeration, so -2 goes out as 2^64 - 2. The int32_t
  // member above keeps its sign.
  zp::AddEnumToObject(o, "rawenum", -2);
  zp::AddToObject(o, "double", 0.5);
  zp::AddToObject(o, "bool", true);
  zp::AddToObject(o, "guid", Guid(kGuidA));
  zp::AddToObject(o, "istr", moxcore::utility::ImmutableString("i"));
  zp::AddToObject(o, "utf16", std::u16string(u"\u00e9"));
  zp::AddToObject(o, "utf8", "x");
  zp::AddToObject(o, "tick", TickTime::TicksToTime(-3));
  zp::AddToObject(o, "binary", Kw::BinaryData("hi", 2));
  zp::AddToObject(o, "pixfmt", PixelFormat(5, 6));
  zp::AddToObject(o, "rate", moxmediatypes::FrameRate::Create(400000));
  zp::AddToObject(o, "par", moxmediatypes::PixelAspectRatio(10, 11));
  zp::AddToObject(o, "channel", moxmediatypes::AudioChannelDescription{-7});
  zp::AddToObject(o, "pair", zp::FrameHashPair(Guid(kGuidA), Guid(kGuidB)));
  zp::AddToObject(o, "list", std::vector<uint32_t>{1, 2});
  // A map is written as a list of [key, value] pairs, not as a JSON object.
  zp::AddToObject(o, "map", std::map<Guid, int32_t>{{Guid(kGuidB), 2}, {Guid(kGuidA), 1}});

  // Gives the JSON text of one member. Text alone cannot show whether 4294967295 is stored as
  // signed or unsigned, which is why some members also have their stored type checked.
  auto member = [&](const char* key) {
    return ms::GetJSONUTF8String(*ms::GetVariantInObject(o, key));
  };
  EXPECT_EQ(member("u32"), "4294967295");
  EXPECT_EQ(ms::GetVariantInObject(o, "u32")->type(), typeid(uint64_t));
  EXPECT_EQ(member("i32"), "-1");
  EXPECT_EQ(ms::GetVariantInObject(o, "i32")->type(), typeid(int64_t));
  EXPECT_EQ(member("enum"), "18446744073709551615");
  EXPECT_EQ(ms::GetVariantInObject(o, "enum")->type(), typeid(uint64_t));
  EXPECT_EQ(member("rawenum"), "18446744073709551614");
  EXPECT_EQ(ms::GetVariantInObject(o, "double")->type(), typeid(double));
  EXPECT_EQ(member("bool"), "true");
  EXPECT_EQ(member("guid"), std::string("\"") + kGuidA + "\"");
  EXPECT_EQ(member("istr"), "\"i\"");
  EXPECT_EQ(member("utf16"), "\"\xC3\xA9\"");
  EXPECT_EQ(member("utf8"), "\"x\"");
  EXPECT_EQ(member("tick"), "{\"ticks\":-3}");
  EXPECT_EQ(member("binary"), "\"aGk=\"");
  EXPECT_EQ(member("pixfmt"), "{\"fourcc\":5,\"properties\":6}");
  EXPECT_EQ(member("rate"), "{\"ticksperframe\":400000}");
  // The denominator comes first in the text although the constructor takes the numerator first, so
  // the expected string must not follow the argument order.
  EXPECT_EQ(member("par"), "{\"denominator\":11,\"numerator\":10}");
  EXPECT_EQ(member("channel"), "{\"channellabel\":-7}");
  EXPECT_EQ(member("pair"), std::string("[\"") + kGuidA + "\",\"" + kGuidB + "\"]");
  EXPECT_EQ(member("list"), "[1,2]");
  // Map order is the Guid order (A's leading bytes are negative), not the text order.
  EXPECT_EQ(member("map"), std::string("[[\"") + kGuidA + "\",1],[\"" + kGuidB + "\",2]]");

  // And what was written reads back through the text form.
  ms::VariantPtr back = ms::JSONParse(ms::GetJSONUTF8String(*o));
  TestEnum e = TestEnum::kZero;
  zp::GetEnumInObject(back, "enum", e);
  EXPECT_EQ(e, TestEnum::kMinusOne);
  EXPECT_EQ(zp::GetEnumInObject(back, "u32"), 0xFFFFFFFFu);
  EXPECT_EQ(zp::GetTickTimeInObject(back, "tick"), TickTime::TicksToTime(-3));
  EXPECT_EQ(zp::GetBinaryDataInObject(back, "binary"), Kw::BinaryData("hi", 2));
  EXPECT_EQ(zp::GetInObject<PixelFormat>(back, "pixfmt"), PixelFormat(5, 6));
  EXPECT_EQ(zp::GetInObject<zp::FrameHashPair>(back, "pair"),
            zp::FrameHashPair(Guid(kGuidA), Guid(kGuidB)));
  auto map = zp::GetInObject<std::map<Guid, int32_t>>(back, "map");
  EXPECT_EQ(map, (std::map<Guid, int32_t>{{Guid(kGuidA), 1}, {Guid(kGuidB), 2}}));
}

TEST(WireEncodingTest, PixelFormatDefaults) {
  PixelFormat f =
      zp::GetInObject<PixelFormat>(ms::JSONParse(std::string_view("{\"k\":{\"fourcc\":5}}")), "k");
  EXPECT_EQ(f.fourcc, 5u);
  // This is 245760, the same default that the pixfmts rows of the table show for a missing
  // properties member.
  EXPECT_EQ(f.properties, 0x3C000u);
  f = zp::GetInObject<PixelFormat>(ms::JSONParse(std::string_view("{\"k\":{}}")), "k");
  EXPECT_EQ(f.fourcc, 0u);
}

TEST(WireEncodingTest, MapPairsAreCheckedLikeGuidPairs) {
  using Map = std::map<uint32_t, std::string>;
  // Each text breaks a different rule: a pair with no elements, with one, with three, a key of the
  // wrong kind, an entry that is not a list, and an outer value that is not a list.
  for (const char* bad : {"[[]]", "[[1]]", "[[1,\"a\",2]]", "[[\"1\",\"a\"]]", "[1]", "{}"}) {
    ms::VariantPtr o = ms::JSONParse("{\"k\":" + std::string(bad) + "}");
    EXPECT_THROW(zp::GetInObject<Map>(o, "k"), boost::bad_any_cast) << bad;
  }
  ms::VariantPtr o = ms::JSONParse(std::string_view("{\"k\":[[2,\"b\"],[1,\"a\"],[2,\"c\"]]}"));
  // Key 2 appears twice and the later value "c" wins. Filling the map with a plain insert would
  // keep "b".
  EXPECT_EQ(zp::GetInObject<Map>(o, "k"), (Map{{1, "a"}, {2, "c"}}));
}

TEST(WireEncodingTest, PlainAndOptionalStyles) {
  ms::VariantPtr o = ms::JSONParse(std::string_view("{\"present\":5}"));
  // Both start at 9 to tell a reset from no change: for an absent member the plain read writes 0,
  // while the optional read returns false and leaves the 9.
  uint32_t plain = 9, optional = 9;
  zp::GetInObject(o, "absent", plain);
  EXPECT_FALSE(zp::GetOptionalInObject(o, "absent", optional));
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(optional, 9u);
  EXPECT_TRUE(zp::GetOptionalInObject(o, "present", optional));
  EXPECT_EQ(optional, 5u);
  // A failed read of a list leaves the destination whole.
  std::vector<uint32_t> list{1};
  ms::VariantPtr bad = ms::JSONParse(std::string_view("{\"k\":[2,\"x\"]}"));
  // The 2 can be read before "x" throws, so a reader that filled the destination as it went would
  // have lost the original 1.
  EXPECT_THROW(zp::GetInObject(bad, "k", list), boost::bad_any_cast);
  EXPECT_EQ(list, std::vector<uint32_t>{1});
}

TEST(WireEncodingTest, SerializerWrappedObjectBothForms) {
  // An object is written bare.
  ms::VariantPtr record = ms::MakeObject();
  zp::AddToObject(record, "a", uint32_t{1});
  EXPECT_EQ(zp::ToSerializerWrappedJSON(record), "{\"a\":1}");
  // A list is wrapped.
  std::vector<PixelFormat> list{PixelFormat(1, 2), PixelFormat(3, 4)};
  std::string text = zp::ToSerializerWrappedJSON(list);
  EXPECT_EQ(text,
            "{\"SerializerWrappedObject\":[{\"fourcc\":1,\"properties\":2},"
            "{\"fourcc\":3,\"properties\":4}]}");
  std::vector<PixelFormat> back;
  zp::FromSerializerWrappedJSON(text, back);
  EXPECT_EQ(back, list);
  // UTF-16 text, and the bare form of the same list, read back the same.
  std::u16string text16 = zp::ToSerializerWrappedJSONUTF16(list);
  // Cleared before each further read, so that a read which does nothing cannot pass on what the
  // previous one left behind.
  back.clear();
  zp::FromSerializerWrappedJSON(text16, back);
  EXPECT_EQ(back, list);
  back.clear();
  // ToVariant gives the list without its wrapper, so the root here is an array and the reader must
  // not assume an object.
  zp::FromSerializerWrappedJSON(ms::GetJSONUTF8String(*zp::ToVariant(list)), back);
  EXPECT_EQ(back, list);
  // The wrapped member wins over other members.
  uint32_t v = 0;
  // The callback is handed the unwrapped value. The outer x is 1 and the inner x is 2, so v shows
  // which of the two it was given.
  zp::FromSerializerWrappedJSON(
      "{\"x\":1,\"SerializerWrappedObject\":{\"x\":2}}", v,
      [](const ms::Variant& root, uint32_t& out) { out = zp::GetEnumInObject(root, "x"); });
  EXPECT_EQ(v, 2u);
  // A serializer given explicitly; a scalar is wrapped too.
  EXPECT_EQ(zp::ToSerializerWrappedJSON(7, [](int x) { return zp::ToVariant(x * 2); }),
            "{\"SerializerWrappedObject\":14}");
  // Malformed text is the parser's error.
  EXPECT_THROW(zp::FromSerializerWrappedJSON("{", v), ms::ParseError);
}

TEST(WireEncodingTest, RPCResultsAndArguments) {
  Guid g(kGuidA);
  ms::VariantPtr args = zp::MakeArgumentArray(g, uint32_t{35}, std::string("s"));
  EXPECT_EQ(ms::GetJSONUTF8String(*args), std::string("[\"") + kGuidA + "\",35,\"s\"]");

  EXPECT_EQ(zp::ReadRPCResult<Guid>(zp::MakeRPCResult(zp::ToVariant(g))), g);
  // A reply without a result reads as the default value, like any absent member, while a result of
  // the wrong kind throws.
  EXPECT_EQ(zp::ReadRPCResult<Guid>(ms::MakeObject()), Guid());
  EXPECT_THROW(zp::ReadRPCResult<Guid>(zp::MakeRPCResult(ms::MakeValue(int64_t{1}))),
               boost::bad_any_cast);
}

}  // namespace
