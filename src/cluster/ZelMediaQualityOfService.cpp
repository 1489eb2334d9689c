/*
 * Builds, compares, prints and converts quality of service reports. The writer leaves out several
 * members when they hold an expected value, and the reader supplies that value for the absent key,
 * so the two functions must change together.
 */
#include "cluster/ZelMediaQualityOfService.h"

#include "moxcore/utility/UTF.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;

// Returns string literals, so the pointer stays valid for the life of the process. The 0 of a
// default-constructed report gives "Unknown".
const char* MediaOnlineStatusTraceWord(MediaOnlineStatus status) {
  switch (status) {
    case kMediaOnlineStatus_Online:
      return "Online";
    case kMediaOnlineStatus_Pending:
      return "Pending";
    case kMediaOnlineStatus_Offline:
      return "Offline";
    case kMediaOnlineStatus_SequenceHasPendingMedia:
      return "Sequence Has Pending Media";
    default:
      return "Unknown";
  }
}

// For a report on one request: source keeps its default, so the serializer writes no "source" key.
ZelMediaQualityOfService::ZelMediaQualityOfService(const moxcore::utility::Guid& id,
                                                   QualityOfServiceStatus s, MediaOnlineStatus o,
                                                   uint32_t t)
    : requestID(id), status(s), onlineStatus(o), type(t) {}

ZelMediaQualityOfService::ZelMediaQualityOfService(const RenderableSourceIdentifier& src,
                                                   QualityOfServiceStatus s, MediaOnlineStatus o,
                                                   uint32_t t)
    : source(src), status(s), onlineStatus(o), type(t) {}

bool operator==(const ZelMediaQualityOfService& a, const ZelMediaQualityOfService& b) {
  return a.source == b.source && a.requestID == b.requestID && a.status == b.status &&
         a.onlineStatus == b.onlineStatus && a.type == b.type && a.frames == b.frames;
}

std::ostream& operator<<(std::ostream& os, const ZelMediaQualityOfService& qos) {
  os << "Quality of Service status:" << qos.status << " for ";
  // The bits are tested separately: type 3 prints both words, type 0 neither.
  if (qos.IsVideo()) os << "video ";
  if (qos.IsAudio()) os << "audio ";
  if (!qos.requestID.IsNull()) os << "requestID:" << qos.requestID.AsUTF8String();
  os << ", media online status:" << MediaOnlineStatusTraceWord(qos.onlineStatus);
  os << ", asset:" << moxcore::utility::UTF16to8(qos.source.AsString());
  return os;
}

VariantPtr SerializeZelMediaQualityOfService(const ZelMediaQualityOfService& qos) {
  VariantPtr o = ms::MakeObject();
  if (qos.source != RenderableSourceIdentifier()) AddToObject(o, "source", qos.source);
  if (!qos.requestID.IsNull()) AddToObject(o, "id", qos.requestID);
  AddEnumToObject(o, "requestStatus", static_cast<int32_t>(qos.status));
  // Online (100) is implied by an absent key. The in-memory default of 0 differs from it and is
  // therefore written.
  if (qos.onlineStatus != kMediaOnlineStatus_Online)
    AddEnumToObject(o, "onlineStatus", static_cast<int32_t>(qos.onlineStatus));
  AddToObject(o, "type", qos.type);
  if (!qos.frames.empty()) AddToObject(o, "frames", qos.frames);
  return o;
}

ZelMediaQualityOfService DeserializeZelMediaQualityOfService(const Variant& object) {
  ObjectRef o(object);
  ZelMediaQualityOfService qos;
  // Must come before the optional read: the member's own default is 0, but an absent key stands
  // for Online.
  qos.onlineStatus = kMediaOnlineStatus_Online;
  GetOptionalInObject(o, "source", qos.source);
  GetOptionalInObject(o, "id", qos.requestID);
  GetEnumInObject(o, "requestStatus", qos.status);
  GetOptionalInObject(o, "onlineStatus", qos.onlineStatus);
  GetEnumInObject(o, "type", qos.type);
  GetOptionalInObject(o, "frames", qos.frames);
  return qos;
}

ZelMediaQualityOfService GetZelMediaQualityOfServiceInObject(ObjectRef object,
                                                             const std::string& key) {
  // With the key absent, onlineStatus stays 0, because the 100 is set only inside
  // DeserializeZelMediaQualityOfService.
  ZelMediaQualityOfService qos;
  GetOptionalInObject(object, key, qos);
  return qos;
}

}  // namespace ZelMediaProtocol
