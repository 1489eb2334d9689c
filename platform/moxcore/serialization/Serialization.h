#pragma once
// The host's JSON value model. A value is a boost::any holding exactly one of:
// bool, int64_t, uint64_t, double, std::string (UTF-8), Array, Object or
// G_NullType. The typed makers below are the only way values are made, so no
// other stored type can occur.
#include <boost/any.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace moxcore::serialization {

using Variant = boost::any;
using VariantPtr = boost::shared_ptr<boost::any>;
using Array = std::vector<VariantPtr>;
using Object = std::map<std::string, VariantPtr>;  // ordered by key

struct G_NullType {
  friend bool operator==(G_NullType, G_NullType) { return true; }
};

// Parse errors (malformed text, invalid UTF-8, nesting deeper than kMaxDepth).
using ParseError = boost::property_tree::json_parser::json_parser_error;
constexpr int kMaxDepth = 64;

// Makers.
VariantPtr MakeNull();
VariantPtr MakeObject();
VariantPtr MakeArray();
VariantPtr MakeValue(bool v);
VariantPtr MakeValue(int64_t v);
VariantPtr MakeValue(uint64_t v);
VariantPtr MakeValue(double v);
VariantPtr MakeValue(const std::string& utf8);
VariantPtr MakeValue(std::string_view utf8);
VariantPtr MakeValue(const char* utf8);
// Other integer types: signed ones are stored as int64_t, unsigned as uint64_t.
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>,
                                    int> = 0>
VariantPtr MakeValue(T v) {
  if constexpr (std::is_signed_v<T>)
    return MakeValue(static_cast<int64_t>(v));
  else
    return MakeValue(static_cast<uint64_t>(v));
}

// Kind tests.
bool IsNull(const Variant& v);
bool IsObject(const Variant& v);
bool IsArray(const Variant& v);

// The object's map / the array's vector; boost::bad_any_cast when of another kind.
Object& AsObject(Variant& v);
const Object& AsObject(const Variant& v);
Array& AsArray(Variant& v);
const Array& AsArray(const Variant& v);

// Adds a member (replacing one of the same key). An empty pointer becomes null.
// Raises boost::bad_any_cast when object is not an object.
void AddToObject(Variant& object, const std::string& key, const VariantPtr& value);
void AddToObject(const VariantPtr& object, const std::string& key, const VariantPtr& value);
// Appends; an empty pointer becomes null.
void AppendToArray(Variant& array, const VariantPtr& value);
void AppendToArray(const VariantPtr& array, const VariantPtr& value);

// The member, or an empty pointer when absent (never an error). A non-object
// raises boost::bad_any_cast.
VariantPtr GetVariantInObject(const Object& object, const std::string& key);
VariantPtr GetVariantInObject(const Variant& object, const std::string& key);
VariantPtr GetVariantInObject(const VariantPtr& object, const std::string& key);
bool ObjectHasProperty(const Object& object, const std::string& key);
bool ObjectHasProperty(const Variant& object, const std::string& key);

// Integer readers accept both integer kinds (bad_any_cast for anything else).
int64_t GetInt64(const Variant& v);
uint64_t GetUInt64(const Variant& v);

// Parses UTF-8 or UTF-16 JSON text; raises ParseError.
VariantPtr JSONParse(std::string_view utf8);
VariantPtr JSONParse(const std::u16string& utf16);

// Writes JSON text. NaN and infinities are written as null.
std::string GetJSONUTF8String(const Variant& value);
std::u16string GetJSONString(const Variant& value);

// Structural equality; the two integer kinds are one (1 == 1u, -1 != 2^64-1).
bool Equal(const Variant& a, const Variant& b);

// The RPC call object: {"method": name, "params": arguments}.
VariantPtr BuildCall(const char* method, const VariantPtr& arguments);

}  // namespace moxcore::serialization
