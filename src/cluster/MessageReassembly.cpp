/*
 * Gathers the parts of multi-part video messages by request id and joins them once the declared
 * number is present. Add passes each part to StoreLocked, which checks it, drops other sets when
 * limits require it, and takes a completed set out of the table; Join then checks and copies that
 * set. The running total mPartialBytesHeld must equal the summed `bytes` of the sets in the table,
 * so whatever removes a set has to lower the total as well.
 */
#include "cluster/MessageReassembly.h"

#include <algorithm>

#include "cluster/RepeatedTrace.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/threads/Mutex.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/trace/Trace.h"

namespace ZelMedia {
namespace {

using moxcore::threads::RecursiveMutex;
using moxcore::threads::RecursiveMutexLock;

constexpr const char* kChannel = "ZelCluster";
constexpr const char* kLockLabel = "ZelMedia::ZelCluster::ReassemblePartialVideoBuffer";

// What a held part really costs: its buffer as allocated, the parsed header
// copy with what it owns (no larger than its text), the map node and the
// allocator's bookkeeping. Counting only the bytes received let a node with
// tiny parts hold twice the bound.
}  // namespace

uint64_t MessageReassembly::PartCost(
    const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
    uint64_t payloadOffset, const moxtransport::ByteVector& bytes) {
  constexpr uint64_t kAllocationOverhead = 16;
  constexpr uint64_t kAllocations = 8;
  // Capacity counts rather than size: a 10-byte part in a buffer allocated for 4096 bytes is
  // charged 4096, plus the fixed costs, of which the allocator's share is 8 * 16 = 128 bytes.
  return bytes.capacity() + sizeof(bytes) + 2 * sizeof(void*) +
         sizeof(std::pair<const uint32_t, MessageReassembly::PartialVideoBuffer>) +
         4 * sizeof(void*) + payloadOffset +
         header.mRenderVideoResponseHeader.frames.capacity() *
             sizeof(ZelMediaProtocol::FrameHashPair) +
         kAllocations * kAllocationOverhead;
}

namespace {

// Taken while the reassembly lock is held, so code holding this mutex must not go on to take the
// reassembly lock.
moxcore::threads::Mutex sLimitsMutex;
MessageReassembly::Limits sLimits GUARDED_BY(sLimitsMutex);

}  // namespace

RecursiveMutex& MessageReassembly::ReassemblyMutex() {
  // Never deleted, so an object destroyed late in process exit can still lock it.
  static auto* m = new RecursiveMutex();
  return *m;
}

void MessageReassembly::SetLimitsForTesting(const Limits& limits) {
  moxcore::threads::MutexLock lock(sLimitsMutex);
  sLimits = limits;
}

MessageReassembly::Limits MessageReassembly::GetLimits() {
  moxcore::threads::MutexLock lock(sLimitsMutex);
  return sLimits;
}

void MessageReassembly::DropExpired() {
  RecursiveMutexLock lock(ReassemblyMutex(), kLockLabel);
  DropExpiredLocked(GetLimits(), std::chrono::steady_clock::now());
}

void MessageReassembly::Clear() {
  // Outlives the lock's scope, so freeing large buffers does not hold up other clusters' parts.
  SetMap dropped;
  {
    RecursiveMutexLock lock(ReassemblyMutex(), kLockLabel);
    dropped.swap(mPartialVideoBufferMap);
    mPartialBytesHeld = 0;
  }
}

size_t MessageReassembly::GetMessageCount() const {
  RecursiveMutexLock lock(ReassemblyMutex(), kLockLabel);
  return mPartialVideoBufferMap.size();
}

uint64_t MessageReassembly::GetBytesHeld() const {
  RecursiveMutexLock lock(ReassemblyMutex(), kLockLabel);
  return mPartialBytesHeld;
}

// Takes the set's cost off the total before erasing the entry that records it. The iterator is
// invalid afterwards, and so may be any reference to the set, so callers must not touch either.
void MessageReassembly::DropSetLocked(SetMap::iterator it, const char* why) {
  // `why` is one of this file's own texts, so it can name the kind.
  ZEL_TRACE_REPEATED(
      std::string("partial dropped: ") + why, kChannel, 5,
      "Dropping partial video message for request:" << it->first << " (" << why << ")");
  mPartialBytesHeld -= it->second->bytes;
  mPartialVideoBufferMap.erase(it);
}

void MessageReassembly::DropExpiredLocked(const Limits& limits,
                                          std::chrono::steady_clock::time_point now) {
  // Run when parts arrive and on the cluster's timer, so an idle node's sets go too.
  for (auto it = mPartialVideoBufferMap.begin(); it != mPartialVideoBufferMap.end();) {
    // Fetched first because erasing invalidates the iterator to the erased entry but leaves the
    // others usable.
    auto next = std::next(it);
    if (now - it->second->lastArrival > limits.maxAge) DropSetLocked(it, "expired");
    it = next;
  }
}

// Needs at least one set other than `spared`, or end() would reach DropSetLocked; both callers
// check this first. Passing end() as `spared` protects none. Age goes by creation sequence, not by
// last arrival, and the table is ordered by Guid, hence the full scan.
void MessageReassembly::DropOldestLocked(SetMap::iterator spared, const char* why) {
  auto oldest = mPartialVideoBufferMap.end();
  for (auto o = mPartialVideoBufferMap.begin(); o != mPartialVideoBufferMap.end(); ++o)
    if (o != spared &&
        (oldest == mPartialVideoBufferMap.end() || o->second->sequence < oldest->second->sequence))
      oldest = o;
  DropSetLocked(oldest, why);
}

// Called once per part in ascending order; after an error the remaining calls do nothing. Only the
// first part contributes the bytes before its payload: with a 100-byte offset and payloads of 1000
// and 500, `offset` goes from 0 to 1100 to 1600, in the checking pass and the copying pass alike.
void MessageReassembly::PartialVideoBufferCopier::operator()(const PartialVideoBuffer& part) {
  if (mError) return;
  const auto& common = part.header.mBinaryTransferResponseHeader;
  if (common.part != index) mError = true;
  ++index;
  if (mError) return;
  const uint64_t payload = common.payload;
  if (part.payloadOffset + payload > part.bytes->size()) {
    mError = true;
    return;
  }
  const uint8_t* from = part.bytes->data();
  if (!whole) {
    offset += (offset == 0 ? part.payloadOffset : 0) + payload;
    return;
  }
  // Appended into reserved space: the output is written once, never zeroed first.
  const uint64_t room = whole->capacity() - whole->size();
  if (offset == 0) {
    if (part.payloadOffset > room) {
      mError = true;
      return;
    }
    whole->insert(whole->end(), from, from + part.payloadOffset);
    offset = part.payloadOffset;
  }
  if (payload > whole->capacity() - whole->size()) {
    mError = true;
    return;
  }
  whole->insert(whole->end(), from + part.payloadOffset, from + part.payloadOffset + payload);
  offset += payload;
}

std::shared_ptr<MessageReassembly::PartialVideoBufferSet> MessageReassembly::StoreLocked(
    const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
    uint64_t payloadOffset, const moxtransport::ByteVectorPtr& bytes, const Guid& requestID,
    Olm::Result& result) {
  const auto& common = header.mBinaryTransferResponseHeader;
  const Limits limits = GetLimits();
  const auto now = std::chrono::steady_clock::now();
  // Done before the lookup, so a part arriving after its set expired starts a fresh set and `it`
  // cannot refer to an erased entry.
  DropExpiredLocked(limits, now);
  auto it = mPartialVideoBufferMap.find(requestID);
  if (requestID.IsNull()) {
    if (it != mPartialVideoBufferMap.end()) {
      MOX_TRACE(kChannel, 6, "Dropping orphaned partial buffer set for request:" << requestID);
      mPartialBytesHeld -= it->second->bytes;
      mPartialVideoBufferMap.erase(it);
    }
    result = kOrphanDropped;
    return nullptr;
  }
  // A part shorter than it declares, or one that disagrees on the count, can
  // never assemble into a whole message: its set goes.
  const bool fits = payloadOffset + uint64_t(common.payload) <= bytes->size();
  const bool sameCount =
      it == mPartialVideoBufferMap.end() || it->second->declaredParts == common.parts;
  const bool inRange = common.part < common.parts;
  if (!fits || !sameCount || !inRange) {
    if (it != mPartialVideoBufferMap.end()) DropSetLocked(it, "inconsistent part");
    ZEL_TRACE_REPEATED(
        "part refused", kChannel, 5,
        "Refused part " << common.part << " of " << common.parts << " for request:" << requestID);
    result = kPartsBroken;
    return nullptr;
  }
  const uint64_t size = PartCost(header, payloadOffset, *bytes);
  if (it == mPartialVideoBufferMap.end()) {
    // Makes room before the new set goes in: with a limit of 32, a 33rd request pushes out the
    // oldest. The empty test ends the loop when the limit is 0, in which case one set is still
    // admitted.
    while (mPartialVideoBufferMap.size() >= limits.maxMessages && !mPartialVideoBufferMap.empty())
      DropOldestLocked(mPartialVideoBufferMap.end(), "too many partial messages");
    auto set = std::make_shared<PartialVideoBufferSet>();
    set->declaredParts = common.parts;
    set->sequence = ++mPartialSequence;
    it = mPartialVideoBufferMap.emplace(requestID, set).first;
  } else if (it->second->parts.count(common.part)) {
    // The part held first is kept, and lastArrival is not refreshed, so repeats cannot keep a
    // stalled set from expiring.
    result = kPartRepeated;
    return nullptr;
  }
  PartialVideoBufferSet& set = *it->second;
  // A set over its own bound can never complete, so it goes as a whole: 200 MiB held and a part
  // costing 60 MiB make 260, above the default 256.
  if (set.bytes + size > limits.maxBytesPerMessage) {
    DropSetLocked(it, "message too large");
    result = kPartsBroken;
    return nullptr;
  }
  // Other sets go first, oldest before newer, until the part fits; erasing them leaves `it` and
  // `set` valid. When this set is the only one left, nothing else can be freed and it is dropped
  // itself.
  while (mPartialBytesHeld + size > limits.maxBytesTotal) {
    if (mPartialVideoBufferMap.size() == 1) {
      DropSetLocked(it, "partial messages hold too much");
      result = kPartsBroken;
      return nullptr;
    }
    DropOldestLocked(it, "partial messages hold too much");
  }
  // The header is copied but the buffer is shared, so its bytes must not change while the set
  // waits.
  set.parts.emplace(common.part, PartialVideoBuffer{header, bytes, payloadOffset});
  set.bytes += size;
  set.lastArrival = now;
  mPartialBytesHeld += size;
  // Part numbers are unique and below declaredParts, so reaching the count means that none is
  // missing: three held of a declared three can only be 0, 1 and 2.
  if (set.parts.size() != set.declaredParts) {
    result = kPartStored;
    return nullptr;
  }
  // Taken out under the lock, so a duplicate arriving now cannot assemble it twice.
  auto complete = it->second;
  // `complete` keeps the set alive through the erase.
  mPartialBytesHeld -= set.bytes;
  mPartialVideoBufferMap.erase(it);
  result = 0;
  return complete;
}

Olm::Result MessageReassembly::Join(const PartialVideoBufferSet& complete, const Guid& requestID,
                                    moxtransport::ByteVectorPtr& bytes) {
  // The first pass finds faults before any output is allocated and leaves the exact joined size in
  // `offset` for the reserve. `bytes` is replaced only after both passes succeed, so a failure
  // leaves the caller's buffer as it was.
  PartialVideoBufferCopier checker;
  for (const auto& [n, part] : complete.parts) checker(part);
  if (!MOX_ASSERT(!checker.mError, "The parts do not make one message", kLockLabel))
    return kPartsBroken;
  PartialVideoBufferCopier copier;
  copier.whole = std::make_shared<std::vector<uint8_t>>();
  copier.whole->reserve(checker.offset);
  for (const auto& [n, part] : complete.parts) copier(part);
  if (!MOX_ASSERT(!copier.mError, "The parts could not be copied", kLockLabel)) return kPartsBroken;
  MOX_TRACE(kChannel, 6,
            "Assembled " << complete.parts.size() << " buffers for request:" << requestID);
  bytes = copier.whole;
  return 0;
}

// Only the call whose part completes a set receives it, so that caller's thread does the joining;
// other calls return StoreLocked's code with `bytes` unchanged.
Olm::Result MessageReassembly::Add(
    const ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader& header,
    uint64_t payloadOffset, moxtransport::ByteVectorPtr& bytes, const Guid& requestID) {
  Olm::Result result = 0;
  std::shared_ptr<PartialVideoBufferSet> complete;
  {
    RecursiveMutexLock lock(ReassemblyMutex(), kLockLabel);
    complete = StoreLocked(header, payloadOffset, bytes, requestID, result);
  }
  // The set is out of the table, so it is joined without the lock.
  return complete ? Join(*complete, requestID, bytes) : result;
}

}  // namespace ZelMedia
