/*
 * Counts the cost of received messages waiting to be processed and pauses a session's reads while
 * too much is waiting. Take adds a message's cost and returns a Charge; releasing or destroying
 * that Charge hands the same cost to Give, which subtracts it and may resume reads. The bound's
 * mutex guards its count and paused flag, while the peak is one atomic shared by the whole
 * process.
 */
#include "cluster/ReceivedWorkBound.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "cluster/RepeatedTrace.h"
#include "moxcore/debug/DebugDatabase.h"

namespace ZelMedia {
namespace {

constexpr uint64_t kDefaultMaxBytes = uint64_t(64) << 20;
// The task, its closure and the shared vector's own bookkeeping: a flood of
// tiny messages is bounded by what it really holds, not by its bytes alone.
constexpr uint64_t kTaskOverhead = 512;

std::atomic<uint64_t> sPeak{0};

}  // namespace

uint64_t ReceivedWorkBound::MaxBytesSetting() {
  std::string text = moxcore::debug::DebugDatabase::Instance()->GetEntry(
      "ZelC.MaxQueuedReceiveWorkBytes", std::to_string(kDefaultMaxBytes));
  // Text without a leading number parses as 0, so it falls back to the default just as zero and
  // negative values do.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return v > 0 ? uint64_t(v) : kDefaultMaxBytes;
}

uint64_t ReceivedWorkBound::Cost(const moxtransport::ByteVector& bytes) {
  // Capacity, not size, is what the buffer occupies: 10 bytes in a 16-byte buffer cost 16 + 512 =
  // 528.
  return bytes.capacity() + kTaskOverhead;
}

std::shared_ptr<ReceivedWorkBound::Charge> ReceivedWorkBound::Take(
    const Ptr& bound, const moxtransport::SessionPtr& session,
    const moxtransport::ByteVector& bytes) {
  const uint64_t cost = Cost(bytes);
  bool paused = false;
  {
    std::lock_guard<std::mutex> lock(bound->mMutex);
    bound->mQueuedBytes += cost;
    uint64_t peak = sPeak.load();
    // A failed exchange reloads peak, so the loop ends once this count is stored or a peak at
    // least as high is found.
    while (bound->mQueuedBytes > peak && !sPeak.compare_exchange_weak(peak, bound->mQueuedBytes)) {
    }
    // Changed under the lock, so the session's last word is the bound's.
    if (!bound->mPaused && bound->mQueuedBytes >= bound->mMaxBytes / 2 && session) {
      // With a 64 MiB bound, reads pause at 32 MiB and Give resumes them at 16 MiB; the gap keeps
      // them from toggling on every message.
      bound->mPaused = true;
      session->SetReadPaused(true);
      paused = true;
    }
  }
  // Traced after the lock is dropped. Shifting by 11 halves the bound and converts it to KiB: 64
  // MiB prints 32768.
  if (paused)
    ZEL_TRACE_REPEATED("work bound reached", "ZelCluster", 5,
                       "A render-node session has " << (bound->mMaxBytes >> 11)
                                                    << " KiB of messages waiting; its reads pause");
  return std::make_shared<Charge>(bound, session, cost);
}

void ReceivedWorkBound::Give(const moxtransport::SessionPtr& session, uint64_t cost) {
  std::lock_guard<std::mutex> lock(mMutex);
  mQueuedBytes -= cost;
  if (mPaused && mQueuedBytes <= mMaxBytes / 4) {
    mPaused = false;
    if (session && !session->IsClosed()) session->SetReadPaused(false);
  }
}

uint64_t ReceivedWorkBound::GetQueuedBytes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueuedBytes;
}

bool ReceivedWorkBound::IsPaused() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPaused;
}

uint64_t ReceivedWorkBound::GetPeakBytesForTesting() { return sPeak.load(); }
void ReceivedWorkBound::ResetPeakForTesting() { sPeak.store(0); }

ReceivedWorkBound::Charge::Charge(Ptr bound, moxtransport::SessionPtr session, uint64_t cost)
    : mBound(std::move(bound)), mSession(std::move(session)), mCost(cost) {}

ReceivedWorkBound::Charge::~Charge() { Release(); }

void ReceivedWorkBound::Charge::Release() {
  // The destructor also calls Release, so this check keeps an explicitly released cost from being
  // subtracted twice, which could wrap the unsigned count.
  if (mReleased) return;
  mReleased = true;
  mBound->Give(mSession, mCost);
}

}  // namespace ZelMedia
