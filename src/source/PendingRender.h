#pragma once
// One outstanding frame request of a media source, the callers waiting for it,
// and how it ended.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Export.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/VideoGOPInfo.h"
#include "kw/BinaryData.h"
#include "kw/VideoFrame.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"
#include "pk/pkRenderContext.h"
#include "ry/RenderFrameClient.h"
#include "tn/Tn.h"

namespace ZelMedia {

// The kind of a frame request.
enum RenderType : uint32_t {
  MemoryCacheOnly = 0,
  Synchronous = 1,
  Asynchronous = 2,
  Prefetch = 3,
  IdleGOP = 4,
};

// One waiter. Its client is told at most once and then dropped.
struct ZELMEDIA_EXPORT PendingRenderCompletion {
  Olm::InterfaceRef<Ry::IRenderFrameClient> mClient;
  uint64_t mClientContext = 0;
  uint32_t mHostRequestID = 0;  // 0 when the caller asked for none
  std::atomic<bool> mTold{false};
};
using PendingRenderCompletionPtr = std::shared_ptr<PendingRenderCompletion>;
// By host request id; callers that share an id (0 above all) keep their
// arrival order, so none overwrites another.
using PendingRenderCompletions = std::multimap<uint32_t, PendingRenderCompletionPtr>;

struct ZELMEDIA_EXPORT PendingGOPInfo {
  ZelMediaProtocol::VideoGOPInfo mInfo;
  // Client frame hashes of the GOP's frames, in time order.
  std::vector<moxcore::utility::Guid> mLocalIdentifiers;
  // The renders this GOP created for its other frames. Nothing else would end
  // them when the GOP ends without naming them (a failed send, an error, a
  // message that does not match).
  std::vector<moxcore::utility::Guid> mOtherFrameRequestIDs;
};

class ZELMEDIA_EXPORT PendingRender {
 public:
  using Guid = moxcore::utility::Guid;
  PendingRender(RenderType type, const Guid& clientFrameHash, moxmediatypes::TickTime time,
                const Tn::FrameFormat& format, const Kw::BinaryData& importerPrefs,
                const pkRenderContext& context, uint64_t frameNumber,
                const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
  ~PendingRender();
  PendingRender(const PendingRender&) = delete;
  PendingRender& operator=(const PendingRender&) = delete;

  uint32_t mRenderType;  // (source lock) may be upgraded by a later request
  bool mSent = false;
  const Guid mRequestID;
  Guid mClientFrameHash;
  moxmediatypes::TickTime mTime;
  Tn::FrameFormat mFrameFormat;  // render quality: the one chosen for the request
  Kw::BinaryData mImporterPrefs;
  pkRenderContext mRenderContext;
  int32_t mPriority = 0;
  Olm::InterfaceRef<Kw::IVideoFrame> mDecodedFrame;  // (source lock until the gate opens)
  uint64_t mStartTick = 0;
  uint64_t mFrameNumber = 0;
  ZelMediaProtocol::RenderableSourceIdentifier mSourceIdentifier;
  std::unique_ptr<PendingGOPInfo> mGOPInfo;
  moxcore::threads::OpenOnceGate mGate;
  PendingRenderCompletions mCompletions;  // (source lock)
  bool mEnded = false;                    // (source lock) set once, by the completion core
};
using PendingRenderPtr = std::shared_ptr<PendingRender>;
using PendingRenderMap = std::map<moxcore::utility::Guid, PendingRenderPtr>;

// How a render ended, as its waiters are told.
struct ZELMEDIA_EXPORT RenderOutcome {
  enum class Kind : uint8_t {
    Completed,  // OnRenderCompleted, with the render's frame or none
    Failed,     // OnRenderError with the code
    Cancelled,  // OnRenderCancelled, or OnRenderError with the code when it is not 0
  };
  Kind kind = Kind::Completed;
  Olm::Result code = 0;

  static RenderOutcome Completed() { return {Kind::Completed, 0}; }
  static RenderOutcome Failed(Olm::Result code) { return {Kind::Failed, code}; }
  static RenderOutcome Cancelled() { return {Kind::Cancelled, 0}; }
  static RenderOutcome CancelledWithError(Olm::Result code) { return {Kind::Cancelled, code}; }
};

// The code a cancel-all of the cluster, and the release of a source, give clients.
inline constexpr Olm::Result kRenderCancelledByRelease = -10005;

// A render already taken out of the pending map, on its way through the core.
struct ZELMEDIA_EXPORT EndingRender {
  PendingRenderPtr render;
  RenderOutcome outcome;
  Olm::InterfaceRef<Kw::IVideoFrame> frame;  // kept when the render has none yet
};
using EndingRenderList = std::vector<EndingRender>;

// What a decoder made of one frame of a message.
struct ZELMEDIA_EXPORT DecodedFrameRecord {
  moxcore::utility::Guid mClientFrameHash;
  moxcore::utility::Guid mRemoteFrameHash;
  Olm::InterfaceRef<Kw::IVideoFrame> mFrame;  // may be null
};
using DecodedFrameList = std::vector<DecodedFrameRecord>;

// Process-wide balance of the render life cycle, which every test of the
// source reads at teardown.
struct ZELMEDIA_EXPORT PendingRenderCounters {
  uint64_t made = 0;
  uint64_t ended = 0;
  uint64_t endedTwice = 0;
  uint64_t gateOpenedTwice = 0;
  uint64_t completionCalledTwice = 0;
  uint64_t completionsCalled = 0;
  // A client, the cluster or an RPC send reached with a source lock held.
  uint64_t calledUnderSourceLock = 0;
};

namespace detail {
ZELMEDIA_EXPORT void CountRenderMade();
}

}  // namespace ZelMedia
