#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace moxtransport {

// 0 is success; every other value is a failure of the operation that returned it.
using TransportError = int32_t;
constexpr TransportError kTransportError_None = 0;
constexpr TransportError kTransportError_SessionClosed = 1;
constexpr TransportError kTransportError_InvalidArgument = 2;
constexpr TransportError kTransportError_MessageTooLarge = 3;
constexpr TransportError kTransportError_SendQueueFull = 4;
constexpr TransportError kTransportError_WriteFailed = 5;

using ByteVector = std::vector<uint8_t>;
using ByteVectorPtr = std::shared_ptr<ByteVector>;

class Session;
using SessionPtr = std::shared_ptr<Session>;

using DataHandler = std::function<TransportError(const SessionPtr&, const ByteVectorPtr&)>;
using SessionClosedHandler = std::function<TransportError(const SessionPtr&)>;
using SessionOpenedHandler = std::function<TransportError(const SessionPtr&)>;
// Runs once for every accepted send, with 0 when the bytes were written.
using SendCompletion = std::function<void(TransportError)>;

struct TransportSettings {
  // A declared message length above this closes the session.
  size_t maxMessageSize = size_t(64) << 20;
  // A send is refused while this much is already waiting to be written (one
  // message is always accepted on an idle queue, so no legal message is refused).
  size_t maxQueuedSendBytes = size_t(256) << 20;
  // Reading pauses while this much received data waits for its handler.
  size_t maxQueuedReceiveBytes = size_t(128) << 20;
  int connectTimeoutMs = 5000;
};

}  // namespace moxtransport
