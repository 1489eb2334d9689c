// What becomes of a video message: the frames it holds are decoded, cached and
// handed to the renders waiting for them. The same messages come back from the
// disk caches, and GOP indexes arrive on the same session.
#include <algorithm>
#include <climits>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cluster/BinaryTransferHeaders.h"
#include "codec/ZelCodec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

using moxcore::utility::Guid;
using moxcore::utility::HighPrecisionTime;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;
namespace P = ZelMediaProtocol;

namespace {

// Turns video messages, whether from the node or from the disk cache, into decoded frames and
// ended renders. DecodeVideoMessage reads the header, takes the render out of the pending map and
// picks DecompressIFrame or DecompressGOP; FinishVideoRender then files the frames in the shared
// cache and ends the renders that wait for them. Disk reads come back through
// ReceiveCachedVideoBuffer, which feeds the same decoder or asks the node again on failure. The
// source lock guards the pending map and is released before renders are ended or requests issued.
constexpr const char* kChannel = "ZelMediaSource";
// A synchronous caller waits this long for a disk read, as for a render.
constexpr int64_t kSynchronousDiskReadWaitMs = 7500;
// The host's shared frame cache takes this as its third argument.
constexpr uint32_t kSharedCacheInsertFlags = 10;

// Prefetches and idle-time GOPs only fill the disk cache.
bool RequiresDecoding(uint32_t renderType) {
  // Where this is false the message still ends its render, just without a frame.
  return renderType != Prefetch && renderType != IdleGOP;
}

uint64_t TickIfMeasuring() {
  // With measuring off both ends of a span are 0, so the span comes out as 0 too.
  return ZelMediaSource::IsPerformanceMeasurementEnabled() ? HighPrecisionTime::GetTickCount() : 0;
}

double MillisecondsSinceModuleStart(uint64_t tick) {
  // The unsigned difference wraps and the cast makes it signed again, so a tick before the module
  // start gives a negative time: tick 90 with start 100 yields -10.
  const int64_t delta = static_cast<int64_t>(tick - ZelMediaSource::GetModuleStartTick());
  return static_cast<double>(HighPrecisionTime::HostDeltaToNanos(delta)) / 1e6;
}

double Milliseconds(uint64_t from, uint64_t to) {
  return static_cast<double>(HighPrecisionTime::HostDeltaToNanos(static_cast<int64_t>(to - from))) /
         1e6;
}

// One line per finished request, in milliseconds since the module started.
void TraceTiming(const std::string& text, uint64_t start, uint64_t end, uint64_t decodeStart,
                 uint64_t decodeEnd) {
  // For a start of 10 ms, an end of 50 ms and 15 ms of decoding the line reads duration 40 and
  // other 25.
  const double s = MillisecondsSinceModuleStart(start);
  const double e = MillisecondsSinceModuleStart(end);
  const double decode = Milliseconds(decodeStart, decodeEnd);
  MOX_TRACE(kChannel, 5,
            text << std::fixed << std::setprecision(3) << " Request start:" << s << "ms, end:" << e
                 << "ms, duration:" << (e - s) << "ms, decode:" << decode
                 << "ms, other:" << (e - s - decode));
}

void ApplyLabel(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, const std::string& label) {
  // The frame is null when decoding was skipped for this render type.
  if (frame) frame->SetFrameLabel(label);
}

// An index the request road can search: every GOP starts no later than it
// ends, and ends before the next one starts.
bool IsSearchableGOPIndex(const P::VideoGOPInfoList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Start equal to end is allowed, so a GOP of one instant passes.
    if (list[i].start.GetTicks() > list[i].end.GetTicks()) return false;
    // The comparison is strict: 0 to 9 followed by 10 to 19 passes, while 0 to 10 followed by 10
    // to 19 is refused. An empty list and a single valid entry pass.
    if (i + 1 < list.size() && !(list[i].end.GetTicks() < list[i + 1].start.GetTicks()))
      return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry of a message

Olm::Result ZelMediaSource::OnReceiveVideoMessageBuffer(const RecycledMemory::Ptr& message,
                                                        const Guid& requestID) {
  MOX_TRACE(kChannel, 6,
            "OnReceiveVideoMessageBuffer: Received data buffer "
                << requestID << ". Length: " << (message ? message->GetSize() : 0));
  // The records are thrown away, because FinishVideoRender has already cached the frames and ended
  // the renders. The null hash passed below makes the record use the client hash of the message
  // header.
  DecodedFrameList records;
  return DecodeVideoMessage(message, requestID, Guid(), "Remote" + GetRenderNodeLabel(), records);
}

Olm::Result ZelMediaSource::DecodeCachedVideoMessage(const RecycledMemory::Ptr& message,
                                                     const Guid& clientFrameHash,
                                                     const Guid& requestID,
                                                     Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  DecodedFrameList records;
  const Olm::Result result =
      DecodeVideoMessage(message, requestID, clientFrameHash, "Cached", records);
  // Just the first record is of interest. Its frame can be null when the render needs no decoding,
  // and there is no record at all when the render was no longer pending.
  if (Olm::ResultSucceeded(result) && !records.empty()) frame = records.front().mFrame;
  return result;
}

Olm::Result ZelMediaSource::DecodeVideoMessage(const RecycledMemory::Ptr& message,
                                               const Guid& requestID, const Guid& clientFrameHash,
                                               const std::string& label, DecodedFrameList& out) {
  static const char* const kFunction = "ZelMedia::ZelMediaSource::DecodeVideoMessage";
  const uint8_t* bytes = message ? message->GetData() : nullptr;
  const uint64_t size = message ? message->GetSize() : 0;
  MOX_TRACE(kChannel, 6,
            "DecodeVideoMessage Received data buffer " << requestID << ". Length: " << size);

  Olm::Result result = Olm::kResultFailure;
  // Stays null when the request id is null or names no pending render; each later step has to
  // allow for that.
  PendingRenderPtr pendingRender;
  DecodedFrameList records;
  uint64_t decodeStart = 0, decodeEnd = 0;

  // The cluster forgot the request id before it handed the message on, so a
  // render named here is ended here, whether the message is good or not.
  auto takeRender = [&] {
    // A cached message read on behalf of no render comes with a null id.
    if (requestID.IsNull()) return;
    SourceLock lock(*this, kFunction);
    pendingRender = TakePendingRenderLocked(requestID);
  };

  uint64_t payloadOffset = 0;
  P::ZelMediaVideoBinaryTransferResponseHeader videoBinaryTransferResponseHeader;
  const bool hasReponseHeader = ::ZelCluster::ReadVideoBinaryTransferResponseHeader(
      bytes, size, payloadOffset, videoBinaryTransferResponseHeader);
  const auto& frameIdentifiers =
      videoBinaryTransferResponseHeader.mRenderVideoResponseHeader.frames;
  // The checks run in order and stop at the first failure, so type and frame list are looked at
  // only after the header has been read.
  if (!MOX_ASSERT(hasReponseHeader,
                  "DecodeVideoMessage Failed to read video binary transfer response header.",
                  kFunction) ||
      !MOX_ASSERT(videoBinaryTransferResponseHeader.mBinaryTransferResponseHeader.mType ==
                      ZelMediaProtocol::kBinaryTransferSessionType_Video,
                  "DecodeVideoMessage Video binary transfer response header of another type.",
                  kFunction) ||
      !MOX_ASSERT(frameIdentifiers.size() > 0, "DecodeVideoMessage No frame identifiers.",
                  kFunction)) {
    // A bad message must still fail its render here: with the id forgotten by the cluster, no
    // later answer would end it.
    takeRender();
    FinishVideoRender(Olm::kResultFailure, pendingRender, records, 0, 0, requestID);
    return Olm::kResultFailure;
  }

  // The header reader moved payloadOffset past the header: a message of 200 bytes with a header of
  // 40 leaves 160 bytes for the decoder.
  const uint8_t* payload = bytes + payloadOffset;
  const uint64_t payloadSize = size - payloadOffset;
  takeRender();

  auto noteQuality = [&] {
    // Just renders that were sent to the node count towards the most recent quality. Callers must
    // have checked that pendingRender is set.
    if (!pendingRender->mSent) return;
    Utils::SetMostRecentRenderedQuality(
        pendingRender->mRenderContext.intent,
        static_cast<moxmediatypes::RenderQuality>(pendingRender->mFrameFormat.renderQuality),
        videoBinaryTransferResponseHeader.mRenderVideoResponseHeader.quality);
  };

  // More than one frame identifier marks a GOP; a single one marks a lone frame. The empty list
  // was refused above, so the calls to front() below are valid.
  if (frameIdentifiers.size() > 1) {
    if (!MOX_ASSERT(pendingRender, "DecodeVideoMessage No pending render for a GOP.", kFunction)) {
      // With no render left there is no GOP info to match the frames to. The message is dropped
      // undecoded and does not count as failed.
      result = Olm::kSuccess;
    } else {
      noteQuality();
      // Prefetches and idle GOPs leave records empty; FinishVideoRender still ends the render
      // through its last step.
      if (!RequiresDecoding(pendingRender->mRenderType))
        result = Olm::kSuccess;
      else
        result = DecompressGOP(payload, payloadSize, videoBinaryTransferResponseHeader,
                               pendingRender, label, decodeStart, decodeEnd, records);
    }
  } else if (!pendingRender) {
    // The render was canceled or has already ended, so the frame is not worth decoding.
    result = Olm::kSuccess;
  } else {
    noteQuality();
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    bool decodeFailed = false;
    if (!RequiresDecoding(pendingRender->mRenderType)) {
      MOX_TRACE(kChannel, 6,
                "DecodeVideoMessage skipping decode for frame " << pendingRender->mFrameNumber
                                                                << " requestID:" << requestID);
      result = Olm::kSuccess;
    } else {
      result = DecompressIFrame(payload, payloadSize, decodeStart, decodeEnd, frame);
      decodeFailed = !MOX_ASSERT(Olm::ResultSucceeded(result),
                                 "DecodeVideoMessage Failed to decompress IFrame", kFunction);
    }
    // A render without decoding also gets a record, with a null frame. A failed decode gets none,
    // and the render then ends without a frame.
    if (!decodeFailed) {
      ApplyLabel(frame, label);
      // The caller's hash wins over the header's: a cached message is read for the present render,
      // whose client hash may differ from the one written in the stored header.
      records.push_back(
          {clientFrameHash.IsNull() ? frameIdentifiers.front().first : clientFrameHash,
           frameIdentifiers.front().second, frame});
    }
  }

  // Must come before the move below, since it reads records. It also runs for failures, so that
  // the render ends in each case.
  FinishVideoRender(result, pendingRender, records, decodeStart, decodeEnd, requestID);
  // On failure the caller's list is left as it was.
  if (Olm::ResultSucceeded(result)) out = std::move(records);
  return result;
}

// ---------------------------------------------------------------------------
// Decoders

Olm::Result ZelMediaSource::DecompressIFrame(const uint8_t* bytes, size_t size,
                                             uint64_t& decodeStart, uint64_t& decodeEnd,
                                             Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  // Decodes a message that holds a single frame. The out frame is assigned at the very end, so a
  // failure leaves the caller's value alone.
  static const char* const kFunction = "DecompressIFrame";
  // The codec interface counts in 32 bits; no frame is that large.
  if (!bytes || size > static_cast<size_t>(INT_MAX)) return Olm::kResultFailure;
  // The codec takes a non-const pointer, hence the cast; the bytes belong to the message, which
  // has to outlive this call.
  auto zelCodec =
      ZelCodec::CreateVideoFrameCodec(const_cast<uint8_t*>(bytes), static_cast<int>(size));
  if (!MOX_ASSERT(zelCodec, "DecompressIFrame Failed to create a video frame codec.", kFunction))
    return Olm::kResultFailure;
  if (IsPerformanceMeasurementEnabled()) decodeStart = HighPrecisionTime::GetTickCount();
  Olm::InterfaceRef<Kw::IVideoFrame> decoded;
  const Olm::Result result = zelCodec->DecompressVideoFrame(&decoded, const_cast<uint8_t*>(bytes),
                                                            static_cast<uint32_t>(size), false);
  if (!MOX_ASSERT(Olm::ResultSucceeded(result), "Failed to decompress video frame!", kFunction))
    return result;
  // Set after a successful decode only; a failure leaves the caller's initial value.
  if (IsPerformanceMeasurementEnabled()) decodeEnd = HighPrecisionTime::GetTickCount();
  // Stamping writes into the pixels, so it has to happen before the frame is handed out and
  // cached.
  if (IsCodeStampingEnabled()) StampFrame(decoded.Get(), 1, size);
  frame = std::move(decoded);
  return Olm::kSuccess;
}

Olm::Result ZelMediaSource::DecompressGOP(
    const uint8_t* bytes, size_t size,
    const P::ZelMediaVideoBinaryTransferResponseHeader& inVideoBinaryTransferResponseHeader,
    const PendingRenderPtr& inPendingRender, const std::string& label, uint64_t& decodeStart,
    uint64_t& decodeEnd, DecodedFrameList& out) {
  // Decodes the frames of a GOP in order between DecompressStart and DecompressFinish. Frame i of
  // the message belongs to local identifier i of the render's GOP info, which is why the two lists
  // are compared before the loop.
  static const char* const kFunction = "DecompressGOP";
  auto zelCodec = ZelCodec::CreateVideoGOPCodec_mcH264();
  if (!MOX_ASSERT(zelCodec, "DecompressGOP Failed to create a video GOP codec.", kFunction))
    return Olm::kResultFailure;
  if (!bytes || size > UINT32_MAX) return Olm::kResultFailure;
  // Start is given the whole payload; DecompressFrame then takes no input and delivers the frames
  // one after another.
  Olm::Result result =
      zelCodec->DecompressStart(bytes, static_cast<uint32_t>(size), nullptr, nullptr, nullptr);
  if (!MOX_ASSERT(Olm::ResultSucceeded(result), "DecompressGOP Failed to start decoding.",
                  kFunction))
    return result;
  if (!MOX_ASSERT(inPendingRender->mGOPInfo.get(), "DecompressGOP The render is of no GOP.",
                  kFunction))
    return result;
  const PendingGOPInfo& gopInfo = *inPendingRender->mGOPInfo;
  const auto& frameIdentifiers =
      inVideoBinaryTransferResponseHeader.mRenderVideoResponseHeader.frames;
  // The condition is reported as written, so its text is kept as it stands.
  // clang-format off
  const bool matches = MOX_ASSERT(inVideoBinaryTransferResponseHeader.mRenderVideoResponseHeader.mGOPIdentifier==gopInfo.mInfo.mIdentifier && (frameIdentifiers.size()==gopInfo.mLocalIdentifiers.size() || !RequiresDecoding(inPendingRender->mRenderType)),
                                  "DecompressGOP The GOP does not match the render.", kFunction);
  // clang-format on
  if (!matches) return result;

  if (IsPerformanceMeasurementEnabled()) decodeStart = HighPrecisionTime::GetTickCount();
  // Bytes per frame for the stamp, as the GOP does not tell them apart: 120000 bytes in 15 frames
  // give 8000. The caller comes here with at least two identifiers, so the divisor is not zero.
  const uint64_t average = size / frameIdentifiers.size();
  DecodedFrameList records;
  // The smaller size bounds the index for both lists.
  const size_t pairs = std::min(frameIdentifiers.size(), gopInfo.mLocalIdentifiers.size());
  for (size_t i = 0; i < pairs; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    const Olm::Result decoded = zelCodec->DecompressFrame(&frame);
    // A frame that fails is skipped without ending the loop, and i still advances, so the later
    // frames keep their own identifiers. The failed one gets no record.
    if (!MOX_ASSERT(Olm::ResultSucceeded(decoded), "DecompressGOP Failed to decompress a frame.",
                    kFunction))
      continue;
    const Guid& local = gopInfo.mLocalIdentifiers[i];
    // A successful call may still deliver no frame; the record is then kept with a null frame.
    if (frame) {
      if (IsCodeStampingEnabled()) StampFrame(frame.Get(), 3, average);
      ApplyLabel(frame, label);
      // Each frame is shown as soon as it is decoded, before the GOP's renders end.
      Jd::SharedVideoFrameCache::InsertIntoCache(frame, local, kSharedCacheInsertFlags);
    }
    records.push_back({local, frameIdentifiers[i].second, frame});
  }
  if (IsPerformanceMeasurementEnabled()) decodeEnd = HighPrecisionTime::GetTickCount();
  // The result of finishing decides over the whole GOP. On failure no records are handed out,
  // though frames already put into the shared cache stay there.
  result = zelCodec->DecompressFinish();
  if (!MOX_ASSERT(Olm::ResultSucceeded(result), "DecompressGOP Failed to finish decoding.",
                  kFunction))
    return result;
  out = std::move(records);
  return result;
}

// Prints two numbers into the picture: the kind of decode, 1 for a lone frame and 3 for a GOP
// frame, and a byte count.
void ZelMediaSource::StampFrame(Kw::IVideoFrame* frame, uint64_t a, uint64_t b) {
  Jd::FrameMemory memory;
  // A frame whose memory cannot be reached stays unstamped.
  if (!Jd::GetFrameMemory(frame, &memory)) return;
  const double height = memory.height;
  // The size is scaled by the height, with a smaller numerator for low pictures. A height of 1080
  // gives 42 / 1080, about 0.039, and the second coordinate 1 - 2 * s is about 0.922; a height of
  // 200 gives 5 / 200 = 0.025 and 0.95.
  const double s = memory.height < 256 ? 5.0 / height : 42.0 / height;
  Gx_PrintNum(memory.pixels, memory.rowBytes, memory.gxCode, memory.width, memory.height, a, s,
              Gx_Point{s * 0.5, 1 - 2 * s});
  Gx_PrintNum(memory.pixels, memory.rowBytes, memory.gxCode, memory.width, memory.height, b, s,
              Gx_Point{s * 2, 1 - 2 * s});
}

// ---------------------------------------------------------------------------
// Completion

void ZelMediaSource::FinishVideoRender(Olm::Result result, const PendingRenderPtr& render,
                                       const DecodedFrameList& records, uint64_t decodeStart,
                                       uint64_t decodeEnd, const Guid& requestID) {
  // Frames go into the shared cache before any render ends, so that whoever is told of the end can
  // already find them. Each is filed under both hashes, as later requests may come with either the
  // client's or the node's.
  if (Olm::ResultSucceeded(result)) {
    for (const auto& record : records) {
      if (!record.mFrame) continue;
      MOX_TRACE(kChannel, 6,
                "FinishVideoRender Insert Frame client frame hash:"
                    << record.mClientFrameHash << ", remote frame hash:" << record.mRemoteFrameHash
                    << " requestID:" << requestID);
      if (!record.mClientFrameHash.IsNull())
        Jd::SharedVideoFrameCache::InsertIntoCache(record.mFrame, record.mClientFrameHash,
                                                   kSharedCacheInsertFlags);
      if (!record.mRemoteFrameHash.IsNull())
        Jd::SharedVideoFrameCache::InsertIntoCache(record.mFrame, record.mRemoteFrameHash,
                                                   kSharedCacheInsertFlags);
    }
  }

  // Gathered under the lock and ended after it, so that the completion of a render does not run
  // while the pending map is locked.
  EndingRenderList ending;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::FinishVideoRender");
    // One render can be reached several times, by a record and again by the last collect; this set
    // lets it end once.
    std::set<PendingRender*> collected;
    auto collect = [&](const Guid& id, const PendingRenderPtr& r,
                       const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
      // The insert comes last in the condition, so only a render that is present and not yet ended
      // is noted as collected.
      if (!r || r->mEnded || !collected.insert(r.get()).second) return;
      // Removed from the map in the same locked section that chose it, so no other thread can find
      // and end it afterwards.
      EraseAndFinishPendingRender(id, r, frame);
      ending.push_back({r, RenderOutcome::Completed(), frame});
    };
    // A GOP's records name their frames; a lone record of a GOP render may be
    // another frame of it, so GOP renders are matched by hash.
    if (records.size() == 1 && render && !render->mGOPInfo) {
      // One frame came and one was asked for, so the request id binds them, even if the hashes
      // differ.
      collect(requestID, render, records.front().mFrame);
    } else {
      for (const auto& record : records) {
        // Say a GOP brings frames A, B and C, this render wants B and another pending one wants C.
        // A finds nobody and is merely cached, B goes to this render, and C goes to the other one
        // under that render's own request id.
        if (render && render->mClientFrameHash == record.mClientFrameHash)
          collect(requestID, render, record.mFrame);
        else if (auto found = FindPendingRenderByClientFrameHash(record.mClientFrameHash))
          collect(found->mRequestID, found, record.mFrame);
      }
    }
    // The render the message answered ends even when no record names it; it is
    // out of the pending map already and nothing else would end it.
    collect(requestID, render, {});
  }
  if (ending.empty() && !requestID.IsNull())
    MOX_TRACE(kChannel, 8,
              "FinishVideoRender No pending request found for request ID:"
                  << requestID << ". Request already canceled.");

  // EndPendingRenders takes the list over, so the pointers needed for the traces below are copied
  // first.
  std::vector<PendingRenderPtr> ended;
  ended.reserve(ending.size());
  for (const auto& e : ending) ended.push_back(e.render);
  EndPendingRenders(std::move(ending));

  // Taken after the renders have ended, so the traced duration includes their completion. Renders
  // ended by the same message share this end time.
  const uint64_t now = TickIfMeasuring();
  for (const auto& r : ended) {
    if (Olm::ResultFailed(result))
      MOX_TRACE(kChannel, 5,
                "FinishVideoRender failed. RequestID:" << requestID << " frame identifier:"
                                                       << FrameNumberOf(r->mTime));
    if (IsPerformanceMeasurementEnabled()) {
      std::ostringstream text;
      // The id traced is that of the message, which for a render matched by hash is not its own.
      text << r->mSourceIdentifier << " Frame:" << r->mFrameNumber << ", ReqID:" << requestID
           << " Remote:" << (r->mSent ? 1 : 0);
      TraceTiming(text.str(), r->mStartTick, now, decodeStart, decodeEnd);
    }
  }
}

void ZelMediaSource::EraseAndFinishPendingRender(const Guid& requestID,
                                                 const PendingRenderPtr& render,
                                                 const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  // A frame that was set earlier is kept. The caller holds the source lock, which also covers the
  // map below.
  if (!render->mDecodedFrame) render->mDecodedFrame = frame;
  // Only this render's own entry goes; an id that names another render keeps it.
  for (const Guid& id : {requestID, render->mRequestID}) {
    // When both ids are the same the second pass finds nothing, which does no harm.
    auto it = mPendingRenders.find(id);
    if (it != mPendingRenders.end() && it->second == render) mPendingRenders.erase(it);
  }
  MOX_TRACE(kChannel, 8,
            "EraseAndFinishPendingRender Erased pending render for "
                << requestID << ". Requests remaining: " << mPendingRenders.size());
}

// ---------------------------------------------------------------------------
// GOP indexes

void ZelMediaSource::OnReceiveGOPIndexMessageBuffer(const Guid& requestID,
                                                    const RecycledMemory::Ptr& payload,
                                                    const P::ZelMediaQualityOfService&) {
  // A render's id on an index message: the cluster has dropped the id, so the
  // render is ended here, and what the message holds is no index of ours.
  PendingRenderPtr render;
  // An index normally comes for no render, and a null id skips the search altogether.
  if (!requestID.IsNull()) {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnReceiveGOPIndexMessageBuffer");
    render = TakePendingRenderLocked(requestID);
  }
  if (render) {
    MOX_TRACE(kChannel, 5, "Received a GOP Index in answer to render request:" << requestID);
    // Failing the render with no records ends it without a frame and leaves the shared cache
    // untouched.
    FinishVideoRender(Olm::kResultFailure, render, {}, 0, 0, requestID);
    return;
  }

  P::VideoGOPInfoList list;
  // FromBinary reports malformed bytes by throwing. Returning from the handler leaves an index
  // registered earlier in use.
  try {
    P::FromBinary(payload ? payload->GetData() : nullptr, payload ? payload->GetSize() : 0, list);
  } catch (const std::exception& e) {
    MOX_TRACE(kChannel, 0,
              "Unable to unroll GOP Index for request:" << requestID << " exception:" << e.what());
    return;
  }
  MOX_TRACE(kChannel, 7,
            "Got GOP Index with " << list.size() << " entries for request:" << requestID);
  // The order is checked before registering, since a search over overlapping or reversed GOPs
  // could settle on the wrong one.
  if (!IsSearchableGOPIndex(list)) {
    MOX_TRACE(kChannel, 0, "Rejected GOP Index for request:" << requestID);
    return;
  }
  const P::RenderableSourceIdentifier identifier = GetRenderableSourceIdentifier();
  // The list is moved into a shared const object: readers can hold it without copying and cannot
  // change it. It must not be read here afterwards, which is why its size is traced above.
  Utils::RegisterVideoGOPIndexForAsset(
      identifier, std::make_shared<const P::VideoGOPInfoList>(std::move(list)));
  if (identifier.HasMediaLocatorID())
    IdleTimeGOPRequestor::GetInstance().NotifyAssetActivity(
        Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(GetInterfaceRef()), TickTime());
}

// ---------------------------------------------------------------------------
// Disk reads

Olm::Result ZelMediaSource::LoadVideoFrameFromDiskCache(const std::shared_ptr<Kw::DataCache>& cache,
                                                        const Guid& firstKey, const Guid& secondKey,
                                                        const PendingRenderPtr& render,
                                                        Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  // Looks for a stored message under either hash and reads the one whose quality fits the render
  // best.
  if (!cache || !render) return Olm::kResultNotFound;
  // Describes what the render wants, so that the selection can weigh the stored qualities against
  // it.
  P::RenderVideoQuality target;
  target.render = static_cast<int32_t>(render->mFrameFormat.renderQuality);
  target.compression = 32;
  target.w = render->mFrameFormat.frameRect.Width();
  target.h = render->mFrameFormat.frameRect.Height();

  Olm::Result result = Olm::kResultNotFound;
  const Olm::WeakReference weak = GetWeakReference();
  // The second key goes first; RetrieveFrameFromCache passes the node's hash there and the
  // client's hash as the first key.
  for (const Guid* key : {&secondKey, &firstKey}) {
    ImmutableString itemKey, subKey;
    // No item under this key is not an error, the other key is simply tried.
    if (!SelectBestCachedQuality(cache, *key, render->mRenderContext, target, itemKey, subKey))
      continue;
    // The client hash handed on is firstKey whichever key matched, so the decoded frame is filed
    // under the hash the render was asked by.
    result = ReadCachedVideoBuffer(cache, itemKey, subKey, weak, firstKey, render, frame);
    // A read that was accepted ends the search. After two misses the result is still not found;
    // otherwise it is the answer of the last read tried.
    if (Olm::ResultSucceeded(result)) break;
  }
  return result;
}

// Starts one read and, for a synchronous render, waits for it. The frame is returned through a
// holder shared with the completion, because the read may answer on this thread, on another thread
// during the wait, or after this call has given up.
Olm::Result ZelMediaSource::ReadCachedVideoBuffer(
    const std::shared_ptr<Kw::DataCache>& cache, const ImmutableString& itemKey,
    const ImmutableString& subKey, const Olm::WeakReference& weak, const Guid& clientFrameHash,
    const PendingRenderPtr& render, Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  if (!cache) return Olm::kResultNotFound;
  bool synchronous = false;
  if (render) {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::ReadCachedVideoBuffer");
    synchronous = render->mRenderType == Synchronous;
  }
  // Renders of other types get no gate: their call returns while the read is pending, and the
  // completion ends the render later.
  auto gate = synchronous ? std::make_shared<moxcore::threads::OpenOnceGate>() : nullptr;
  // Shared ownership lets a completion that comes after the timeout write to valid memory instead
  // of this call's stack.
  auto holder = std::make_shared<CachedFrameHolder>();
  // Everything is captured by value. The source is held weakly, so a slow read does not keep it
  // alive, while the render is held strongly.
  Kw::DataCacheReadCompletion completion = [weak, clientFrameHash, render, gate, holder](
                                               Olm::Result result, const ImmutableString& key,
                                               const ImmutableString& sub,
                                               const RecycledMemory::Ptr& bytes) {
    ReceiveCachedVideoBuffer(result, key, sub, bytes, weak, clientFrameHash, render, gate, holder);
  };
  RecycledMemory::Ptr bytes;
  const Olm::Result answer = cache->Read(itemKey, subKey, bytes, completion);
  if (answer == Kw::kDataCacheReadCompleted) {
    // The read finished at once and the bytes are in hand, so the completion is called here on the
    // caller's thread.
    completion(answer, itemKey, subKey, bytes);
  } else if (answer == Kw::kDataCacheReadPending && gate) {
    if (!gate->Wait(kSynchronousDiskReadWaitMs))
      MOX_TRACE(kChannel, 5,
                "ReadCachedVideoBuffer Timed out waiting for cached buffer: " << itemKey << "."
                                                                              << subKey);
  } else {
    // Covers both a read that is pending without a gate and one that was refused; frame is
    // untouched.
    return answer;
  }
  // After a timeout the completion may be writing the holder at this very moment, so it is read
  // under its mutex.
  std::lock_guard<std::mutex> lock(holder->mMutex);
  if (holder->mFrame) frame = holder->mFrame;
  // This is the answer of the cache to the read, not the outcome of decoding; a caller that needs
  // the frame has to look at frame itself.
  return answer;
}

void ZelMediaSource::ReceiveCachedVideoBuffer(
    Olm::Result result, const ImmutableString& itemKey, const ImmutableString& subKey,
    const RecycledMemory::Ptr& bytes, const Olm::WeakReference& weak, const Guid& clientFrameHash,
    const PendingRenderPtr& render, const std::shared_ptr<moxcore::threads::OpenOnceGate>& gate,
    const std::shared_ptr<CachedFrameHolder>& holder) {
  // A read that reports success but brings no bytes counts as failed.
  const bool failed = Olm::ResultFailed(result) || !bytes;
  if (failed)
    MOX_TRACE(kChannel, 0,
              "ReceiveCachedVideoBuffer Error getting cached buffer: " << itemKey << "." << subKey);
  // The strong reference keeps the source alive until decoding or resending is done.
  if (auto source = Resolve(weak)) {
    if (!failed) {
      const uint64_t decodeStart = TickIfMeasuring();
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      // With a render, its request id lets DecodeVideoMessage take it from the pending map and end
      // it. With a null id the frame is decoded for no one, and DecodeVideoMessage drops it
      // undecoded.
      const Olm::Result decoded = source->DecodeCachedVideoMessage(
          bytes, clientFrameHash, render ? render->mRequestID : Guid(), frame);
      const uint64_t decodeEnd = TickIfMeasuring();
      {
        // The holder is filled before the gate opens below, so a waiting caller that wakes up sees
        // the frame.
        std::lock_guard<std::mutex> lock(holder->mMutex);
        holder->mFrame = frame;
        holder->mResult = decoded;
      }
      if (IsPerformanceMeasurementEnabled() && render) {
        std::ostringstream text;
        text << "ReceiveCachedVideoBuffer CacheKey:" << itemKey << "." << subKey;
        TraceTiming(text.str(), render->mStartTick, decodeEnd, decodeStart, decodeEnd);
      }
    } else if (render) {
      MOX_TRACE(kChannel, 0,
                "ReceiveCachedVideoBuffer Error getting cached buffer! Retrying: " << itemKey << "."
                                                                                   << subKey);
      // The disk item cannot be had, so the node is asked instead. A render that ended in the
      // meantime is passed over by the check in ResendRenderVideoFrameRequests.
      source->ResendRenderVideoFrameRequests(PendingRenderMap{{render->mRequestID, render}});
    } else {
      MOX_ASSERT(0,
                 "ReceiveCachedVideoBuffer Error getting cached buffer!  Cannot retry: " +
                     itemKey.UTF8() + "." + subKey.UTF8(),
                 "ReceiveCachedVideoBuffer");
    }
  } else {
    MOX_TRACE(kChannel, 0,
              "ReceiveCachedVideoBuffer Can't lock ZelMediaSource for cached buffer: "
                  << itemKey << "." << subKey);
  }
  // Reached on each path, including a failed read and a source that is gone; otherwise the
  // synchronous caller would sit out its full wait of 7500 ms.
  if (gate) gate->Open();
}

// ---------------------------------------------------------------------------
// Re-issuing renders

void ZelMediaSource::ResendRenderVideoFrameRequests(const PendingRenderMap& renders) {
  // Issues renders again under their old request ids, for a reconnected node as well as for a
  // failed disk read.
  for (const auto& [requestID, render] : renders) {
    {
      // A render that ended meanwhile is not sent again: its answer would find
      // nothing, and a placeholder or a failure would end it a second time.
      SourceLock lock(*this, "ZelMedia::ZelMediaSource::ResendRenderVideoFrameRequests");
      // Id and pointer must both match. The lock ends with this block, before the request is
      // issued.
      auto it = mPendingRenders.find(requestID);
      if (it == mPendingRenders.end() || it->second != render) continue;
    }
    // Set before the request goes out, because DecodeVideoMessage reads it when the answer comes
    // and that can be before InitiateVideoRender returns.
    render->mSent = true;
    const Olm::Result r = InitiateVideoRender(render, mStreamGroupIndex, render->mFrameFormat);
    if (Olm::ResultSucceeded(r)) continue;
    MOX_TRACE(kChannel, 5,
              "ResendRenderVideoFrameRequests Failed to re-issue RequestID:" << requestID);
    // One failure is dealt with on its own and the loop carries on with the remaining renders.
    ResendRenderVideoFrameRequestsFailed(render, r);
  }
}

}  // namespace ZelMedia
