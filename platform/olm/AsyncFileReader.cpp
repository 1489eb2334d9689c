/*
 * Runs positioned reads on the IO-bound executor and reports each through a completion callback.
 * Open installs a shared descriptor, QueueReadRequest copies that pointer into its task, and Close
 * drops only the reader's own reference. pread carries its own offset, so reads share no file
 * position and may finish in any order.
 */
#include "olm/AsyncFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "olm/File.h"

namespace Olm {

// The descriptor, shared by the reader and each read in flight: it closes when
// the last of them lets go, so Close never pulls it from under a pread.
struct AsyncFileReader::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
std::mutex gFactoryMutex;
AsyncFileReader::Factory gFactory;

// The base constructor is protected; this empty subclass gives make_shared something it can
// construct.
class DefaultReader : public AsyncFileReader {};

// Success with done below count means the file ended. For 50 bytes at offset 90 of a 100-byte
// file, the first pread gives 10, the next 0, and done stays 10.
Result ReadFully(int fd, uint64_t offset, uint32_t count, void* destination, uint32_t& done) {
  done = 0;
  auto* p = static_cast<uint8_t*>(destination);
  while (done < count) {
    ssize_t n = ::pread(fd, p + done, count - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ResultFromErrno(errno);
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  return kSuccess;
}
}  // namespace

AsyncFileReader::~AsyncFileReader() = default;

std::shared_ptr<AsyncFileReader> AsyncFileReader::Create() {
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    // The factory runs with gFactoryMutex held, so it must not call Create or SetFactoryForTesting
    // itself.
    if (gFactory) return gFactory();
  }
  return std::make_shared<DefaultReader>();
}

void AsyncFileReader::SetFactoryForTesting(Factory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

Result AsyncFileReader::Open(const std::u16string& path) {
  const std::string path8 = moxcore::utility::UTF16to8(path);
  int fd;
  do {
    fd = ::open(path8.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ResultFromErrno(errno);
  auto handle = std::make_shared<Handle>();
  handle->fd = fd;
  // Reached only after a successful open, so a failed Open leaves the former descriptor in place.
  std::lock_guard<std::mutex> lock(mMutex);
  mHandle = std::move(handle);
  return kSuccess;
}

Result AsyncFileReader::QueueReadRequest(uint64_t offset, uint32_t count, void* destination,
                                         Completion completion, std::shared_ptr<void> context) {
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    handle = mHandle;
  }
  if (!handle || !completion) return kResultFailure;
  auto task = [handle, offset, count, destination, completion, context = std::move(context)] {
    uint32_t done = 0;
    Result r = ReadFully(handle->fd, offset, count, destination, done);
    try {
      completion(context, done, r);
    } catch (const std::exception& e) {
      MOX_TRACE("AsyncFileReader", 5, "Read completion threw: " << e.what());
    }
  };
  if (!moxcore::threads::GetIOBoundExecutor()->Post(std::move(task))) return kResultFailure;
  return kSuccess;
}

void AsyncFileReader::Close() {
  std::lock_guard<std::mutex> lock(mMutex);
  mHandle.reset();
}

}  // namespace Olm
