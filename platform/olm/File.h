#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "olm/Result.h"

namespace Olm {

// The host's flag values for File::Create and File::SetFilePointer.
enum FileAccessFlags : uint32_t { kFileAccess_Read = 1, kFileAccess_Write = 2 };
enum FileShareModeFlags : uint32_t { kFileShareMode_None = 0, kFileShareMode_Read = 1 };
enum FileCreateDispositionFlags : uint32_t {
  kFileCreateDisposition_CreateNew = 1,
  kFileCreateDisposition_OpenExisting = 8,
};
enum FileAttributesFlags : uint32_t { kFileAttributes_Normal = 1 };
enum FilePointerMoveMethod : uint32_t {
  kFilePointerMoveMethod_Begin = 0,
  kFilePointerMoveMethod_Current = 1,
  kFilePointerMoveMethod_End = 2,
};

// The result for a failed system call's errno.
Result ResultFromErrno(int error);

// A file opened either for reading (OpenReadOnly) or, through a descriptor of
// its own, for writing (Create); closed with the object.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // 0xA00F0001 (kResultNotFound when it does not exist) when it cannot be opened.
  Result OpenReadOnly(const std::string& path);
  bool IsOpen() const { return mFile != nullptr || mFd >= 0; }
  // Size on disk; -1 when not open or unknown.
  int64_t GetSize() const;
  // The whole file from its start; at most maxBytes (a larger file fails).
  Result ReadAll(std::vector<uint8_t>* out, uint64_t maxBytes);
  void Close();

  // Write access never follows a symbolic link at the last path component; share
  // mode 0 takes an exclusive lock that a second writer fails on (kResultFileInUse).
  Result Create(const std::u16string& path, uint32_t access, uint32_t shareMode,
                uint32_t disposition, uint32_t attributes, bool overlapped);
  Result SetFilePointer(int64_t offset, uint32_t method);
  // Writes all of count unless the system stops short; *written is what went out.
  Result Write(const void* data, size_t count, size_t* written);
  // The data written so far reaches the disk.
  Result SyncData();
  Result Truncate(uint64_t size);

 private:
  std::FILE* mFile = nullptr;
  int mFd = -1;
};

}  // namespace Olm
