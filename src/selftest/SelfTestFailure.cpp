/*
 * Each failed check is traced and stored as it happens, and the stored list later supplies both
 * the text and the payload of one exception.
 */
#include "selftest/SelfTestFailure.h"

#include "moxcore/trace/Trace.h"

namespace ZelMedia::Test {
namespace {
std::string Describe(const SelfTestFailure::Failures& failures) {
  std::string text = std::to_string(failures.size()) + " self-test check(s) failed";
  for (const auto& [label, what] : failures) text += "\n" + what + label;
  return text;
}
}  // namespace

// The base class is built first, so Describe reads the list before the move empties it.
SelfTestFailure::SelfTestFailure(Failures failures)
    : std::runtime_error(Describe(failures)), mFailures(std::move(failures)) {}

void SelfTestRecorder::Fail(const std::string& label, const std::string& text) {
  MOX_TRACE("ZelMedia.SelfTest", 5, text << label);
  mFailures.emplace_back(label, text);
}

void SelfTestRecorder::ThrowIfFailed() const {
  if (!mFailures.empty()) throw SelfTestFailure(mFailures);
}

}  // namespace ZelMedia::Test
