#pragma once
// A render node's report on one request or on one asset.
#include <cstdint>
#include <ostream>
#include <string>

#include "Export.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/WireEncoding.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/ArgumentTraits.h"

namespace ZelMediaProtocol {

// The render node's status codes; carried unchanged.
using QualityOfServiceStatus = uint32_t;
// Whether the asset's media is online.
using MediaOnlineStatus = uint32_t;

inline constexpr MediaOnlineStatus kMediaOnlineStatus_Online = 100;
inline constexpr MediaOnlineStatus kMediaOnlineStatus_Pending = 101;
inline constexpr MediaOnlineStatus kMediaOnlineStatus_Offline = 102;
inline constexpr MediaOnlineStatus kMediaOnlineStatus_SequenceHasPendingMedia = 200;

// "Online", "Pending", "Offline", "Sequence Has Pending Media" or "Unknown".
ZELMEDIA_EXPORT const char* MediaOnlineStatusTraceWord(MediaOnlineStatus status);

class ZELMEDIA_EXPORT ZelMediaQualityOfService {
 public:
  static constexpr uint32_t kTypeVideo = 1;
  static constexpr uint32_t kTypeAudio = 2;

  ZelMediaQualityOfService() = default;
  ZelMediaQualityOfService(const moxcore::utility::Guid& requestID, QualityOfServiceStatus status,
                           MediaOnlineStatus onlineStatus, uint32_t type);
  ZelMediaQualityOfService(const RenderableSourceIdentifier& source, QualityOfServiceStatus status,
                           MediaOnlineStatus onlineStatus, uint32_t type);

  bool IsVideo() const { return (type & kTypeVideo) != 0; }
  bool IsAudio() const { return (type & kTypeAudio) != 0; }
  void ResetType() { type = 0; }
  void SetIsVideo() { type |= kTypeVideo; }
  void SetIsAudio() { type |= kTypeAudio; }

  RenderableSourceIdentifier source;
  moxcore::utility::Guid requestID;  // null for a report about the asset as a whole
  QualityOfServiceStatus status = 0;
  MediaOnlineStatus onlineStatus = 0;
  uint32_t type = 0;         // bit set; bits other than video and audio are carried unchanged
  FrameHashPairList frames;  // (client frame hash, remote frame hash)
};

ZELMEDIA_EXPORT bool operator==(const ZelMediaQualityOfService& a,
                                const ZelMediaQualityOfService& b);
inline bool operator!=(const ZelMediaQualityOfService& a, const ZelMediaQualityOfService& b) {
  return !(a == b);
}

// The trace text of a report.
ZELMEDIA_EXPORT std::ostream& operator<<(std::ostream& os, const ZelMediaQualityOfService& qos);

VariantPtr SerializeZelMediaQualityOfService(const ZelMediaQualityOfService& qos);
// Starts from the default record, so an absent "onlineStatus" reads 100.
// A member of the wrong kind raises boost::bad_any_cast.
ZelMediaQualityOfService DeserializeZelMediaQualityOfService(const Variant& object);
// The default record when the key is absent.
ZelMediaQualityOfService GetZelMediaQualityOfServiceInObject(ObjectRef object,
                                                             const std::string& key);

template <>
struct VariantTraits<ZelMediaQualityOfService> {
  static VariantPtr ToVariant(const ZelMediaQualityOfService& v) {
    return SerializeZelMediaQualityOfService(v);
  }
  static void FromVariant(const Variant& v, ZelMediaQualityOfService& out) {
    out = DeserializeZelMediaQualityOfService(v);
  }
};

}  // namespace ZelMediaProtocol

// The report as an RPC argument (the QualityOfService notification, results
// read by handlers): an unreadable report does not convert, so the RPC layer
// rejects it before any handler runs.
template <>
struct moxmarshal::ArgumentTraits<ZelMediaProtocol::ZelMediaQualityOfService> {
  static const char* TypeName() { return "ZelMediaQualityOfService"; }
  static bool FromVariant(const VariantPtr& v, ZelMediaProtocol::ZelMediaQualityOfService& out) {
    return ReadRecordArgument(v, out, [](const Variant& object, auto& record) {
      record = ZelMediaProtocol::DeserializeZelMediaQualityOfService(object);
    });
  }
};
