/*
 * Writes a file's announced bytes through an inner file sink and keeps a record from which a
 * broken transfer can go on. Opening hashes the bytes already there and writes a first record;
 * each buffer then feeds the inner sink and the hash, with checkpoints along the way. A null
 * buffer ends the file: its size is checked and the record removed. A failure or an early close
 * tries to save a last record instead, and mFailed and mClosed stop later writes.
 */
#include "transfer/ResumableFileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ZelMedia::internal {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::RecycledMemory;

// A sink is returned even when opening failed; mFailed then makes the first PutBufferAsync report
// it.
std::shared_ptr<ResumableFileSink> ResumableFileSink::Create(const Settings& settings) {
  std::shared_ptr<ResumableFileSink> sink(new ResumableFileSink(settings));
  RecursiveMutexLock lock(sink->mMutex, "ZelMedia::internal::ResumableFileSink::Create");
  sink->Open(lock);
  return sink;
}

ResumableFileSink::ResumableFileSink(const Settings& settings) : mSettings(settings) {}

ResumableFileSink::~ResumableFileSink() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::internal::ResumableFileSink::~ResumableFileSink");
  if (!mClosed && !mFailed && mSink) Checkpoint(lock);
}

void ResumableFileSink::Open(RecursiveMutexLock& lock) {
  const std::string path = moxcore::utility::UTF16to8(mSettings.file.FullPath());
  if (path.empty()) {
    MOX_TRACE("FileTransferReceiver", 5, "No destination file: the sink fails");
    mFailed = true;
    return;
  }
  mSink = BinaryFileSink::Create(mSettings.file, mSettings.offset);
  if (Olm::ResultFailed(mSink->GetResult())) {
    mFailed = true;
    return;
  }
  if (!HashPrefix(lock)) {
    mFailed = true;
    return;
  }
  // The record goes down before the first byte, so a crash in the middle of
  // the file still leaves a prefix that a resume can check.
  if (!Checkpoint(lock)) mFailed = true;
}

bool ResumableFileSink::HashPrefix(RecursiveMutexLock&) {
  const uint64_t offset = mSettings.offset;
  // A saved hash state that fits the offset spares reading the prefix; otherwise the hash is
  // rebuilt from the file itself.
  if (mSettings.prefixState && mHasher.Restore(*mSettings.prefixState, offset)) return true;
  mHasher = FileContentHasher();
  if (offset == 0) return true;
  const std::string path = moxcore::utility::UTF16to8(mSettings.file.FullPath());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t left = offset;
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), size_t(std::min<uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    // An early end leaves a remainder, so a file shorter than the offset is refused.
    if (n <= 0) break;
    mHasher.Update(buffer.data(), size_t(n));
    left -= uint64_t(n);
  }
  ::close(fd);
  if (left != 0) MOX_TRACE("FileTransferReceiver", 5, "Could not read back the prefix of " << path);
  return left == 0;
}

bool ResumableFileSink::Checkpoint(RecursiveMutexLock&) {
  if (!mSink) return false;
  // Data is synced before the record is written, so that the record does not claim bytes a crash
  // could still lose. The size recorded is the hasher's aligned count, not mWritten.
  if (Olm::ResultFailed(mSink->SyncData())) return false;
  ResumeRecord record;
  record.dest = mSettings.dest;
  record.size = mHasher.GetAlignedByteCount();
  record.hash = mHasher.GetAlignedState();
  mSinceCheckpoint = 0;
  return WriteResumeRecord(mSettings.recordFile, record);
}

bool ResumableFileSink::Complete(RecursiveMutexLock&) {
  // For an offset of 400 and 600 announced bytes the file must be 1000 long. On a mismatch the
  // record stays.
  const uint64_t expected = mSettings.offset + mSettings.bytesToWrite;
  if (mSettings.file.Size(0) != expected) {
    MOX_TRACE("FileTransferReceiver", 5,
              "The destination holds " << mSettings.file.Size(0) << " bytes, not " << expected);
    return false;
  }
  return RemoveResumeRecord(mSettings.recordFile);
}

void ResumableFileSink::PutBufferAsync(const RecycledMemory::Ptr& buffer,
                                       const PutBufferCompletion& completion) {
  SinkState state = kSinkState_OK;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::internal::ResumableFileSink::PutBufferAsync");
    if (mFailed || mClosed || ShouldForceError()) {
      state = kSinkState_Failed;
    } else {
      const size_t size = buffer && buffer->GetData() ? buffer->GetSize() : 0;
      // Checked before writing: with 600 announced and 500 written, a buffer of 101 is refused and
      // reaches neither file nor hash.
      if (buffer && mWritten + size > mSettings.bytesToWrite) {
        MOX_TRACE("FileTransferReceiver", 5, "More bytes than announced for " << mSettings.dest);
        state = kSinkState_Failed;
      } else {
        // The file sink answers at once; its sync on the end buffer makes the
        // file durable before the record goes.
        mSink->PutBufferAsync(buffer, [&state](SinkState s) { state = s; });
        if (state == kSinkState_OK && buffer) {
          mHasher.Update(buffer->GetData(), size);
          mWritten += size;
          mSinceCheckpoint += size;
          if (mSinceCheckpoint >= kCheckpointBytes && !Checkpoint(lock)) state = kSinkState_Failed;
        } else if (state == kSinkState_OK && !buffer) {
          // Set before Complete, so that a failed completion does not write a fresh checkpoint
          // below.
          mClosed = true;
          if (!Complete(lock)) state = kSinkState_Failed;
        }
      }
      if (state != kSinkState_OK && !mFailed) {
        mFailed = true;
        if (!mClosed) Checkpoint(lock);
      }
    }
  }
  // Called after this method's lock is released, so the completion does not run under it.
  if (completion) completion(state);
}

void ResumableFileSink::SetSize(uint64_t) {}

void ResumableFileSink::Finished(FinishedSinkState) { Close(); }

// After a normal end mClosed is already set, so this does nothing and the removed record is not
// written again.
void ResumableFileSink::Close() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::internal::ResumableFileSink::Close");
  if (mClosed) return;
  mClosed = true;
  if (!mFailed && mSink) Checkpoint(lock);
  if (mSink) mSink->Finished(kFinishedSinkState_Cancelled);
}

uint64_t ResumableFileSink::GetBytesWritten() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::internal::ResumableFileSink::GetBytesWritten");
  return mWritten;
}

}  // namespace ZelMedia::internal
