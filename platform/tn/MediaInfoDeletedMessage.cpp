/*
 * Gives the message its fixed name and the id hashed from it, each built on first call.
 */
#include "tn/MediaInfoDeletedMessage.h"

#include "olm/Station.h"

namespace Tn {

const std::string& MediaInfoDeletedMessage::TypeName() {
  static const std::string name("Tn::MediaInfoDeletedMessage");
  return name;
}

uint32_t MediaInfoDeletedMessage::MessageID() {
  static const uint32_t id = Olm::HashMessageTypeNameToMessageID(TypeName());
  return id;
}

}  // namespace Tn
