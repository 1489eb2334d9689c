/*
 * Answers questions about a path by asking the file system anew on each call, with nothing cached.
 * Failures don't throw: they come back as false, zero or not_a_date_time.
 */
#include "moxcore/filesupport/File.h"

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <system_error>

#include "moxcore/utility/UTF.h"

namespace moxcore::filesupport {

using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

File::File(const Dir& dir, const std::u16string& relative)
    : mPath(dir.NativePath() / UTF16to8(relative)) {}

File::File(const std::u16string& path) : mPath(UTF16to8(path)) {}

bool File::Exists() const {
  std::error_code ec;
  return !mPath.empty() && std::filesystem::exists(mPath, ec);
}

uint64_t File::Size(int selector) const {
  (void)selector;
  struct stat st;
  // Folders and other non-regular files give 0 just as missing ones do, and so does an empty file;
  // Exists tells a missing path from an empty file.
  if (mPath.empty() || ::stat(mPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return uint64_t(st.st_size);
}

boost::posix_time::ptime File::Modified() const {
  struct stat st;
  if (mPath.empty() || ::stat(mPath.c_str(), &st) != 0) return boost::posix_time::not_a_date_time;
  // Microseconds, so that two reads of an unchanged file compare equal on every
  // clock resolution that ptime can hold.
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // The division drops the rest: 1999 nanoseconds count as 1 microsecond.
  return epoch + boost::posix_time::seconds(st.st_mtim.tv_sec) +
         boost::posix_time::microseconds(st.st_mtim.tv_nsec / 1000);
}

std::u16string File::FullPath() const { return UTF8to16(mPath.string()); }

Dir File::Parent() const { return Dir(UTF8to16(mPath.parent_path().string())); }

}  // namespace moxcore::filesupport
