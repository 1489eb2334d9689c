#pragma once
// What a host hands a source with an asynchronous frame request: exactly one
// of the three calls tells it how the request ended.
#include <cstdint>

#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"

namespace Ry {

class IRenderFrameClient : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  // `frame` may be null: the render ended without a picture.
  virtual void OnRenderCompleted(uint64_t clientContext, uint32_t hostRequestID,
                                 moxmediatypes::TickTime time, Kw::IVideoFrame* frame) = 0;
  virtual void OnRenderCancelled(uint64_t clientContext, uint32_t hostRequestID,
                                 moxmediatypes::TickTime time) = 0;
  virtual void OnRenderError(uint64_t clientContext, uint32_t hostRequestID,
                             moxmediatypes::TickTime time, Olm::Result result) = 0;
};

}  // namespace Ry
