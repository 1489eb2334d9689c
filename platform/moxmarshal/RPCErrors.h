#pragma once
#include <cstdint>

namespace moxmarshal {

// Error codes this layer answers with or hands to a request's error function.
constexpr int32_t kRPCError_BadArgument = -10004;
constexpr int32_t kRPCError_SessionClosed = -10010;
constexpr int32_t kRPCError_UnknownMethod = -10011;
constexpr int32_t kRPCError_ResponderDropped = -10012;
constexpr int32_t kRPCError_MalformedMessage = -10013;

}  // namespace moxmarshal
