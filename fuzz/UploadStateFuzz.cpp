// The upload command's state file: what reads writes back to the same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "UploadSupport.h"

// Parses the input, writes the parsed state as text and parses that again. The two states are
// compared, not the texts, so the input's own formatting does not matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto state =
      zelhost::ParseUploadState(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (!state) {
    // A refusal must come with a message.
    if (error.empty()) std::abort();
    return 0;
  }
  // An accepted state names at least one file.
  if (state->files.empty()) std::abort();
  auto again = zelhost::ParseUploadState(zelhost::WriteUploadStateText(*state), error);
  if (!again || again->transferGuid != state->transferGuid || again->jobURL != state->jobURL ||
      again->files.size() != state->files.size())
    std::abort();
  for (size_t i = 0; i < state->files.size(); ++i)
    if (again->files[i].path != state->files[i].path ||
        again->files[i].size != state->files[i].size ||
        again->files[i].modifiedMicros != state->files[i].modifiedMicros ||
        again->files[i].baseFile != state->files[i].baseFile)
      std::abort();
  return 0;
}
