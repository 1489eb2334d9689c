/*
 * Converts protocol field types to and from the shared variant model, and wraps and unwraps that
 * model for its JSON text form. The scalar conversions raise boost::bad_any_cast on a value of the
 * wrong kind; the keyed readers catch it and rethrow it with the key path, and the object-shaped
 * types here are read through those keyed readers. Narrow integers travel as 64-bit values and are
 * cut back to their low bits on reading, without a range check.
 */
#include "cluster/WireEncoding.h"

#include <boost/make_shared.hpp>

#include "moxcore/utility/UTF.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

namespace {

// Returns a reference into v, so it is valid only as long as v is. Anything but a std::string
// inside raises boost::bad_any_cast.
const std::string& AsText(const Variant& v) { return boost::any_cast<const std::string&>(v); }

}  // namespace

// The text is built from the members because the parameters have been moved from by then. This
// relies on mPath and mProblem being declared before mWhat, as members initialize in declaration
// order.
WireFieldError::WireFieldError(std::string path, std::string problem)
    : mPath(std::move(path)), mProblem(std::move(problem)), mWhat(mPath + ": " + mProblem) {}

// Applied once per enclosing key while the error travels outward: "status" within "qos" becomes
// "qos.status", and within "header" then "header.qos.status". It returns a new error so that the
// what() text is rebuilt with the path.
WireFieldError WireFieldError::Within(const std::string& key) const {
  // Array indexes join without a dot: "blocks[2].offset".
  const bool joins = mPath.empty() || mPath[0] == '[';
  return WireFieldError(joins ? key + mPath : key + "." + mPath, mProblem);
}

// Keeps only a pointer to the object, so the value has to outlive this ObjectRef.
ObjectRef::ObjectRef(const Variant& value) : mObject(&ms::AsObject(value)) {}

// Takes no share of ownership: the caller's pointer has to keep the value alive while this
// ObjectRef is in use.
ObjectRef::ObjectRef(const VariantPtr& value) {
  if (!value) throw boost::bad_any_cast();
  mObject = &ms::AsObject(*value);
}

VariantPtr VariantTraits<bool>::ToVariant(bool v) { return ms::MakeValue(v); }
void VariantTraits<bool>::FromVariant(const Variant& v, bool& out) {
  out = boost::any_cast<bool>(v);
}

VariantPtr VariantTraits<uint32_t>::ToVariant(uint32_t v) {
  return ms::MakeValue(static_cast<uint64_t>(v));
}
void VariantTraits<uint32_t>::FromVariant(const Variant& v, uint32_t& out) {
  // Higher bits are dropped silently: 0x100000001 reads as 1.
  out = static_cast<uint32_t>(ms::GetUInt64(v));
}

VariantPtr VariantTraits<int32_t>::ToVariant(int32_t v) {
  return ms::MakeValue(static_cast<int64_t>(v));
}
void VariantTraits<int32_t>::FromVariant(const Variant& v, int32_t& out) {
  // Going through uint32_t makes both encodings of a negative number agree: a signed -1 and an
  // unsigned 0xFFFFFFFF each read as -1.
  out = static_cast<int32_t>(static_cast<uint32_t>(ms::GetUInt64(v)));
}

void VariantTraits<uint16_t>::FromVariant(const Variant& v, uint16_t& out) {
  out = static_cast<uint16_t>(ms::GetUInt64(v));
}

VariantPtr VariantTraits<uint64_t>::ToVariant(uint64_t v) { return ms::MakeValue(v); }
void VariantTraits<uint64_t>::FromVariant(const Variant& v, uint64_t& out) {
  out = ms::GetUInt64(v);
}

VariantPtr VariantTraits<double>::ToVariant(double v) { return ms::MakeValue(v); }

VariantPtr EnumToVariant(int32_t value) {
  // The inner cast extends the sign before the outer one drops it: -1 is stored as
  // 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF. Readers keep the low 32 bits and so recover -1.
  return ms::MakeValue(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

VariantPtr VariantTraits<std::string>::ToVariant(const std::string& v) { return ms::MakeValue(v); }
void VariantTraits<std::string>::FromVariant(const Variant& v, std::string& out) {
  out = AsText(v);
}

VariantPtr VariantTraits<std::u16string>::ToVariant(const std::u16string& v) {
  // The model holds text as UTF-8, so a UTF-16 field and a std::string field look the same on the
  // wire.
  return ms::MakeValue(moxcore::utility::UTF16to8(v));
}
void VariantTraits<std::u16string>::FromVariant(const Variant& v, std::u16string& out) {
  out = moxcore::utility::UTF8to16(AsText(v));
}

VariantPtr VariantTraits<const char*>::ToVariant(const char* v) { return ms::MakeValue(v); }

VariantPtr VariantTraits<ImmutableString>::ToVariant(const ImmutableString& v) {
  return ms::MakeValue(v.UTF8());
}
void VariantTraits<ImmutableString>::FromVariant(const Variant& v, ImmutableString& out) {
  out = ImmutableString(AsText(v));
}

VariantPtr VariantTraits<Guid>::ToVariant(const Guid& v) { return ms::MakeValue(v.AsUTF8String()); }
void VariantTraits<Guid>::FromVariant(const Variant& v, Guid& out) {
  out = Guid(std::string_view(AsText(v)));
}

VariantPtr VariantTraits<Kw::BinaryData>::ToVariant(const Kw::BinaryData& v) {
  return ms::MakeValue(Kw::EncodeBinaryDataToUTF8String(v));
}
void VariantTraits<Kw::BinaryData>::FromVariant(const Variant& v, Kw::BinaryData& out) {
  out = Kw::DecodeBinaryDataFromUTF8String(AsText(v));
}

VariantPtr VariantTraits<moxmediatypes::TickTime>::ToVariant(moxmediatypes::TickTime v) {
  VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "ticks", ms::MakeValue(v.GetTicks()));
  return o;
}
void VariantTraits<moxmediatypes::TickTime>::FromVariant(const Variant& v,
                                                         moxmediatypes::TickTime& out) {
  // The unsigned reader takes either integer kind, and the cast below restores the sign, so
  // negative ticks survive the round trip. A missing "ticks" gives time 0.
  uint64_t ticks = GetUInt64InObject(v, "ticks");
  out = moxmediatypes::TickTime::TicksToTime(static_cast<int64_t>(ticks));
}

VariantPtr VariantTraits<moxmediatypes::FrameRate>::ToVariant(moxmediatypes::FrameRate v) {
  VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "ticksperframe", ms::MakeValue(v.GetTicksPerFrame()));
  return o;
}
void VariantTraits<moxmediatypes::FrameRate>::FromVariant(const Variant& v,
                                                          moxmediatypes::FrameRate& out) {
  uint64_t ticks = GetUInt64InObject(v, "ticksperframe");
  out = moxmediatypes::FrameRate::Create(static_cast<int64_t>(ticks));
}

VariantPtr VariantTraits<moxmediatypes::PixelAspectRatio>::ToVariant(
    moxmediatypes::PixelAspectRatio v) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "numerator", v.GetNumerator());
  AddToObject(o, "denominator", v.GetDenominator());
  return o;
}
void VariantTraits<moxmediatypes::PixelAspectRatio>::FromVariant(
    const Variant& v, moxmediatypes::PixelAspectRatio& out) {
  // One ObjectRef serves both reads, and a value that is not an object raises here, before out is
  // changed.
  ObjectRef o(v);
  out = moxmediatypes::PixelAspectRatio(GetEnumInObject(o, "numerator"),
                                        GetEnumInObject(o, "denominator"));
}

VariantPtr VariantTraits<moxmediatypes::PixelFormat>::ToVariant(moxmediatypes::PixelFormat v) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "fourcc", v.fourcc);
  AddToObject(o, "properties", v.properties);
  return o;
}
void VariantTraits<moxmediatypes::PixelFormat>::FromVariant(const Variant& v,
                                                            moxmediatypes::PixelFormat& out) {
  ObjectRef o(v);
  // The default has to be in place first, because the optional read leaves the properties alone
  // when the key is absent. Working on a local keeps out unchanged if either member is of the
  // wrong kind.
  moxmediatypes::PixelFormat f(GetEnumInObject(o, "fourcc"), kPixelFormatDefaultProperties);
  GetOptionalInObject(o, "properties", f.properties);
  out = f;
}

VariantPtr VariantTraits<moxmediatypes::AudioChannelDescription>::ToVariant(
    const moxmediatypes::AudioChannelDescription& v) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "channellabel", v.channelLabel);
  return o;
}
void VariantTraits<moxmediatypes::AudioChannelDescription>::FromVariant(
    const Variant& v, moxmediatypes::AudioChannelDescription& out) {
  out.channelLabel = GetInObject<int32_t>(v, "channellabel");
}

VariantPtr VariantTraits<VariantPtr>::ToVariant(const VariantPtr& v) {
  // Hands on the same shared value rather than a copy, so a later change through either pointer is
  // seen through both.
  return v ? v : ms::MakeNull();
}
void VariantTraits<VariantPtr>::FromVariant(const Variant& v, VariantPtr& out) {
  // Puts a copy of the value in its own allocation, so out does not depend on the lifetime of v.
  out = boost::make_shared<boost::any>(v);
}

// Null elements are refused as well as a wrong size, which lets the pair reader dereference both
// elements without checks of its own.
const Array& detail::AsPairArray(const Variant& v) {
  const Array& a = ms::AsArray(v);
  // A peer's [] or ["a"] must not be read past its end.
  if (a.size() != 2 || !a[0] || !a[1]) throw boost::bad_any_cast();
  return a;
}

// Plain AddToObject picks the encoding by type and would store an int32_t as signed; this route
// gives an enumeration held in an int32_t the unsigned form.
void AddEnumToObject(const VariantPtr& object, const std::string& key, int32_t value) {
  ms::AddToObject(object, key, EnumToVariant(value));
}

VariantPtr WrapForText(const VariantPtr& value) {
  // An empty pointer fails this test and gets wrapped, so the JSON writers can dereference the
  // result either way.
  if (value && ms::IsObject(*value)) return value;
  VariantPtr wrapper = ms::MakeObject();
  ms::AddToObject(wrapper, kSerializerWrappedObject, value);
  return wrapper;
}

// Undoes WrapForText; an object without the wrapper member is returned unchanged. An object record
// must not use that member name at its top level, or only that member would come back.
VariantPtr UnwrapText(const VariantPtr& root) {
  if (!root || !ms::IsObject(*root)) return root;
  VariantPtr inner = ms::GetVariantInObject(*root, kSerializerWrappedObject);
  return inner ? inner : root;
}

std::string ToSerializerWrappedJSON(const VariantPtr& value) {
  return ms::GetJSONUTF8String(*WrapForText(value));
}

std::u16string ToSerializerWrappedJSONUTF16(const VariantPtr& value) {
  return ms::GetJSONString(*WrapForText(value));
}

// Unwrapping lets readers accept both spellings: [1] and {"SerializerWrappedObject": [1]} give the
// same array.
VariantPtr ParseSerializerWrappedJSON(std::string_view utf8) {
  return UnwrapText(ms::JSONParse(utf8));
}

VariantPtr ParseSerializerWrappedJSON(const std::u16string& utf16) {
  return UnwrapText(ms::JSONParse(utf16));
}

// The key has to match the one ReadRPCResult looks up, since a missing key there counts as a
// default result, not an error.
VariantPtr MakeRPCResult(const VariantPtr& value) {
  VariantPtr result = ms::MakeObject();
  ms::AddToObject(result, "value", value);
  return result;
}

}  // namespace ZelMediaProtocol
