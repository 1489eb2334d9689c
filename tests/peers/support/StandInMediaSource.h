#pragma once
// What programs' stand-ins for a media source share: counted,
// weak-referencable, answering the cluster's class id, and refusing every
// render the host could ask of them. What a delivery does is the stand-in's.
#include <utility>

#include "cluster/ClusterContracts.h"
#include "olm/OlmUnknown.h"

namespace zeltest {

class StandInMediaSource : public ZelMedia::internal::ClusterMediaSource {
 public:
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    // The pointer type must match the id asked for, as the caller gets it back as void. No
    // reference is added here, and an unknown id clears the output.
    if (iid == kClassID)
      *out = static_cast<ClusterMediaSource*>(this);
    else if (iid == ZelMedia::IZelMediaSource::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Olm::OlmUnknown*>(static_cast<ZelMedia::IZelMediaSource*>(this));
    else
      return *out = nullptr, Olm::kResultNoInterface;
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }

  bool IsSourceReady() override { return false; }
  // The frame and the request id are left as the caller set them, so only the result tells that
  // nothing was rendered.
  Olm::Result RenderVideo(const ZelMediaProtocol::RenderableSourceIdentifier&,
                          moxmediatypes::TickTime, const Tn::FrameFormat&, const pkRenderContext&,
                          const Olm::InterfaceRef<Ry::IRenderFrameClient>&, uint64_t,
                          Olm::InterfaceRef<Kw::IVideoFrame>&, uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result PrefetchVideo(const ZelMediaProtocol::RenderableSourceIdentifier&,
                            moxmediatypes::TickTime, const Tn::FrameFormat&, const pkRenderContext&,
                            const Olm::InterfaceRef<Ry::IRenderFrameClient>&, uint64_t,
                            uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  // Nothing is ever queued, so cancelling has nothing to do.
  void CancelAllRenders() override {}
  void CancelOne(const uint32_t*) override {}

 protected:
  explicit StandInMediaSource(ZelMediaProtocol::RenderableSourceIdentifier id)
      : ClusterMediaSource(std::move(id)) {
    // Must run before GetWeakReference is used, since that hands out references from mOlmRefs.
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaSource*>(this));
  }

 private:
  Olm::ReferenceCount mOlmRefs;
};

}  // namespace zeltest
