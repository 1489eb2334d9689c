#pragma once
// Every component keeps one table of its result codes, so that a trace can say
// which failure it saw instead of printing a bare number.
#include <span>
#include <string>

#include "olm/Result.h"

namespace Olm {

struct ResultInfo {
  Result code;
  const char* name;  // the constant's name, to find it in the source
  const char* text;  // what went wrong, in a few words
};
using ResultTable = std::span<const ResultInfo>;

// A row whose name is the constant's own spelling, so the two cannot drift.
#define OLM_RESULT_ROW(constant, text) \
  ::Olm::ResultInfo { constant, #constant, text }

// The generic codes of Result.h.
ResultTable GenericResults();

// The row of `code` in `table`, or null.
const ResultInfo* FindResult(Result code, ResultTable table);

// "0x" and eight upper-case digits: how a code without a row is written.
std::string ResultHex(Result code);

// The row's name, or ResultHex when `table` has no row for `code`.
std::string ResultNameIn(Result code, ResultTable table);

}  // namespace Olm
