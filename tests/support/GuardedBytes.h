#pragma once
// A copy of some bytes that ends right before an unreadable page. Codec
// libraries built without sanitizers read past a buffer unseen; here any read
// past the end faults at once instead of landing in whatever the heap holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zeltest {

class GuardedBytes {
 public:
  GuardedBytes(const uint8_t* bytes, size_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mMapSize = ((size + page - 1) / page + 1) * page;
    void* m = ::mmap(nullptr, mMapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    mMap = static_cast<uint8_t*>(m);
    ::mprotect(mMap + mMapSize - page, page, PROT_NONE);
    mData = mMap + mMapSize - page - size;
    if (size) std::memcpy(mData, bytes, size);
    mSize = size;
  }
  explicit GuardedBytes(const std::vector<uint8_t>& bytes)
      : GuardedBytes(bytes.data(), bytes.size()) {}
  ~GuardedBytes() {
    if (mMap) ::munmap(mMap, mMapSize);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Null when the mapping failed.
  const uint8_t* Data() const { return mData; }
  uint32_t Size() const { return static_cast<uint32_t>(mSize); }

 private:
  uint8_t* mMap = nullptr;
  size_t mMapSize = 0;
  uint8_t* mData = nullptr;
  size_t mSize = 0;
};

}  // namespace zeltest
