/*
 * Checks a JSON parser and writer built on variants held in boost::any, mostly by parsing text,
 * writing it back and comparing the values with Equal. Parsing is strict: malformed text, bad
 * UTF-8 and too deep nesting all end in ParseError. Numbers keep one of three kinds, int64_t,
 * uint64_t or double, and much of the testing is about that kind surviving a round trip. Using a
 * variant as the wrong kind shows up as boost::bad_any_cast. The last test hands the written text
 * to Python, so that an error shared by parser and writer cannot hide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "moxcore/serialization/Serialization.h"

namespace ms = moxcore::serialization;

namespace {

struct RoundTrip {
  const char* text;
  const char* written;  // what the writer gives back for it
};

// Each text parses, writes back as `written`, and that parses to an equal value.
const RoundTrip kRoundTrips[] = {
    {"0", "0"},
    {"-1", "-1"},
    {"9223372036854775807", "9223372036854775807"},
    {"9223372036854775808", "9223372036854775808"},
    {"18446744073709551615", "18446744073709551615"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"true", "true"},
    {"false", "false"},
    {"null", "null"},
    {"\"\"", "\"\""},
    {"{}", "{}"},
    {"[]", "[]"},
    {"[[],{}]", "[[],{}]"},
    {" { \"b\" : 1 , \"a\" : [ 2 , \"x\" ] } ", "{\"a\":[2,\"x\"],\"b\":1}"},
    {"\"a\\\"b\\\\c\\/d\\n\\t\\r\\b\\f\"", "\"a\\\"b\\\\c/d\\n\\t\\r\\b\\f\""},
    {"\"\\u0001\\u001f\"", "\"\\u0001\\u001f\""},
    {"\"\\u00e9\\u4e2d\\ud83d\\ude00\"", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
    {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
    {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
};

TEST(SerializationTest, RoundTripsTable) {
  for (const auto& row : kRoundTrips) {
    SCOPED_TRACE(row.text);
    ms::VariantPtr v = ms::JSONParse(std::string_view(row.text));
    ASSERT_TRUE(v);
    std::string out = ms::GetJSONUTF8String(*v);
    EXPECT_EQ(out, row.written);
    EXPECT_TRUE(ms::Equal(*v, *ms::JSONParse(out)));
    // The UTF-16 forms carry the same text.
    std::u16string out16 = ms::GetJSONString(*v);
    EXPECT_TRUE(ms::Equal(*v, *ms::JSONParse(out16)));
  }
}

// The writer tests eight bytes at a time: every special byte at every offset
// must still be escaped, and bytes that need none must pass as they stand.
TEST(SerializationTest, EveryByteAtEveryOffsetRoundTrips) {
  for (int c = 0; c < 256; ++c) {
    // Twenty positions cover two whole eight-byte steps and a tail of four bytes.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = static_cast<char>(c);
      // A byte from 0x80 up is not valid UTF-8 by itself, so it is replaced by C3 and a
      // continuation byte made from its low six bits: 0xE9 gives C3 A9. The text is then 21 bytes
      // long.
      if (c >= 0x80)
        text.insert(at, 1, '\xC3'), text[at + 1] = static_cast<char>(0x80 | (c & 0x3F));
      ms::VariantPtr v = ms::MakeValue(text);
      std::string json = ms::GetJSONUTF8String(*v);
      ASSERT_TRUE(ms::Equal(*v, *ms::JSONParse(json))) << c << " at " << at << ": " << json;
      bool escaped = c < 0x20 || c == '"' || c == '\\';
      // The 2 stands for the enclosing quotes. Text that needs no escape is written at exactly
      // size + 2, while a quote among 20 bytes makes the output 23 instead of 22.
      ASSERT_EQ(json.size() > text.size() + 2, escaped) << c << " at " << at;
    }
  }
}

// A whole number is an int64_t as long as it fits: 9223372036854775807 is the last one, and one
// more makes it a uint64_t. A fraction or an exponent makes a double even where the value is
// whole, as in 3.0 and 1e2.
TEST(SerializationTest, NumbersParseAsTheirKind) {
  // The lambda returns a pointer because std::type_info cannot be copied. It stays valid after the
  // parsed variant is gone, since type_info objects live until the program ends.
  auto kind = [](const char* text) { return &ms::JSONParse(std::string_view(text))->type(); };
  EXPECT_EQ(*kind("0"), typeid(int64_t));
  EXPECT_EQ(*kind("-1"), typeid(int64_t));
  EXPECT_EQ(*kind("9223372036854775807"), typeid(int64_t));
  EXPECT_EQ(*kind("9223372036854775808"), typeid(uint64_t));
  EXPECT_EQ(*kind("18446744073709551615"), typeid(uint64_t));
  EXPECT_EQ(*kind("3.0"), typeid(double));
  EXPECT_EQ(*kind("1e2"), typeid(double));
  EXPECT_EQ(ms::GetUInt64(*ms::JSONParse(std::string_view("18446744073709551615"))),
            std::numeric_limits<uint64_t>::max());
}

TEST(SerializationTest, DoublesRoundTripExactlyAndStayDoubles) {
  const double values[] = {
      0.0,          -0.0, 3.0, 0.1, -2.5e-300, 1.7976931348623157e308, 4.9406564584124654e-324,
      123456789.125};
  for (double d : values) {
    SCOPED_TRACE(d);
    std::string text = ms::GetJSONUTF8String(*ms::MakeValue(d));
    ms::VariantPtr back = ms::JSONParse(text);
    // A 3.0 written as a bare 3 would come back as int64_t, so the text has to keep some mark of a
    // double.
    ASSERT_EQ(back->type(), typeid(double)) << text;
    EXPECT_EQ(boost::any_cast<double>(*back), d);
    // 0.0 == -0.0 is true, so the line above cannot notice a lost minus sign.
    EXPECT_EQ(std::signbit(boost::any_cast<double>(*back)), std::signbit(d));
  }
}

// JSON has no spelling for NaN or infinity. Writing null keeps the document valid and the array
// positions in place, but the value no longer reads back as a double.
TEST(SerializationTest, NonFiniteDoublesAreWrittenAsNull) {
  ms::VariantPtr a = ms::MakeArray();
  ms::AppendToArray(a, ms::MakeValue(std::numeric_limits<double>::quiet_NaN()));
  ms::AppendToArray(a, ms::MakeValue(std::numeric_limits<double>::infinity()));
  ms::AppendToArray(a, ms::MakeValue(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(ms::GetJSONUTF8String(*a), "[null,null,null]");
}

TEST(SerializationTest, MalformedTextsRaiseTheParseError) {
  const char* bad[] = {"",           " ",           "{",         "[1,]",    "{\"a\":}", "{\"a\" 1}",
                       "[1 2]",      "01",          "1.",        "-",       "tru",      "nul",
                       "\"abc",      "\"\\x\"",     "\"\\u12\"", "[1]]",    "{} x",     "'a'",
                       "{a:1}",      "NaN",         "Infinity",  "/*c*/ 1", "[1,2,3",   "\"\t\"",
                       "{\"a\":1,}", "\"\\ud800\"", "1 2"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ms::JSONParse(std::string_view(text)), ms::ParseError);
  }
  // Embedded NUL after a complete document is extra data, not an early end.
  EXPECT_THROW(ms::JSONParse(std::string_view("1\0", 2)), ms::ParseError);
}

TEST(SerializationTest, ParseErrorNamesTheLine) {
  try {
    ms::JSONParse(std::string_view("{\n\"a\":\n}"));
    FAIL();
  } catch (const ms::ParseError& e) {
    // Lines count from 1, and the error is reported where the unexpected brace stands, not where
    // the key began.
    EXPECT_EQ(e.line(), 3u);
  }
}

TEST(SerializationTest, NestingIsLimited) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: kMaxDepth levels parse and one more is refused.
  EXPECT_NO_THROW(ms::JSONParse(nested(ms::kMaxDepth, '[', ']')));
  EXPECT_THROW(ms::JSONParse(nested(ms::kMaxDepth + 1, '[', ']')), ms::ParseError);
  EXPECT_THROW(ms::JSONParse(nested(100000, '[', ']')), ms::ParseError);
  std::string objects;
  // Objects must count towards the limit just as arrays do.
  for (int i = 0; i < ms::kMaxDepth + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(ms::kMaxDepth + 1, '}');
  EXPECT_THROW(ms::JSONParse(objects), ms::ParseError);
}

// Bad bytes raise an error and are not replaced by U+FFFD, so text cannot change unnoticed while
// it is read.
TEST(SerializationTest, InvalidUTF8IsRefused) {
  const char* bad[] = {
      "\"\xFF\"",              // never valid
      "\"\xC3\"",              // truncated sequence
      "\"\xC0\xAF\"",          // overlong '/'
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "{\"\xFE\":1}",          // in a key
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ms::JSONParse(std::string_view(text)), ms::ParseError);
  }
}

TEST(SerializationTest, UTF16TextParses) {
  // Strings are held as UTF-8 even when the document came as UTF-16: U+1F600 goes in as two UTF-16
  // units and is stored as the four bytes F0 9F 98 80.
  ms::VariantPtr v = ms::JSONParse(std::u16string(u"{\"name\":\"\u00e9\U0001F600\"}"));
  EXPECT_EQ(boost::any_cast<std::string>(*ms::GetVariantInObject(v, "name")),
            "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ms::GetJSONString(*v), u"{\"name\":\"\u00e9\U0001F600\"}");
}

TEST(SerializationTest, ObjectAndArrayOperations) {
  ms::VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "a", ms::MakeValue(int64_t{1}));
  ms::AddToObject(o, "a", ms::MakeValue("two"));  // replaces
  ms::AddToObject(o, "empty", ms::VariantPtr());
  ms::VariantPtr a = ms::MakeArray();
  ms::AppendToArray(a, ms::VariantPtr());
  ms::AppendToArray(a, ms::MakeValue(uint16_t{7}));
  ms::AddToObject(o, "list", a);

  EXPECT_EQ(ms::GetJSONUTF8String(*o), "{\"a\":\"two\",\"empty\":null,\"list\":[null,7]}");
  // A null pointer added to a container is stored as a JSON null. The key "empty" is therefore
  // present, whereas looking up "missing" gives an empty pointer.
  EXPECT_TRUE(ms::ObjectHasProperty(*o, "empty"));
  EXPECT_TRUE(ms::IsNull(*ms::GetVariantInObject(o, "empty")));
  EXPECT_FALSE(ms::GetVariantInObject(o, "missing"));
  EXPECT_FALSE(ms::ObjectHasProperty(*o, "missing"));
  // The uint16_t was widened when the value was made, so a reader needs to handle only the 64-bit
  // kind here.
  EXPECT_EQ(ms::AsArray(*a)[1]->type(), typeid(uint64_t));

  // Using the wrong container throws, and so does a lookup through a null pointer; only an absent
  // key in a real object is answered quietly.
  EXPECT_THROW(ms::AddToObject(a, "k", ms::MakeNull()), boost::bad_any_cast);
  EXPECT_THROW(ms::AppendToArray(o, ms::MakeNull()), boost::bad_any_cast);
  EXPECT_THROW(ms::GetVariantInObject(a, "k"), boost::bad_any_cast);
  EXPECT_THROW(ms::GetVariantInObject(ms::VariantPtr(), "k"), boost::bad_any_cast);
}

TEST(SerializationTest, IntegerKindsAreOneForEqualityAndReading) {
  // Signed and unsigned integers compare by value, not by bits. -1 and 18446744073709551615 share
  // one bit pattern yet must differ, as must 1 << 63 and the smallest int64_t. Integers never
  // equal doubles or booleans in this table, even at the value 1.
  struct Case {
    ms::VariantPtr a, b;
    bool equal;
  } cases[] = {
      {ms::MakeValue(int64_t{1}), ms::MakeValue(uint64_t{1}), true},
      {ms::MakeValue(int64_t{-1}), ms::MakeValue(std::numeric_limits<uint64_t>::max()), false},
      {ms::MakeValue(uint64_t{1} << 63), ms::MakeValue(std::numeric_limits<int64_t>::min()), false},
      {ms::MakeValue(int64_t{1}), ms::MakeValue(1.0), false},
      {ms::MakeValue(true), ms::MakeValue(int64_t{1}), false},
      {ms::MakeNull(), ms::MakeValue(""), false},
      {ms::JSONParse(std::string_view("{\"a\":[1,{}]}")),
       ms::JSONParse(std::string_view("{\"a\":[1,{}]}")), true},
      {ms::JSONParse(std::string_view("[1,2]")), ms::JSONParse(std::string_view("[1]")), false},
      {ms::JSONParse(std::string_view("{\"a\":1}")), ms::JSONParse(std::string_view("{\"b\":1}")),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ms::Equal(*c.a, *c.b), c.equal)
        << ms::GetJSONUTF8String(*c.a) << " vs " << ms::GetJSONUTF8String(*c.b);
    // Operands of different kinds may take different branches, so both orders are checked.
    EXPECT_EQ(ms::Equal(*c.b, *c.a), c.equal);
  }
  EXPECT_EQ(ms::GetInt64(*ms::MakeValue(uint64_t{5})), 5);
  // Reading is looser than Equal: it converts between the integer kinds, and -1 wraps to the
  // largest uint64_t. A double or a string is refused even if it stands for a whole number.
  EXPECT_EQ(ms::GetUInt64(*ms::MakeValue(int64_t{-1})), std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(ms::GetInt64(*ms::MakeValue(3.0)), boost::bad_any_cast);
  EXPECT_THROW(ms::GetUInt64(*ms::MakeValue("3")), boost::bad_any_cast);
}

TEST(SerializationTest, BuildCallMakesMethodAndParams) {
  ms::VariantPtr args = ms::MakeArray();
  ms::AppendToArray(args, ms::MakeValue(int64_t{3}));
  ms::VariantPtr call = ms::BuildCall("com.example.Do", args);
  EXPECT_EQ(ms::GetJSONUTF8String(*call), "{\"method\":\"com.example.Do\",\"params\":[3]}");
}

// An independent parser must read what the writer makes.
TEST(SerializationTest, WrittenTextParsesWithPython) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  ms::VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "big", ms::MakeValue(std::numeric_limits<uint64_t>::max()));
  ms::AddToObject(o, "min", ms::MakeValue(std::numeric_limits<int64_t>::min()));
  ms::AddToObject(o, "d", ms::MakeValue(0.1));
  ms::AddToObject(o, "three", ms::MakeValue(3.0));
  ms::AddToObject(o, "tiny", ms::MakeValue(5e-324));
  ms::AddToObject(o, "nan", ms::MakeValue(std::nan("")));
  ms::AddToObject(o, "s", ms::MakeValue("q\"b\\c\x01\x1f\n\xC3\xA9\xF0\x9F\x98\x80"));
  ms::AddToObject(o, "arr", ms::MakeArray());
  ms::AddToObject(o, "obj", ms::MakeObject());
  ms::AddToObject(o, "t", ms::MakeValue(true));

  // The process id keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("zel_json_py_" + std::to_string(::getpid()) + ".json");
  {
    // The block closes the stream, so the text is fully written before Python opens the file.
    std::ofstream f(path, std::ios::binary);
    f << ms::GetJSONUTF8String(*o);
  }
  // Python holds 3 == 3.0 to be true, so comparing the dictionaries would miss a double written as
  // an integer; the type check on 'three' catches that. None is what json.load makes of null.
  std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "want={'big':18446744073709551615,'min':-9223372036854775808,'d':0.1,'three':3.0,"
      "'tiny':5e-324,'nan':None,'s':'q\"b\\\\c\\x01\\x1f\\n\\u00e9\\U0001F600','arr':[],"
      "'obj':{},'t':True}\n"
      "sys.exit(0 if d==want and type(d['three']) is float else 1)\n";
  auto scriptPath = path;
  scriptPath += ".py";
  {
    std::ofstream f(scriptPath, std::ios::binary);
    f << script;
  }
  int rc = std::system(("python3 " + scriptPath.string() + " " + path.string()).c_str());
  std::filesystem::remove(path);
  std::filesystem::remove(scriptPath);
  EXPECT_EQ(rc, 0);
}

}  // namespace
