#pragma once
// A trace line that a flooding render node could make the cluster write for
// every message it sends is written once, then at most once a second with the
// count of the lines left out in between.
#include <string>
#include <string_view>

#include "Export.h"
#include "moxcore/trace/Trace.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT RepeatedTrace {
 public:
  // `kind` is a fixed text of the call site, never text from a peer, so the
  // table of kinds stays small. True when the line is to be written now;
  // `note` is then empty or says how many lines of this kind were left out
  // since the last one written.
  static bool Admit(std::string_view kind, std::string& note);
  // Tests start each scenario with no line of any kind written yet.
  static void ForgetForTesting();
};

}  // namespace ZelMedia

// MOX_TRACE for a line of `kind`, written at most once a second.
#define ZEL_TRACE_REPEATED(kind, category, level, expr)             \
  do {                                                              \
    std::string zel_repeated_note_;                                 \
    if (::ZelMedia::RepeatedTrace::Admit(kind, zel_repeated_note_)) \
      MOX_TRACE(category, level, expr << zel_repeated_note_);       \
  } while (0)
