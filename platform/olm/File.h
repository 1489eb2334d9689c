#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "olm/Result.h"

namespace Olm {

// A file opened for reading; closed with the object.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // 0xA00F0001 (kResultNotFound when it does not exist) when it cannot be opened.
  Result OpenReadOnly(const std::string& path);
  bool IsOpen() const { return mFile != nullptr; }
  // Size on disk; -1 when not open or unknown.
  int64_t GetSize() const;
  // The whole file from its start; at most maxBytes (a larger file fails).
  Result ReadAll(std::vector<uint8_t>* out, uint64_t maxBytes);
  void Close();

 private:
  std::FILE* mFile = nullptr;
};

}  // namespace Olm
