#pragma once
// The one result channel of the built-in self tests: a suite records every
// failed check and goes on, and its constructor ends by throwing one
// SelfTestFailure that lists them all.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Export.h"

namespace ZelMedia::Test {

class ZELMEDIA_EXPORT SelfTestFailure : public std::runtime_error {
 public:
  // (label, text) of each failed check, in the order they failed.
  using Failures = std::vector<std::pair<std::string, std::string>>;

  explicit SelfTestFailure(Failures failures);
  const Failures& failures() const { return mFailures; }

 private:
  Failures mFailures;
};

// Collects the failures of one suite run; each is traced at level 5 on
// "ZelMedia.SelfTest" as it happens, so a hanging suite still shows its past.
class SelfTestRecorder {
 public:
  void Fail(const std::string& label, const std::string& text);
  bool Empty() const { return mFailures.empty(); }
  const SelfTestFailure::Failures& Failures() const { return mFailures; }
  // Throws SelfTestFailure when anything was recorded.
  void ThrowIfFailed() const;

 private:
  SelfTestFailure::Failures mFailures;
};

}  // namespace ZelMedia::Test
