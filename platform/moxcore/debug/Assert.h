#pragma once
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace moxcore::debug {

struct AssertionReport {
  std::string condition;
  std::string message;
  std::string file;
  int line = 0;
  std::string function;
};

// The host's assertion dialog: here a trace on "Assert" at level 0 and an
// optional handler (tests count reports). Execution always continues.
void ReportAssertion(const AssertionReport& report);
using AssertionHandler = std::function<void(const AssertionReport&)>;
void SetAssertionHandler(AssertionHandler handler);
uint64_t AssertionCount();

// The host's error for a broken input contract.
extern const char* const kInputContractViolationText;
class ContractViolation : public std::runtime_error {
 public:
  ContractViolation() : std::runtime_error(kInputContractViolationText) {}
  explicit ContractViolation(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace moxcore::debug

// Reports when cond is false; evaluates to cond so callers can take the failure path.
#define MOX_ASSERT(cond, msg, function)                                                        \
  ((cond) ? true                                                                             \
          : (::moxcore::debug::ReportAssertion({#cond, (msg), __FILE__, __LINE__, (function)}), \
             false))
