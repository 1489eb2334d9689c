#pragma once
#include <cstddef>
#include <cstdint>

#include "jxr/JxrLib.h"

namespace JXRCodec {

// The in-memory stream the JPEG XR library reads and writes instead of files.
struct MEMIO {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;
  uint64_t highWater = 0;  // one past the furthest byte written
  bool cut = false;        // a write reached past the end

  void Init(uint8_t* data, int32_t bytes);
  size_t fread(void* out, size_t elementSize, size_t count);
  size_t fwrite(const void* in, size_t elementSize, size_t count);
  uint64_t fseek(uint64_t offset);
  int32_t ftell() const;
  // The temporary tile file of frequency-mode coding; never used here.
  static MEMIO* fopen(const char* name, const char* mode);
  static int fclose(MEMIO* stream);
  static int remove(const char* name);
};

// MEMIO as the library's stream.
class MEMIOStream final : public jxr::Stream {
 public:
  explicit MEMIOStream(MEMIO* io) : mIO(io) {}
  size_t Read(void* data, size_t n) override { return mIO->fread(data, 1, n); }
  size_t Write(const void* data, size_t n) override { return mIO->fwrite(data, 1, n); }
  bool SetPos(size_t pos) override { return pos <= mIO->size && mIO->fseek(pos) == pos; }
  size_t GetPos() const override { return size_t(mIO->position); }
  bool AtEnd() const override { return mIO->position >= mIO->size; }

 private:
  MEMIO* mIO;
};

}  // namespace JXRCodec
