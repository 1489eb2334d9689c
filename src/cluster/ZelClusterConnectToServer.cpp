/*
 * Builds the variant tree that carries a connect request to a render node, and turns the node's
 * answer back into a plain record.
 */
#include "cluster/ZelClusterConnectToServer.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;

VariantPtr SerializeConnectToServerRequest(const ZelClusterConnectToServerRequest& r) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "renderNodeUID", r.renderNodeUID);
  AddToObject(o, "clientID", r.clientID);
  AddToObject(o, "version", r.version);
  // Widening keeps the float's rounding: a rate of 0.1f goes out as about 0.100000001, so it does
  // not equal the double 0.1.
  AddToObject(o, "rateLimit", static_cast<double>(r.rateLimit));
  return o;
}

ZelClusterConnectToServerReply DeserializeConnectToServerReply(const Variant& object) {
  ZelClusterConnectToServerReply r;
  // The two ids are read independently, so one may be null while the other is set.
  GetGuidInObject(object, "renderNodeUID", r.renderNodeUID);
  GetGuidInObject(object, "clientID", r.clientID);
  return r;
}

ZelClusterConnectToServerReply ReadConnectToServerReply(const Variant& result) {
  return ReadRPCResult<ZelClusterConnectToServerReply>(result);
}

void ConnectToServer(const ZelClusterConnectToServerRequest&) {}

VariantPtr BuildConnectToServerCall(const ZelClusterConnectToServerRequest& request) {
  return ms::BuildCall(kZelMediaMarshalRequest_ConnectToServer, MakeArgumentArray(request));
}

}  // namespace ZelMediaProtocol
