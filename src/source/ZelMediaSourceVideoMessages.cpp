// Video messages, GOP indexes and cached messages: decoding and completion.
#include "jd/SharedVideoFrameCache.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;
namespace P = ZelMediaProtocol;

Olm::Result ZelMediaSource::OnReceiveVideoMessageBuffer(const RecycledMemory::Ptr&,
                                                        const Guid& requestID) {
  MOX_TRACE("ZelMediaSource", 6,
            "OnReceiveVideoMessageBuffer: no pending render for request " << requestID);
  return Olm::kSuccess;
}

void ZelMediaSource::OnReceiveGOPIndexMessageBuffer(const Guid& requestID,
                                                    const RecycledMemory::Ptr&,
                                                    const P::ZelMediaQualityOfService&) {
  MOX_TRACE("ZelMediaSource", 6, "OnReceiveGOPIndexMessageBuffer: request " << requestID);
}

Olm::Result ZelMediaSource::DecodeCachedVideoMessage(const RecycledMemory::Ptr&, const Guid&,
                                                     const Guid&,
                                                     Olm::InterfaceRef<Kw::IVideoFrame>&) {
  return Olm::kResultFailure;
}

Olm::Result ZelMediaSource::DecodeVideoMessage(const RecycledMemory::Ptr&, const Guid&, const Guid&,
                                               const std::string&, DecodedFrameList&) {
  return Olm::kResultFailure;
}

Olm::Result ZelMediaSource::DecompressIFrame(const uint8_t*, size_t, uint64_t&, uint64_t&,
                                             Olm::InterfaceRef<Kw::IVideoFrame>&) {
  return Olm::kResultFailure;
}

Olm::Result ZelMediaSource::DecompressGOP(const uint8_t*, size_t,
                                          const P::ZelMediaVideoBinaryTransferResponseHeader&,
                                          const PendingRenderPtr&, const std::string&, uint64_t&,
                                          uint64_t&, DecodedFrameList&) {
  return Olm::kResultFailure;
}

void ZelMediaSource::StampFrame(Kw::IVideoFrame*, uint64_t, uint64_t) {}

void ZelMediaSource::FinishVideoRender(Olm::Result result, const PendingRenderPtr& render,
                                       const DecodedFrameList& records, uint64_t, uint64_t,
                                       const Guid& requestID) {
  if (Olm::ResultSucceeded(result))
    for (const DecodedFrameRecord& record : records) {
      if (!record.mFrame) continue;
      if (!record.mClientFrameHash.IsNull())
        Jd::SharedVideoFrameCache::InsertIntoCache(record.mFrame, record.mClientFrameHash, 10);
      if (!record.mRemoteFrameHash.IsNull())
        Jd::SharedVideoFrameCache::InsertIntoCache(record.mFrame, record.mRemoteFrameHash, 10);
    }
  EndingRenderList ending;
  const RenderOutcome outcome = RenderOutcome::Completed();
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::FinishVideoRender");
    if (render) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame =
          records.size() == 1 ? records[0].mFrame : Olm::InterfaceRef<Kw::IVideoFrame>();
      EraseAndFinishPendingRender(requestID, render, frame);
      ending.push_back({render, outcome, frame});
    }
  }
  EndPendingRenders(std::move(ending));
}

void ZelMediaSource::EraseAndFinishPendingRender(const Guid& requestID,
                                                 const PendingRenderPtr& render,
                                                 const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  if (!render->mDecodedFrame && frame) render->mDecodedFrame = frame;
  mPendingRenders.erase(requestID);
}

Olm::Result ZelMediaSource::LoadVideoFrameFromDiskCache(const std::shared_ptr<Kw::DataCache>&,
                                                        const Guid&, const Guid&,
                                                        const PendingRenderPtr&,
                                                        Olm::InterfaceRef<Kw::IVideoFrame>&) {
  return Olm::kResultNotFound;
}

Olm::Result ZelMediaSource::ReadCachedVideoBuffer(const std::shared_ptr<Kw::DataCache>&,
                                                  const ImmutableString&, const ImmutableString&,
                                                  const Olm::WeakReference&, const Guid&,
                                                  const PendingRenderPtr&,
                                                  Olm::InterfaceRef<Kw::IVideoFrame>&) {
  return Olm::kResultNotFound;
}

void ZelMediaSource::ReceiveCachedVideoBuffer(
    Olm::Result, const ImmutableString&, const ImmutableString&, const RecycledMemory::Ptr&,
    const Olm::WeakReference&, const Guid&, const PendingRenderPtr&,
    const std::shared_ptr<moxcore::threads::OpenOnceGate>&,
    const std::shared_ptr<CachedFrameHolder>&) {}

void ZelMediaSource::ResendRenderVideoFrameRequests(const PendingRenderMap& renders) {
  for (const auto& [id, render] : renders) {
    const Olm::Result r = InitiateVideoRender(render, mStreamGroupIndex, render->mFrameFormat);
    if (Olm::ResultFailed(r)) ResendRenderVideoFrameRequestsFailed(render, r);
  }
}

}  // namespace ZelMedia
