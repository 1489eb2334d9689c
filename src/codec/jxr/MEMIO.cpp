/*
 * Gives the coding library file-like access to a fixed block of memory that the caller provides
 * through Init. Reads, writes and seeks share one position and keep it at or below size. Requests
 * past the end are shortened, not refused; writes also keep track of highWater and cut.
 */
#include "codec/jxr/MEMIO.h"

#include <algorithm>
#include <cstring>

namespace JXRCodec {

void MEMIO::Init(uint8_t* data, int32_t bytes) {
  base = data;
  size = bytes > 0 ? uint64_t(bytes) : 0;
  position = 0;
  highWater = 0;
  cut = false;
}

size_t MEMIO::fread(void* out, size_t elementSize, size_t count) {
  // Caps count so that the product cannot wrap. The result is in bytes, not elements: with 10
  // bytes left, 4 elements of 4 bytes give 10.
  if (elementSize != 0 && count > SIZE_MAX / elementSize) count = SIZE_MAX / elementSize;
  uint64_t bytes = uint64_t(elementSize) * count;
  bytes = std::min(bytes, position < size ? size - position : 0);
  if (bytes) std::memcpy(out, base + position, size_t(bytes));
  position += bytes;
  return size_t(bytes);
}

size_t MEMIO::fwrite(const void* in, size_t elementSize, size_t count) {
  if (elementSize != 0 && count > SIZE_MAX / elementSize) count = SIZE_MAX / elementSize;
  const uint64_t wanted = uint64_t(elementSize) * count;
  const uint64_t bytes = std::min(wanted, position < size ? size - position : 0);
  // A cut write leaves a truncated container; the encoder reports it.
  if (bytes < wanted) cut = true;
  if (bytes) std::memcpy(base + position, in, size_t(bytes));
  position += bytes;
  highWater = std::max(highWater, position);
  return size_t(bytes);
}

uint64_t MEMIO::fseek(uint64_t offset) {
  position = std::min(offset, size);
  return position;
}

int32_t MEMIO::ftell() const { return int32_t(position); }

MEMIO* MEMIO::fopen(const char*, const char*) { return nullptr; }
int MEMIO::fclose(MEMIO*) { return 0; }
int MEMIO::remove(const char*) { return 0; }

}  // namespace JXRCodec
