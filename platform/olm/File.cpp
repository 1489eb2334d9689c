/*
 * Wraps blocking file access and turns errno values into Result codes. A File holds at most one of
 * two things: a stdio stream from OpenReadOnly, which ReadAll needs, or a descriptor from Create,
 * which Write, SetFilePointer, SyncData and Truncate need. Both opening calls first close what was
 * open, and the destructor closes the rest.
 */
#include "olm/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>

#include "moxcore/utility/UTF.h"

namespace Olm {

Result ResultFromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return kResultDiskFull;
    case ENOENT:
      return kResultNotFound;
    case ENOTDIR:
      return kResultPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    // Create opens with O_NOFOLLOW, so a symbolic link as the last path component arrives here as
    // ELOOP.
    case ELOOP:
      return kResultAccessDenied;
    case EEXIST:
      return kResultFileExists;
    default:
      return kResultFailure;
  }
}

File::~File() { Close(); }

void File::Close() {
  if (mFile) std::fclose(mFile);
  mFile = nullptr;
  if (mFd >= 0) ::close(mFd);  // the lock goes with the descriptor
  mFd = -1;
}

Result File::OpenReadOnly(const std::string& path) {
  Close();
  mFile = std::fopen(path.c_str(), "rb");
  if (!mFile) return errno == ENOENT ? kResultNotFound : kResultFailure;
  return kSuccess;
}

int64_t File::GetSize() const {
  int fd = mFile ? fileno(mFile) : mFd;
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

Result File::ReadAll(std::vector<uint8_t>* out, uint64_t maxBytes) {
  if (!mFile || !out) return kResultFailure;
  int64_t size = GetSize();
  // The limit is checked before allocating, and a refusal here leaves *out untouched. A short read
  // further down empties it instead.
  if (size < 0 || uint64_t(size) > maxBytes) return kResultFailure;
  try {
    out->resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return kResultOutOfMemory;
  }
  std::rewind(mFile);
  if (size && std::fread(out->data(), 1, size_t(size), mFile) != size_t(size)) {
    out->clear();
    return kResultFailure;
  }
  return kSuccess;
}

Result File::Create(const std::u16string& path, uint32_t access, uint32_t shareMode,
                    uint32_t disposition, uint32_t attributes, bool overlapped) {
  (void)attributes;
  (void)overlapped;
  Close();
  // O_NOFOLLOW covers only the last path component; links in the folders before it are still
  // followed.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  const bool read = access & kFileAccess_Read, write = access & kFileAccess_Write;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else if (read)
    flags |= O_RDONLY;
  else
    return kResultUnsupported;
  // O_EXCL makes CreateNew fail with kResultFileExists rather than open an existing file.
  if (disposition == kFileCreateDisposition_CreateNew)
    flags |= O_CREAT | O_EXCL;
  else if (disposition != kFileCreateDisposition_OpenExisting)
    return kResultUnsupported;
  const std::string path8 = moxcore::utility::UTF16to8(path);
  int fd;
  do {
    fd = ::open(path8.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ResultFromErrno(errno);
  // flock is advisory: it holds off only openers that take the lock too. LOCK_NB answers at once
  // with kResultFileInUse instead of waiting.
  if (shareMode == kFileShareMode_None) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first because close may change errno.
      int error = errno;
      ::close(fd);
      return error == EWOULDBLOCK ? kResultFileInUse : ResultFromErrno(error);
    }
  }
  mFd = fd;
  return kSuccess;
}

Result File::SetFilePointer(int64_t offset, uint32_t method) {
  if (mFd < 0) return kResultFailure;
  // A method other than End or Current counts from the start of the file.
  int whence = method == kFilePointerMoveMethod_End       ? SEEK_END
               : method == kFilePointerMoveMethod_Current ? SEEK_CUR
                                                          : SEEK_SET;
  if (::lseek(mFd, off_t(offset), whence) < 0) return ResultFromErrno(errno);
  return kSuccess;
}

// Success does not mean that everything was written: compare *written with count.
Result File::Write(const void* data, size_t count, size_t* written) {
  size_t done = 0;
  if (written) *written = 0;
  if (mFd < 0) return kResultFailure;
  const auto* p = static_cast<const uint8_t*>(data);
  while (done < count) {
    // Linux moves just under 2 GiB per write at most. With full writes, 2.5 GiB goes out as 1, 1
    // and 0.5 GiB.
    size_t chunk = std::min<size_t>(count - done, size_t(1) << 30);
    ssize_t n = ::write(mFd, p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (written) *written = done;
      // Bytes already out count as a short write, which the caller reports.
      return done ? kSuccess : ResultFromErrno(error);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  if (written) *written = done;
  return kSuccess;
}

Result File::SyncData() {
  if (mFd < 0) return kResultFailure;
  int rc;
  do {
    rc = ::fdatasync(mFd);
  } while (rc != 0 && errno == EINTR);
  // Devices and pipes have nothing to sync.
  if (rc != 0 && errno != EINVAL) return ResultFromErrno(errno);
  return kSuccess;
}

Result File::Truncate(uint64_t size) {
  if (mFd < 0) return kResultFailure;
  // Keeps the cast to off_t from turning a huge size negative. A size beyond the current end
  // extends the file with zeros, and the file position does not move.
  if (size > uint64_t(std::numeric_limits<off_t>::max())) return kResultFailure;
  if (::ftruncate(mFd, off_t(size)) != 0) return ResultFromErrno(errno);
  return kSuccess;
}

}  // namespace Olm
