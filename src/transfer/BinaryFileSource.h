#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "olm/AsyncFileReader.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia {

// Streams a range of a local file in chunks read through the asynchronous
// file reader, after checking that the file is still the one that was listed.
class ZELMEDIA_EXPORT BinaryFileSource : public moxcore::utility::IBinarySource,
                                         public std::enable_shared_from_this<BinaryFileSource>,
                                         public ForceErrorMixin,
                                         public DelayMixin {
 public:
  // Reads [offset, offset + size); without a size, up to the identifier's size.
  // root is not used: the identifier's path is opened as it stands.
  static std::shared_ptr<BinaryFileSource> Create(const moxcore::filesupport::Dir& root,
                                                  const FileTransferIdentifier& identifier,
                                                  std::optional<uint64_t> size, uint64_t offset);
  ~BinaryFileSource() override;

  void GetBufferAsync(const GetBufferCompletion& completion) override;
  std::optional<uint64_t> GetSize() override;
  void Finished(FinishedSourceState state) override;

  void ReadFinished(uint32_t bytesRead, Olm::Result error);

 private:
  BinaryFileSource(const FileTransferIdentifier& identifier, std::optional<uint64_t> size,
                   uint64_t offset);
  void EnsureFileOpen(moxcore::threads::RecursiveMutexLock& lock);
  void CallFinishedFunction(SourceState state, const moxcore::utility::RecycledMemory::Ptr& buffer,
                            moxcore::threads::RecursiveMutexLock& lock);
  uint32_t GetNBytesToRead(moxcore::threads::RecursiveMutexLock& lock) const;

  moxcore::threads::RecursiveMutex mMutex;
  FileTransferIdentifier mFileTransferIdentifier;
  std::shared_ptr<Olm::AsyncFileReader> mReader;
  bool mOpened = false;
  uint64_t mFileOffset = 0;
  uint64_t mTotalFileSize = 0;
  moxcore::utility::RecycledMemory::Ptr mBuffer;
  // Each read gets a buffer no one else holds; chunks the sink and the
  // session are done with come back here.
  std::shared_ptr<moxcore::utility::RecycledMemoryPool> mBufferPool =
      moxcore::utility::RecycledMemoryPool::Create(4);
  GetBufferCompletion mFinishedFunction;
  std::optional<uint64_t> mSize;
  Olm::Result mResult = Olm::kSuccess;
};

// The reader's completion: context is the source that queued the read.
ZELMEDIA_EXPORT void AsyncIOCompletionRoutine(const std::shared_ptr<void>& context,
                                              uint32_t bytesRead, Olm::Result error);

// The largest multiple of the alignment not above 512 KiB.
ZELMEDIA_EXPORT uint32_t GetNBytesToRead(uint32_t alignment);

}  // namespace ZelMedia
