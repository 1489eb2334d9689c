/*
 * Implements an identifier that names a source by asset name or by media locator, along with its
 * validity tests, hashes, ordering, text and variant forms. HasAssetName chooses which fields
 * enter the hash, the ordering and the text, whereas equality compares all six fields and
 * serialization keeps each one that is set. Reading does not validate, so these methods also have
 * to give a definite result for values that hold both forms or neither.
 */
#include "cluster/RenderableSourceIdentifier.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "cluster/HashGuidBuilder.h"
#include "moxcore/utility/UTF.h"

namespace ZelMediaProtocol {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
namespace ms = moxcore::serialization;

namespace {

// The seeds differ so that the two hashes of one identifier are kept apart even in the locator
// form, where the same fields are mixed. Changing a seed changes every hash made with it.
constexpr std::string_view kHashSeed = "ZelMediaProtocol::RenderableSourceIdentifier::GetHash";
constexpr std::string_view kUnversionedHashSeed =
    "ZelMediaProtocol::RenderableSourceIdentifier::GetUnversionedHash";

// Puts raw bytes and text under one overloaded name, so Hash can feed its fields alike; text is
// mixed as UTF-8.
class HashBuilder : public ZelMedia::HashGuidBuilder {
 public:
  using HashGuidBuilder::HashGuidBuilder;
  using HashGuidBuilder::Mix;
  void Add(const void* data, size_t size) { Mix(data, size); }
  void Add(const ImmutableString& text) { MixUTF8(text.UTF8()); }
};

}  // namespace

RenderableSourceIdentifier::RenderableSourceIdentifier(ImmutableString production,
                                                       ImmutableString version,
                                                       ImmutableString asset, uint32_t streamGroup)
    : mProduction(std::move(production)),
      mVersion(std::move(version)),
      mAsset(std::move(asset)),
      mStreamGroup(streamGroup) {}

// Production, version and asset stay empty, so HasAssetName is false and the hash, ordering and
// text use the locator fields.
RenderableSourceIdentifier::RenderableSourceIdentifier(ImmutableString mediaLocatorID,
                                                       Kw::BinaryData locatorData,
                                                       uint32_t streamGroup)
    : mMediaLocatorID(std::move(mediaLocatorID)),
      mLocatorData(std::move(locatorData)),
      mStreamGroup(streamGroup) {}

// Nothing is checked or dropped here, which lets a deserialized value keep both forms as they were
// received.
RenderableSourceIdentifier::RenderableSourceIdentifier(
    ImmutableString production, ImmutableString version, ImmutableString asset,
    ImmutableString mediaLocatorID, Kw::BinaryData locatorData, uint32_t streamGroup)
    : mProduction(std::move(production)),
      mVersion(std::move(version)),
      mAsset(std::move(asset)),
      mMediaLocatorID(std::move(mediaLocatorID)),
      mLocatorData(std::move(locatorData)),
      mStreamGroup(streamGroup) {}

bool RenderableSourceIdentifier::HasMediaLocatorID() const { return !mMediaLocatorID.IsEmpty(); }

// A production without an asset, or the reverse, is not a name; such a value takes the locator
// branches even if its locator id is empty.
bool RenderableSourceIdentifier::HasAssetName() const {
  return !mProduction.IsEmpty() && !mAsset.IsEmpty();
}

bool RenderableSourceIdentifier::HasValidVersion() const {
  // Exactly one of version and locator id must be set: a named asset needs a version and a locator
  // must not have one. Both empty, or both set, gives false.
  return mVersion.IsEmpty() != mMediaLocatorID.IsEmpty();
}

// Holding both forms or neither is invalid. A stray production beside a locator id still passes,
// because without an asset it does not count as a name.
bool RenderableSourceIdentifier::IsValid() const { return HasAssetName() != HasMediaLocatorID(); }

Guid RenderableSourceIdentifier::Hash(std::string_view seed, bool withVersion) const {
  HashBuilder h(seed);
  // The named form mixes neither the stream group nor the locator fields, so named identifiers
  // that differ only in those share a hash.
  if (HasAssetName()) {
    h.Add(mProduction);
    h.Add(mAsset);
    if (withVersion) h.Add(mVersion);
  } else {
    // The locator form has no version: both hashes mix the same fields.
    h.Add(mMediaLocatorID);
    if (!mLocatorData.IsEmpty()) h.Add(mLocatorData.GetData(), mLocatorData.GetSize());
    // The bytes are laid out lowest first by shifting, so the hash does not depend on the
    // machine's byte order: group 258 becomes 2, 1, 0, 0.
    const uint8_t group[4] = {uint8_t(mStreamGroup), uint8_t(mStreamGroup >> 8),
                              uint8_t(mStreamGroup >> 16), uint8_t(mStreamGroup >> 24)};
    h.Add(group, sizeof group);
  }
  return h.ToGuid();
}

Guid RenderableSourceIdentifier::GetHash() const { return Hash(kHashSeed, true); }

// Versions "1" and "2" of the same production and asset give the same result here, while GetHash
// mixes the version in as well.
Guid RenderableSourceIdentifier::GetUnversionedHash() const {
  return Hash(kUnversionedHashSeed, false);
}

std::string RenderableSourceIdentifier::AsUTF8String() const {
  // The text leaves out the stream group, and in the locator form the locator data too, so
  // different identifiers can yield the same text.
  if (HasAssetName())
    return ToSerializerWrappedJSON(SerializeAssetName(mProduction, mVersion, mAsset));
  return mMediaLocatorID.UTF8();
}

// Must choose the form by the same test as AsUTF8String, so that both describe the same fields.
std::u16string RenderableSourceIdentifier::AsString() const {
  if (HasAssetName())
    return ToSerializerWrappedJSONUTF16(SerializeAssetName(mProduction, mVersion, mAsset));
  return mMediaLocatorID.ToString();
}

bool operator==(const RenderableSourceIdentifier& a, const RenderableSourceIdentifier& b) {
  return a.GetProduction() == b.GetProduction() && a.GetVersion() == b.GetVersion() &&
         a.GetAsset() == b.GetAsset() && a.GetMediaLocatorID() == b.GetMediaLocatorID() &&
         a.GetLocatorData() == b.GetLocatorData() && a.GetStreamGroup() == b.GetStreamGroup();
}

bool operator<(const RenderableSourceIdentifier& a, const RenderableSourceIdentifier& b) {
  const bool aNamed = a.HasAssetName();
  const bool bNamed = b.HasAssetName();
  // Comparing by form first keeps the order strict when peers send identifiers
  // that hold both forms or neither.
  if (aNamed != bNamed) return aNamed;
  // Named values that differ only in stream group or locator fields are equivalent in this order,
  // so a std::map keeps one entry for them, although operator== tells them apart.
  if (aNamed)
    return std::tie(a.GetProduction(), a.GetVersion(), a.GetAsset()) <
           std::tie(b.GetProduction(), b.GetVersion(), b.GetAsset());
  // Copied into locals because GetStreamGroup returns by value and std::tie binds only to lvalues;
  // the other getters return references.
  const uint32_t ag = a.GetStreamGroup();
  const uint32_t bg = b.GetStreamGroup();
  return std::tie(a.GetMediaLocatorID(), a.GetLocatorData(), ag) <
         std::tie(b.GetMediaLocatorID(), b.GetLocatorData(), bg);
}

std::ostream& operator<<(std::ostream& os, const RenderableSourceIdentifier& id) {
  os << moxcore::utility::UTF16to8(id.AsString());
  return os << std::flush;
}

moxcore::oUTF8StringStream& operator<<(moxcore::oUTF8StringStream& os,
                                       const RenderableSourceIdentifier& id) {
  return os << id.AsUTF8String();
}

// All three keys are written even when their values are empty. AsString and AsUTF8String use this
// object too, so a changed key also changes the text of named identifiers.
VariantPtr SerializeAssetName(const ImmutableString& production, const ImmutableString& version,
                              const ImmutableString& asset) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "production", production);
  AddToObject(o, "version", version);
  AddToObject(o, "asset", asset);
  return o;
}

ZelCL::AssetName DeserializeAssetName(const Variant& value) {
  ObjectRef o(value);
  ZelCL::AssetName name;
  GetInObject(o, "production", name.production);
  GetInObject(o, "version", name.version);
  GetInObject(o, "asset", name.asset);
  return name;
}

VariantPtr SerializeRenderableSourceIdentifier(const RenderableSourceIdentifier& id) {
  VariantPtr o = ms::MakeObject();
  // Tests each field rather than HasAssetName so that a partial name survives a round trip: a lone
  // version "3" is still written, with production and asset empty.
  if (!id.GetProduction().IsEmpty() || !id.GetVersion().IsEmpty() || !id.GetAsset().IsEmpty())
    AddToObject(o, "asset", SerializeAssetName(id.GetProduction(), id.GetVersion(), id.GetAsset()));
  if (id.HasMediaLocatorID()) AddToObject(o, "locator", id.GetMediaLocatorID());
  if (!id.GetLocatorData().IsEmpty()) AddToObject(o, "data", id.GetLocatorData());
  // Zero is left out because the reader starts from 0.
  if (id.GetStreamGroup() != 0) AddToObject(o, "streamGroup", id.GetStreamGroup());
  return o;
}

RenderableSourceIdentifier DeserializeRenderableSourceIdentifier(const Variant& value) {
  ObjectRef o(value);
  ImmutableString production, version, asset, locator;
  Kw::BinaryData data;
  uint32_t streamGroup = 0;
  // Without this member the three name fields stay empty, and the value is read as a locator form
  // or as neither form.
  if (VariantPtr member = ms::GetVariantInObject(o.Get(), "asset")) {
    ZelCL::AssetName name = DeserializeAssetName(*member);
    production = std::move(name.production);
    version = std::move(name.version);
    asset = std::move(name.asset);
  }
  GetOptionalInObject(o, "locator", locator);
  GetOptionalInObject(o, "data", data);
  GetInObject(o, "streamGroup", streamGroup);
  // The six-argument constructor is needed here, since the shorter ones would drop one form when
  // both were sent.
  return RenderableSourceIdentifier(std::move(production), std::move(version), std::move(asset),
                                    std::move(locator), std::move(data), streamGroup);
}

void GetRenderableSourceIdentifierInObject(ObjectRef object, const std::string& key,
                                           RenderableSourceIdentifier& out) {
  GetOptionalInObject(object, key, out);
}

RenderableSourceIdentifier GetRenderableSourceIdentifierInObject(ObjectRef object,
                                                                 const std::string& key) {
  RenderableSourceIdentifier out;
  GetOptionalInObject(object, key, out);
  return out;
}

}  // namespace ZelMediaProtocol
