// Arbitrary bytes from a peer as one RPC message: the reader must classify
// them without throwing, and what it accepts must encode and read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "moxmarshal/RPCMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using moxmarshal::RPCMessage;
  RPCMessage m = moxmarshal::ParseRPCMessage(data, size);
  std::string again;
  switch (m.kind) {
    case RPCMessage::Kind::kRequest:
      again = moxmarshal::EncodeRequest(
          m.id, moxcore::serialization::BuildCall(m.method.c_str(), m.params));
      break;
    case RPCMessage::Kind::kResult:
      again = moxmarshal::EncodeResult(m.id, m.result);
      break;
    case RPCMessage::Kind::kError:
      again = moxmarshal::EncodeError(m.id, m.errorCode, m.errorMessage);
      break;
    default:
      return 0;
  }
  RPCMessage back =
      moxmarshal::ParseRPCMessage(reinterpret_cast<const uint8_t*>(again.data()), again.size());
  if (back.kind != m.kind || back.id != m.id) std::abort();
  return 0;
}
