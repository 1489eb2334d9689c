#pragma once
// Names and texts for every result code the library and its platform layers
// answer with, for traces and tools.
#include <span>
#include <string>

#include "olm/ResultNames.h"

namespace ZelMedia {

// The constant's name ("kDCTResult_InvalidSize"), or ResultHex for a code no
// table knows.
std::string ResultName(Olm::Result code);
// The table's few words, or "unknown result " and the hex for a code no table
// knows.
std::string ResultText(Olm::Result code);

// Every facility's table: the generic ones first, then by facility number.
std::span<const Olm::ResultTable> ResultTables();

}  // namespace ZelMedia
