#pragma once
// What a render node knows about an asset before anything is rendered: the
// result of the preflight call. The node writes it; this library only reads it.
#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/WireEncoding.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelMediaProtocol {

class ZELMEDIA_EXPORT ZelMediaMetaData {
 public:
  ZelMediaMetaData() = default;
  ZelMediaMetaData(moxmediatypes::TickTime origTime, moxmediatypes::TickTime altTime,
                   std::u16string logComment, std::u16string origReel, std::u16string altReel,
                   bool useAlternateStart, bool isDropFrame, MediaOnlineStatus mediaOnlineStatus);

  moxmediatypes::TickTime origTime = moxmediatypes::kTime_Zero;
  moxmediatypes::TickTime altTime = moxmediatypes::kTime_Zero;
  std::u16string logComment;
  std::u16string origReel;
  std::u16string altReel;
  bool useAlternateStart = false;
  bool isDropFrame = false;
  MediaOnlineStatus mediaOnlineStatus = 0;
  std::vector<std::u16string> analysis;
  std::vector<moxmediatypes::PixelFormat> pixelFormats;
};

ZELMEDIA_EXPORT bool operator==(const ZelMediaMetaData& a, const ZelMediaMetaData& b);

// Every key is read plainly: an absent time reads as the default-constructed
// TickTime, not as kTime_Zero. A member of the wrong kind raises boost::bad_any_cast.
ZelMediaMetaData DeserializeZelMediaMetaData(const Variant& object);
// The default record when the key is absent.
ZelMediaMetaData GetZelMediaMetaDataInObject(ObjectRef object, const std::string& key);

template <>
struct VariantTraits<ZelMediaMetaData> {
  static void FromVariant(const Variant& v, ZelMediaMetaData& out) {
    out = DeserializeZelMediaMetaData(v);
  }
};

}  // namespace ZelMediaProtocol
