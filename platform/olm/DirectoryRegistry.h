#pragma once
#include <filesystem>
#include <string>

namespace Olm {

// Named folders of the host. "moxshared.documents": $ZELMEDIA_DOCUMENTS, else
// the XDG documents folder, else ~/Documents. "application": $ZELMEDIA_APPLICATION_DIR,
// else the folder of the running executable. Unknown names give an empty path.
struct DirectoryRegistry {
  static std::filesystem::path FindDirectory(const std::string& name);
  // Tests point a name elsewhere; an empty path restores the default.
  static void OverrideDirectory(const std::string& name, const std::filesystem::path& path);
};

}  // namespace Olm
