#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "moxcore/threads/Executor.h"
#include "olm/Result.h"

namespace ZelCodec {

// The process-wide codec switches of the debug database. Each value is one
// atomic word; a refresh reads the database only when its change count moved.
class CodecSettings {
 public:
  static void Refresh();

  static int32_t DCTMaxThread() { return sDCTMaxThread.load(std::memory_order_relaxed); }
  static int32_t DCTEncoderMBAFF() { return sDCTEncoderMBAFF.load(std::memory_order_relaxed); }
  static int32_t DCTDecoderOverlay() { return sDCTDecoderOverlay.load(std::memory_order_relaxed); }
  static int32_t PCMMaxThread() { return sPCMMaxThread.load(std::memory_order_relaxed); }
  // Stored for completeness; no codec decision reads it.
  static bool H264CudaEnabled() { return sH264CudaEnabled.load(std::memory_order_relaxed); }

  // Reads an int the way an input stream does: leading blanks, an optional
  // sign, digits up to the first other character. No number gives 0; a number
  // out of range saturates.
  static int32_t ParseInteger(std::string_view text);
  // "true" is true; everything else false.
  static bool ParseBoolean(std::string_view text);

 private:
  static std::atomic<int32_t> sDCTMaxThread, sDCTEncoderMBAFF, sDCTDecoderOverlay, sPCMMaxThread;
  static std::atomic<bool> sH264CudaEnabled;
  static std::atomic<uint32_t> sLastChangeCount;
};

// Worker count and executor of a DCT or PCM object: below 2 one worker and no
// executor, else the executor's thread count capped at maxThread.
void SetUpWorkers(int32_t maxThread, int32_t* workerCount,
                  moxcore::threads::AsyncExecutorPtr* executor);

// Runs an engine's pieces: piece(worker) returns 0 for one piece done, noMore
// when none is left, or a failure. One worker runs serially on the caller's
// thread; more run one task per worker index on the CPU pool. A failing task
// does not stop the others. 0, or 0xA00F0001 when any piece failed.
Olm::Result RunEnginePieces(int32_t workerCount, const std::function<Olm::Result(int32_t)>& piece,
                            Olm::Result noMore);

}  // namespace ZelCodec
