#pragma once
#include <cstdint>
#include <memory>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "moxcore/utility/ImmutableString.h"
#include "olm/File.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia {

// Writes each buffer synchronously into a local file. A failure to create or
// write the file is kept and answers every later buffer.
class ZELMEDIA_EXPORT BinaryFileSink : public moxcore::utility::IBinarySink,
                                       public std::enable_shared_from_this<BinaryFileSink>,
                                       public ForceErrorMixin {
 public:
  // Appends to the file when it exists, else creates it.
  static std::shared_ptr<BinaryFileSink> Create(const moxcore::filesupport::File& file);
  // Writes from startOffset on: the file is cut to it first. A missing file is
  // created only for offset 0; a missing or shorter file fails the sink.
  static std::shared_ptr<BinaryFileSink> Create(const moxcore::filesupport::File& file,
                                                uint64_t startOffset);
  ~BinaryFileSink() override;

  void PutBufferAsync(const moxcore::utility::RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override;
  void SetSize(uint64_t size) override;
  void Finished(FinishedSinkState state) override;

  Olm::Result SyncData();
  Olm::Result GetResult();

 private:
  explicit BinaryFileSink(const moxcore::filesupport::File& file);
  void Open(bool hasStartOffset, uint64_t startOffset);
  void WriteData(Olm::File& file, const uint8_t* data, uint64_t size,
                 moxcore::threads::RecursiveMutexLock& lock);

  moxcore::threads::RecursiveMutex mMutex;
  moxcore::filesupport::File mFile;
  Olm::File mFileHandle;
  Olm::Result mResult = Olm::kSuccess;
};

// Creates the folder and every missing folder above it, outermost first.
// Raises moxcore::filesupport::DirectoryException when one cannot be made.
ZELMEDIA_EXPORT void CreateMissingDirectories(const moxcore::filesupport::Dir& dir);

ZELMEDIA_EXPORT moxcore::utility::ImmutableString IOResultText(Olm::Result result);

}  // namespace ZelMedia
