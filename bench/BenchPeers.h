#pragma once
// The peer of each row, for the ratio column of scripts/bench's report:
// "row-regex => peer | peer; ...", the regex matching a whole row name and
// each peer naming a row of the same program (\1... from the regex); the
// fastest peer present counts. Written into the program's JSON context.
#include <benchmark/benchmark.h>

namespace zelbench {

inline bool DeclarePeers(const char* rules) {
  benchmark::AddCustomContext("peers", rules);
  return true;
}

}  // namespace zelbench
