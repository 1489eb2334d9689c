/*
 * Keeps one constant table of transport error codes and their texts, which both the table accessor
 * and the name lookup read.
 */
#include "moxtransport/TransportErrorNames.h"

namespace moxtransport {

namespace {

// The codes are plain integers, so the compiler won't report a new one left without a row.
constexpr Olm::ResultInfo kTransportErrors[] = {
    OLM_RESULT_ROW(kTransportError_None, "no error"),
    OLM_RESULT_ROW(kTransportError_SessionClosed, "the session is closed"),
    OLM_RESULT_ROW(kTransportError_InvalidArgument, "invalid argument"),
    OLM_RESULT_ROW(kTransportError_MessageTooLarge, "the message exceeds the session's limit"),
    OLM_RESULT_ROW(kTransportError_SendQueueFull, "the send queue is full"),
    OLM_RESULT_ROW(kTransportError_WriteFailed, "writing to the socket failed"),
};

}  // namespace

Olm::ResultTable TransportErrors() { return kTransportErrors; }

std::string TransportErrorName(TransportError error) {
  return Olm::ResultNameIn(error, kTransportErrors);
}

}  // namespace moxtransport
