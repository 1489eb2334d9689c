/*
 * Supplies the interface IDs and the message's name and number, each a function-local static built
 * on first call, so that static initialisers elsewhere can use them in any order.
 */
#include "tn/MediaInfo.h"

#include "olm/Station.h"

namespace Tn {

const Olm::InterfaceID& IMediaInfo::IID() {
  static const Olm::InterfaceID id("44223F44-5A92-4FD9-8D08-2A9599CC5531");
  return id;
}

const Olm::InterfaceID& IMediaFile::IID() {
  static const Olm::InterfaceID id("10DF352D-CA53-4BD9-9868-2307EFF2ACA7");
  return id;
}

const Olm::InterfaceID& IMediaMetaData::IID() {
  static const Olm::InterfaceID id("3DFB9242-8F68-485C-B136-6D308E733F1C");
  return id;
}

const Olm::InterfaceID& IMediaAnalysis::IID() {
  static const Olm::InterfaceID id("75ADDFF0-5F46-4E00-BA7F-75D7EA859049");
  return id;
}

const Olm::InterfaceID& ICircularDependencyOwner::IID() {
  static const Olm::InterfaceID id("86104B16-D38C-4D9C-8AAA-6B45DA2975F5");
  return id;
}

const Olm::InterfaceID& IMedia::IID() {
  static const Olm::InterfaceID id("C2E5B1A0-6F3D-4A8E-9B17-3D4C5E6F7A81");
  return id;
}

const std::string& MediaMetaDataChangedMessage::TypeName() {
  static const std::string name("Tn::MediaMetaDataChangedMessage");
  return name;
}

uint32_t MediaMetaDataChangedMessage::MessageID() {
  // The number is derived from the text alone, so editing the name changes the message ID too; it
  // is hashed once and then reused.
  static const uint32_t id = Olm::HashMessageTypeNameToMessageID(TypeName());
  return id;
}

}  // namespace Tn
