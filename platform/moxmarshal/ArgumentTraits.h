#pragma once
// Conversion of one RPC argument (a JSON value) to a parameter type.
//
// ArgumentTraits<T> has
//   static const char* TypeName();                        (for error texts)
//   static bool FromVariant(const VariantPtr& value, T& out);
// FromVariant gets an empty pointer for a missing argument and returns false
// when the value cannot be a T. A record adds its own specialization, usually
// through ReadRecordArgument below.
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxcore/utility/UTF.h"

namespace moxmarshal {

using moxcore::serialization::Variant;
using moxcore::serialization::VariantPtr;

template <class T, class Enable = void>
struct ArgumentTraits;

// The kind of a value as error texts name it ("missing" for an empty pointer).
const char* VariantKindName(const VariantPtr& value);

namespace detail {
inline bool GetText(const VariantPtr& v, const std::string*& out) {
  if (!v || v->type() != typeid(std::string)) return false;
  out = boost::any_cast<std::string>(v.get());
  return true;
}
}  // namespace detail

template <>
struct ArgumentTraits<bool> {
  static const char* TypeName() { return "boolean"; }
  static bool FromVariant(const VariantPtr& v, bool& out) {
    if (!v || v->type() != typeid(bool)) return false;
    out = boost::any_cast<bool>(*v);
    return true;
  }
};

// Integers of any width; a value outside the type's range does not convert.
template <class T>
struct ArgumentTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static const char* TypeName() {
    if constexpr (std::is_signed_v<T>)
      return sizeof(T) == 8   ? "int64"
             : sizeof(T) == 4 ? "int32"
             : sizeof(T) == 2 ? "int16"
                              : "int8";
    else
      return sizeof(T) == 8   ? "uint64"
             : sizeof(T) == 4 ? "uint32"
             : sizeof(T) == 2 ? "uint16"
                              : "uint8";
  }
  static bool FromVariant(const VariantPtr& v, T& out) {
    if (!v) return false;
    if (v->type() == typeid(int64_t)) {
      int64_t x = boost::any_cast<int64_t>(*v);
      if constexpr (std::is_signed_v<T>) {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
      } else {
        if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(x);
      return true;
    }
    if (v->type() == typeid(uint64_t)) {
      uint64_t x = boost::any_cast<uint64_t>(*v);
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(x);
      return true;
    }
    return false;
  }
};

// Numbers, integers included.
template <class T>
struct ArgumentTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static const char* TypeName() { return "number"; }
  static bool FromVariant(const VariantPtr& v, T& out) {
    if (!v) return false;
    if (v->type() == typeid(double))
      out = static_cast<T>(boost::any_cast<double>(*v));
    else if (v->type() == typeid(int64_t))
      out = static_cast<T>(boost::any_cast<int64_t>(*v));
    else if (v->type() == typeid(uint64_t))
      out = static_cast<T>(boost::any_cast<uint64_t>(*v));
    else
      return false;
    return true;
  }
};

// UTF-8 text.
template <>
struct ArgumentTraits<std::string> {
  static const char* TypeName() { return "string"; }
  static bool FromVariant(const VariantPtr& v, std::string& out) {
    const std::string* s;
    if (!detail::GetText(v, s)) return false;
    out = *s;
    return true;
  }
};

template <>
struct ArgumentTraits<std::u16string> {
  static const char* TypeName() { return "string"; }
  static bool FromVariant(const VariantPtr& v, std::u16string& out) {
    const std::string* s;
    if (!detail::GetText(v, s)) return false;
    out = moxcore::utility::UTF8to16(*s);
    return true;
  }
};

template <>
struct ArgumentTraits<moxcore::utility::ImmutableString> {
  static const char* TypeName() { return "string"; }
  static bool FromVariant(const VariantPtr& v, moxcore::utility::ImmutableString& out) {
    const std::string* s;
    if (!detail::GetText(v, s)) return false;
    out = moxcore::utility::ImmutableString(*s);
    return true;
  }
};

// A Guid travels as its text; a text that is no Guid does not convert.
template <>
struct ArgumentTraits<moxcore::utility::Guid> {
  static const char* TypeName() { return "Guid"; }
  static bool FromVariant(const VariantPtr& v, moxcore::utility::Guid& out) {
    const std::string* s;
    return detail::GetText(v, s) && moxcore::utility::Guid::TryParse(*s, out);
  }
};

// The value as it came (present, any kind).
template <>
struct ArgumentTraits<VariantPtr> {
  static const char* TypeName() { return "value"; }
  static bool FromVariant(const VariantPtr& v, VariantPtr& out) {
    if (!v) return false;
    out = v;
    return true;
  }
};

template <class T>
struct ArgumentTraits<std::vector<T>> {
  static const char* TypeName() { return "array"; }
  static bool FromVariant(const VariantPtr& v, std::vector<T>& out) {
    if (!v || !moxcore::serialization::IsArray(*v)) return false;
    const auto& array = moxcore::serialization::AsArray(*v);
    std::vector<T> result(array.size());
    for (size_t i = 0; i < array.size(); ++i)
      if (!ArgumentTraits<T>::FromVariant(array[i], result[i])) return false;
    out = std::move(result);
    return true;
  }
};

// For a record: the value must be an object, taken from its
// "SerializerWrappedObject" member when it has one; read(object, out) may
// throw on a member of the wrong kind, which makes the argument unconvertible.
template <class T, class Read>
bool ReadRecordArgument(const VariantPtr& v, T& out, Read&& read) {
  if (!v || !moxcore::serialization::IsObject(*v)) return false;
  VariantPtr object = moxcore::serialization::GetVariantInObject(*v, "SerializerWrappedObject");
  if (!object) object = v;
  if (!moxcore::serialization::IsObject(*object)) return false;
  try {
    T value{};
    read(static_cast<const Variant&>(*object), value);
    out = std::move(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace detail {
// Unqualified on purpose: finds the record's FromVariant(const Variant&, T&) in
// the record's own namespace.
template <class T>
void ReadRecordByLookup(const Variant& object, T& out) {
  FromVariant(object, out);
}
}  // namespace detail

// A record's trait in one line, for records read by a FromVariant(const
// Variant&, T&) of their namespace:
//   template <> struct moxmarshal::ArgumentTraits<Rec> : moxmarshal::RecordArgumentTraits<Rec> {
//     static const char* TypeName() { return "Rec"; }
//   };
template <class T>
struct RecordArgumentTraits {
  static bool FromVariant(const VariantPtr& v, T& out) {
    return ReadRecordArgument(v, out,
                              [](const Variant& o, T& r) { detail::ReadRecordByLookup(o, r); });
  }
};

}  // namespace moxmarshal
