/*
 * Exercises the conversion of variants into typed C++ call arguments, both by calling
 * ArgumentTraits directly and by passing a params array through a notification handler. Scalars,
 * strings, Guids and lists go through Conv, while record types go through ReadRecordArgument or a
 * trait specialized for the record. The specialization for recordns::Span stands at global scope
 * between two openings of moxmarshal, because it has to be declared before the last test first
 * uses that trait.
 */
#include <gtest/gtest.h>

#include "moxmarshal/ArgumentTraits.h"
#include "moxmarshal/FunctionHandlers.h"

namespace moxmarshal {
namespace {

namespace ser = moxcore::serialization;

template <class T>
bool Conv(const ser::VariantPtr& v, T& out) {
  return ArgumentTraits<T>::FromVariant(v, out);
}

TEST(ArgumentTraitsTest, ConvertsAndRefuses) {
  int32_t i32;
  EXPECT_TRUE(Conv(ser::MakeValue(int64_t(-5)), i32));
  EXPECT_EQ(i32, -5);
  // 1 << 31 is 2147483648, one more than int32_t can hold, so it has to be refused rather than
  // wrapped to a negative number.
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(1) << 31), i32));
  EXPECT_FALSE(Conv(ser::MakeValue("1"), i32));
  uint32_t u32;
  EXPECT_TRUE(Conv(ser::MakeValue(uint64_t(4294967295u)), u32));
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(-1)), u32));
  uint64_t u64;
  EXPECT_FALSE(Conv(ser::MakeValue(int64_t(-1)), u64));
  int64_t i64;
  // The value is 18446744073709551615, above the int64_t maximum; reinterpreted, it would pass as
  // -1.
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
  // One element of the wrong kind refuses the whole list.
  ser::AppendToArray(arr, ser::MakeValue("x"));
  EXPECT_FALSE(Conv(arr, list));
  ser::VariantPtr any;
  // An absent value and an explicit null differ: the null pointer is refused, the null variant is
  // accepted.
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
  // Cleared so that the 4 expected next can only come from the wrapped object.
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
// Lives in Span's own namespace, where argument-dependent lookup can find it from a template. A
// length of the wrong kind makes any_cast throw, which the trait turns into a refusal.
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
  // The handler takes no session, so null will do. The value is checked on the next line, so the
  // function must have run before this call returns.
  handler.HandleNotification({nullptr, "m"}, ser::AsArray(*params));
  EXPECT_EQ(seen, 9);
  recordns::Span s;
  EXPECT_FALSE(ArgumentTraits<recordns::Span>::FromVariant(bad, s));
  EXPECT_STREQ(ArgumentTraits<recordns::Span>::TypeName(), "Span");
}
}  // namespace
}  // namespace moxmarshal
