#include "olm/File.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

namespace Olm {

File::~File() { Close(); }

void File::Close() {
  if (mFile) std::fclose(mFile);
  mFile = nullptr;
}

Result File::OpenReadOnly(const std::string& path) {
  Close();
  mFile = std::fopen(path.c_str(), "rb");
  if (!mFile) return errno == ENOENT ? kResultNotFound : kResultFailure;
  return kSuccess;
}

int64_t File::GetSize() const {
  if (!mFile) return -1;
  struct stat st;
  if (fstat(fileno(mFile), &st) != 0) return -1;
  return int64_t(st.st_size);
}

Result File::ReadAll(std::vector<uint8_t>* out, uint64_t maxBytes) {
  if (!mFile || !out) return kResultFailure;
  int64_t size = GetSize();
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

}  // namespace Olm
