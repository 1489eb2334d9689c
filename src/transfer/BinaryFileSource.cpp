/*
 * Serves a local file range one chunk per request, each read starting where the last one ended.
 * GetBufferAsync stores the caller's completion, opens the file on the first request that has
 * bytes to read, and queues a read; AsyncIOCompletionRoutine then passes the result to
 * ReadFinished, which moves the offset on and answers through CallFinishedFunction. The end is
 * reported as an OK state with a null buffer, a failure as the failed state. One completion and
 * one buffer are stored, so a caller has to wait for its answer before asking again. The recursive
 * mutex is held while the completion runs, which lets it request the next chunk directly.
 */
#include "transfer/BinaryFileSource.h"

#include <boost/thread/thread.hpp>
#include <exception>
#include <string>

#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::RecycledMemory;

namespace {
constexpr uint32_t kMaxReadBytes = 0x80000;

// The condition is only text for the report and is not evaluated, so callers do their own test and
// still have to handle the failure afterwards.
void Assert(const char* condition, const std::string& message, const char* function, int line) {
  moxcore::debug::ReportAssertion({condition, message, __FILE__, line, function});
}
}  // namespace

uint32_t GetNBytesToRead(uint32_t alignment) {
  // Zero would divide by zero below, and an alignment above the maximum would round down to no
  // bytes at all.
  if (alignment == 0 || alignment > kMaxReadBytes) return kMaxReadBytes;
  // Integer division drops the remainder: 4096 gives the full 524288, while 3000 gives 174 * 3000
  // = 522000.
  return kMaxReadBytes / alignment * alignment;
}

std::shared_ptr<BinaryFileSource> BinaryFileSource::Create(const moxcore::filesupport::Dir& root,
                                                           const FileTransferIdentifier& identifier,
                                                           std::optional<uint64_t> size,
                                                           uint64_t offset) {
  (void)root;
  // The constructor is private, so make_shared cannot be used. Shared ownership is required
  // because GetBufferAsync calls shared_from_this.
  return std::shared_ptr<BinaryFileSource>(new BinaryFileSource(identifier, size, offset));
}

// mTotalFileSize is the absolute end position, not a length: offset 1000 with size 500 ends at
// 1500.
BinaryFileSource::BinaryFileSource(const FileTransferIdentifier& identifier,
                                   std::optional<uint64_t> size, uint64_t offset)
    : mFileTransferIdentifier(identifier),
      mFileOffset(offset),
      mTotalFileSize(size ? offset + *size : identifier.GetFileSize()),
      mSize(size) {
  MOX_TRACE("BinaryFileSource", 6,
            "BinaryFileSource::BinaryFileSource: File " << identifier.GetFilePath() << ", Offset: "
                                                        << offset << ", Total Size: "
                                                        << mTotalFileSize);
}

BinaryFileSource::~BinaryFileSource() = default;

// Gives the size passed to Create, which stays empty when the range runs to the identifier's size.
std::optional<uint64_t> BinaryFileSource::GetSize() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSource::GetSize");
  return mSize;
}

uint32_t BinaryFileSource::GetNBytesToRead(RecursiveMutexLock&) const {
  uint32_t n = ZelMedia::GetNBytesToRead(mReader ? mReader->GetReadAlignment() : 4096);
  // Never past the range: a file that grew since it was listed must not send
  // bytes the receiver would write into this file or the next.
  uint64_t left = mTotalFileSize > mFileOffset ? mTotalFileSize - mFileOffset : 0;
  // The cast cannot truncate, since left is below n here. With an end of 1000000 and an offset of
  // 524288, the last read asks for 475712 bytes.
  return left < n ? uint32_t(left) : n;
}

void BinaryFileSource::GetBufferAsync(const GetBufferCompletion& completion) {
  static const char* const kFunction = "ZelMedia::BinaryFileSource::GetBufferAsync";
  RecursiveMutexLock lock(mMutex, kFunction);
  if (!completion)
    Assert("inFinishedFunction", "FinishedFunction is empty. This should never happen!", kFunction,
           __LINE__);
  mFinishedFunction = completion;
  // Reached, for example, when no size was given and the offset is 500 in a file listed with 300
  // bytes.
  if (mFileOffset > mTotalFileSize) {
    Assert("false", "mFileOffset > mTotalFileSize", kFunction, __LINE__);
    mResult = Olm::kResultFailure;
    ReadFinished(0, Olm::kResultFailure);
    return;
  }
  // Tested before opening, so an empty range ends without touching the file or checking its
  // identity.
  if (mFileOffset == mTotalFileSize) {
    MOX_TRACE("BinaryFileSource", 6,
              "GetBufferAsync: File read completed for " << mFileTransferIdentifier.GetFilePath());
    mResult = Olm::kSuccess;
    ReadFinished(0, Olm::kSuccess);
    return;
  }
  EnsureFileOpen(lock);
  if (Olm::ResultSucceeded(mResult) && mOpened) {
    uint32_t n = GetNBytesToRead(lock);
    // Kept in a member because the read fills this memory after the function has returned;
    // ReadFinished takes it from there.
    mBuffer = mBufferPool->Get(n);
    MOX_TRACE("BinaryFileSource", 6,
              "GetBufferAsync: File " << mFileTransferIdentifier.GetFilePath()
                                      << ", Offset: " << mFileOffset << ", Bytes to read: " << n);
    // The request holds the source until its completion has run.
    mResult = mReader->QueueReadRequest(mFileOffset, n, mBuffer->GetData(),
                                        &AsyncIOCompletionRoutine, shared_from_this());
    if (Olm::ResultSucceeded(mResult)) return;
  }
  Assert("false", "Failed to process GetBufferAsync!", kFunction, __LINE__);
  // Answers on the calling thread with mMutex still held; ReadFinished locks it again, which needs
  // the mutex to be recursive.
  ReadFinished(0, mResult);
}

void BinaryFileSource::EnsureFileOpen(RecursiveMutexLock&) {
  // The identity check therefore runs once per opened reader, not per chunk. A failed open also
  // leaves mReader set, so later requests fail with the stored result instead of trying again.
  if (mReader) return;
  FileTransferProtocol::ZelFileTransferItem item(mFileTransferIdentifier.GetFilePath(),
                                                 moxcore::utility::ImmutableString(), false);
  FileTransferIdentifier now(item);
  if (now == mFileTransferIdentifier) {
    mReader = Olm::AsyncFileReader::Create();
    mResult = mReader->Open(moxcore::utility::UTF8to16(mFileTransferIdentifier.GetFilePath()));
    if (Olm::ResultSucceeded(mResult)) mOpened = true;
  } else {
    // Changed or gone since it was listed; checked again on the next request.
    mResult = Olm::kResultFailure;
  }
}

void BinaryFileSource::ReadFinished(uint32_t bytesRead, Olm::Result error) {
  static const char* const kFunction = "ZelMedia::BinaryFileSource::ReadFinished";
  auto delay = GetDelay();
  // Waits before locking, so a delayed completion on the reader's thread does not block other
  // users of the source.
  if (delay.total_microseconds() > 0) boost::this_thread::sleep(delay);
  RecursiveMutexLock lock(mMutex, kFunction);
  if (error >= 0 && !ShouldForceError()) {
    if (bytesRead == 0) {
      MOX_TRACE("BinaryFileSource", 6,
                "ReadFinished: No Bytes to read for file " << mFileTransferIdentifier.GetFilePath());
      CallFinishedFunction(kSourceState_OK, nullptr, lock);
      return;
    }
    // Emptied before the completion runs, because a nested request stores its own buffer in
    // mBuffer.
    RecycledMemory::Ptr buffer = std::move(mBuffer);
    // A short read trims the buffer: 1000 bytes read into 524288 leaves a size of 1000.
    if (buffer && bytesRead != buffer->GetSize()) buffer->SetSize(bytesRead);
    MOX_TRACE("BinaryFileSource", 6,
              "ReadFinished: Read " << bytesRead << " Bytes from file "
                                    << mFileTransferIdentifier.GetFilePath());
    // Must precede the call below, as a request made inside it reads from the new offset.
    mFileOffset += bytesRead;
    CallFinishedFunction(kSourceState_OK, buffer, lock);
    return;
  }
  Assert("false",
         "ReadFinished: Failed with error " + std::to_string(error) + ", " +
             mFileTransferIdentifier.GetFilePath(),
         kFunction, __LINE__);
  // The offset is left alone, so a failed read does not skip any bytes.
  mBuffer.reset();
  CallFinishedFunction(kSourceState_Failed, nullptr, lock);
}

void BinaryFileSource::CallFinishedFunction(SourceState state, const RecycledMemory::Ptr& buffer,
                                            RecursiveMutexLock&) {
  static const char* const kFunction = "ZelMedia::BinaryFileSource::CallFinishedFunction";
  if (!mFinishedFunction) {
    Assert("mFinishedFunction",
           "CallFinishedFunction called with empty finished function! This should never happen!",
           kFunction, __LINE__);
    return;
  }
  // Taken out first: a request made from inside the call is kept.
  GetBufferCompletion fn = std::move(mFinishedFunction);
  // Cleared explicitly instead of relying on the state a move leaves behind; the check above
  // depends on it being empty.
  mFinishedFunction = nullptr;
  try {
    fn(state, buffer);
  } catch (const std::exception& e) {
    Assert("false", std::string("Failed to call FinishedFunction due to an exception: ") + e.what(),
           kFunction, __LINE__);
  }
}

void BinaryFileSource::Finished(FinishedSourceState) {
  std::shared_ptr<Olm::AsyncFileReader> reader;
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::BinaryFileSource::Finished");
    // mReader stays set, so EnsureFileOpen will not reopen the file, and this flag keeps
    // GetBufferAsync from queueing reads on the closed reader.
    mOpened = false;
    reader = mReader;
  }
  // Outside the lock: a read completion that may still run needs it.
  if (reader) reader->Close();
}

void AsyncIOCompletionRoutine(const std::shared_ptr<void>& context, uint32_t bytesRead,
                              Olm::Result error) {
  // The cast is valid only because GetBufferAsync passed a pointer of exactly this type as the
  // context.
  auto source = std::static_pointer_cast<BinaryFileSource>(context);
  if (!source) return;
  try {
    source->ReadFinished(bytesRead, error);
  } catch (const std::exception& e) {
    Assert("false", std::string("Failed to finish read due to an exception: ") + e.what(),
           "ZelMedia::AsyncIOCompletionRoutine", __LINE__);
  }
}

}  // namespace ZelMedia
