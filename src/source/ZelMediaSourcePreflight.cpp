// What a source learns of its asset before rendering, and how it follows its
// media info's connection to the node.
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

namespace P = ZelMediaProtocol;
using moxcore::serialization::VariantPtr;
using moxcore::utility::Guid;

namespace {

// Asks the node about the asset and reacts to the connection going away and coming back.
// PreflightSource stores a request id and a completion, registers the id with the cluster and
// sends the call; the answer returns through a weak reference on the I/O executor and ends in
// OnCompletedSourcePreflight or OnSourcePreflightError. Whichever of answer, error or cancel first
// swaps the id out under the source lock is the one that unregisters it. SetConnectionState keeps
// a copy of the pending renders when the connection drops and reissues the surviving ones on
// reconnection.
constexpr const char* kChannel = "ZelMediaSource";
constexpr ConnectionState kNotConnected = 1;
constexpr ConnectionState kConnected = 3;

// Lets the RPC callback return at once, with the handler running on another thread. Without an
// executor the task is dropped.
void PostOffDispatcher(std::function<void()> task) {
  if (auto executor = moxcore::threads::GetIOBoundExecutor()) executor->Post(std::move(task), 0);
}

// The metadata under "value"; false with the reader's text for a reply that does not read.
bool ReadMetaData(const VariantPtr& result, P::ZelMediaMetaData& out, std::string& error) {
  namespace ser = moxcore::serialization;
  try {
    // Thrown and caught in the same function, so that a missing object, a missing property and a
    // failing parser all leave through one path with a text for the trace.
    if (!result || !ser::IsObject(*result)) throw std::invalid_argument("not an object");
    if (!ser::ObjectHasProperty(*result, "value")) throw std::invalid_argument("no \"value\"");
    out = P::GetZelMediaMetaDataInObject(result, "value");
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unreadable metadata";
  }
  return false;
}

}  // namespace

// Returns without calling the completion when the identifier has no valid version, the node is not
// connected or there is no RPC client. One preflight is remembered at a time: a further call
// replaces both the id and the completion.
void ZelMediaSource::PreflightSource(PreflightCompletion completion) {
  const P::RenderableSourceIdentifier identifier = GetRenderableSourceIdentifier();
  if (!identifier.HasValidVersion()) return;
  if (GetConnectionState() != kConnected) return;
  Guid requestID;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::PreflightSource");
    mPreflightCompletion = std::move(completion);
    mPreflightRequestID = Guid::CreateUnique();
    // The local copy is what gets registered and sent after the lock is released, even if another
    // thread changes the member meanwhile.
    requestID = mPreflightRequestID;
  }
  ZelCluster::RPCClientPtr rpc = GetRPCClient();
  if (!rpc || !rpc->GetRPCClient()) {
    MOX_TRACE(kChannel, 5, "ZelMedia::ZelMediaSource::PreflightSource: No RPC available.");
    return;
  }
  MOX_TRACE(
      kChannel, 6,
      "PreflightSource: " << requestID << " on Velmora Renderer with IP: " << rpc->GetIPAddress());
  // The callbacks hold the source weakly, so an outstanding call does not keep it alive.
  const Olm::WeakReference weak = GetWeakReference();
  // Registered before the call is sent, because the answer may arrive before SendRequest returns.
  mCluster->AddRequest(weak, requestID);
  AssertNoSourceLock("ZelMedia::ZelMediaSource::PreflightSource");
  const int64_t sent = rpc->GetRPCClient()->SendRequest(
      P::BuildCall<P::RenderableSourceIdentifier, Guid>(P::kZelMediaMarshalRequest_PreflightSource,
                                                        &P::PreflightSource, identifier, requestID),
      [weak](const VariantPtr& result, int64_t number) {
        WeakRefToStrongRefCall_OnCompletedSourcePreflight(weak, result, number);
      },
      [weak](int32_t code, const std::u16string& text, int64_t number) {
        WeakRefToStrongRefCall_OnSourcePreflightError(weak, code, text, number);
      },
      0);
  // Nothing answers a call that never left; the id stays, as without a client.
  if (sent == 0) mCluster->RemoveRequest(requestID);
}

void ZelMediaSource::OnCompletedSourcePreflight(const VariantPtr& result) {
  P::ZelMediaMetaData metadata;
  std::string error;
  if (!ReadMetaData(result, metadata, error)) {
    MOX_TRACE(kChannel, 5,
              "ZelMedia::ZelMediaSource::OnCompletedSourcePreflight unreadable result: " << error);
    // An unreadable reply takes the same road as a failed call, so the id is still unregistered.
    // This must happen before the id is swapped out below, since the error handler fetches it
    // itself.
    OnSourcePreflightError(moxmarshal::kRPCError_MalformedMessage,
                           moxcore::utility::UTF8to16(error));
    return;
  }
  Guid requestID;
  PreflightCompletion completion;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnCompletedSourcePreflight");
    // Id and completion leave together under one lock, so a second answer finds a null id and an
    // empty completion.
    requestID = std::exchange(mPreflightRequestID, Guid());
    completion = std::exchange(mPreflightCompletion, {});
  }
  if (mCluster && !requestID.IsNull()) mCluster->RemoveRequest(requestID);
  // The status is set before the completion runs, and the completion runs with the lock released,
  // so it can call back into the source.
  SetMediaOnlineStatus(metadata.mediaOnlineStatus, true);
  if (completion) completion(metadata);
}

// Clears the id but neither calls nor drops the completion.
void ZelMediaSource::OnSourcePreflightError(int32_t code, const std::u16string& text) {
  Guid requestID;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::OnSourcePreflightError");
    requestID = std::exchange(mPreflightRequestID, Guid());
  }
  if (mCluster && !requestID.IsNull()) mCluster->RemoveRequest(requestID);
  const P::RenderableSourceIdentifier identifier = GetRenderableSourceIdentifier();
  MOX_TRACE(kChannel, 5,
            "ZelMedia::ZelMediaSource::OnSourcePreflightError "
                << identifier.AsUTF8String() << ", error: " << moxcore::utility::UTF16to8(text));
  // A closed session says nothing of the media; the media info preflights
  // again once it has reconnected.
  if (code == moxmarshal::kRPCError_SessionClosed) return;
  if (identifier.HasMediaLocatorID())
    UpdateQualityOfService(P::ZelMediaQualityOfService(identifier, 0, 102, 0), false);
}

void ZelMediaSource::WeakRefToStrongRefCall_OnCompletedSourcePreflight(
    const Olm::WeakReference& weak, const VariantPtr& result, int64_t) {
  // The captures are copies, because the references passed in need not outlive the RPC callback.
  PostOffDispatcher([weak, result] {
    WeakRefToStrongRefCall<&ZelMediaSource::OnCompletedSourcePreflight>(
        "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_OnCompletedSourcePreflight", weak,
        result);
  });
}

void ZelMediaSource::WeakRefToStrongRefCall_OnSourcePreflightError(const Olm::WeakReference& weak,
                                                                   int32_t code,
                                                                   const std::u16string& text,
                                                                   int64_t) {
  PostOffDispatcher([weak, code, text] {
    WeakRefToStrongRefCall<&ZelMediaSource::OnSourcePreflightError>(
        "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_OnSourcePreflightError", weak, code,
        text);
  });
}

// A null id means that no preflight is outstanding or that its answer already took the id; the
// server is then not bothered. The completion is left where it is.
void ZelMediaSource::CancelPrefightSource() {
  Guid requestID;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::CancelPrefightSource");
    requestID = std::exchange(mPreflightRequestID, Guid());
  }
  if (requestID.IsNull()) return;
  if (mCluster) mCluster->RemoveRequest(requestID);
  CancelRenderRequestOnServer(requestID);
}

void ZelMediaSource::SetConnectionState(ConnectionState state) {
  // Filled under the lock and sent after it, since ResendRenderVideoFrameRequests takes the source
  // lock itself for each render.
  PendingRenderMap resend;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::SetConnectionState");
    const ConnectionState old = std::exchange(mConnectionState, state);
    if (old == kConnected && state == kNotConnected) {
      // A copy, not a move: the renders stay pending and can still end while the node is away.
      // With A and B set aside and B ended in between, the return to connected sends A alone.
      mSetAsidePendingRenders = mPendingRenders;
    } else if (state == kConnected) {
      // Only what is still pending goes again: a render that ended while the
      // node was away would end a second time, and a placeholder made for it
      // would replace its real frame in the shared cache.
      for (auto& [requestID, render] : std::exchange(mSetAsidePendingRenders, {})) {
        // The pointer is compared as well as the id, so an id that now names a different render
        // does not bring the old one back. The set-aside map was emptied by the exchange, so a
        // repeated connected state resends nothing.
        auto it = mPendingRenders.find(requestID);
        if (it != mPendingRenders.end() && it->second == render) resend.emplace(requestID, render);
      }
    }
  }
  // The audio road's set-aside prefetches go again with it.
  if (!resend.empty()) ResendRenderVideoFrameRequests(resend);
}

void ZelMediaSource::SetRemotePixelTypes(std::vector<moxmediatypes::PixelFormat> formats) {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::SetRemotePixelTypes");
  mRemotePixelFormats = std::move(formats);
}

std::vector<moxmediatypes::PixelFormat> ZelMediaSource::GetRemotePixelTypesForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetRemotePixelTypesForTesting");
  // Returns a copy made under the lock, so the caller can read it while SetRemotePixelTypes
  // replaces the list.
  return mRemotePixelFormats;
}

Guid ZelMediaSource::GetPreflightRequestIDForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetPreflightRequestIDForTesting");
  return mPreflightRequestID;
}

size_t ZelMediaSource::GetSetAsidePendingRenderCountForTesting() {
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetSetAsidePendingRenderCountForTesting");
  return mSetAsidePendingRenders.size();
}

}  // namespace ZelMedia
