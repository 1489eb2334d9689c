#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "moxcore/serialization/Serialization.h"
#include "moxmarshal/Responder.h"
#include "moxtransport/Session.h"

namespace moxmarshal {

struct CallContext {
  moxtransport::SessionPtr session;  // the session the call came on
  std::string method;
};

// Receives the requests and notifications of one message name. Handlers run on
// the receiving client's serial dispatcher, never on a socket thread.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void HandleRequest(Responder& responder, const CallContext& context,
                             const moxcore::serialization::Array& params) = 0;
  virtual void HandleNotification(const CallContext& context,
                                  const moxcore::serialization::Array& params) = 0;
};
using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

// The table of handlers by message name that RPC clients consult for what
// arrives. Instance() is the process-wide one; Create() makes a private one
// (an in-process peer beside the real thing).
class MessageRegistrar {
 public:
  using Token = uint64_t;

  static std::shared_ptr<MessageRegistrar> Instance();
  static std::shared_ptr<MessageRegistrar> Create();

  // Replaces a handler of the same name (traced at level 6).
  Token Register(const std::string& name, MessageHandlerPtr handler);
  void UnRegister(const std::string& name);
  // Removes the name only while it is still the registration of token.
  bool UnRegister(const std::string& name, Token token);
  MessageHandlerPtr Find(const std::string& name) const;

 private:
  MessageRegistrar() = default;

  mutable std::mutex mMutex;
  Token mNextToken = 1;
  std::map<std::string, std::pair<Token, MessageHandlerPtr>> mHandlers;
};

}  // namespace moxmarshal
