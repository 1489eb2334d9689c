/*
 * Translates between RPC messages and their JSON text. Parsing classifies a message by the members
 * it has, with a method taking precedence over a result and a result over an error, and turns
 * failures into an invalid message that keeps whatever id could be read. The encoders build the
 * matching objects and return an empty text for a call without a textual method. The endpoint
 * relies on the kept id to answer a broken call or to fail the request behind a broken reply.
 */
#include "moxmarshal/RPCMessage.h"

#include <cctype>
#include <exception>
#include <limits>
#include <string_view>

namespace moxmarshal {

namespace ser = moxcore::serialization;

namespace {

// Accepts both integer types a parsed value may hold. An unsigned value above 9223372036854775807
// is refused rather than wrapped to a negative id, and out is left untouched on failure.
bool ReadId(const ser::VariantPtr& v, int64_t& out) {
  if (!v) return false;
  if (v->type() == typeid(int64_t)) {
    out = boost::any_cast<int64_t>(*v);
    return true;
  }
  if (v->type() == typeid(uint64_t)) {
    uint64_t u = boost::any_cast<uint64_t>(*v);
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// The id of a text that does not parse, when a plain "id": <integer> is in it.
bool RecoverId(std::string_view text, int64_t& out) {
  size_t at = 0;
  // A match without a colon and an integer after it, such as the text "id" used as a value, is
  // passed over and the search goes on.
  while ((at = text.find("\"id\"", at)) != std::string_view::npos) {
    // Four characters are the name id with its two quotes.
    size_t p = at + 4;
    auto skip = [&] {
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    };
    skip();
    if (p < text.size() && text[p] == ':') {
      ++p;
      skip();
      bool negative = p < text.size() && text[p] == '-';
      if (negative) ++p;
      size_t digits = p;
      uint64_t value = 0;
      while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) &&
             p - digits < 19)
        value = value * 10 + static_cast<uint64_t>(text[p++] - '0');
      // For "id": 42 the scan stops behind the 2 with value 42. At most 19 digits are read, so a
      // digit still standing at p means the number is longer, and it is refused instead of being
      // cut short.
      if (p > digits && !(p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))) {
        out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        return true;
      }
    }
    at += 4;
  }
  return false;
}

// Keeps hasId, id and looksLikeCall as they were filled so far, since the receiver needs them to
// decide whom to tell. They must be set before this is called.
RPCMessage Invalid(RPCMessage m, std::string problem) {
  m.kind = RPCMessage::Kind::kInvalid;
  m.problem = std::move(problem);
  return m;
}

}  // namespace

RPCMessage ParseRPCMessage(const uint8_t* data, size_t size) {
  RPCMessage m;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ser::VariantPtr root;
  try {
    root = ser::JSONParse(text);
  } catch (const std::exception& e) {
    // Nothing was parsed, so the id and the kind of message are guessed from the raw text.
    m.hasId = RecoverId(text, m.id);
    m.looksLikeCall = text.find("\"method\"") != std::string_view::npos;
    return Invalid(std::move(m), std::string("not JSON: ") + e.what());
  }
  if (!root || !ser::IsObject(*root)) return Invalid(std::move(m), "not a JSON object");
  const ser::Object& obj = ser::AsObject(*root);
  auto idValue = ser::GetVariantInObject(obj, "id");
  // Presence is kept apart from readability: a call without an id is a notification, but one with
  // an id such as "7" in quotes is invalid, as its sender may be waiting for an answer.
  bool idPresent = idValue != nullptr;
  m.hasId = ReadId(idValue, m.id);
  auto method = ser::GetVariantInObject(obj, "method");
  if (method) {
    m.looksLikeCall = true;
    if (method->type() != typeid(std::string)) return Invalid(std::move(m), "method is not a text");
    m.method = boost::any_cast<std::string>(*method);
    if (idPresent && !m.hasId) return Invalid(std::move(m), "id is not a 64-bit integer");
    auto params = ser::GetVariantInObject(obj, "params");
    // Missing and null params both become an empty array, so handlers need not tell them apart.
    if (!params || ser::IsNull(*params))
      m.params = ser::MakeArray();
    else if (ser::IsArray(*params))
      m.params = params;
    else
      return Invalid(std::move(m), "params is not an array");
    m.kind = idPresent ? RPCMessage::Kind::kRequest : RPCMessage::Kind::kNotification;
    return m;
  }
  if (!m.hasId) return Invalid(std::move(m), "neither a method nor an integer id");
  // Tests for the member rather than its value, so a call that returned null still counts as
  // answered.
  if (ser::ObjectHasProperty(obj, "result")) {
    m.result = ser::GetVariantInObject(obj, "result");
    m.kind = RPCMessage::Kind::kResult;
    return m;
  }
  auto error = ser::GetVariantInObject(obj, "error");
  if (!error || !ser::IsObject(*error))
    return Invalid(std::move(m), "neither a result nor an error");
  int64_t code = 0;
  // Checked before narrowing: -10011 passes, while 2147483648 makes the message invalid instead of
  // wrapping.
  if (!ReadId(ser::GetVariantInObject(*error, "code"), code) ||
      code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max())
    return Invalid(std::move(m), "error code is not a 32-bit integer");
  m.errorCode = static_cast<int32_t>(code);
  auto message = ser::GetVariantInObject(*error, "message");
  // The message is optional; if it is missing or not a text, the error keeps its code with an
  // empty text.
  if (message && message->type() == typeid(std::string))
    m.errorMessage = boost::any_cast<std::string>(*message);
  m.kind = RPCMessage::Kind::kError;
  return m;
}

std::string EncodeRequest(int64_t id, const ser::VariantPtr& call) {
  if (!call || !ser::IsObject(*call)) return {};
  auto method = ser::GetVariantInObject(*call, "method");
  if (!method || method->type() != typeid(std::string)) return {};
  // The copy lets the id be added without changing the caller's object, which can then be sent
  // again under another id.
  ser::Variant message = ser::AsObject(*call);  // shallow: members are shared
  ser::AddToObject(message, "id", ser::MakeValue(id));
  if (!ser::ObjectHasProperty(message, "params"))
    ser::AddToObject(message, "params", ser::MakeArray());
  return ser::GetJSONUTF8String(message);
}

std::string EncodeNotification(const ser::VariantPtr& call) {
  if (!call || !ser::IsObject(*call)) return {};
  auto method = ser::GetVariantInObject(*call, "method");
  if (!method || method->type() != typeid(std::string)) return {};
  ser::Variant message = ser::AsObject(*call);
  // With an id left in, the peer would parse the message as a request and answer it.
  ser::AsObject(message).erase("id");
  if (!ser::ObjectHasProperty(message, "params"))
    ser::AddToObject(message, "params", ser::MakeArray());
  return ser::GetJSONUTF8String(message);
}

std::string EncodeResult(int64_t id, const ser::VariantPtr& result) {
  ser::Variant message = ser::Object{};
  ser::AddToObject(message, "id", ser::MakeValue(id));
  // An explicit null keeps the result member in the message; without it the parser would look for
  // an error and find the reply invalid.
  ser::AddToObject(message, "result", result ? result : ser::MakeNull());
  return ser::GetJSONUTF8String(message);
}

// For id 7 and code -10011 the text holds id 7 and an error object with that code and the message,
// the shape ParseRPCMessage reads back.
std::string EncodeError(int64_t id, int32_t code, const std::string& text) {
  auto error = ser::MakeObject();
  ser::AddToObject(error, "code", ser::MakeValue(static_cast<int64_t>(code)));
  ser::AddToObject(error, "message", ser::MakeValue(text));
  ser::Variant message = ser::Object{};
  ser::AddToObject(message, "id", ser::MakeValue(id));
  ser::AddToObject(message, "error", error);
  return ser::GetJSONUTF8String(message);
}

}  // namespace moxmarshal
