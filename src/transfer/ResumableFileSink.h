#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Export.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/utility/BinaryCopier.h"
#include "olm/MixHash.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/FileContentHasher.h"
#include "transfer/ResumeRecord.h"
#include "transfer/TransferTestHooks.h"

namespace ZelMedia::internal {

// Writes one upload into its destination from the answered offset on, and
// keeps the destination's resume record while the file is partial, so that a
// later resume can trust the prefix by its content.
class ZELMEDIA_EXPORT ResumableFileSink : public moxcore::utility::IBinarySink,
                                          public ForceErrorMixin {
 public:
  static constexpr uint64_t kCheckpointBytes = uint64_t(64) << 20;

  struct Settings {
    moxcore::filesupport::File file;  // empty path: the sink fails
    uint64_t offset = 0;
    uint64_t bytesToWrite = 0;
    // The hash state of the first offset bytes when a record vouched for
    // them; otherwise they are read back and hashed.
    std::optional<Olm::HashValue> prefixState;
    moxcore::filesupport::File recordFile;
    std::string dest;
  };

  static std::shared_ptr<ResumableFileSink> Create(const Settings& settings);
  ~ResumableFileSink() override;

  void PutBufferAsync(const moxcore::utility::RecycledMemory::Ptr& buffer,
                      const PutBufferCompletion& completion) override;
  void SetSize(uint64_t size) override;
  void Finished(FinishedSinkState state) override;

  // Stops taking bytes and leaves a record for what reached the disk; waits
  // for a write in hand, so nothing is appended once it returns.
  void Close();

  uint64_t GetBytesWritten();

 private:
  explicit ResumableFileSink(const Settings& settings);
  void Open(moxcore::threads::RecursiveMutexLock& lock);
  bool HashPrefix(moxcore::threads::RecursiveMutexLock& lock);
  bool Checkpoint(moxcore::threads::RecursiveMutexLock& lock);
  bool Complete(moxcore::threads::RecursiveMutexLock& lock);

  moxcore::threads::RecursiveMutex mMutex;
  Settings mSettings;
  std::shared_ptr<BinaryFileSink> mSink;
  FileContentHasher mHasher;
  bool mFailed = false;
  bool mClosed = false;
  uint64_t mWritten = 0;
  uint64_t mSinceCheckpoint = 0;
};

}  // namespace ZelMedia::internal
