#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/utility/Guid.h"
#include "transfer/FileTransferProtocol.h"

namespace ZelMedia {

// A local file to upload, with the size and modification time it had when it
// was named; a file changed since then no longer compares equal.
class ZELMEDIA_EXPORT FileTransferIdentifier {
 public:
  FileTransferIdentifier();
  FileTransferIdentifier(const std::string& path, uint64_t size,
                         const boost::posix_time::ptime& modified);
  // Reads the size and time of the file at item.src when it exists.
  explicit FileTransferIdentifier(const FileTransferProtocol::ZelFileTransferItem& item);

  std::string GetFilePath() const { return mFileTransferItem.src; }
  FileTransferProtocol::ZelFileTransferItem GetFileTransferItem() const {
    return mFileTransferItem;
  }
  uint64_t GetFileSize() const { return mFileSize; }
  boost::posix_time::ptime GetFileModifiedTime() const { return mFileModifiedTime; }

  // Path bytes, size and time; dest and the flags are not compared.
  friend ZELMEDIA_EXPORT bool operator==(const FileTransferIdentifier& a,
                                         const FileTransferIdentifier& b);
  friend bool operator!=(const FileTransferIdentifier& a, const FileTransferIdentifier& b) {
    return !(a == b);
  }

 private:
  FileTransferProtocol::ZelFileTransferItem mFileTransferItem;
  uint64_t mFileSize = 0;
  boost::posix_time::ptime mFileModifiedTime;
};

// The file a sender's relative path names under folder, or none when the path
// is refused: '\' counts as '/', leading '.', '/' and '\' go, and a path that is
// then empty, holds a ".." component or a NUL, or would not lie strictly below
// the folder, gives no file.
ZELMEDIA_EXPORT std::optional<moxcore::filesupport::File> FileUnderDir(
    const moxcore::filesupport::Dir& folder, const std::u16string& relativePath);
ZELMEDIA_EXPORT std::optional<moxcore::filesupport::File> FileUnderDir(
    const moxcore::filesupport::Dir& folder, const std::string& relativePath);
// Under <base>/<transfer Guid text>/.
ZELMEDIA_EXPORT std::optional<moxcore::filesupport::File> FileUnderTransferDir(
    const moxcore::filesupport::Dir& base, const moxcore::utility::Guid& transfer,
    const std::string& relativePath);

// The hash of the file's bytes; the all-zero state's Guid when it cannot be read.
ZELMEDIA_EXPORT moxcore::utility::Guid ComputeFileContentHash(
    const moxcore::filesupport::File& file);

}  // namespace ZelMedia
