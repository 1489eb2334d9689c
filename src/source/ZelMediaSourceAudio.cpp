// The source's audio road: blocks from memory, then from the disk cache, then
// from the node with one request per call that every caller of the same
// blocks shares; the answers decoded into memory and kept on disk block by
// block; the read-ahead while the host plays; and what a cancel, a failure or
// a lost connection does to the outstanding requests.
#include <utility>

#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "source/AudioBlockCopy.h"
#include "source/AudioDiskRead.h"
#include "source/AudioMessage.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

namespace P = ZelMediaProtocol;
using moxcore::serialization::VariantPtr;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

namespace {

// This trace channel is shared by the whole audio path. Level 6 follows normal progress, level 5
// timeouts and failed requests, and level 0 disk reads that failed or came back after the source
// was gone.
constexpr const char* kChannel = "ZelMediaSource.Audio";
// GetPrefetchedAudioRenderThread and GetPrefetchedAudio return this when the copy was not
// complete. GetAudio does not: it fetches what is missing and reports success either way.
constexpr Olm::Result kResultAudioMissing = Olm::MakeResult(0xA007012Fu);

// A refused post means the process is shutting its pools down.
void PostToIOBound(std::function<void()> task) {
  // Without an executor the task is destroyed unrun, so callers must not depend on it having
  // happened. A prefetch waiter whose failure notice is lost this way still wakes when its own
  // wait times out.
  if (auto executor = moxcore::threads::GetIOBoundExecutor()) executor->Post(std::move(task), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Host calls

Olm::Result ZelMediaSource::GetAudio(int64_t, Pk::AudioBuffer& out, const TickTime& position) {
  // Host path that may block: blocks found in memory are copied, and a gap is fetched through the
  // second callback before the copy goes on. The caller must not hold the source lock, because the
  // fetch takes that lock and the send asserts that it is free.
  const uint32_t samples = out.GetNumSamples();
  MOX_TRACE(kChannel, 6, "GetAudio: inPosition:" << position.GetTicks() << " size:" << samples);
  const moxmediatypes::FrameRate rate = mAudioStreamDescription.mAudioFrameRate;
  const AudioBlockPosition start = GetAudioBlockPosition(position, rate);
  const AudioCopyResult copied = CopyAudioFromBlocks(
      out, mAudioChannelCount, start, mAudioBlockCount,
      [this](uint32_t b) { return FindAudioBlock(b); },
      [this, rate](uint32_t, uint64_t firstSample, uint32_t count) {
        // The gap arrives as a sample index and is turned back into a time, since PrefetchAudio
        // works out its blocks from a time. Passing true makes this thread wait for the answer, up
        // to kAudioWaitMs.
        PrefetchAudio(AudioSampleTime(firstSample, rate), count, kAudioPlaybackPriority, true);
      });
  if (copied.silenced) return Olm::kSuccess;
  const uint32_t next = copied.lastBlock + 1;
  // A negative position counts as the default time here, so the read-ahead starts from the
  // beginning of the audio rather than from a point before it.
  const TickTime end =
      AdvanceBySamples(position.GetTicks() < 0 ? TickTime() : position, samples, rate);
  // The range test comes before Contains, so the cache is not asked for a block past the end. With
  // 10 blocks and lastBlock 9, next is 10 and the flag is false without a lookup.
  if (AudioSpringWanted(IsAudioSpringEnabled(), copied.lastBlock, mAudioBlockCount,
                        next < mAudioBlockCount && mAudioCache.Contains(next), end, mDuration,
                        Utils::GetMostRecentLocalRenderContext()))
    AudioSpring(end, samples, kAudioPlaybackPriority);
  return Olm::kSuccess;
}

// The host's own prefetch waits like the fetch inside GetAudio, so it can hold its thread for up
// to kAudioWaitMs after a request is sent.
void ZelMediaSource::PrefetchAudio(const TickTime& time, uint32_t sampleCount) {
  PrefetchAudio(time, sampleCount, kAudioPlaybackPriority, true);
}

Olm::Result ZelMediaSource::GetPrefetchedAudioRenderThread(const TickTime& position,
                                                           Pk::AudioBuffer& out) {
  const AudioBlockPosition start =
      GetAudioBlockPosition(position, mAudioStreamDescription.mAudioFrameRate);
  // The source's own views move on under its lock; nothing here waits.
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetPrefetchedAudioRenderThread");
  // The empty callback means a missing block is not fetched, which keeps disk and network work off
  // the render thread. The two sub-buffers are members reused between calls, so the lock must
  // cover the whole copy.
  const AudioCopyResult copied = CopyAudioFromBlocks(
      out, mAudioChannelCount, start, mAudioBlockCount,
      [this](uint32_t b) { return FindAudioBlock(b); }, {}, &mAudioTargetSubBuffer,
      &mAudioSourceSubBuffer);
  return copied.complete ? Olm::kSuccess : kResultAudioMissing;
}

Olm::Result ZelMediaSource::GetPrefetchedAudio(const TickTime& position, Pk::AudioBuffer& out) {
  const AudioBlockPosition start =
      GetAudioBlockPosition(position, mAudioStreamDescription.mAudioFrameRate);
  // The channel count comes from the caller's buffer, not from the source as in the render thread
  // variant. None of the source's shared sub-buffers are passed, which is why no source lock is
  // taken here.
  const AudioCopyResult copied =
      CopyAudioFromBlocks(out, out.GetNumChannels(), start, mAudioBlockCount,
                          [this](uint32_t b) { return FindAudioBlock(b); });
  return copied.complete ? Olm::kSuccess : kResultAudioMissing;
}

// ---------------------------------------------------------------------------
// Prefetch and send

void ZelMediaSource::PrefetchAudio(const TickTime& time, uint32_t sampleCount, P::Priority priority,
                                   bool wait) {
  // Offline, this returns before the disk cache is tried as well, so only blocks already in memory
  // can be played.
  if (!IsOnline()) return;
  const moxmediatypes::FrameRate rate = mAudioStreamDescription.mAudioFrameRate;
  const AudioBlockPosition start = GetAudioBlockPosition(time, rate);
  uint32_t b = start.block, o = start.offset;
  const uint32_t first = b;
  AudioBlockMap blocks;
  uint32_t count = sampleCount;
  // Walks the blocks that the sample range touches and collects those found neither in memory nor
  // on disk. If a block held 100 samples, offset 80 and count 150 would take 20, 100 and 30
  // samples, which is three blocks. A count of zero still covers the start block, because the
  // count is tested after the block is handled. A range running past the end stops at
  // mAudioBlockCount.
  while (b < mAudioBlockCount) {
    if (!mAudioCache.Contains(b)) {
      const TickTime t = AudioBlockTime(b, rate);
      // This reads in the calling thread and can wait, once for each block missing from memory.
      // Success means the block is already decoded in memory, so it is left out of the request.
      if (Olm::ResultSucceeded(LoadAudioBlockFromDiskCache(t, rate, b)))
        MOX_TRACE(kChannel, 6, "PrefetchAudio Audio Block #" << b << " found in cache!");
      else
        blocks[b] = P::ZelMediaAudioBlock{t, GetIdentifierForSourceAudio(t, rate, b)};
    }
    const uint32_t n = std::min(kAudioBlockSamples - o, count);
    count -= n;
    if (count == 0) break;
    ++b;
    o = 0;
  }
  if (blocks.empty()) return;

  // The ID is computed before the map is moved into the request on the next line. It is made from
  // the source and the block set, which is how a second caller wanting the same blocks finds the
  // first one's entry.
  const Guid requestID = MakeAudioPrefetchRequestID(mClusterSourceID, blocks);
  AudioPrefetchRequestPtr request = AudioPrefetchRequest::Create(std::move(blocks));
  std::shared_ptr<moxcore::threads::OpenOnceGate> gate;
  bool send = false;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::PrefetchAudio");
    // emplace leaves an existing entry in place, so the request just built is dropped in favour of
    // the one already in the map. Everything below works on the shared entry.
    auto [it, inserted] = mActiveAudioPrefetches.emplace(requestID, request);
    request = it->second;
    // The gate is copied out under the lock because an answer, a failure or a cancel may erase the
    // entry before the wait begins. The shared pointer keeps the gate alive, and a gate already
    // open lets the waiter straight through.
    gate = request->mGate;
    // A call finding an entry that no node took sends it again; claiming it
    // here keeps two such callers from both sending.
    if (!request->mSent) {
      request->mSent = true;
      send = true;
    }
  }
  // Sending happens after the lock scope ends, as SendPrefetchAudioRequest takes the lock itself.
  // When nothing could be sent the gate is dropped, so this caller does not wait for an answer
  // that cannot come. The entry stays in the map, marked unsent.
  if (send && !SendPrefetchAudioRequest({{requestID, request}}, priority)) gate.reset();
  if (!wait || !gate) return;
  // A timeout leaves the entry outstanding: a late answer still fills the memory cache, and a
  // later call for the same blocks joins this request. Nothing is returned, so callers must look
  // in memory again to learn whether the audio came.
  if (!gate->Wait(kAudioWaitMs))
    MOX_TRACE(kChannel, 5,
              "Timed out PrefetchAudio after 5 seconds: Audio Block: "
                  << first << ", Request ID: " << requestID
                  << ", asset:" << GetRenderableSourceIdentifier().AsUTF8String());
}

// Sends a batch of entries that the caller has already claimed by setting mSent under the lock. An
// entry that cannot go gets the flag cleared, which makes it eligible again. The result is true if
// at least one entry left. Must be called without the source lock, as markSent takes it for each
// change.
bool ZelMediaSource::SendPrefetchAudioRequest(const AudioPrefetchRequestMap& requests,
                                              P::Priority priority) {
  constexpr const char* kFunction = "ZelMedia::ZelMediaSource::SendPrefetchAudioRequest";
  AssertNoSourceLock(kFunction);
  auto markSent = [this](const AudioPrefetchRequestPtr& request, bool sent) {
    SourceLock lock(*this, kFunction);
    request->mSent = sent;
  };
  const P::RenderableSourceIdentifier identifier = GetRenderableSourceIdentifier();
  // Without a valid version no entry can be sent, so every claim is given back. Leaving mSent true
  // would make later calls wait on requests that were never made.
  if (!MOX_ASSERT(identifier.HasValidVersion(), "renderableSourceIdentifier.HasValidVersion()",
                  kFunction)) {
    for (const auto& [id, request] : requests) markSent(request, false);
    return false;
  }
  const std::string asset = identifier.AsUTF8String();
  const Olm::WeakReference weak = GetWeakReference();
  bool any = false;
  for (const auto& [requestID, request] : requests) {
    const P::ZelMediaPrefetchAudioRequest wire =
        MakePrefetchAudioRequest(identifier, mAudioStreamDescription.mAudioFrameRate,
                                 mAudioStreamDescription.mAudioChannelLayout, request->mBlockMap,
                                 requestID, mStreamGroupIndex, priority);
    // The client is fetched anew for each entry, so a connection lost midway fails the remaining
    // entries one by one while those already sent still count.
    ZelCluster::RPCClientPtr rpc = GetRPCClient();
    if (!rpc || !rpc->GetRPCClient()) {
      MOX_TRACE(kChannel, 5, kFunction << ": No RPC available.");
      markSent(request, false);
      continue;
    }
    if (request->mBlockMap.size() == 1)
      MOX_TRACE(kChannel, 6,
                "SendPrefetchAudioRequest Initiate Request:" << requestID << ", block:"
                                                             << request->mBlockMap.begin()->first
                                                             << ", asset:" << asset);
    else
      MOX_TRACE(kChannel, 6,
                "SendPrefetchAudioRequest Initiate Request: " << requestID << " of "
                                                              << request->mBlockMap.size()
                                                              << " blocks, asset:" << asset);
    // The request is registered before it is sent, since the answer may arrive before SendRequest
    // returns.
    mCluster->AddRequest(weak, requestID);
    const VariantPtr call = P::BuildCall<P::ZelMediaPrefetchAudioRequest>(
        P::kZelMediaMarshalRequest_PrefetchAudio, &P::PrefetchAudio, wire);
    // The callbacks hold a weak reference, so an outstanding call does not keep the source alive.
    // The ID is copied into the failure callback because the map that holds it may be gone by
    // then.
    const int64_t sent = rpc->GetRPCClient()->SendRequest(
        call,
        [weak](const VariantPtr& result, int64_t number) {
          WeakRefToStrongRefCall_QualityOfService(weak, result, number);
        },
        [weak, id = Guid(requestID)](int32_t code, const std::u16string& text, int64_t) {
          WeakRefToStrongRefCall_PrefetchAudioFailed(weak, code, text, id);
        });
    if (sent == 0) {
      // Nothing answers a request that never left; the entry goes again with
      // the next call for its blocks or when the connection is back.
      mCluster->RemoveRequest(requestID);
      MOX_TRACE(kChannel, 5, kFunction << ": request " << requestID << " could not be sent.");
      markSent(request, false);
      continue;
    }
    // The answer may already have erased this entry from the active map. Setting the flag is still
    // valid, because the map passed in holds the request object.
    markSent(request, true);
    any = true;
  }
  return any;
}

// ---------------------------------------------------------------------------
// Disk cache and incoming messages

Olm::Result ZelMediaSource::LoadAudioBlockFromDiskCache(const TickTime& blockTime,
                                                        const moxmediatypes::FrameRate& rate,
                                                        uint32_t blockIndex) {
  // This must be the same identifier that PrefetchAudio puts into the request. Blocks are stored
  // under the ID carried in the answer, so a different derivation here would miss them.
  const Guid id = GetIdentifierForSourceAudio(blockTime, rate, blockIndex);
  Kw::DataCachePtr cache = mCluster ? mCluster->GetAudioCache() : nullptr;
  if (!cache) return Olm::kResultFailure;
  ImmutableString key, subKey;
  Cache::CreateAudioCacheItemKey(id, key, subKey);
  const Olm::WeakReference weak = GetWeakReference();
  // The callback can run after the wait has ended, so it captures only the weak reference. Bytes
  // that arrive late still reach memory if the source exists, and serve a later call.
  const DiskCacheReadResult read = ReadDiskCacheItem(
      cache, key, subKey, kAudioWaitMs,
      [weak](Olm::Result r, const ImmutableString& k, const ImmutableString& s,
             const RecycledMemory::Ptr& bytes) { ReceiveCachedAudioBuffer(r, k, s, bytes, weak); });
  if (!Olm::ResultSucceeded(read.answer)) return read.answer;
  // Found means in memory now: an item still being read, or one that did not
  // decode, leaves the block to be asked of the node.
  return mAudioCache.Contains(blockIndex) ? read.answer : Olm::kResultFailure;
}

void ZelMediaSource::ReceiveCachedAudioBuffer(Olm::Result result, const ImmutableString& itemKey,
                                              const ImmutableString& subKey,
                                              const RecycledMemory::Ptr& bytes,
                                              const Olm::WeakReference& weak) {
  if (!Olm::ResultSucceeded(result))
    MOX_TRACE(kChannel, 0,
              "ReceiveCachedAudioBuffer Error getting cached buffer: " << itemKey.c_str() << "."
                                                                       << subKey.c_str());
  Olm::InterfaceRef<ZelMediaSource> source = Resolve(weak);
  if (!source) {
    MOX_TRACE(kChannel, 0,
              "ReceiveCachedAudioBuffer Can't lock ZelMediaSource for cached buffer: "
                  << itemKey.c_str() << "." << subKey.c_str());
    return;
  }
  // The null ID marks the bytes as coming from disk: OnReceiveAudioMessageBuffer then neither
  // writes them back nor looks for a request to finish.
  if (Olm::ResultSucceeded(result)) source->OnReceiveAudioMessageBuffer(bytes, Guid());
}

// Common end of both roads, the node's answer and the disk item. Success means that the message
// itself could be read, even if single blocks in it did not decode, so a caller needing a certain
// block must check mAudioCache.
Olm::Result ZelMediaSource::OnReceiveAudioMessageBuffer(const RecycledMemory::Ptr& message,
                                                        const Guid& requestID) {
  const size_t size = message ? message->GetSize() : 0;
  MOX_TRACE(kChannel, 6,
            "OnReceiveAudioMessage: Received data buffer " << requestID << ". Length: " << size);
  AudioMessage read;
  std::string why = "no message";
  Olm::Result result = Olm::kResultFailure;
  // With a null message the result keeps its failure value, and control still reaches the end,
  // where the waiters are released.
  if (message)
    result =
        ReadAudioMessage(message->GetData(), size, mAudioChannelCount, mAudioBlockCount, read, why);
  if (Olm::ResultSucceeded(result)) {
    const uint8_t* bytes = message->GetData();
    const auto& blocks = read.header.mPrefetchAudioResponseHeader.mAudioBlocks;
    Kw::DataCachePtr cache = mCluster ? mCluster->GetAudioCache() : nullptr;
    if (!cache) MOX_TRACE(kChannel, 6, "OnReceiveAudioMessage: No audio cache available!");
    for (size_t i = 0; i < blocks.size(); ++i) {
      MOX_TRACE(kChannel, 6,
                "OnReceiveAudioMessage: Start to decompress audio data for request " << requestID);
      std::shared_ptr<Pk::AudioBuffer> decoded = DecodeAudioBlock(read, bytes, i);
      // A block no codec takes, or one that does not decompress, is left out;
      // the other blocks of the message still count.
      if (!MOX_ASSERT(decoded,
                      "OnReceiveAudioMessage: audio block " + std::to_string(blocks[i].block) +
                          " did not decode",
                      "ZelMedia::ZelMediaSource::OnReceiveAudioMessageBuffer"))
        continue;
      MOX_TRACE(kChannel, 6,
                "OnReceiveAudioMessage: Put audio block " << blocks[i].block << " for request "
                                                          << requestID << " into memory cache.");
      // Blocks go into memory before the gate opens further down. In the other order a woken
      // waiter could look for its block and not find it.
      mAudioCache.Insert(blocks[i].block, std::move(decoded), kAudioBlockSamples);
      // Items read from disk are not written back, and a message holding a single block is not
      // stored here either. An answer with three blocks that decode gives three disk items.
      if (requestID.IsNull() || blocks.size() < 2 || !cache) continue;
      ImmutableString key, subKey;
      Cache::CreateAudioCacheItemKey(blocks[i].id, key, subKey);
      // Each item is written as a complete one-block message, because reading it back goes through
      // the same ReadAudioMessage and DecodeAudioBlock steps as an answer from the node.
      cache->Store(key, subKey,
                   RecycledMemory::CreateFromVector(MakeSingleBlockAudioMessage(read, bytes, i)));
      MOX_TRACE(kChannel, 6,
                "OnReceiveAudioMessage: Put audio block "
                    << blocks[i].block << " for request " << requestID
                    << " into disk cache with Key:" << key.c_str()
                    << ", SubKey:" << subKey.c_str());
    }
  } else {
    MOX_TRACE(kChannel, 6,
              "OnReceiveAudioMessage: Failed to process audio data for request " << requestID
                                                                                 << ": " << why);
  }
  // This runs for unreadable answers too, so waiters wake at once instead of timing out. If a
  // cancel has already removed the entry, the lookup finds nothing, but the blocks decoded above
  // stay in memory.
  if (!requestID.IsNull()) {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnReceiveAudioMessageBuffer");
    auto it = mActiveAudioPrefetches.find(requestID);
    if (it != mActiveAudioPrefetches.end()) {
      it->second->mGate->Open();
      mActiveAudioPrefetches.erase(it);
    }
  }
  return Olm::ResultSucceeded(result) ? Olm::kSuccess : Olm::kResultFailure;
}

// ---------------------------------------------------------------------------
// Errors, spring and cancel

void ZelMediaSource::OnPrefetchAudioFailed(int32_t code, const std::u16string& text,
                                           const Guid& requestID) {
  // Ends a request that failed after it was sent. Waiters wake without audio, and as the entry is
  // gone, the next call for the same blocks builds a new request under the same ID.
  MOX_TRACE(kChannel, 5,
            "ZelMedia::ZelMediaSource::OnPrefetchAudioFailed ErrorCode:"
                << code << ", Error Result:" << moxcore::utility::UTF16to8(text)
                << ", Request ID:" << requestID);
  // A closed session is no answer: the entry waits for the re-send once the
  // node is back.
  if (code == moxmarshal::kRPCError_SessionClosed) return;
  // Forgotten before the waiters wake, so that none of them finds it still routed.
  AssertNoSourceLock("ZelMedia::ZelCluster::RemoveRequest");
  if (mCluster) mCluster->RemoveRequest(requestID);
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnPrefetchAudioFailed");
  auto it = mActiveAudioPrefetches.find(requestID);
  if (it != mActiveAudioPrefetches.end()) {
    it->second->mGate->Open();
    mActiveAudioPrefetches.erase(it);
  }
}

void ZelMediaSource::WeakRefToStrongRefCall_PrefetchAudioFailed(const Olm::WeakReference& weak,
                                                                int32_t code,
                                                                const std::u16string& text,
                                                                const Guid& requestID) {
  // The failure is handled on a pool thread, not in the RPC callback, as OnPrefetchAudioFailed
  // takes the source lock and asserts that it is not already held. The text is captured by value
  // because the callback's string may not outlive the call.
  PostToIOBound([weak, code, text, requestID] {
    Olm::InterfaceRef<ZelMediaSource> self = Resolve(weak);
    if (!self) {
      MOX_TRACE(kChannel, 5,
                "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_PrefetchAudioFailed called after "
                "strong reference destroyed.");
      return;
    }
    self->OnPrefetchAudioFailed(code, text, requestID);
  });
}

// Read-ahead for GetAudio. The work is posted so that the playing thread does not pay for disk
// reads or for sending, and the weak reference lets the source go away while the task is queued.
void ZelMediaSource::AudioSpring(const TickTime& time, uint32_t sampleCount, P::Priority priority) {
  MOX_TRACE(kChannel, 6, "Audio spring request for " << sampleCount << " " << time.GetTicks());
  const Olm::WeakReference weak = GetWeakReference();
  PostToIOBound([weak, time, sampleCount, priority] {
    // Passing false skips only the wait for the node's answer. Disk reads inside PrefetchAudio can
    // still block, which a pool thread can absorb.
    WeakRefToStrongRefCall_PrefetchAudio(weak, time, sampleCount, priority, false);
  });
}

void ZelMediaSource::WeakRefToStrongRefCall_PrefetchAudio(const Olm::WeakReference& weak,
                                                          const TickTime& time,
                                                          uint32_t sampleCount,
                                                          P::Priority priority, bool wait) {
  // The strong reference is held until the prefetch returns, so the source cannot be destroyed in
  // the middle of it.
  Olm::InterfaceRef<ZelMediaSource> self = Resolve(weak);
  if (!self) {
    MOX_TRACE(kChannel, 5,
              "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_PrefetchAudio called after strong "
              "reference destroyed.");
    return;
  }
  self->PrefetchAudio(time, sampleCount, priority, wait);
}

void ZelMediaSource::CancelAudioPrefetchRequest() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelAudioPrefetchRequest");
  // Gates open before the map is cleared, since clearing first would lose the way to the waiters
  // and leave them to time out. The set-aside map needs no change: its entries are re-sent only
  // while they are also active. An answer that still arrives is decoded into memory as usual.
  for (const auto& [requestID, request] : mActiveAudioPrefetches) request->mGate->Open();
  mActiveAudioPrefetches.clear();
}

// Picks the entries to send again when the connection state changes. The caller holds the source
// lock, since both maps are used here without taking it, and must release it before passing the
// result to SendPrefetchAudioRequest.
AudioPrefetchRequestMap ZelMediaSource::TakeAudioPrefetchesForConnectionLocked(
    ConnectionState old, ConnectionState state) {
  AudioPrefetchRequestMap resend;
  if (old == 3 && state == 1) {
    // This is a copy, not a move: the entries stay active, so callers can still join them and an
    // answer or a cancel can still finish them.
    mSetAsideAudioPrefetches = mActiveAudioPrefetches;
  } else if (state == 3) {
    // Each entry goes once: what was set aside and is still outstanding, and
    // whatever no node has taken yet, such as an entry made while away.
    for (auto& [requestID, request] : std::exchange(mSetAsideAudioPrefetches, {})) {
      // The pointer is compared as well as the ID, because equal block sets give equal IDs. An
      // entry finished and then asked for again is a new object, and its own mSent decides in the
      // loop below. Say A and B were set aside, B was then answered, and C was made but not sent:
      // the result is A and C.
      auto it = mActiveAudioPrefetches.find(requestID);
      if (it != mActiveAudioPrefetches.end() && it->second == request)
        resend.emplace(requestID, request);
    }
    for (const auto& [requestID, request] : mActiveAudioPrefetches)
      if (!request->mSent) resend.emplace(requestID, request);
    // Marked while the lock is still held, so that a PrefetchAudio call coming in before the
    // actual send does not send the same entry too.
    for (const auto& [requestID, request] : resend) request->mSent = true;
  }
  return resend;
}

size_t ZelMediaSource::GetActiveAudioPrefetchCountForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetActiveAudioPrefetchCountForTesting");
  return mActiveAudioPrefetches.size();
}

// This can count entries that were answered or cancelled since they were set aside, as those are
// filtered out only when state 3 is reached.
size_t ZelMediaSource::GetSetAsideAudioPrefetchCountForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetSetAsideAudioPrefetchCountForTesting");
  return mSetAsideAudioPrefetches.size();
}

void ZelMediaSource::InsertAudioPrefetchForTesting(const Guid& requestID,
                                                   const AudioPrefetchRequestPtr& request) {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::InsertAudioPrefetchForTesting");
  // Unlike the emplace in PrefetchAudio, this replaces an entry with the same ID, and the replaced
  // entry's gate is not opened.
  mActiveAudioPrefetches[requestID] = request;
}

}  // namespace ZelMedia
