#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "moxcore/serialization/Serialization.h"
#include "moxtransport/Session.h"

namespace moxmarshal {

// Answers one request. Copies share the answer: the first answer from any copy
// on any thread is sent, later ones are refused; when the last copy goes
// unanswered the caller gets kRPCError_ResponderDropped.
class Responder {
 public:
  Responder() = default;  // answers nothing
  Responder(moxtransport::SessionPtr session, int64_t requestId, std::string method);

  // Each returns true when it was the answer that was sent.
  bool SendSimpleOK();
  bool SendError(int32_t code, const std::u16string& text);
  bool SendGeneralResult(const moxcore::serialization::VariantPtr& result);

  bool IsAnswered() const;
  // The session the request came on (empty for a default responder).
  moxtransport::SessionPtr GetSession() const;
  int64_t GetRequestID() const;
  const std::string& GetMethod() const;

 private:
  struct State;
  std::shared_ptr<State> mState;
};

}  // namespace moxmarshal
