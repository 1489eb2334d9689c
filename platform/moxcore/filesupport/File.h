#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "moxcore/filesupport/Dir.h"

namespace moxcore::filesupport {

// A file by path; nothing is opened. UTF-16 at the interface, UTF-8 at the
// system calls.
class File {
 public:
  File() = default;
  File(const Dir& dir, const std::u16string& relative);
  explicit File(const std::u16string& path);

  // Anything at the path (a device or a folder included), links followed.
  bool Exists() const;
  // Selector 0: the size in bytes; 0 when missing or not a regular file.
  uint64_t Size(int selector = 0) const;
  // The modification time to the microsecond; not-a-date-time when missing.
  boost::posix_time::ptime Modified() const;
  std::u16string FullPath() const;
  Dir Parent() const;

  const std::filesystem::path& NativePath() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

}  // namespace moxcore::filesupport
