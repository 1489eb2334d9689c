#pragma once
#include <string>

namespace moxcore::filesupport::commondirs {

// The folder of the running executable, without a trailing slash.
std::string ExecutableDir();
// Tests point it elsewhere; an empty text restores the real folder.
void SetExecutableDirForTesting(const std::string& dir);

}  // namespace moxcore::filesupport::commondirs
