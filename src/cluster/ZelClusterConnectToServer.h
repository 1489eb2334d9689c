#pragma once
// The records of the call that opens a client's RPC session with a render node.
#include "Export.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/WireEncoding.h"
#include "moxcore/utility/Guid.h"

namespace ZelMediaProtocol {

inline constexpr const char* kZelMediaMarshalRequest_ConnectToServer =
    "com.corvane.velmora.ConnectToServer";

struct ZELMEDIA_EXPORT ZelClusterConnectToServerRequest {
  moxcore::utility::Guid renderNodeUID;
  moxcore::utility::Guid clientID;
  uint32_t version = kZelMediaProtocol_CurrentVersion;
  float rateLimit = 0.0f;

  ZelClusterConnectToServerRequest() = default;
  ZelClusterConnectToServerRequest(const moxcore::utility::Guid& node,
                                   const moxcore::utility::Guid& client, float rate)
      : renderNodeUID(node), clientID(client), rateLimit(rate) {}
};

struct ZELMEDIA_EXPORT ZelClusterConnectToServerReply {
  moxcore::utility::Guid renderNodeUID;
  moxcore::utility::Guid clientID;
};

// Exactly {"renderNodeUID", "clientID", "version", "rateLimit" (a double)}.
ZELMEDIA_EXPORT VariantPtr
SerializeConnectToServerRequest(const ZelClusterConnectToServerRequest& r);
// Absent keys give null Guids; a wrong kind raises boost::bad_any_cast.
ZELMEDIA_EXPORT ZelClusterConnectToServerReply
DeserializeConnectToServerReply(const Variant& object);
// From an RPC result {"value": reply}; without "value" the reply is null.
ZELMEDIA_EXPORT ZelClusterConnectToServerReply ReadConnectToServerReply(const Variant& result);

// The signature tag of the call.
ZELMEDIA_EXPORT void ConnectToServer(const ZelClusterConnectToServerRequest& request);
// {"method": "com.corvane.velmora.ConnectToServer", "params": [request]}.
ZELMEDIA_EXPORT VariantPtr
BuildConnectToServerCall(const ZelClusterConnectToServerRequest& request);

template <>
struct VariantTraits<ZelClusterConnectToServerRequest> {
  static VariantPtr ToVariant(const ZelClusterConnectToServerRequest& v) {
    return SerializeConnectToServerRequest(v);
  }
};
template <>
struct VariantTraits<ZelClusterConnectToServerReply> {
  static void FromVariant(const Variant& v, ZelClusterConnectToServerReply& out) {
    out = DeserializeConnectToServerReply(v);
  }
};

}  // namespace ZelMediaProtocol
