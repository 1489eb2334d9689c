#pragma once
// Identity of one stream group of a remote renderable asset: the key of every
// process-wide table and of the media caches.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "Export.h"
#include "cluster/WireEncoding.h"
#include "kw/BinaryData.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxcore/utility/UTF8StringStream.h"
#include "zelcl/ZelCL.h"

namespace ZelMediaProtocol {

// Two forms: an asset name (production, version, asset) or a media-locator id
// with its locator data. Readers do not validate, so a value may hold both
// forms or neither; callers test IsValid where it matters.
class ZELMEDIA_EXPORT RenderableSourceIdentifier {
 public:
  RenderableSourceIdentifier() = default;
  // Asset-name form.
  RenderableSourceIdentifier(moxcore::utility::ImmutableString production,
                             moxcore::utility::ImmutableString version,
                             moxcore::utility::ImmutableString asset, uint32_t streamGroup = 0);
  RenderableSourceIdentifier(const ZelCL::AssetName& name, uint32_t streamGroup = 0)
      : RenderableSourceIdentifier(name.production, name.version, name.asset, streamGroup) {}
  // Media-locator form.
  RenderableSourceIdentifier(moxcore::utility::ImmutableString mediaLocatorID,
                             Kw::BinaryData locatorData, uint32_t streamGroup = 0);
  // Every field, as a reader fills them.
  RenderableSourceIdentifier(moxcore::utility::ImmutableString production,
                             moxcore::utility::ImmutableString version,
                             moxcore::utility::ImmutableString asset,
                             moxcore::utility::ImmutableString mediaLocatorID,
                             Kw::BinaryData locatorData, uint32_t streamGroup);

  const moxcore::utility::ImmutableString& GetProduction() const { return mProduction; }
  const moxcore::utility::ImmutableString& GetVersion() const { return mVersion; }
  const moxcore::utility::ImmutableString& GetAsset() const { return mAsset; }
  ZelCL::AssetName GetAssetName() const { return {mProduction, mVersion, mAsset}; }
  const moxcore::utility::ImmutableString& GetMediaLocatorID() const { return mMediaLocatorID; }
  const Kw::BinaryData& GetLocatorData() const { return mLocatorData; }
  uint32_t GetStreamGroup() const { return mStreamGroup; }

  bool HasMediaLocatorID() const;
  bool HasAssetName() const;  // the version is not looked at
  bool HasValidVersion() const;
  bool IsValid() const;

  // Recomputed on every call; nothing is cached, so concurrent readers need no lock.
  moxcore::utility::Guid GetHash() const;
  moxcore::utility::Guid GetUnversionedHash() const;

  std::u16string AsString() const;
  std::string AsUTF8String() const;

 private:
  moxcore::utility::Guid Hash(std::string_view seed, bool withVersion) const;

  moxcore::utility::ImmutableString mProduction;
  moxcore::utility::ImmutableString mVersion;
  moxcore::utility::ImmutableString mAsset;
  moxcore::utility::ImmutableString mMediaLocatorID;
  Kw::BinaryData mLocatorData;
  uint32_t mStreamGroup = 0;
};

ZELMEDIA_EXPORT bool operator==(const RenderableSourceIdentifier& a,
                                const RenderableSourceIdentifier& b);
inline bool operator!=(const RenderableSourceIdentifier& a, const RenderableSourceIdentifier& b) {
  return !(a == b);
}
// A strict weak order for every value, valid or not: identifiers with an asset
// name come before those without; then by asset name, or by media-locator id,
// locator data and stream group.
ZELMEDIA_EXPORT bool operator<(const RenderableSourceIdentifier& a,
                               const RenderableSourceIdentifier& b);

// Writes AsString as UTF-8 and flushes.
ZELMEDIA_EXPORT std::ostream& operator<<(std::ostream& os, const RenderableSourceIdentifier& id);
ZELMEDIA_EXPORT moxcore::oUTF8StringStream& operator<<(moxcore::oUTF8StringStream& os,
                                                       const RenderableSourceIdentifier& id);

// JSON form: {"asset": {...}, "locator", "data", "streamGroup"}, each key only when set.
VariantPtr SerializeRenderableSourceIdentifier(const RenderableSourceIdentifier& id);
// Starts from the default identifier; raises boost::bad_any_cast on a member of
// the wrong kind and the contract violation on locator data that is not base64.
RenderableSourceIdentifier DeserializeRenderableSourceIdentifier(const Variant& object);
// The asset-name object {"production", "version", "asset"}.
VariantPtr SerializeAssetName(const moxcore::utility::ImmutableString& production,
                              const moxcore::utility::ImmutableString& version,
                              const moxcore::utility::ImmutableString& asset);
inline VariantPtr SerializeAssetName(const ZelCL::AssetName& name) {
  return SerializeAssetName(name.production, name.version, name.asset);
}
// Starts from the empty asset name; raises boost::bad_any_cast on a member of
// the wrong kind.
ZelCL::AssetName DeserializeAssetName(const Variant& object);

// Assigns only when the key is present.
void GetRenderableSourceIdentifierInObject(ObjectRef object, const std::string& key,
                                           RenderableSourceIdentifier& out);
// The default identifier when the key is absent.
RenderableSourceIdentifier GetRenderableSourceIdentifierInObject(ObjectRef object,
                                                                 const std::string& key);

template <>
struct VariantTraits<RenderableSourceIdentifier> {
  static VariantPtr ToVariant(const RenderableSourceIdentifier& v) {
    return SerializeRenderableSourceIdentifier(v);
  }
  static void FromVariant(const Variant& v, RenderableSourceIdentifier& out) {
    out = DeserializeRenderableSourceIdentifier(v);
  }
};

}  // namespace ZelMediaProtocol
