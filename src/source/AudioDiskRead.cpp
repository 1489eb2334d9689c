/*
 * Turns a cache read that may finish in the background into a call that waits for a limited time.
 * Both the immediate and the pending answer run the same completion, which fills a shared holder
 * and opens its gate; the caller then copies the result out under the lock.
 */
#include "source/AudioDiskRead.h"

#include <mutex>

#include "moxcore/threads/Gate.h"

namespace ZelMedia {

namespace {

struct Holder {
  std::mutex mutex;
  moxcore::threads::OpenOnceGate gate;
  bool done = false;
  Olm::Result result = Olm::kResultNotFound;
  Kw::RecycledMemory::Ptr bytes;
};

}  // namespace

DiskCacheReadResult ReadDiskCacheItem(const Kw::DataCachePtr& cache, const Kw::ImmutableString& key,
                                      const Kw::ImmutableString& subKey, int64_t timeoutMs,
                                      DiskCacheArrival onArrival) {
  DiskCacheReadResult out;
  if (!cache) return out;
  // The completion captures this pointer by value, so the holder outlives a caller that timed out.
  auto holder = std::make_shared<Holder>();
  auto completion = [holder, onArrival = std::move(onArrival)](
                        Olm::Result r, const Kw::ImmutableString& k, const Kw::ImmutableString& s,
                        const Kw::RecycledMemory::Ptr& bytes) {
    if (onArrival) onArrival(r, k, s, bytes);
    {
      std::lock_guard<std::mutex> lock(holder->mutex);
      holder->done = true;
      holder->result = r;
      holder->bytes = bytes;
    }
    // Opened after the fields are set and the lock is released, so a woken waiter finds a finished
    // result.
    holder->gate.Open();
  };
  Kw::RecycledMemory::Ptr atHand;
  out.answer = cache->Read(key, subKey, atHand, completion);
  if (out.answer == Kw::kDataCacheReadCompleted) {
    completion(out.answer, key, subKey, atHand);
  } else if (out.answer == Kw::kDataCacheReadPending) {
    holder->gate.Wait(timeoutMs);
  } else {
    return out;
  }
  std::lock_guard<std::mutex> lock(holder->mutex);
  // Testing done rather than the wait's outcome also accepts a result that lands just after the
  // timeout. If there is none, answer stays kDataCacheReadPending and arrived stays false.
  if (holder->done) {
    out.arrived = true;
    out.answer = holder->result;
    out.bytes = holder->bytes;
  }
  return out;
}

}  // namespace ZelMedia
