#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "moxcore/serialization/Serialization.h"

namespace moxmarshal {

// One RPC message as it travels: a JSON object, request {"id", "method",
// "params"}, notification {"method", "params"}, result {"id", "result"} or
// error {"id", "error": {"code", "message"}}. Ids are signed 64-bit integers.
struct RPCMessage {
  enum class Kind { kInvalid, kRequest, kNotification, kResult, kError };

  Kind kind = Kind::kInvalid;
  bool hasId = false;  // for kInvalid: an id could still be recovered
  int64_t id = 0;
  std::string method;
  moxcore::serialization::VariantPtr params;  // always an array for requests and notifications
  moxcore::serialization::VariantPtr result;
  int32_t errorCode = 0;
  std::string errorMessage;
  // kInvalid only: the text names a method, so it was meant as a call.
  bool looksLikeCall = false;
  std::string problem;
};

// Never throws; what cannot be read is kInvalid with the reason in problem.
RPCMessage ParseRPCMessage(const uint8_t* data, size_t size);

// The call is BuildCall's {"method", "params"}; empty when it is not one.
std::string EncodeRequest(int64_t id, const moxcore::serialization::VariantPtr& call);
std::string EncodeNotification(const moxcore::serialization::VariantPtr& call);
std::string EncodeResult(int64_t id, const moxcore::serialization::VariantPtr& result);
std::string EncodeError(int64_t id, int32_t code, const std::string& message);

}  // namespace moxmarshal
