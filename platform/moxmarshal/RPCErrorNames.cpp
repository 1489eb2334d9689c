/*
 * Gives the RPC error codes short readable texts from one constant table, which can be fetched
 * whole or searched for a single code.
 */
#include "moxmarshal/RPCErrorNames.h"

namespace moxmarshal {

namespace {

// Both functions below read this table, so a new code needs a row here.
constexpr Olm::ResultInfo kRPCErrors[] = {
    OLM_RESULT_ROW(kRPCError_BadArgument, "bad argument"),
    OLM_RESULT_ROW(kRPCError_SessionClosed, "the session closed before the answer"),
    OLM_RESULT_ROW(kRPCError_UnknownMethod, "no handler for the method"),
    OLM_RESULT_ROW(kRPCError_ResponderDropped, "the responder went away without answering"),
    OLM_RESULT_ROW(kRPCError_MalformedMessage, "the message could not be read"),
};

}  // namespace

Olm::ResultTable RPCErrors() { return kRPCErrors; }

std::string RPCErrorName(int32_t error) { return Olm::ResultNameIn(error, kRPCErrors); }

}  // namespace moxmarshal
