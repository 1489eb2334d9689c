// Connecting a media info to the cluster, reconnecting it, and what it hands
// its sources: the connection state, asset-wide reports and the preflight result.
#include <algorithm>
#include <utility>

#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaInfoSeams.h"
#include "moxcore/trace/Trace.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::threads::RecursiveMutexLock;
using moxcore::utility::Guid;
namespace P = ZelMediaProtocol;

namespace internal {

// The source's own preflight; tests put in a stand-in that records and answers.
FirstSourcePreflight& MediaInfoFirstSourcePreflight() {
  // Built on the first call and handed out by reference, so an assignment through it changes the
  // preflight for every media info in the process.
  static FirstSourcePreflight preflight = [](ZelMediaSource& source, PreflightCompletion done) {
    source.PreflightSource(std::move(done));
  };
  return preflight;
}

}  // namespace internal

ConnectionState ZelMediaInfo::GetConnectionState() {
  RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::GetConnectionState");
  return mConnectionState;
}

// The state is stored before the sources hear of it. The sources are told from a copied list after
// this scope's lock is gone. One source can carry both audio and video and then sits in both
// member lists, which is why the distinct list is used.
void ZelMediaInfo::SetConnectionState(ConnectionState state) {
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::SetConnectionState");
    mConnectionState = state;
  }
  for (const SourceRef& s : CopyDistinctSources()) Concrete(s).SetConnectionState(state);
}

// Connects when the state is 1 or the cluster's session differs from the remembered one; otherwise
// it returns without touching the cluster, so calling it for each source handed out is cheap.
void ZelMediaInfo::EstablishRemoteSourceConnection() {
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::EstablishRemoteSourceConnection");
    if (!mCluster) return;
    const Guid session = mCluster->GetSessionID();
    bool connect = mConnectionState == 1;
    if (session != mClusterSessionID) {
      mClusterSessionID = session;
      connect = true;
    }
    if (!connect) return;
    // Set while the lock is still held, which works because the mutex is recursive. A second
    // thread that arrives now finds state 2 and the same session, and returns instead of
    // registering twice.
    SetConnectionState(2);
  }
  // The cluster appends a registration wherever it lands, so the old one goes
  // first: a media info sits in one connection's list, its sources use that
  // node's client, and its destruction leaves nothing behind.
  mCluster->RemoveSource(mGuid);
  ZelCluster::RPCClientPtr client = mCluster->AddSource(GetWeakReference(), mGuid);
  SourceRef first = FirstSource();
  // Without a client or a first source the state stays at 2. A later call then tries again only
  // once the state is back at 1 or the session has changed.
  if (client && first) {
    SetConnectionState(3);
    PostPreflight(first);
  }
  PostMediaInfoChanged();
}

void ZelMediaInfo::PostPreflight(const SourceRef& first) {
  // The completion holds the media info weakly, so a pending preflight does not keep it alive,
  // while the posted task holds the source strongly because it calls straight into it.
  Olm::WeakReference weak = GetWeakReference();
  internal::PreflightCompletion completion = [weak](const P::ZelMediaMetaData& metaData) {
    WeakRefToStrongRefCall_PreflightSourceCompleted(weak, metaData);
  };
  Olm::InterfaceRef<ZelMediaSource> source(&Concrete(first));
  mCluster->PostTask([source, completion = std::move(completion)] {
    internal::MediaInfoFirstSourcePreflight()(*source.Get(), completion);
  });
}

void ZelMediaInfo::Reconnect() {
  MOX_TRACE("ZelMediaInfo", 6,
            "Reconnect: Try to reconnect media source:" << mSourceIdentifier.source.AsUTF8String());
  // State 1 is what makes the next call connect even though the cluster session is unchanged.
  SetConnectionState(1);
  EstablishRemoteSourceConnection();
}

void ZelMediaInfo::UpdateQualityOfService(const P::ZelMediaQualityOfService& report) {
  for (const SourceRef& s : CopyDistinctSources()) s->UpdateQualityOfService(report, false);
}

// Stores the metadata and passes pixel formats to the video sources and the online status to both
// kinds, all under one lock, so that readers taking the lock see metadata and source lists that
// belong together.
void ZelMediaInfo::PreflightSourceCompleted(const P::ZelMediaMetaData& metaData) {
  {
    RecursiveMutexLock lock(mMutex, "ZelMedia::ZelMediaInfo::PreflightSourceCompleted");
    mMetaData = metaData;
    for (const SourceRef& s : mVideoSources) {
      ZelMediaSource& source = Concrete(s);
      HandPixelFormats(source, metaData.pixelFormats);
      source.SetMediaOnlineStatus(metaData.mediaOnlineStatus, false);
    }
    for (const SourceRef& s : mAudioSources)
      Concrete(s).SetMediaOnlineStatus(metaData.mediaOnlineStatus, false);
  }
  // An asset without a locator ID keeps the metadata stored above, but the flag is not raised and
  // no change message goes out.
  if (!mSourceIdentifier.source.HasMediaLocatorID()) return;
  mHasMetaData = true;
  MOX_TRACE("ZelMediaInfo", 6,
            "PreflightSourceCompleted: XMP and Media Metadata preflight completed for "
                << mSourceIdentifier.source.GetMediaLocatorID());
  PostMediaInfoChanged();
  PostMetaDataChanged();
}

void ZelMediaInfo::WeakRefToStrongRefCall_PreflightSourceCompleted(
    const Olm::WeakReference& weak, const P::ZelMediaMetaData& metaData) {
  // Resolving gives a strong reference for the length of the call. If the media info has gone by
  // the time the preflight answers, the result is traced and dropped.
  Olm::InterfaceRef<Olm::OlmUnknown> unknown = weak.Resolve();
  Olm::InterfaceRef<ZelMediaInfo> self = FromUnknown(unknown.Get());
  unknown.Reset();
  if (!self) {
    MOX_TRACE("ZelMediaInfo_CalledAfterDestroyed", 5,
              "ZelMedia::ZelMediaInfo::WeakRefToStrongRefCall_PreflightSourceCompleted"
              " called after strong reference destroyed.");
    return;
  }
  self->PreflightSourceCompleted(metaData);
}

// Becomes the source's SetRemotePixelTypes once the source has it.
void ZelMediaInfo::HandPixelFormats(ZelMediaSource& source,
                                    const std::vector<moxmediatypes::PixelFormat>& formats) {
  source.SetRemotePixelTypes(formats);
}

}  // namespace ZelMedia
