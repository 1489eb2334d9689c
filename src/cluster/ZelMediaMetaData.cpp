/*
 * Compares asset metadata records and rebuilds them from a wire object. Deserializing views the
 * variant as an object and fills a default-constructed record one key at a time, while the keyed
 * reader looks the record up inside a larger object and keeps the default when nothing is there.
 */
#include "cluster/ZelMediaMetaData.h"

#include <utility>

namespace ZelMediaProtocol {

// Takes no analysis or pixel formats: both lists start empty and are filled afterwards, by the
// reader or by the caller.
ZelMediaMetaData::ZelMediaMetaData(moxmediatypes::TickTime orig, moxmediatypes::TickTime alt,
                                   std::u16string comment, std::u16string reel,
                                   std::u16string alternateReel, bool useAlternate, bool dropFrame,
                                   MediaOnlineStatus online)
    : origTime(orig),
      altTime(alt),
      logComment(std::move(comment)),
      origReel(std::move(reel)),
      altReel(std::move(alternateReel)),
      useAlternateStart(useAlternate),
      isDropFrame(dropFrame),
      mediaOnlineStatus(online) {}

bool operator==(const ZelMediaMetaData& a, const ZelMediaMetaData& b) {
  // The lists compare element by element, so the same formats in another order make the records
  // unequal. A field added to the class must be added here too.
  return a.origTime == b.origTime && a.altTime == b.altTime && a.logComment == b.logComment &&
         a.origReel == b.origReel && a.altReel == b.altReel &&
         a.useAlternateStart == b.useAlternateStart && a.isDropFrame == b.isDropFrame &&
         a.mediaOnlineStatus == b.mediaOnlineStatus && a.analysis == b.analysis &&
         a.pixelFormats == b.pixelFormats;
}

ZelMediaMetaData DeserializeZelMediaMetaData(const Variant& object) {
  ObjectRef o(object);
  ZelMediaMetaData m;
  GetTickTimeInObject(o, "origTime", m.origTime);
  GetTickTimeInObject(o, "altTime", m.altTime);
  GetUTF16StringInObject(o, "logComment", m.logComment);
  GetUTF16StringInObject(o, "origReel", m.origReel);
  GetUTF16StringInObject(o, "altReel", m.altReel);
  GetBoolInObject(o, "useAlternateStart", m.useAlternateStart);
  GetBoolInObject(o, "isDropFrame", m.isDropFrame);
  GetEnumInObject(o, "mediaOnlineStatus", m.mediaOnlineStatus);
  GetUTF16StringListInObject(o, "analysis", m.analysis);
  GetPixelFormatListInObject(o, "pixelFormats", m.pixelFormats);
  return m;
}

ZelMediaMetaData GetZelMediaMetaDataInObject(ObjectRef object, const std::string& key) {
  ZelMediaMetaData m;
  GetOptionalInObject(object, key, m);
  return m;
}

}  // namespace ZelMediaProtocol
