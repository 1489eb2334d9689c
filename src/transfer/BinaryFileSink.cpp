/*
 * Writes a stream of buffers to a file on disk, either appending or resuming at a given offset.
 * Both Create overloads go through Open, which makes missing folders and opens the handle;
 * PutBufferAsync then writes the buffers in call order, and a null buffer ends the stream with a
 * sync and a close. mResult links the steps: a failure stays there, makes later buffers fail at
 * once and is what GetResult returns. One recursive mutex guards the handle and mResult.
 */
#include "transfer/BinaryFileSink.h"

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ZelMedia {

using moxcore::filesupport::Dir;
using moxcore::filesupport::DirectoryException;
using moxcore::filesupport::File;
using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

namespace {
const ImmutableString kTextDiskFull("Disk Full");
const ImmutableString kTextFileNotFound("File not found");
const ImmutableString kTextPathNotFound("Path not found");
const ImmutableString kTextAccessDenied("Access Denied");
const ImmutableString kTextFileInUse("File in use");
const ImmutableString kTextFileExists("File already exists");
const ImmutableString kTextUnknown("Unknown IO error");
}  // namespace

// Used for trace texts. kResultFailure has no case of its own, so an offset refused in Open is
// traced as "Unknown IO error".
ImmutableString IOResultText(Olm::Result result) {
  switch (result) {
    case Olm::kResultDiskFull:
      return kTextDiskFull;
    case Olm::kResultNotFound:
      return kTextFileNotFound;
    case Olm::kResultPathNotFound:
      return kTextPathNotFound;
    case Olm::kResultAccessDenied:
      return kTextAccessDenied;
    case Olm::kResultFileInUse:
      return kTextFileInUse;
    case Olm::kResultFileExists:
      return kTextFileExists;
    default:
      return kTextUnknown;
  }
}

// Works from the top down by recursing first: for /a/b/c with only /a present, it creates /a/b and
// then /a/b/c. An exception from a parent's Create passes through the outer calls, so the folders
// below are not tried.
void CreateMissingDirectories(const Dir& dir) {
  if (dir.Exists()) return;
  Dir parent = dir.Parent();
  // The empty path and the root are their own parent: there the chain stops,
  // and Create below fails instead of recursing for ever.
  const bool hasParent =
      !dir.NativePath().empty() && parent.NativePath() != dir.NativePath();
  if (hasParent && !parent.Exists()) CreateMissingDirectories(parent);
  dir.Create();
}

BinaryFileSink::BinaryFileSink(const File& file) : mFile(file) {}

BinaryFileSink::~BinaryFileSink() = default;

// The sink is returned even when opening failed; ask GetResult to find out. An existing file is
// kept and appended to.
std::shared_ptr<BinaryFileSink> BinaryFileSink::Create(const File& file) {
  std::shared_ptr<BinaryFileSink> sink(new BinaryFileSink(file));
  sink->Open(false, 0);
  return sink;
}

// An offset of 0 is not the same as leaving it out: it empties an existing file, where the other
// overload appends to it.
std::shared_ptr<BinaryFileSink> BinaryFileSink::Create(const File& file, uint64_t startOffset) {
  std::shared_ptr<BinaryFileSink> sink(new BinaryFileSink(file));
  sink->Open(true, startOffset);
  return sink;
}

void BinaryFileSink::Open(bool hasStartOffset, uint64_t startOffset) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSink::BinaryFileSink");
  const std::string path = moxcore::utility::UTF16to8(mFile.FullPath());
  try {
    CreateMissingDirectories(mFile.Parent());
  } catch (const DirectoryException& e) {
    // The file's creation below fails too, and that failure is kept.
    MOX_TRACE("BinaryFileSink", 5, "Failed to create the folder of " << path << ": " << e.what());
  }
  const bool exists = mFile.Exists();
  // Resuming past byte 0 needs the earlier bytes, so a missing file is refused before Create can
  // leave an empty one behind. With offset 0 a new file is fine.
  if (hasStartOffset && !exists && startOffset > 0) {
    mResult = Olm::kResultFailure;
    MOX_TRACE("BinaryFileSink", 5,
              "Failed to create file " << path << " (Error: " << IOResultText(mResult).UTF8()
                                       << ")");
    return;
  }
  mResult = mFileHandle.Create(
      mFile.FullPath(), Olm::kFileAccess_Write, Olm::kFileShareMode_None,
      exists ? Olm::kFileCreateDisposition_OpenExisting : Olm::kFileCreateDisposition_CreateNew,
      Olm::kFileAttributes_Normal, false);
  if (Olm::ResultFailed(mResult)) {
    MOX_TRACE("BinaryFileSink", 5,
              "Failed to create file " << path << " (Error: " << IOResultText(mResult).UTF8()
                                       << ")");
    return;
  }
  if (hasStartOffset) {
    // All bytes before the offset must already be there: for offset 1000, a file of 800 bytes is
    // refused and one of 1500 is cut to 1000. A negative size counts as 0; cast directly to
    // uint64_t it would become huge and pass the check.
    if (exists && uint64_t(std::max<int64_t>(mFileHandle.GetSize(), 0)) < startOffset) {
      mResult = Olm::kResultFailure;
    } else {
      // Cutting first removes old bytes past the offset, which would otherwise remain at the end
      // if the new data were shorter.
      mResult = mFileHandle.Truncate(startOffset);
      if (Olm::ResultSucceeded(mResult))
        mResult = mFileHandle.SetFilePointer(int64_t(startOffset), Olm::kFilePointerMoveMethod_Begin);
    }
    if (Olm::ResultFailed(mResult))
      MOX_TRACE("BinaryFileSink", 5,
                "Failed to resume file " << path << " at " << startOffset
                                         << " (Error: " << IOResultText(mResult).UTF8() << ")");
    return;
  }
  if (exists) mResult = mFileHandle.SetFilePointer(0, Olm::kFilePointerMoveMethod_End);
}

// Despite the name, the work is done and completion is called before this returns. The mutex is
// still held then: completion may call back into the sink on the same thread, while other threads
// wait.
void BinaryFileSink::PutBufferAsync(const RecycledMemory::Ptr& buffer,
                                    const PutBufferCompletion& completion) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSink::PutBufferAsync");
  SinkState state = kSinkState_OK;
  // A sink that failed earlier also takes this branch for the closing null buffer, so the handle
  // is neither synced nor closed here; Finished closes it.
  if (Olm::ResultFailed(mResult) || ShouldForceError()) {
    MOX_TRACE("BinaryFileSink", 5,
              "Failed to put buffer to file " << moxcore::utility::UTF16to8(mFile.FullPath()));
    state = kSinkState_Failed;
  } else if (!buffer) {
    // Done only once the bytes are on the disk: the receiver reports the file
    // finished on this answer.
    mResult = mFileHandle.SyncData();
    if (Olm::ResultFailed(mResult)) {
      MOX_TRACE("BinaryFileSink", 5,
                "Failed to sync file " << moxcore::utility::UTF16to8(mFile.FullPath())
                                       << ". Olm::Result = " << mResult);
      state = kSinkState_Failed;
    }
    mFileHandle.Close();
  } else {
    // A buffer without data is passed on as size 0, which writes nothing and still answers
    // kSinkState_OK. WriteData reports only through mResult, which was good on entry, so a failure
    // seen below comes from this write.
    WriteData(mFileHandle, buffer->GetData(), buffer->GetData() ? buffer->GetSize() : 0, lock);
    if (Olm::ResultFailed(mResult)) state = kSinkState_Failed;
  }
  if (completion) completion(state);
}

// The unnamed lock parameter makes the caller show that it holds the mutex, since mResult is
// changed here.
void BinaryFileSink::WriteData(Olm::File& file, const uint8_t* data, uint64_t size,
                               RecursiveMutexLock&) {
  if (size == 0) return;
  size_t written = 0;
  Olm::Result r = file.Write(data, size_t(size), &written);
  const std::string path = moxcore::utility::UTF16to8(mFile.FullPath());
  if (Olm::ResultFailed(r)) {
    MOX_TRACE("BinaryFileSink", 5,
              "Failed to write data to file " << path << ". Olm::Result = " << r);
    // Set only on failure, so a good write never replaces an earlier result.
    mResult = r;
  } else if (written != size) {
    MOX_TRACE("BinaryFileSink", 5,
              "Failed to write data to file " << path << ". numberOfBytesWritten = " << written
                                              << ", inDataSize = " << size);
    // A short write counts as failure although Write itself succeeded: 4096 of 65536 bytes would
    // leave a gap before the next buffer. This also catches a size that the cast to size_t has cut
    // down.
    mResult = Olm::kResultFailure;
  }
}

// The announced size is ignored; the file grows as buffers arrive.
void BinaryFileSink::SetSize(uint64_t) {}

// Closes without syncing, whatever the state passed in, and leaves mResult as it was; the sync
// belongs to the null buffer in PutBufferAsync.
void BinaryFileSink::Finished(FinishedSinkState) {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSink::Finished");
  mFileHandle.Close();
}

// A failure here goes to the caller only. It is not stored in mResult, so later buffers are still
// written.
Olm::Result BinaryFileSink::SyncData() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSink::SyncData");
  if (Olm::ResultFailed(mResult)) return mResult;
  return mFileHandle.SyncData();
}

Olm::Result BinaryFileSink::GetResult() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSink::GetResult");
  return mResult;
}

}  // namespace ZelMedia
