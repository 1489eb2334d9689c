/*
 * Turns result codes into readable names by searching a table row by row, with the hexadecimal
 * form as the fallback when no row matches.
 */
#include "olm/ResultNames.h"

#include <cstdio>

namespace Olm {

namespace {

// The file-transfer sink shows the IO texts to users; they are kept as it
// words them.
constexpr ResultInfo kGenericResults[] = {
    OLM_RESULT_ROW(kSuccess, "success"),
    OLM_RESULT_ROW(kResultNoInterface, "no such interface"),
    OLM_RESULT_ROW(kResultFailure, "failure"),
    OLM_RESULT_ROW(kResultDiskFull, "Disk Full"),
    OLM_RESULT_ROW(kResultNotFound, "File not found"),
    OLM_RESULT_ROW(kResultPathNotFound, "Path not found"),
    OLM_RESULT_ROW(kResultAccessDenied, "Access Denied"),
    OLM_RESULT_ROW(kResultOutOfMemory, "out of memory"),
    OLM_RESULT_ROW(kResultFileInUse, "File in use"),
    OLM_RESULT_ROW(kResultFileExists, "File already exists"),
    OLM_RESULT_ROW(kResultUnsupported, "unsupported"),
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
ResultTable GenericResults() { return kGenericResults; }

// The first matching row wins, and the returned pointer lives only as long as the table's own
// storage.
const ResultInfo* FindResult(Result code, ResultTable table) {
  for (const ResultInfo& row : table)
    if (row.code == code) return &row;
  return nullptr;
}

std::string ResultHex(Result code) {
  // Room for "0x", eight digits and the terminating null: 2 + 8 + 1 = 11.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return text;
}

std::string ResultNameIn(Result code, ResultTable table) {
  const ResultInfo* row = FindResult(code, table);
  return row ? row->name : ResultHex(code);
}

}  // namespace Olm
