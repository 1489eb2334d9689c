/*
 * Holds the ids of the two video source interfaces and the name and id of the media info change
 * message. The message id is hashed from the name, so TypeName runs first.
 */
#include "tn/Tn.h"

#include "olm/Station.h"

namespace Tn {

const Olm::InterfaceID& IVideoSource::IID() {
  static const Olm::InterfaceID id("43AE9645-7D91-46A0-89D5-D740809F53C3");
  return id;
}

const Olm::InterfaceID& IAsyncVideoSource::IID() {
  static const Olm::InterfaceID id("41B7A3D3-1B0F-4317-AC0A-93CE19CF2AD5");
  return id;
}

const std::string& MediaInfoChangedMessage::TypeName() {
  static const std::string name("Tn::MediaInfoChangedMessage");
  return name;
}

uint32_t MediaInfoChangedMessage::MessageID() {
  static const uint32_t id = Olm::HashMessageTypeNameToMessageID(TypeName());
  return id;
}

}  // namespace Tn
