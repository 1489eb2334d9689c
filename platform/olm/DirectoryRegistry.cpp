/*
 * Resolves a folder name to a path from the overrides first, then environment variables, then a
 * default; only the overrides are shared state, guarded by Mutex().
 */
#include "olm/DirectoryRegistry.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace Olm {

namespace {
std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
// Never deleted, so no destructor at exit takes the map from a late caller. Hold Mutex() while
// using it.
std::map<std::string, std::filesystem::path>& Overrides() {
  static auto* m = new std::map<std::string, std::filesystem::path>;
  return *m;
}
std::filesystem::path HomeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::temp_directory_path();
}
}  // namespace

std::filesystem::path DirectoryRegistry::FindDirectory(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Overrides().find(name);
    if (it != Overrides().end()) return it->second;
  }
  if (name == "moxshared.documents") {
    // A variable that is set but empty counts as unset.
    if (const char* d = std::getenv("ZELMEDIA_DOCUMENTS"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DOCUMENTS_DIR"); x && *x) return x;
    return HomeDir() / "Documents";
  }
  if (name == "application") {
    if (const char* d = std::getenv("ZELMEDIA_APPLICATION_DIR"); d && *d) return d;
    std::error_code ec;
    // With ec, a failed read does not throw and the current directory is used. A link to
    // /opt/app/tool gives /opt/app.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }
  return {};
}

void DirectoryRegistry::OverrideDirectory(const std::string& name,
                                          const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(Mutex());
  if (path.empty())
    Overrides().erase(name);
  else
    Overrides()[name] = path;
}

}  // namespace Olm
