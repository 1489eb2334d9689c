#pragma once
// The first message of every binary-transfer session; the other side echoes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "Export.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/WireEncoding.h"
#include "moxcore/utility/Guid.h"

namespace ZelMediaProtocol {

struct ZELMEDIA_EXPORT ZelMediaBinaryTransferSessionHandshake {
  moxcore::utility::Guid renderNodeUID;
  moxcore::utility::Guid clientID;  // on a file-transfer session, the transfer's Guid
  int32_t binaryTransferSessionType = kBinaryTransferSessionType_Unknown;

  ZelMediaBinaryTransferSessionHandshake() = default;
  ZelMediaBinaryTransferSessionHandshake(const moxcore::utility::Guid& renderNode,
                                         const moxcore::utility::Guid& client, int32_t type)
      : renderNodeUID(renderNode), clientID(client), binaryTransferSessionType(type) {}
};

// An echo is accepted only when all three fields match what was sent.
inline bool operator==(const ZelMediaBinaryTransferSessionHandshake& a,
                       const ZelMediaBinaryTransferSessionHandshake& b) {
  return a.renderNodeUID == b.renderNodeUID && a.clientID == b.clientID &&
         a.binaryTransferSessionType == b.binaryTransferSessionType;
}
inline bool operator!=(const ZelMediaBinaryTransferSessionHandshake& a,
                       const ZelMediaBinaryTransferSessionHandshake& b) {
  return !(a == b);
}

// {"binaryTransferSessionType", "clientID", "renderNodeUID"}.
VariantPtr SerializeBinaryTransferSessionHandshake(const ZelMediaBinaryTransferSessionHandshake& h);
// Absent keys give the null Guid and type 0; a member of the wrong kind raises
// boost::bad_any_cast.
ZelMediaBinaryTransferSessionHandshake DeserializeBinaryTransferSessionHandshake(
    const Variant& object);

// The text as it travels on the session (as UTF-8 bytes, one message, no
// terminator): the bare object, never wrapped.
ZELMEDIA_EXPORT std::u16string WriteSessionHandshakeText(
    const ZelMediaBinaryTransferSessionHandshake& h);
ZELMEDIA_EXPORT std::string WriteSessionHandshakeJSON(
    const ZelMediaBinaryTransferSessionHandshake& h);
// Reads the wrapped or the bare form. Text that is not JSON raises the parse
// error, a wrong kind boost::bad_any_cast; neither is caught here.
ZELMEDIA_EXPORT ZelMediaBinaryTransferSessionHandshake
ReadSessionHandshakeJSON(const std::u16string& utf16);
ZELMEDIA_EXPORT ZelMediaBinaryTransferSessionHandshake
ReadSessionHandshakeJSON(std::string_view utf8);

template <>
struct VariantTraits<ZelMediaBinaryTransferSessionHandshake> {
  static VariantPtr ToVariant(const ZelMediaBinaryTransferSessionHandshake& v) {
    return SerializeBinaryTransferSessionHandshake(v);
  }
  static void FromVariant(const Variant& v, ZelMediaBinaryTransferSessionHandshake& out) {
    out = DeserializeBinaryTransferSessionHandshake(v);
  }
};

}  // namespace ZelMediaProtocol
