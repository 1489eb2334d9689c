/*
 * Ties a local file to the size and time it had when it was named, turns relative paths from a
 * sender into files below a given folder, and hashes a file's content. The path functions form a
 * chain: the transfer variant adds the Guid folder, the UTF-8 one converts, and the UTF-16 one
 * does the checking, so a new path rule belongs there.
 */
#include "transfer/FileTransferIdentifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "moxcore/utility/UTF.h"
#include "transfer/FileContentHasher.h"

namespace ZelMedia {

using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

FileTransferIdentifier::FileTransferIdentifier() : mFileModifiedTime(boost::posix_time::not_a_date_time) {}

FileTransferIdentifier::FileTransferIdentifier(const std::string& path, uint64_t size,
                                               const boost::posix_time::ptime& modified)
    : mFileTransferItem(path, moxcore::utility::ImmutableString(), false),
      mFileSize(size),
      mFileModifiedTime(modified) {}

FileTransferIdentifier::FileTransferIdentifier(
    const FileTransferProtocol::ZelFileTransferItem& item)
    : mFileTransferItem(item), mFileModifiedTime(boost::posix_time::not_a_date_time) {
  File file(UTF8to16(item.src));
  if (file.Exists()) {
    mFileSize = file.Size(0);
    mFileModifiedTime = file.Modified();
  }
}

bool operator==(const FileTransferIdentifier& a, const FileTransferIdentifier& b) {
  return a.mFileTransferItem.src == b.mFileTransferItem.src && a.mFileSize == b.mFileSize &&
         a.mFileModifiedTime == b.mFileModifiedTime;
}

std::optional<File> FileUnderDir(const Dir& folder, const std::u16string& relativePath) {
  // Senders may run where '\' separates.
  std::u16string rest = relativePath;
  for (auto& c : rest)
    if (c == u'\\') c = u'/';
  if (rest.find(u'\0') != std::u16string::npos) return std::nullopt;
  // Strips a set of characters, not a prefix: "/./a.txt" becomes "a.txt", ".cache/x" becomes
  // "cache/x" and "../a" becomes "a".
  size_t first = rest.find_first_not_of(u"./");
  rest.erase(0, first == std::u16string::npos ? rest.size() : first);
  // An empty rest would name the folder itself.
  if (rest.empty()) return std::nullopt;
  // Compares whole components, so "a..b" passes and "a/../b" is refused. After a trailing '/',
  // start equals the size, which compare still accepts; one more would throw, and the loop ends
  // there.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(u'/', start);
    if (end == std::u16string::npos) end = rest.size();
    if (rest.compare(start, end - start, u"..") == 0) return std::nullopt;
    start = end + 1;
  }
  File file(folder, rest);
  const std::filesystem::path base = folder.NativePath().lexically_normal();
  // Works on the path text alone, so the file need not exist yet. Below /t/g, the file /t/g/a/b
  // gives "a/b", while /t/h gives "../h" and is refused.
  const std::filesystem::path joined = file.NativePath().lexically_normal();
  const std::filesystem::path inside = joined.lexically_relative(base);
  if (base.empty() || inside.empty() || inside == "." || *inside.begin() == "..")
    return std::nullopt;
  return file;
}

std::optional<File> FileUnderDir(const Dir& folder, const std::string& relativePath) {
  return FileUnderDir(folder, UTF8to16(relativePath));
}

std::optional<File> FileUnderTransferDir(const Dir& base, const moxcore::utility::Guid& transfer,
                                         const std::string& relativePath) {
  return FileUnderDir(Dir(base, transfer.AsString()), relativePath);
}

moxcore::utility::Guid ComputeFileContentHash(const File& file) {
  FileContentHasher hasher;
  const std::string path = UTF16to8(file.FullPath());
  // A file that cannot be opened and an empty one both leave the hasher unfed, so they get the
  // same hash.
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Larger reads than the hash's blocks; the hasher cuts them alike.
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal came before any byte was read, so reading again loses nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hasher.Update(buffer.data(), size_t(n));
    }
    ::close(fd);
  }
  return hasher.GetHash();
}

}  // namespace ZelMedia
