// What a source keeps of its node's reports: the status of interest, the
// media-online status, frames the node already has and the offline path.
#include <string>

#include "jd/SharedVideoFrameCache.h"
#include "moxcore/trace/Trace.h"
#include "olm/Station.h"
#include "ry/StaticImageFactory.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "tn/MediaInfoDeletedMessage.h"

namespace ZelMedia {

namespace P = ZelMediaProtocol;

namespace {
// Sorts the reports of the node into three roads. UpdateQualityOfService sends an offline report
// to RunOfflinePath, which ends the pending renders with placeholders and tells the UI thread;
// other reports either update the online status or, once the media is online, let
// RetrieveFrameFromCache look for the named frames in memory and on disk. The source lock is held
// just long enough to copy render pointers, because cluster calls and render completion happen
// outside it.
constexpr const char* kChannel = "ZelMediaSource";
constexpr uint32_t kMediaOnline = 100;
constexpr uint32_t kMediaOffline = 102;
// The bound is inclusive: a report of status 220 is still looked up in the caches, one of 221 is
// not.
constexpr uint32_t kStatusHighestCacheAnswer = 220;
}  // namespace

void ZelMediaSource::UpdateQualityOfService(const P::ZelMediaQualityOfService& report,
                                            bool fromRequest) {
  // Other status values leave the last remembered one in place.
  if (report.status == 100 || report.status == 320) mQualityOfServiceStatus = report.status;
  if (report.onlineStatus != kMediaOffline) {
    // A status that is already online is not set again by further reports. The cache lookup needs
    // a report that answers a request, as it ends the render with that request's id.
    if (mMediaOnlineStatus.load() == kMediaOnline) {
      if (fromRequest && report.IsVideo()) RetrieveFrameFromCache(report);
    } else {
      SetMediaOnlineStatus(report.onlineStatus, true);
    }
    return;
  }
  RunOfflinePath(report);
}

void ZelMediaSource::RunOfflinePath(const P::ZelMediaQualityOfService& report) {
  const P::RenderableSourceIdentifier identifier = GetRenderableSourceIdentifier();
  if (ZelCluster::RPCClientPtr rpc = GetRPCClient())
    MOX_TRACE(kChannel, 5,
              "Velmora Renderer with IP: " << rpc->GetIPAddress()
                                           << ", reported that media is offline. Asset: "
                                           << identifier.AsUTF8String());
  else
    MOX_TRACE(kChannel, 5,
              "Media is offline since source is not connected with any Velmora Renderer. Asset: "
                  << identifier.AsUTF8String());
  // The cluster calls below must not be made while this thread holds the source lock.
  AssertNoSourceLock("ZelMedia::ZelCluster::RemoveRequest");
  Utils::UnRegisterVideoGOPIndexForAsset(identifier);
  // A report that belongs to no request carries a null id, as the one built after a failed
  // preflight may do.
  if (mCluster && !report.requestID.IsNull()) mCluster->RemoveRequest(report.requestID);

  PendingRenderMap renders;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::UpdateQualityOfService");
    // Works on a copy, since completing a render changes mPendingRenders and must not happen
    // inside a loop over it or under the lock.
    renders = mPendingRenders;
  }
  for (const auto& [requestID, render] : renders) {
    // The id is unregistered before the render ends, so the cluster no longer lists a request
    // whose render is already gone.
    if (mCluster) mCluster->RemoveRequest(requestID);
    CompleteWithPlaceholderFrame(Ry::StaticImageFactory::kImageKind_Offline, render);
  }

  // Posted after the loop, when the renders of the copy have been given their placeholders.
  Olm::Message message;
  message.id = Tn::MediaInfoDeletedMessage::MessageID();
  message.typeName = Tn::MediaInfoDeletedMessage::TypeName();
  Olm::StationUtils::PostMessageToUIThread(mStationID, message, true);
}

void ZelMediaSource::RetrieveFrameFromCache(const P::ZelMediaQualityOfService& report) {
  if (report.frames.empty() || report.status > kStatusHighestCacheAnswer) return;
  static const char* const kLabel = "ZelMedia::ZelMediaSource::RetrieveFrameFromCache";
  // The shared pointer keeps the render alive after the lock is released, even if another thread
  // takes it out of the map.
  PendingRenderPtr render;
  {
    SourceLock lock(*this, kLabel);
    auto it = mPendingRenders.find(report.requestID);
    if (it != mPendingRenders.end()) render = it->second;
  }
  if (!render) return;
  // Learned first, so that a later request of the frame finds it by the node's hash.
  RememberRemoteFrameHashes(report.frames, kLabel);

  bool found = false;
  for (const auto& [client, remote] : report.frames) {
    MOX_TRACE(kChannel, 8,
              "LoadVideoFrameFromCache Status Code:" << report.status << ", client frame hash:"
                                                     << client << ", remote frame hash:" << remote);
    // Memory is asked first and by the node's hash, which FinishVideoRender files next to the
    // client's hash.
    if (Olm::InterfaceRef<Kw::IVideoFrame> frame =
            Jd::SharedVideoFrameCache::RetrieveFromCache(remote)) {
      // Files the frame under both hashes as well and ends the render. If the report names more
      // frames, a later pass finds the render already ended and does not end it twice.
      FinishVideoRender(Olm::kSuccess, render, {{client, remote, frame}}, 0, 0, report.requestID);
      MOX_TRACE(kChannel, 6,
                "LoadVideoFrameFromCache Status Code:"
                    << report.status << ", Frame found in memory cache with client frame hash:"
                    << client << ", remote frame hash:" << remote);
      found = true;
      continue;
    }
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    // The frame is not needed here: when the read delivers, DecodeVideoMessage has already handed
    // it to the render.
    const Olm::Result loaded = LoadVideoFrameFromDiskCache(
        mCluster ? mCluster->GetVideoFrameCache() : nullptr, client, remote, render, frame);
    found = !Olm::ResultFailed(loaded);
    if (found)
      MOX_TRACE(kChannel, 6,
                "LoadVideoFrameFromCache Status Code:"
                    << report.status << ", Frame " << render->mFrameNumber
                    << " found in disk cache with client frame hash:" << client
                    << ", remote frame hash:" << remote);
    else
      MOX_TRACE(kChannel, 8,
                "LoadVideoFrameFromCache Frame " << render->mFrameNumber
                                                 << " NOT found in disk cache with client frame "
                                                    "hash:"
                                                 << client << ", remote frame hash:" << remote);
  }
  // The frame came from a cache: the node need not send it.
  if (found) CancelOnePendingRenderRequestByRequestID(report.requestID, true);
}

}  // namespace ZelMedia
