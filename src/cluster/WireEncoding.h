#pragma once
// Field encodings shared by every record of the render-cluster protocol.
//
// Each field type T has a VariantTraits<T> with
//   static VariantPtr ToVariant(const T&);                  (written types)
//   static void FromVariant(const Variant&, T& out);        (read types)
// A record adds its own specialization (or an explicit specialization of
// ToVariant<T> / FromVariant<T>), after which it can be a field, a list
// element, a map value, an RPC argument or a text-form record like any other.
//
// Readers never swallow a member of the wrong kind: a WireFieldError (a
// boost::bad_any_cast) reaches the caller, naming the key path of the member
// ("header.qos.status"), so a peer's mistake can be told from ours. A missing
// key is never an error.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kw/BinaryData.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelMediaProtocol {

using moxcore::serialization::Array;
using moxcore::serialization::Object;
using moxcore::serialization::Variant;
using moxcore::serialization::VariantPtr;

using FrameHashPair = std::pair<moxcore::utility::Guid, moxcore::utility::Guid>;
using FrameHashPairList = std::vector<FrameHashPair>;

// The properties word a pixel format reads as when its object has none.
constexpr uint32_t kPixelFormatDefaultProperties = 0x3C000;
// The member that carries a non-object record in the text form.
inline constexpr const char* kSerializerWrappedObject = "SerializerWrappedObject";

// An object given as its map, as a value or as a shared value; anything that
// is not an object (an empty pointer included) raises boost::bad_any_cast.
class ObjectRef {
 public:
  ObjectRef(const Object& object) : mObject(&object) {}  // NOLINT: implicit by design
  ObjectRef(const Variant& value);                       // NOLINT
  ObjectRef(const VariantPtr& value);                    // NOLINT
  const Object& Get() const { return *mObject; }

 private:
  const Object* mObject;
};

// A member that cannot be read. what() is "<path>: <problem>"; each enclosing
// keyed reader puts its key in front of the path.
class WireFieldError : public boost::bad_any_cast {
 public:
  WireFieldError(std::string path, std::string problem);
  const char* what() const noexcept override { return mWhat.c_str(); }
  const std::string& GetPath() const { return mPath; }
  const std::string& GetProblem() const { return mProblem; }
  WireFieldError Within(const std::string& key) const;

 private:
  std::string mPath;
  std::string mProblem;
  std::string mWhat;
};

namespace detail {
// Reads the member under key, naming the key in whatever it raises.
template <class Read>
void ReadMember(const std::string& key, Read&& read) {
  try {
    read();
  } catch (const WireFieldError& e) {
    throw e.Within(key);
  } catch (const boost::bad_any_cast&) {
    throw WireFieldError(key, "member of the wrong kind");
  }
}
}  // namespace detail

template <class T, class Enable = void>
struct VariantTraits;

template <class T>
VariantPtr ToVariant(const T& value) {
  return VariantTraits<T>::ToVariant(value);
}
template <class T>
void FromVariant(const Variant& value, T& out) {
  VariantTraits<T>::FromVariant(value, out);
}

// Scalars.

template <>
struct VariantTraits<bool> {
  static VariantPtr ToVariant(bool v);
  static void FromVariant(const Variant& v, bool& out);
};
// u32: written zero-extended as unsigned; read from either integer kind, low 32 bits kept.
template <>
struct VariantTraits<uint32_t> {
  static VariantPtr ToVariant(uint32_t v);
  static void FromVariant(const Variant& v, uint32_t& out);
};
// Plain signed 32-bit field: written sign-extended as signed.
template <>
struct VariantTraits<int32_t> {
  static VariantPtr ToVariant(int32_t v);
  static void FromVariant(const Variant& v, int32_t& out);
};
// u16 is only read.
template <>
struct VariantTraits<uint16_t> {
  static void FromVariant(const Variant& v, uint16_t& out);
};
// u64: written unsigned; read from either integer kind, kept whole.
template <>
struct VariantTraits<uint64_t> {
  static VariantPtr ToVariant(uint64_t v);
  static void FromVariant(const Variant& v, uint64_t& out);
};
// double is only written.
template <>
struct VariantTraits<double> {
  static VariantPtr ToVariant(double v);
};

// 32-bit enumerations: sign-extended to 64 bits and stored unsigned.
VariantPtr EnumToVariant(int32_t value);
template <class E>
struct VariantTraits<E, std::enable_if_t<std::is_enum_v<E>>> {
  static_assert(sizeof(E) == 4, "wire enumerations are 32-bit");
  static VariantPtr ToVariant(E v) {
    return EnumToVariant(static_cast<int32_t>(static_cast<std::underlying_type_t<E>>(v)));
  }
  static void FromVariant(const Variant& v, E& out) {
    uint32_t u;
    VariantTraits<uint32_t>::FromVariant(v, u);
    out = static_cast<E>(static_cast<std::underlying_type_t<E>>(u));
  }
};

// Text.

template <>
struct VariantTraits<std::string> {
  static VariantPtr ToVariant(const std::string& v);
  static void FromVariant(const Variant& v, std::string& out);
};
template <>
struct VariantTraits<std::u16string> {
  static VariantPtr ToVariant(const std::u16string& v);
  static void FromVariant(const Variant& v, std::u16string& out);
};
template <>
struct VariantTraits<const char*> {
  static VariantPtr ToVariant(const char* v);
};
template <std::size_t N>
struct VariantTraits<char[N]> {
  static VariantPtr ToVariant(const char (&v)[N]) {
    return VariantTraits<const char*>::ToVariant(v);
  }
};
template <std::size_t N>
struct VariantTraits<char16_t[N]> {
  static VariantPtr ToVariant(const char16_t (&v)[N]) {
    return VariantTraits<std::u16string>::ToVariant(std::u16string(v));
  }
};
template <>
struct VariantTraits<moxcore::utility::ImmutableString> {
  static VariantPtr ToVariant(const moxcore::utility::ImmutableString& v);
  static void FromVariant(const Variant& v, moxcore::utility::ImmutableString& out);
};

// Host types.

template <>
struct VariantTraits<moxcore::utility::Guid> {
  static VariantPtr ToVariant(const moxcore::utility::Guid& v);
  // Text that is not a Guid gives the null Guid.
  static void FromVariant(const Variant& v, moxcore::utility::Guid& out);
};
template <>
struct VariantTraits<Kw::BinaryData> {
  static VariantPtr ToVariant(const Kw::BinaryData& v);
  // Text that is not base64 raises moxcore::debug::ContractViolation.
  static void FromVariant(const Variant& v, Kw::BinaryData& out);
};
// {"ticks": n}
template <>
struct VariantTraits<moxmediatypes::TickTime> {
  static VariantPtr ToVariant(moxmediatypes::TickTime v);
  static void FromVariant(const Variant& v, moxmediatypes::TickTime& out);
};
// The readers of the three objects below read an absent member as 0.
// {"ticksperframe": n}
template <>
struct VariantTraits<moxmediatypes::FrameRate> {
  static VariantPtr ToVariant(moxmediatypes::FrameRate v);
  static void FromVariant(const Variant& v, moxmediatypes::FrameRate& out);
};
// {"numerator": u32, "denominator": u32}
template <>
struct VariantTraits<moxmediatypes::PixelAspectRatio> {
  static VariantPtr ToVariant(moxmediatypes::PixelAspectRatio v);
  static void FromVariant(const Variant& v, moxmediatypes::PixelAspectRatio& out);
};
// {"fourcc": u32, "properties": u32}; a missing "properties" reads as 0x3C000.
template <>
struct VariantTraits<moxmediatypes::PixelFormat> {
  static VariantPtr ToVariant(moxmediatypes::PixelFormat v);
  static void FromVariant(const Variant& v, moxmediatypes::PixelFormat& out);
};
// {"channellabel": i32}
template <>
struct VariantTraits<moxmediatypes::AudioChannelDescription> {
  static VariantPtr ToVariant(const moxmediatypes::AudioChannelDescription& v);
  static void FromVariant(const Variant& v, moxmediatypes::AudioChannelDescription& out);
};

// A value already in the model passes through (an empty pointer is written as null).
template <>
struct VariantTraits<VariantPtr> {
  static VariantPtr ToVariant(const VariantPtr& v);
  static void FromVariant(const Variant& v, VariantPtr& out);
};

// Composites.

namespace detail {
// The elements of an array that must hold exactly two; else bad_any_cast.
const Array& AsPairArray(const Variant& v);
}  // namespace detail

// [first, second]; reading needs an array of exactly two elements.
template <class A, class B>
struct VariantTraits<std::pair<A, B>> {
  static VariantPtr ToVariant(const std::pair<A, B>& v) {
    VariantPtr a = moxcore::serialization::MakeArray();
    moxcore::serialization::AppendToArray(a, ZelMediaProtocol::ToVariant(v.first));
    moxcore::serialization::AppendToArray(a, ZelMediaProtocol::ToVariant(v.second));
    return a;
  }
  static void FromVariant(const Variant& v, std::pair<A, B>& out) {
    const Array& a = detail::AsPairArray(v);
    ZelMediaProtocol::FromVariant(*a[0], out.first);
    ZelMediaProtocol::FromVariant(*a[1], out.second);
  }
};

// The elements in list order.
template <class T>
struct VariantTraits<std::vector<T>> {
  static VariantPtr ToVariant(const std::vector<T>& v) {
    VariantPtr a = moxcore::serialization::MakeArray();
    auto& elements = moxcore::serialization::AsArray(*a);
    elements.reserve(v.size());
    for (const auto& e : v) elements.push_back(ZelMediaProtocol::ToVariant(e));
    return a;
  }
  static void FromVariant(const Variant& v, std::vector<T>& out) {
    const Array& a = moxcore::serialization::AsArray(v);
    std::vector<T> result;
    result.reserve(a.size());
    for (const auto& e : a) {
      const std::string index = "[" + std::to_string(result.size()) + "]";
      if (!e) throw WireFieldError(index, "member of the wrong kind");
      result.emplace_back();
      detail::ReadMember(index, [&] { ZelMediaProtocol::FromVariant(*e, result.back()); });
    }
    out = std::move(result);
  }
};

// [[key, value], ...] in key order.
template <class K, class V, class C>
struct VariantTraits<std::map<K, V, C>> {
  static VariantPtr ToVariant(const std::map<K, V, C>& m) {
    VariantPtr a = moxcore::serialization::MakeArray();
    for (const auto& [k, v] : m)
      moxcore::serialization::AppendToArray(a, ZelMediaProtocol::ToVariant(std::pair<K, V>(k, v)));
    return a;
  }
  static void FromVariant(const Variant& v, std::map<K, V, C>& out) {
    std::map<K, V, C> result;
    for (const auto& e : moxcore::serialization::AsArray(v)) {
      if (!e) throw boost::bad_any_cast();
      std::pair<K, V> kv;
      ZelMediaProtocol::FromVariant(*e, kv);
      result.insert_or_assign(std::move(kv.first), std::move(kv.second));
    }
    out = std::move(result);
  }
};

// Writers: the member encoded as its field type (replacing one of the same key).

template <class T>
void AddToObject(Variant& object, const std::string& key, const T& value) {
  moxcore::serialization::AddToObject(object, key, ToVariant(value));
}
template <class T>
void AddToObject(const VariantPtr& object, const std::string& key, const T& value) {
  moxcore::serialization::AddToObject(object, key, ToVariant(value));
}
// For int32 fields that carry an enumeration.
void AddEnumToObject(const VariantPtr& object, const std::string& key, int32_t value);

// Keyed readers.

// Plain: an absent key assigns the type's absent value (T{}).
template <class T>
void GetInObject(ObjectRef object, const std::string& key, T& out) {
  VariantPtr member = moxcore::serialization::GetVariantInObject(object.Get(), key);
  if (!member) {
    out = T{};
    return;
  }
  detail::ReadMember(key, [&] { FromVariant(*member, out); });
}
template <class T>
T GetInObject(ObjectRef object, const std::string& key) {
  T out{};
  GetInObject(object, key, out);
  return out;
}
// Optional: an absent key leaves out as it was. Returns whether the key was there.
template <class T>
bool GetOptionalInObject(ObjectRef object, const std::string& key, T& out) {
  VariantPtr member = moxcore::serialization::GetVariantInObject(object.Get(), key);
  if (!member) return false;
  detail::ReadMember(key, [&] { FromVariant(*member, out); });
  return true;
}

inline moxcore::utility::ImmutableString GetImmutableStringInObject(ObjectRef o,
                                                                    const std::string& key) {
  return GetInObject<moxcore::utility::ImmutableString>(o, key);
}
inline void GetImmutableStringInObject(ObjectRef o, const std::string& key,
                                       moxcore::utility::ImmutableString& out) {
  GetInObject(o, key, out);
}
inline moxcore::utility::Guid GetGuidInObject(ObjectRef o, const std::string& key) {
  return GetInObject<moxcore::utility::Guid>(o, key);
}
inline void GetGuidInObject(ObjectRef o, const std::string& key, moxcore::utility::Guid& out) {
  GetInObject(o, key, out);
}
inline std::string GetStringInObject(ObjectRef o, const std::string& key) {
  return GetInObject<std::string>(o, key);
}
inline void GetStringInObject(ObjectRef o, const std::string& key, std::string& out) {
  GetInObject(o, key, out);
}
inline std::u16string GetUTF16StringInObject(ObjectRef o, const std::string& key) {
  return GetInObject<std::u16string>(o, key);
}
inline void GetUTF16StringInObject(ObjectRef o, const std::string& key, std::u16string& out) {
  GetInObject(o, key, out);
}
inline bool GetBoolInObject(ObjectRef o, const std::string& key) {
  return GetInObject<bool>(o, key);
}
inline void GetBoolInObject(ObjectRef o, const std::string& key, bool& out) {
  GetInObject(o, key, out);
}
// u32 fields and every 32-bit enumeration.
inline uint32_t GetEnumInObject(ObjectRef o, const std::string& key) {
  return GetInObject<uint32_t>(o, key);
}
// Any 32-bit integer or enumeration destination, from the low 32 bits.
template <class T,
          std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>)&&sizeof(T) == 4, int> = 0>
void GetEnumInObject(ObjectRef o, const std::string& key, T& out) {
  uint32_t u = GetInObject<uint32_t>(o, key);
  if constexpr (std::is_enum_v<T>)
    out = static_cast<T>(static_cast<std::underlying_type_t<T>>(u));
  else
    out = static_cast<T>(u);
}
inline uint16_t GetUInt16InObject(ObjectRef o, const std::string& key) {
  return GetInObject<uint16_t>(o, key);
}
inline void GetUInt16InObject(ObjectRef o, const std::string& key, uint16_t& out) {
  GetInObject(o, key, out);
}
inline uint64_t GetUInt64InObject(ObjectRef o, const std::string& key) {
  return GetInObject<uint64_t>(o, key);
}
inline void GetUInt64InObject(ObjectRef o, const std::string& key, uint64_t& out) {
  GetInObject(o, key, out);
}
inline Kw::BinaryData GetBinaryDataInObject(ObjectRef o, const std::string& key) {
  return GetInObject<Kw::BinaryData>(o, key);
}
inline void GetBinaryDataInObject(ObjectRef o, const std::string& key, Kw::BinaryData& out) {
  GetInObject(o, key, out);
}
inline moxmediatypes::TickTime GetTickTimeInObject(ObjectRef o, const std::string& key) {
  return GetInObject<moxmediatypes::TickTime>(o, key);
}
inline void GetTickTimeInObject(ObjectRef o, const std::string& key, moxmediatypes::TickTime& out) {
  GetInObject(o, key, out);
}
inline std::vector<moxmediatypes::PixelFormat> GetPixelFormatListInObject(ObjectRef o,
                                                                          const std::string& key) {
  return GetInObject<std::vector<moxmediatypes::PixelFormat>>(o, key);
}
inline void GetPixelFormatListInObject(ObjectRef o, const std::string& key,
                                       std::vector<moxmediatypes::PixelFormat>& out) {
  GetInObject(o, key, out);
}
inline std::vector<std::u16string> GetUTF16StringListInObject(ObjectRef o, const std::string& key) {
  return GetInObject<std::vector<std::u16string>>(o, key);
}
inline void GetUTF16StringListInObject(ObjectRef o, const std::string& key,
                                       std::vector<std::u16string>& out) {
  GetInObject(o, key, out);
}
inline FrameHashPairList GetFrameHashPairListInObject(ObjectRef o, const std::string& key) {
  return GetInObject<FrameHashPairList>(o, key);
}
inline void GetFrameHashPairListInObject(ObjectRef o, const std::string& key,
                                         FrameHashPairList& out) {
  GetInObject(o, key, out);
}

// Text form: an object is written as it is, any other value as
// {"SerializerWrappedObject": value}; readers take that member when the root has it.

VariantPtr WrapForText(const VariantPtr& value);
VariantPtr UnwrapText(const VariantPtr& root);
std::string ToSerializerWrappedJSON(const VariantPtr& value);
std::u16string ToSerializerWrappedJSONUTF16(const VariantPtr& value);
// Parses (ParseError on malformed text) and unwraps.
VariantPtr ParseSerializerWrappedJSON(std::string_view utf8);
VariantPtr ParseSerializerWrappedJSON(const std::u16string& utf16);

template <class T>
std::string ToSerializerWrappedJSON(const T& record) {
  return ToSerializerWrappedJSON(ToVariant(record));
}
// serializer(record) -> VariantPtr
template <class T, class Serializer>
std::string ToSerializerWrappedJSON(const T& record, Serializer&& serializer) {
  return ToSerializerWrappedJSON(VariantPtr(serializer(record)));
}
template <class T>
std::u16string ToSerializerWrappedJSONUTF16(const T& record) {
  return ToSerializerWrappedJSONUTF16(ToVariant(record));
}
template <class T, class Serializer>
std::u16string ToSerializerWrappedJSONUTF16(const T& record, Serializer&& serializer) {
  return ToSerializerWrappedJSONUTF16(VariantPtr(serializer(record)));
}

template <class T>
void FromSerializerWrappedJSON(std::string_view utf8, T& out) {
  FromVariant(*ParseSerializerWrappedJSON(utf8), out);
}
template <class T>
void FromSerializerWrappedJSON(const std::u16string& utf16, T& out) {
  FromVariant(*ParseSerializerWrappedJSON(utf16), out);
}
// deserializer(const Variant&, T&)
template <class T, class Deserializer>
void FromSerializerWrappedJSON(std::string_view utf8, T& out, Deserializer&& deserializer) {
  deserializer(static_cast<const Variant&>(*ParseSerializerWrappedJSON(utf8)), out);
}
template <class T, class Deserializer>
void FromSerializerWrappedJSON(const std::u16string& utf16, T& out, Deserializer&& deserializer) {
  deserializer(static_cast<const Variant&>(*ParseSerializerWrappedJSON(utf16)), out);
}

// RPC results are {"value": X}; an absent "value" gives the record's default.

VariantPtr MakeRPCResult(const VariantPtr& value);
template <class T>
void ReadRPCResult(ObjectRef result, T& out) {
  GetOptionalInObject(result, "value", out);
}
template <class T>
T ReadRPCResult(ObjectRef result) {
  T out{};
  ReadRPCResult(result, out);
  return out;
}

// RPC arguments: an array of the arguments in declaration order.
template <class... Args>
VariantPtr MakeArgumentArray(const Args&... args) {
  VariantPtr a = moxcore::serialization::MakeArray();
  (moxcore::serialization::AppendToArray(a, ToVariant(args)), ...);
  return a;
}

}  // namespace ZelMediaProtocol
