#pragma once
// The host's video-source interfaces, the frame-format record callers hand in,
// and the media-info-changed message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kw/BinaryData.h"
#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"

namespace Tn {

struct FrameFormat;

class IVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual moxmediatypes::FrameRate GetVideoFrameRate() = 0;
  // Blocks until the frame is there or the source gives up; cacheOnly answers
  // from memory at once.
  virtual Olm::Result GetVideoFrame(moxmediatypes::TickTime time, const FrameFormat& format,
                                    const Kw::BinaryData& importerPrefs, bool cacheOnly,
                                    Olm::InterfaceRef<Kw::IVideoFrame>& frame) = 0;
};

class IAsyncVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // Returns at once; the frame goes into the host's shared frame cache.
  virtual Olm::Result RequestVideoFrameAsync(moxmediatypes::TickTime time,
                                             const FrameFormat& format,
                                             const Kw::BinaryData& importerPrefs) = 0;
  // Stops what a request of the same frame started; a frame nobody waits for is no error.
  virtual void CancelAsyncIO(const moxmediatypes::TickTime& time, const FrameFormat& format,
                             const Kw::BinaryData& importerPrefs) = 0;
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
