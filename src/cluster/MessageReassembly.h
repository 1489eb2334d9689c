#pragma once
// The video messages that render nodes send in several parts, held until the
// last part arrives and then joined into one message.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Export.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/ClusterResults.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/threads/ThreadAnnotations.h"
#include "moxcore/utility/Guid.h"
#include "moxtransport/Session.h"
#include "olm/Result.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT MessageReassembly {
 public:
  using Guid = moxcore::utility::Guid;

  // Cluster family 0x0EA: positive codes tell the caller to wait, negative ones
  // that the message cannot be used.
  static constexpr Olm::Result kPartStored = kClusterStatus_PartStored;
  static constexpr Olm::Result kOrphanDropped = kClusterStatus_OrphanDropped;
  static constexpr Olm::Result kPartsBroken = kClusterResult_PartsBroken;
  static constexpr Olm::Result kPartRepeated = kClusterResult_PartRepeated;

  // Bounds on partial messages; a node or a bug must not make them grow
  // without end. Process-wide, so tests and fuzz targets can lower them for
  // every cluster at once.
  struct Limits {
    uint64_t maxBytesPerMessage = uint64_t(256) << 20;
    uint64_t maxBytesTotal = uint64_t(512) << 20;
    size_t maxMessages = 32;
    std::chrono::milliseconds maxAge{60000};
  };
  static void SetLimitsForTesting(const Limits& limits);
  static Limits GetLimits();

  struct PartialVideoBuffer {
    ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader header;
    moxtransport::ByteVectorPtr bytes;
    uint64_t payloadOffset = 0;
  };
  struct PartialVideoBufferSet {
    std::map<uint32_t, PartialVideoBuffer> parts;  // by part number
    uint32_t declaredParts = 0;
    uint64_t bytes = 0;     // what its parts cost in memory, not only their bytes
    uint64_t sequence = 0;  // creation order, for dropping the oldest
    std::chrono::steady_clock::time_point lastArrival;
  };
  // Checks (whole empty) or copies the parts in part order.
  struct PartialVideoBufferCopier {
    bool mError = false;
    uint32_t index = 0;
    uint64_t offset = 0;
    std::shared_ptr<std::vector<uint8_t>> whole;
    void operator()(const PartialVideoBuffer& part);
  };

  // One part of a message declared with more than one part. Answers 0 with
  // `bytes` replaced by the joined message once the last part is in, or one of
  // the codes above.
  Olm::Result Add(const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
                  uint64_t payloadOffset, moxtransport::ByteVectorPtr& bytes, const Guid& requestID)
      EXCLUDES(ReassemblyMutex());

  // What holding one part costs in memory; the limits count this.
  static uint64_t PartCost(
      const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
      uint64_t payloadOffset, const moxtransport::ByteVector& bytes);
  // Lets every partial message go.
  void Clear();
  // Lets the messages go whose last part came longer ago than the age limit.
  void DropExpired();
  size_t GetMessageCount() const;
  uint64_t GetBytesHeld() const;

 private:
  using SetMap = std::map<Guid, std::shared_ptr<PartialVideoBufferSet>>;

  // One lock for every cluster's partial messages, apart from the cluster's
  // own lock, so joining a large message never holds up connection handling.
  static moxcore::threads::RecursiveMutex& ReassemblyMutex();

  void DropSetLocked(SetMap::iterator it, const char* why) REQUIRES(ReassemblyMutex());
  void DropExpiredLocked(const Limits& limits, std::chrono::steady_clock::time_point now)
      REQUIRES(ReassemblyMutex());
  void DropOldestLocked(SetMap::iterator spared, const char* why) REQUIRES(ReassemblyMutex());
  // Answers the set that the part completed, or null with the code in `result`.
  std::shared_ptr<PartialVideoBufferSet> StoreLocked(
      const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
      uint64_t payloadOffset, const moxtransport::ByteVectorPtr& bytes, const Guid& requestID,
      Olm::Result& result) REQUIRES(ReassemblyMutex());
  static Olm::Result Join(const PartialVideoBufferSet& complete, const Guid& requestID,
                          moxtransport::ByteVectorPtr& bytes);

  SetMap mPartialVideoBufferMap GUARDED_BY(ReassemblyMutex());
  uint64_t mPartialBytesHeld GUARDED_BY(ReassemblyMutex()) = 0;
  uint64_t mPartialSequence GUARDED_BY(ReassemblyMutex()) = 0;
};

}  // namespace ZelMedia
