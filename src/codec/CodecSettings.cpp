/*
 * Keeps codec tuning values in static atomics, refreshed from the debug database when its change
 * count moves, and runs engine work on one or several workers. A codec can size its pool with
 * SetUpWorkers and pass the resulting count to RunEnginePieces.
 */
#include "codec/CodecSettings.h"

#include <algorithm>
#include <climits>
#include <string>

#include "moxcore/debug/DebugDatabase.h"

namespace ZelCodec {

// These starting values repeat the defaults in Refresh and must agree with them: while the
// database's change count is still 0, Refresh reads nothing and these remain in force.
std::atomic<int32_t> CodecSettings::sDCTMaxThread{4};
std::atomic<int32_t> CodecSettings::sDCTEncoderMBAFF{1};
std::atomic<int32_t> CodecSettings::sDCTDecoderOverlay{0};
std::atomic<int32_t> CodecSettings::sPCMMaxThread{4};
std::atomic<bool> CodecSettings::sH264CudaEnabled{false};
std::atomic<uint32_t> CodecSettings::sLastChangeCount{0};

namespace {
moxcore::debug::DebugDatabase* Database() {
  static moxcore::debug::DebugDatabase* db = moxcore::debug::DebugDatabase::Instance();
  return db;
}

// The default applies only to a missing entry; one that holds no number parses as 0.
int32_t ReadInteger(const char* key, int32_t def) {
  return CodecSettings::ParseInteger(Database()->GetEntry(key, std::to_string(def)));
}
}  // namespace

// Skips leading white space, takes one sign and stops at the first non-digit: "12abc" gives 12,
// "abc" gives 0. Values beyond 32 bits are clamped.
int32_t CodecSettings::ParseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Capping at 2147483648 keeps long digit strings from overflowing v, yet leaves it one above
    // INT32_MAX, so "-2147483648" still yields INT32_MIN.
    if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
  }
  if (negative) return v > int64_t(INT32_MAX) ? INT32_MIN : int32_t(-v);
  return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

bool CodecSettings::ParseBoolean(std::string_view text) { return text == "true"; }

void CodecSettings::Refresh() {
  const uint32_t count = Database()->GetChangeCount();
  if (sLastChangeCount.load(std::memory_order_relaxed) == count) return;
  // Stored before the entries are read, so a change that moves the count meanwhile makes the next
  // call read again.
  sLastChangeCount.store(count, std::memory_order_relaxed);
  sDCTMaxThread.store(ReadInteger("ZelCodec.DCTCodec.MaxThread", 4), std::memory_order_relaxed);
  sDCTEncoderMBAFF.store(ReadInteger("ZelCodec.DCTCodec.Encoder.MBAFF", 1),
                         std::memory_order_relaxed);
  sDCTDecoderOverlay.store(ReadInteger("ZelCodec.DCTCodec.Decoder.Overlay", 0),
                           std::memory_order_relaxed);
  sPCMMaxThread.store(ReadInteger("ZelCodec.PCMCodec.MaxThread", 4), std::memory_order_relaxed);
  sH264CudaEnabled.store(
      ParseBoolean(Database()->GetEntry("ZelCodec.H264Codec.CudaEnabled", "false")),
      std::memory_order_relaxed);
}

void SetUpWorkers(int32_t maxThread, int32_t* workerCount,
                  moxcore::threads::AsyncExecutorPtr* executor) {
  *workerCount = 1;
  executor->reset();
  if (maxThread < 2) return;
  *executor = moxcore::threads::CreateCPUBoundExecutor();
  // With maxThread 4, a pool of 8 gives 4 workers, a pool of 2 gives 2, and a missing executor
  // gives 1.
  int32_t threads = *executor ? (*executor)->GetThreadCount() : 1;
  if (threads < 1) threads = maxThread;  // an unbounded pool
  *workerCount = std::min(threads, maxThread);
}

// Each worker calls piece with its own index until the engine runs out, so piece must tolerate
// concurrent calls when workerCount is 2 or more.
Olm::Result RunEnginePieces(int32_t workerCount, const std::function<Olm::Result(int32_t)>& piece,
                            Olm::Result noMore) {
  std::atomic<Olm::Result> result{Olm::kSuccess};
  auto task = [&](int worker) {
    for (;;) {
      Olm::Result r;
      try {
        r = piece(worker);
      } catch (...) {
        r = Olm::kResultFailure;
      }
      // Tested before the sign, so a negative noMore code counts as the normal end and not as an
      // error.
      if (r == noMore) return;
      if (r < 0) {
        // Stops this worker only; the others go on until their own calls end.
        result.store(r, std::memory_order_relaxed);
        return;
      }
      // Any other status would repeat forever; the engine has nothing more.
      if (r != Olm::kSuccess) return;
    }
  };
  if (workerCount < 2)
    task(0);
  else
    moxcore::threads::ExecuteCPUBoundTaskOnAllProcessors(task, workerCount);
  // The particular error code is not passed on: a recorded failure comes back as kResultFailure.
  return result.load() < 0 ? Olm::kResultFailure : Olm::kSuccess;
}

}  // namespace ZelCodec
