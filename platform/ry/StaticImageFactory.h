#pragma once
// The host's stock pictures a source hands out while it cannot render: a
// frame of the requested size and format, flat in the colour of its kind.
#include <cstdint>

#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"

namespace Ry {

struct StaticImageFactory {
  // Kinds of stock picture.
  static constexpr uint32_t kImageKind_Pending = 1;  // BGRA 128, 128, 128, 255
  static constexpr uint32_t kImageKind_Offline = 2;  // BGRA 64, 0, 0, 255

  // Null for another kind, or where the frame library refuses the format or
  // the size (0 or above its largest dimension). The quality is the one the
  // frame library's conversions are asked for.
  static Olm::InterfaceRef<Kw::IVideoFrame> LoadImageW(uint32_t kind, int32_t width, int32_t height,
                                                       moxmediatypes::PixelFormat format,
                                                       moxmediatypes::PixelAspectRatio par,
                                                       uint32_t quality);
};

}  // namespace Ry
