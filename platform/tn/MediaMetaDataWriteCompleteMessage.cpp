/*
 * Supplies the fixed type name and the message id hashed from it; both are built on first use and
 * kept.
 */
#include "tn/MediaMetaDataWriteCompleteMessage.h"

#include "olm/Station.h"

namespace Tn {

const std::string& MediaMetaDataWriteCompleteMessage::TypeName() {
  static const std::string name("Tn::MediaMetaDataWriteCompleteMessage");
  return name;
}

uint32_t MediaMetaDataWriteCompleteMessage::MessageID() {
  static const uint32_t id = Olm::HashMessageTypeNameToMessageID(TypeName());
  return id;
}

}  // namespace Tn
