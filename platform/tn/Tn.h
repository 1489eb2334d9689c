#pragma once
// The host's video-source interfaces, the frame-format record callers hand in,
// and the media-info-changed message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"

namespace Tn {

class IVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

class IAsyncVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

// The host's frame-format record, hashed as it lies in memory, so its layout
// is fixed field by field with no padding.
struct FrameFormat {
  moxmediatypes::PixelFormat pixelFormat;
  Kw::Rect frameRect;
  moxmediatypes::PixelAspectRatio pixelAspectRatio;
  uint32_t fieldType = 0;
  uint32_t renderQuality = 0;
};
static_assert(sizeof(FrameFormat) == 40);
static_assert(offsetof(FrameFormat, pixelFormat) == 0);
static_assert(offsetof(FrameFormat, frameRect) == 8);
static_assert(offsetof(FrameFormat, pixelAspectRatio) == 24);
static_assert(offsetof(FrameFormat, fieldType) == 32);
static_assert(offsetof(FrameFormat, renderQuality) == 36);
static_assert(sizeof(moxmediatypes::PixelFormat) == 8 && sizeof(Kw::Rect) == 16 &&
              sizeof(moxmediatypes::PixelAspectRatio) == 8);

// Told to the host's UI when a media info's state changed.
struct MediaInfoChangedMessage {
  static const std::string& TypeName();
  // HashMessageTypeNameToMessageID of the type name, computed once.
  static uint32_t MessageID();
};

}  // namespace Tn
