#pragma once
// Renders single frames of one remote asset for a caller outside the host's
// importer road: the asset is opened as a host file media, whose video source
// is one of our media sources, and requests go to that source.
#include <cstdint>

#include "Export.h"
#include "cluster/ClusterContracts.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "kw/VideoFrame.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"
#include "pk/pkRenderContext.h"
#include "ry/RenderFrameClient.h"
#include "tn/MediaInfo.h"
#include "tn/Tn.h"

namespace ZelMedia {

// A frame was delivered at once from memory; a render is pending and its
// frame reaches the client later.
inline constexpr Olm::Result kFrameRendered = Olm::MakeResult(0x200D0000u);
inline constexpr Olm::Result kFramePending = Olm::MakeResult(0x200D0001u);

class ZELMEDIA_EXPORT IZelMediaFrameRenderer : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // Raises Olm::NullInterfaceException before a successful Initialize.
  virtual bool CanRenderCutlistHash(const moxcore::utility::Guid& cutlistHash) = 0;
  virtual bool IsSourceReady() = 0;
  virtual Olm::Result Initialize(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                                 const moxcore::utility::ImmutableString& descriptionText,
                                 const moxmediatypes::FrameRate& frameRate,
                                 Olm::HostValue passThrough1, Olm::HostValue passThrough2,
                                 Olm::HostValue passThrough3) = 0;
  // frameRate only numbers the frame in the traces. outRequestID may be null.
  virtual Olm::Result RenderVideo(const moxmediatypes::TickTime& time,
                                  const Tn::FrameFormat& format,
                                  const moxmediatypes::FrameRate& frameRate,
                                  const pkRenderContext& context,
                                  const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                  uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                  uint32_t* outRequestID) = 0;
  virtual Olm::Result PrefetchVideo(const moxmediatypes::TickTime& time,
                                    const Tn::FrameFormat& format,
                                    const moxmediatypes::FrameRate& frameRate,
                                    const pkRenderContext& context,
                                    const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                                    uint64_t clientContext, uint32_t* outRequestID) = 0;
  virtual void CancelAllRenders() = 0;
  virtual void CancelRender(uint32_t requestID) = 0;
};

class ZELMEDIA_EXPORT ZelMediaFrameRenderer final : public IZelMediaFrameRenderer {
 public:
  static Olm::InterfaceRef<ZelMediaFrameRenderer> Create();

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;

  bool CanRenderCutlistHash(const moxcore::utility::Guid& cutlistHash) override;
  bool IsSourceReady() override;
  Olm::Result Initialize(const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
                         const moxcore::utility::ImmutableString& descriptionText,
                         const moxmediatypes::FrameRate& frameRate, Olm::HostValue passThrough1,
                         Olm::HostValue passThrough2, Olm::HostValue passThrough3) override;
  Olm::Result RenderVideo(const moxmediatypes::TickTime& time, const Tn::FrameFormat& format,
                          const moxmediatypes::FrameRate& frameRate, const pkRenderContext& context,
                          const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                          uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                          uint32_t* outRequestID) override;
  Olm::Result PrefetchVideo(const moxmediatypes::TickTime& time, const Tn::FrameFormat& format,
                            const moxmediatypes::FrameRate& frameRate,
                            const pkRenderContext& context,
                            const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
                            uint64_t clientContext, uint32_t* outRequestID) override;
  void CancelAllRenders() override;
  void CancelRender(uint32_t requestID) override;

  Olm::InterfaceRef<ZelMediaFrameRenderer> GetInterfaceRef() {
    return Olm::InterfaceRef<ZelMediaFrameRenderer>(this);
  }
  Olm::WeakReference GetWeakReference() { return mOlmRefs.GetWeakReference(); }

 private:
  ZelMediaFrameRenderer() { mOlmRefs.SetObject(this); }
  ~ZelMediaFrameRenderer() override = default;
  // Empty without a source or when it is not one of ours.
  Olm::InterfaceRef<IZelMediaSource> Source() const;
  Olm::InterfaceRef<IZelMediaSource> SourceOrThrow() const;

  Olm::ReferenceCount mOlmRefs;
  Olm::InterfaceRef<Tn::IMedia> mFileMedia;
  Olm::InterfaceRef<Tn::IVideoSource> mVideoSource;
  ZelMediaProtocol::RenderableSourceIdentifier mAsset;
};

// Empty when the object cannot be made.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelMediaFrameRenderer> CreateZelMediaFrameRenderer();

}  // namespace ZelMedia
