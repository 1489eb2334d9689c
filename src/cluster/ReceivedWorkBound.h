#pragma once
// What one session's messages have queued on the cluster's executor, counted
// in bytes. At half the bound the session stops reading, so TCP holds the
// node back, until the work has drained to a quarter of it. The other half is
// for what the transport had read by then and still hands over: its share of
// the bound, which costs up to four times as much here for tiny messages.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Export.h"
#include "moxtransport/Session.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT ReceivedWorkBound {
 public:
  using Ptr = std::shared_ptr<ReceivedWorkBound>;

  // One queued message's share of the bound. It is given back when released,
  // or when the task holding it goes unrun.
  class ZELMEDIA_EXPORT Charge {
   public:
    Charge(Ptr bound, moxtransport::SessionPtr session, uint64_t cost);
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    void Release();

   private:
    Ptr mBound;
    moxtransport::SessionPtr mSession;
    uint64_t mCost;
    bool mReleased = false;
  };

  // "ZelC.MaxQueuedReceiveWorkBytes", 64 MiB unless set.
  static uint64_t MaxBytesSetting();
  // What queuing a message costs: its buffer and the task that carries it.
  static uint64_t Cost(const moxtransport::ByteVector& bytes);
  // What the session's transport may hold read and not yet handed over.
  static uint64_t TransportShare(uint64_t maxBytes) { return maxBytes / 8; }

  explicit ReceivedWorkBound(uint64_t maxBytes) : mMaxBytes(maxBytes) {}
  // Counts a message about to be queued; pauses the session's reads at half
  // the bound.
  static std::shared_ptr<Charge> Take(const Ptr& bound, const moxtransport::SessionPtr& session,
                                      const moxtransport::ByteVector& bytes);
  uint64_t GetQueuedBytes() const;
  bool IsPaused() const;

  // The most that any session of the process had queued.
  static uint64_t GetPeakBytesForTesting();
  static void ResetPeakForTesting();

 private:
  void Give(const moxtransport::SessionPtr& session, uint64_t cost);

  const uint64_t mMaxBytes;
  mutable std::mutex mMutex;
  uint64_t mQueuedBytes = 0;
  bool mPaused = false;
};

}  // namespace ZelMedia
