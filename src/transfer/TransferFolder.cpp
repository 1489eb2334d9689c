/*
 * Confines an upload to its transfer's folder in two stages. MapDestInsideTransferFolder compares
 * normalized path text, which can't show symbolic links; PrepareParentInside then makes the
 * folders and checks what the file system really holds. A caller needs both, in that order, before
 * it opens the file.
 */
#include "transfer/TransferFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "transfer/BinaryFileSink.h"
#include "zelurl/ZelURL.h"

namespace ZelMedia::internal {

using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::Guid;
namespace fs = std::filesystem;

namespace {

// Compares whole components after folding "..": for /up/T, the path /up/T/a/../b gives "b" and
// passes, while /up/T2 gives "../T2" and fails. The folder itself gives "." and fails too.
bool LexicallyInside(const fs::path& folder, const fs::path& candidate) {
  const fs::path base = folder.lexically_normal();
  const fs::path rel = candidate.lexically_normal().lexically_relative(base);
  return !base.empty() && !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Every component must exist for realpath to succeed. It allocates the result, which is freed here
// after the copy.
std::optional<fs::path> RealPath(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Dir TransferFolder(const Dir& uploadBase, const Guid& transfer) {
  return Dir(uploadBase, transfer.AsString());
}

std::optional<File> MapDestInsideTransferFolder(
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const Dir& uploadBase, const Guid& transfer, const std::string& dest) {
  if (!configuration || uploadBase.NativePath().empty() || dest.empty()) return std::nullopt;
  const std::u16string url = moxcore::utility::UTF8to16(dest);
  zelurl::URI uri;
  // The configuration maps other schemes to arbitrary paths: only zelmedia counts.
  if (!zelurl::Create(url, uri) || !zelurl::zelmedia::IsZelMediaURI(uri)) return std::nullopt;
  std::u16string path;
  if (!configuration->GetMediaFilePathFromURL(url, path) || path.empty()) return std::nullopt;
  File file(path);
  // The test is against this transfer's folder, not the upload base, so a dest can't reach the
  // files of another transfer.
  if (!LexicallyInside(TransferFolder(uploadBase, transfer).NativePath(), file.NativePath()))
    return std::nullopt;
  return file;
}

bool PrepareParentInside(const Dir& root, const File& file) {
  const fs::path rootPath = root.NativePath().lexically_normal();
  const fs::path parent = file.Parent().NativePath().lexically_normal();
  try {
    CreateMissingDirectories(root);
  } catch (const std::exception& e) {
    MOX_TRACE("FileTransferReceiver", 5, "Cannot make the transfer folder: " << e.what());
    return false;
  }
  // A file directly in root gives ".", which the loop skips; an empty result means the two paths
  // have no relative form.
  const fs::path rel = parent.lexically_relative(rootPath);
  if (rel.empty() || *rel.begin() == "..") {
    MOX_TRACE("FileTransferReceiver", 5,
              "The folder " << parent.string() << " is outside the transfer");
    return false;
  }
  fs::path at = rootPath;
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    struct stat st;
    // lstat looks at a link itself, where stat would follow it and report the target folder as
    // plain.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkdir(at.c_str(), 0755) != 0) {
        MOX_TRACE("FileTransferReceiver", 5, "Cannot make the folder " << at.string());
        return false;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A link planted in the transfer folder must not carry writes elsewhere.
      MOX_TRACE("FileTransferReceiver", 5, at.string() << " is not a plain folder");
      return false;
    }
  }
  // root may itself be reached through a link, so both sides are resolved before they are
  // compared. Equality is tested apart because LexicallyInside rejects the folder itself.
  auto realRoot = RealPath(rootPath);
  auto realParent = RealPath(parent);
  if (!realRoot || !realParent ||
      (*realParent != *realRoot && !LexicallyInside(*realRoot, *realParent))) {
    MOX_TRACE("FileTransferReceiver", 5,
              "The folder " << parent.string() << " resolves outside the transfer");
    return false;
  }
  return true;
}

}  // namespace ZelMedia::internal
