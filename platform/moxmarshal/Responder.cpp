/*
 * Encodes the outcome of a request and sends it on the session the request came on. Copies of a
 * responder share one State, and a send method must win its Claim before it encodes anything, so a
 * second attempt returns false. If the last copy lets go of an unclaimed State, the State's
 * destructor sends an error in place of the answer.
 */
#include "moxmarshal/Responder.h"

#include <atomic>

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCErrors.h"
#include "moxmarshal/RPCMessage.h"

namespace moxmarshal {

namespace ser = moxcore::serialization;

namespace {
void SendText(const moxtransport::SessionPtr& session, const std::string& text) {
  if (!session) return;
  auto bytes = std::make_shared<moxtransport::ByteVector>(text.begin(), text.end());
  session->SendBytes(bytes);
}
}  // namespace

struct Responder::State {
  moxtransport::SessionPtr session;
  int64_t id = 0;
  std::string method;
  std::atomic<bool> answered{false};

  // exchange sets the flag and returns its old value in one atomic step, so of two racing threads
  // just one reads false and wins.
  bool Claim() { return !answered.exchange(true); }
  // Runs once no copy is left, so no Claim can race with this check.
  ~State() {
    if (!answered.load() && session) {
      MOX_TRACE("moxmarshal", 5, "Request " << id << " (" << method << ") dropped unanswered");
      SendText(session, EncodeError(id, kRPCError_ResponderDropped,
                                    "request dropped unanswered: " + method));
    }
  }
};

Responder::Responder(moxtransport::SessionPtr session, int64_t requestId, std::string method)
    : mState(std::make_shared<State>()) {
  mState->session = std::move(session);
  mState->id = requestId;
  mState->method = std::move(method);
}

bool Responder::SendGeneralResult(const ser::VariantPtr& result) {
  // mState is null in a default-constructed or moved-from responder.
  if (!mState || !mState->Claim()) return false;
  SendText(mState->session, EncodeResult(mState->id, result));
  return true;
}

bool Responder::SendSimpleOK() {
  auto result = ser::MakeObject();
  ser::AddToObject(result, "value", ser::MakeValue(true));
  return SendGeneralResult(result);
}

bool Responder::SendError(int32_t code, const std::u16string& text) {
  if (!mState || !mState->Claim()) return false;
  SendText(mState->session, EncodeError(mState->id, code, moxcore::utility::UTF16to8(text)));
  return true;
}

bool Responder::IsAnswered() const { return mState && mState->answered.load(); }
moxtransport::SessionPtr Responder::GetSession() const {
  return mState ? mState->session : nullptr;
}
int64_t Responder::GetRequestID() const { return mState ? mState->id : 0; }
const std::string& Responder::GetMethod() const {
  // Static, so the returned reference outlives the call.
  static const std::string kNone;
  return mState ? mState->method : kNone;
}

}  // namespace moxmarshal
