/*
 * Gives the test override when one is set, otherwise asks the system for the executable's path on
 * each call.
 */
#include "moxcore/filesupport/CommonDirs.h"

#include <unistd.h>

#include <mutex>

namespace moxcore::filesupport::commondirs {

namespace {
std::mutex gMutex;
std::string gOverride;
}  // namespace

std::string ExecutableDir() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gOverride.empty()) return gOverride;
  }
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the length comes from n.
  std::string path(buffer, size_t(n));
  size_t slash = path.rfind('/');
  // "/opt/app/run" gives "/opt/app", and "/run" gives "/".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void SetExecutableDirForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride = dir;
}

}  // namespace moxcore::filesupport::commondirs
