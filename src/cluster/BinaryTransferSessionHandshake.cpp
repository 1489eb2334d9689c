/*
 * Turns the session handshake into a variant object or JSON text and back. The text functions
 * leave the work to the shared wire helpers, which reach the Serialize and Deserialize functions
 * here through the VariantTraits specialisation, so a key renamed in one of the pair must be
 * renamed in the other.
 */
#include "cluster/BinaryTransferSessionHandshake.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;

VariantPtr SerializeBinaryTransferSessionHandshake(
    const ZelMediaBinaryTransferSessionHandshake& h) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "renderNodeUID", h.renderNodeUID);
  AddToObject(o, "clientID", h.clientID);
  AddToObject(o, "binaryTransferSessionType", h.binaryTransferSessionType);
  return o;
}

ZelMediaBinaryTransferSessionHandshake DeserializeBinaryTransferSessionHandshake(
    const Variant& object) {
  ObjectRef o(object);
  ZelMediaBinaryTransferSessionHandshake h;
  GetGuidInObject(o, "renderNodeUID", h.renderNodeUID);
  GetGuidInObject(o, "clientID", h.clientID);
  GetEnumInObject(o, "binaryTransferSessionType", h.binaryTransferSessionType);
  return h;
}

std::u16string WriteSessionHandshakeText(const ZelMediaBinaryTransferSessionHandshake& h) {
  return ToSerializerWrappedJSONUTF16(h);
}

std::string WriteSessionHandshakeJSON(const ZelMediaBinaryTransferSessionHandshake& h) {
  return ToSerializerWrappedJSON(h);
}

ZelMediaBinaryTransferSessionHandshake ReadSessionHandshakeJSON(const std::u16string& utf16) {
  ZelMediaBinaryTransferSessionHandshake h;
  // An exception leaves before the return, so a caller gets a handshake read to the end or none at
  // all.
  FromSerializerWrappedJSON(utf16, h);
  return h;
}

ZelMediaBinaryTransferSessionHandshake ReadSessionHandshakeJSON(std::string_view utf8) {
  ZelMediaBinaryTransferSessionHandshake h;
  FromSerializerWrappedJSON(utf8, h);
  return h;
}

}  // namespace ZelMediaProtocol
