#pragma once
#include <cstdint>

#include "codec/DownscaleKernels.h"
#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"

namespace ZelDownscale {

// Brings a frame to at most width x height. *out is the source itself when no
// reduction is needed; exact halvings and quarterings use the box filters,
// everything else the host copier.
Olm::Result Downscale(const Olm::InterfaceRef<Kw::IVideoFrame>& source,
                      Olm::InterfaceRef<Kw::IVideoFrame>* out, uint32_t width, uint32_t height,
                      moxmediatypes::RenderQuality quality);

// Fills output, exactly 1/2 or 1/4 of the source in both directions, by box
// filter. 0xA00F0001 for any case it does not handle.
Olm::Result Downscale(const Olm::InterfaceRef<Kw::IVideoFrame>& source,
                      const Olm::InterfaceRef<Kw::IVideoFrame>& output);

// Walks the rows of every plane of one layout at one ratio.
class PlaneDriver {
 public:
  PlaneDriver(Layout layout, int32_t ratio) : mLayout(layout), mRatio(ratio) {}
  // fieldMode 0 progressive, 1 the first field, 2 the second (strides are
  // already those of one field).
  void Run(uint8_t* const src[3], const int32_t srcStride[3], uint8_t* const dst[3],
           const int32_t dstStride[3], int32_t outWidth, int32_t outHeight,
           int32_t fieldMode) const;

 private:
  void RunPlane(RowKernel kernel, const uint8_t* src, int32_t stride, uint8_t* dst,
                int32_t dstStride, int32_t width, int32_t rows, int32_t fieldMode) const;
  Layout mLayout;
  int32_t mRatio;
};

}  // namespace ZelDownscale
