#pragma once
// What the cluster relies on of media infos and media sources. The concrete
// classes derive from the internal bases below, and their QueryInterface for
// the class id answers with the object itself, so the cluster reaches them
// without depending on their subsystems.
#include "Export.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/RecycledMemory.h"
#include "olm/OlmUnknown.h"
#include "pk/pkRenderContext.h"
#include "ry/RenderFrameClient.h"
#include "tn/Tn.h"

namespace ZelMediaProtocol {
class ZelMediaQualityOfService;
}

namespace ZelMedia {

class ZELMEDIA_EXPORT IZelMediaInfo : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // A copy of the asset's identifier. The cluster calls it without its lock held.
  virtual ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() = 0;
};

namespace internal {

class ZELMEDIA_EXPORT ClusterMediaInfo : public IZelMediaInfo, public Olm::IWeakReferenceCapable {
 public:
  static const Olm::ClassID kClassID;
  static const Olm::InterfaceID& IID() { return kClassID; }

  int32_t AddRef() override = 0;
  int32_t Release() override = 0;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override = 0;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override = 0;

  // Connects again: sets its state to not connected, then registers anew with
  // AddSource after releasing its own lock. Called on the cluster's IO executor
  // without the cluster lock.
  virtual void Reconnect() = 0;
  // Hands the report to each of its sources (from-request flag false).
  virtual void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report) = 0;
};

}  // namespace internal

class ZELMEDIA_EXPORT IZelMediaSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // One whole video message (size word, header, payload), reassembled when it
  // came in parts; the buffer may be a view shared with the cache. Fails with
  // 0xA00F0001 for a header that cannot be read, a type other than 12 or no
  // frame. Called on the cluster's CPU executor, several at once.
  virtual Olm::Result OnReceiveVideoMessageBuffer(
      const moxcore::utility::RecycledMemory::Ptr& message,
      const moxcore::utility::Guid& requestID) = 0;
  // A report for the asset; fromRequest when it answers one of its requests.
  virtual void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report,
                                      bool fromRequest) = 0;
  // The binary GOP index. A payload that does not parse is traced and ignored.
  virtual void OnReceiveGOPIndexMessageBuffer(
      const moxcore::utility::Guid& requestID, const moxcore::utility::RecycledMemory::Ptr& payload,
      const ZelMediaProtocol::ZelMediaQualityOfService& report) = 0;
  // True once a render reply or a cache hit stored status 320 and the
  // identifier has a valid version.
  virtual bool IsSourceReady() = 0;
  // An asynchronous frame request: the client hears once how it ended. The
  // frame comes back at once when memory holds it.
  virtual Olm::Result RenderVideo(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                  moxmediatypes::TickTime time, const Tn::FrameFormat& format,
                                  const pkRenderContext& context,
                                  const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                  uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                  uint32_t* hostRequestID) = 0;
  // Renders the frame into the caches without decoding it.
  virtual Olm::Result PrefetchVideo(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                    moxmediatypes::TickTime time, const Tn::FrameFormat& format,
                                    const pkRenderContext& context,
                                    const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                    uint64_t clientContext, uint32_t* hostRequestID) = 0;
  // Every pending render ends as cancelled; its clients are told.
  virtual void CancelAllRenders() = 0;
  // The first waiter with the host request id is told it was cancelled; the
  // render goes only with its last waiter.
  virtual void CancelOne(const uint32_t* hostRequestID) = 0;
};

namespace internal {

class ZELMEDIA_EXPORT ClusterMediaSource : public IZelMediaSource,
                                           public Olm::IWeakReferenceCapable {
 public:
  static const Olm::ClassID kClassID;
  static const Olm::InterfaceID& IID() { return kClassID; }

  explicit ClusterMediaSource(ZelMediaProtocol::RenderableSourceIdentifier identifier)
      : mIdentifier(std::move(identifier)) {}

  int32_t AddRef() override = 0;
  int32_t Release() override = 0;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override = 0;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override = 0;

  // One whole audio message. Reports a failure for a message that cannot be
  // read, whose type is not 14 or whose blocks do not fit in it (checked in
  // 64-bit arithmetic); the cluster then stores nothing.
  virtual Olm::Result OnReceiveAudioMessageBuffer(
      const moxcore::utility::RecycledMemory::Ptr& message,
      const moxcore::utility::Guid& requestID) = 0;
  // Cancels every pending request; each removes its own id from the cluster.
  virtual void CancelAllRequests() = 0;

  // Fixed at construction; no lock.
  ZelMediaProtocol::RenderableSourceIdentifier GetRenderableSourceIdentifier() const {
    return mIdentifier;
  }

 private:
  const ZelMediaProtocol::RenderableSourceIdentifier mIdentifier;
};

}  // namespace internal
}  // namespace ZelMedia
