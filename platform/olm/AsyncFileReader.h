#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "olm/Result.h"

namespace Olm {

// Reads a file at offsets on the host's IO-bound executor.
class AsyncFileReader {
 public:
  // Runs once per accepted request, on an IO-bound thread, with the bytes read
  // (fewer than asked at the end of the file) and 0 or a failure.
  using Completion = void (*)(const std::shared_ptr<void>& context, uint32_t bytesRead,
                              Result error);

  virtual ~AsyncFileReader();

  // A new reader; tests may install a factory of their own.
  static std::shared_ptr<AsyncFileReader> Create();
  using Factory = std::function<std::shared_ptr<AsyncFileReader>()>;
  static void SetFactoryForTesting(Factory factory);

  virtual Result Open(const std::u16string& path);
  // destination must hold count bytes until the completion has run; the
  // context is held until then too. Refused (0xA00F0001, no completion) when
  // the reader is not open.
  virtual Result QueueReadRequest(uint64_t offset, uint32_t count, void* destination,
                                  Completion completion, std::shared_ptr<void> context);
  // The descriptor is released once no read runs; later requests are refused.
  virtual void Close();
  // Reads need no alignment here (no direct I/O); the value sizes the chunks.
  virtual uint32_t GetReadAlignment() const { return 4096; }

 protected:
  AsyncFileReader() = default;

 private:
  struct Handle;
  std::mutex mMutex;
  std::shared_ptr<Handle> mHandle;
};

}  // namespace Olm
