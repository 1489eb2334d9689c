// Cancelling waiters and renders on the host's demand. Every render that goes
// here ends through the completion core, after the cluster forgot its id, so
// that a frame still arriving for it is dropped.
#include <set>
#include <string>

#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

namespace P = ZelMediaProtocol;
using moxcore::serialization::VariantPtr;
using moxcore::utility::Guid;

namespace {
// Trace channel that every message in these cancel paths is written to.
constexpr const char* kChannel = "ZelMediaSource";
}  // namespace

// Ends the renders as plainly cancelled, whereas CancelAllRequests below gives waiters the error
// kRenderCancelledByRelease.
void ZelMediaSource::CancelAllRenders() { CancelAllPendingRenderRequests(false); }

void ZelMediaSource::CancelAllRequests() {
  CancelAllPendingRenderRequests(true);
  // Audio prefetches are cancelled with the audio road.
}

// Swapping the whole map out under the lock leaves mPendingRenders empty before the first render
// is ended, so no other path can find these renders there. The renders are then ended with the
// lock released, since CancelOnePendingRenderRequest asserts that it is not held. A render added
// while the loop runs is not touched.
void ZelMediaSource::CancelAllPendingRenderRequests(bool notifyWithError) {
  PendingRenderMap taken;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelAllPendingRenderRequests");
    taken.swap(mPendingRenders);
  }
  // A render the map holds under a second id is cancelled once.
  std::set<PendingRender*> seen;
  size_t count = 0;
  for (const auto& [requestID, render] : taken) {
    // Empty entries are passed over, and insert reports false for a pointer already seen. With two
    // ids mapped to one render, the loop ends it at the first id and count becomes 1, not 2.
    if (!render || !seen.insert(render.get()).second) continue;
    CancelOnePendingRenderRequest(render, notifyWithError);
    ++count;
  }
  if (count > 0)
    MOX_TRACE(
        kChannel, 6,
        "ZelMedia::ZelMediaSource::CancelAllPendingRenderRequests Number of canceled requests = "
            << count);
}

// Expects a render that its caller has already taken out of mPendingRenders, and no source lock
// held. The cluster goes first, then the server, then the waiters still in the render.
void ZelMediaSource::CancelOnePendingRenderRequest(const PendingRenderPtr& render,
                                                   bool notifyWithError) {
  if (!render) return;
  MOX_TRACE(kChannel, 6,
            "CancelOnePendingRenderRequest Canceled Frame: "
                << render->mFrameNumber << " RequestID: " << render->mRequestID);
  AssertNoSourceLock("ZelMedia::ZelCluster::RemoveRequest");
  if (mCluster) mCluster->RemoveRequest(render->mRequestID);
  CancelRenderRequestOnServer(render->mRequestID);
  // The core drops the decoded frame under the source lock, opens the gate
  // and tells the completions in host-request-id order.
  EndPendingRenders({{render,
                      notifyWithError ? RenderOutcome::CancelledWithError(kRenderCancelledByRelease)
                                      : RenderOutcome::Cancelled(),
                      {}}});
}

// Takes out at most one waiter, the one registered under this host request id. The render itself
// is ended only if nobody else waits on it; otherwise it runs on for the remaining waiters.
void ZelMediaSource::CancelOne(const uint32_t* hostRequestID) {
  if (!hostRequestID) return;
  const uint32_t id = *hostRequestID;
  PendingRenderCompletions taken;
  PendingRenderPtr erased;
  TickTime time;
  {
    // Found and taken out under one hold, so that no other cancel or answer
    // takes the same waiter in between.
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelOne");
    for (auto it = mPendingRenders.begin(); it != mPendingRenders.end(); ++it) {
      const PendingRenderPtr& render = it->second;
      auto waiter = render->mCompletions.find(id);
      if (waiter == render->mCompletions.end()) continue;
      // Read while the lock is held, because the waiter is told its time only after the lock is
      // released.
      time = render->mTime;
      // The waiter is put into taken before the erase, which makes the iterator invalid.
      taken.insert(*waiter);
      render->mCompletions.erase(waiter);
      if (render->mCompletions.empty()) {
        // render refers to the pointer inside the map entry, so this copy must come before the
        // erase. It keeps the render alive for the final cancel after the lock is released.
        erased = render;
        mPendingRenders.erase(it);
        MOX_TRACE(kChannel, 8,
                  "CancelOne Erased pending render for IRenderFrame::RequestID "
                      << id << ". Requests remaining: " << mPendingRenders.size());
      } else {
        MOX_TRACE(kChannel, 8,
                  "CancelOne not yet erasing pending render for IRenderFrame::RequestID "
                      << id << " (has waiting completions)");
      }
      // The search must stop here, because it may have been erased and could not be advanced.
      break;
    }
  }
  TellTakenCompletions(std::move(taken), time, RenderOutcome::Cancelled());
  // The last waiter was removed above and is told separately, so ending the render does not tell
  // it a second time.
  if (erased) CancelOnePendingRenderRequest(erased, false);
}

// Finds the render by the same identifier that GetVideoFrameIdentifier computes, so the caller
// must pass the time, format and preferences of its request. Only the request id is read under
// this lock. The cancel looks the id up again, and a render that ended in between is simply no
// longer found.
void ZelMediaSource::CancelAsyncIO(const TickTime& time, const Tn::FrameFormat& format,
                                   const Kw::BinaryData& importerPrefs) {
  const Guid hash =
      GetIdentifierForSourceVideo(GetRenderableSourceIdentifier(), time, format, importerPrefs);
  Guid requestID;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelAsyncIO");
    if (PendingRenderPtr render = FindPendingRenderByClientFrameHash(hash))
      requestID = render->mRequestID;
  }
  // The id stays null when no pending render matched, and then there is nothing to cancel.
  if (!requestID.IsNull()) CancelOnePendingRenderRequestByRequestID(requestID, false);
}

// With serverOnly set, the cluster and the server are told to drop the request, while the pending
// render and its waiters stay in place. Otherwise the waiters under host id 0 are taken out, and
// the render ends if that leaves none.
void ZelMediaSource::CancelOnePendingRenderRequestByRequestID(const Guid& requestID,
                                                              bool serverOnly) {
  if (serverOnly) {
    MOX_TRACE(kChannel, 8,
              "CancelOnePendingRenderRequestByRequestID: Removing requestID: "
                  << requestID
                  << " from ZelCluster. Number of pending requests: " << GetPendingRenderCount());
    if (mCluster) mCluster->RemoveRequest(requestID);
    CancelRenderRequestOnServer(requestID);
    return;
  }
  PendingRenderCompletions taken;
  PendingRenderPtr erased;
  TickTime time;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelOnePendingRenderRequestByRequestID");
    auto it = mPendingRenders.find(requestID);
    // The render was already answered or cancelled by another path, which took its waiters with
    // it.
    if (it == mPendingRenders.end()) return;
    // A copy of the pointer, so the render outlives the erase of its map entry.
    PendingRenderPtr render = it->second;
    time = render->mTime;
    // Every caller of the asynchronous interface waits under host id 0.
    auto [first, last] = render->mCompletions.equal_range(0);
    // With waiters under ids 0, 0 and 7, both zeros are taken and told, while 7 keeps the render
    // pending.
    taken.insert(first, last);
    render->mCompletions.erase(first, last);
    if (render->mCompletions.empty()) {
      erased = render;
      mPendingRenders.erase(it);
      MOX_TRACE(kChannel, 8,
                "CancelOnePendingRenderRequestByRequestID: Erased pending render for "
                    << requestID << ". Requests remaining: " << mPendingRenders.size());
    } else {
      MOX_TRACE(kChannel, 8,
                "CancelOnePendingRenderRequestByRequestID: not yet erasing pending render for "
                "IRenderFrame::RequestID "
                    << requestID << " (has waiting completions)");
    }
  }
  // A waiter taken out is told, whether or not the render goes on for others.
  TellTakenCompletions(std::move(taken), time, RenderOutcome::Cancelled());
  if (erased) CancelOnePendingRenderRequest(erased, false);
}

// Sends the cancel without waiting for an answer. Callers go on to end the render locally whatever
// the server replies.
void ZelMediaSource::CancelRenderRequestOnServer(const Guid& requestID) {
  ZelCluster::RPCClientPtr rpc = GetRPCClient();
  // Without a connection only the server message is left out; the local cancel still completes.
  if (!rpc || !rpc->GetRPCClient()) {
    MOX_TRACE(kChannel, 5,
              "ZelMedia::ZelMediaSource::CancelRenderRequestOnServer: No RPC available.");
    return;
  }
  AssertNoSourceLock("ZelMedia::ZelMediaSource::CancelRenderRequestOnServer");
  // The callbacks hold a weak reference, so an outstanding call does not keep the source alive.
  const Olm::WeakReference weak = GetWeakReference();
  rpc->GetRPCClient()->SendRequest(
      P::BuildCall<Guid>(P::kZelMediaMarshalRequest_CancelRenderVideo, &P::CancelRenderVideo,
                         requestID),
      [weak](const VariantPtr& result, int64_t number) {
        WeakRefToStrongRefCall_QualityOfService(weak, result, number);
      },
      [weak, requestID](int32_t code, const std::u16string& text, int64_t) {
        WeakRefToStrongRefCall_CancelAsyncIOFailed(weak, code, text, requestID);
      });
}

// A failed cancel is only traced, as no waiter depends on the server's answer.
void ZelMediaSource::OnCancelAsyncIOFailed(int32_t code, const std::u16string& text,
                                           const Guid& requestID) {
  MOX_TRACE(kChannel, 5,
            "ZelMedia::ZelMediaSource::OnCancelAsyncIOFailed ErrorCode:"
                << code << ", Error Result:" << moxcore::utility::UTF16to8(text)
                << ", Request ID:" << requestID);
}

void ZelMediaSource::WeakRefToStrongRefCall_CancelAsyncIOFailed(const Olm::WeakReference& weak,
                                                                int32_t code,
                                                                const std::u16string& text,
                                                                const Guid& requestID) {
  // Off the RPC dispatcher, like every other handler of the source.
  auto executor = moxcore::threads::GetIOBoundExecutor();
  if (!executor) return;
  // The closure copies the text and the id, because the references passed in may be gone by the
  // time it runs.
  executor->Post(
      [weak, code, text, requestID] {
        WeakRefToStrongRefCall<&ZelMediaSource::OnCancelAsyncIOFailed>(
            "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_CancelAsyncIOFailed", weak, code,
            text, requestID);
      },
      0);
}

}  // namespace ZelMedia
