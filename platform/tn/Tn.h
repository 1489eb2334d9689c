#pragma once
// The host's video-source interfaces, the frame-format record callers hand in,
// and the media-info-changed message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kw/BinaryData.h"
#include "kw/VideoFrame.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"

namespace Tn {

struct FrameFormat;

// The operations of both interfaces stand in the host's slot order.
class IVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  using Guid = moxcore::utility::Guid;
  using TickTime = moxmediatypes::TickTime;
  virtual moxmediatypes::FrameRate GetVideoFrameRate() = 0;
  virtual Kw::Rect GetVideoFrameRect() = 0;
  virtual bool QueryVideoAlwaysTrue() = 0;
  virtual Kw::Rect GetVideoFrameRectAlias() = 0;
  virtual moxmediatypes::PixelAspectRatio GetPixelAspectRatio() = 0;
  virtual bool GetPARUncertain() = 0;
  virtual uint32_t GetFieldType() = 0;
  virtual uint32_t GetFieldTypeAlias() = 0;
  virtual bool GetFieldTypeUncertain() = 0;
  virtual uint32_t GetFrameAlphaType() = 0;
  virtual bool GetIsFrameAlphaInverted() = 0;
  virtual bool GetIsFrameAlphaIgnored() = 0;
  virtual Olm::Result GetOriginalAlphaMatteColor(uint32_t& color) = 0;
  virtual bool GetAlphaInfoUncertain() = 0;
  virtual Olm::Result GetSupportedPixelTypes(std::vector<moxmediatypes::PixelFormat>& out) = 0;
  virtual void VideoNoOp() = 0;
  virtual bool GetIsNumberedStills() = 0;
  virtual uint32_t GetCodecType() = 0;
  virtual Olm::Result GetVideoCodecDescription(std::u16string& out) = 0;
  virtual bool GetIsContinuousTime() = 0;
  // The given reference is the callee's to release.
  virtual Olm::Result UnsupportedVideoRequestA(int64_t a, int64_t b, int64_t c, int64_t d,
                                               Olm::InterfaceRef<Olm::OlmUnknown> ref) = 0;
  virtual bool QueryVideoAlwaysFalse() = 0;
  virtual Olm::Result UnsupportedVideoRequestB(int64_t a, int64_t b, int64_t c, int64_t d,
                                               Olm::InterfaceRef<Olm::OlmUnknown> ref) = 0;
  virtual Olm::Result GetVideoFrameForwarded(TickTime time, const FrameFormat& format,
                                             const Kw::BinaryData& importerPrefs, int64_t extra,
                                             bool cacheOnly,
                                             Olm::InterfaceRef<Kw::IVideoFrame>& frame) = 0;
  // Blocks until the frame is there or the source gives up; cacheOnly answers
  // from memory at once.
  virtual Olm::Result GetVideoFrame(TickTime time, const FrameFormat& format,
                                    const Kw::BinaryData& importerPrefs, bool cacheOnly,
                                    Olm::InterfaceRef<Kw::IVideoFrame>& frame) = 0;
  virtual bool GetHasFields() = 0;
  virtual bool GetCanRemovePulldown() = 0;
  virtual uint32_t GetPulldownCadence() = 0;
  virtual TickTime GetPosterFrameTime() = 0;
  virtual bool QueryVideoAlwaysTrueB() = 0;
  virtual Olm::Result SelectBestFrameFormat(int64_t ignored, FrameFormat& format) = 0;
  virtual Olm::Result GetVideoFrameIdentifierForwarded(Guid& out, TickTime time,
                                                       const FrameFormat& format,
                                                       const Kw::BinaryData& importerPrefs) = 0;
  virtual Olm::Result GetVideoFrameIdentifier(Guid& out, TickTime time, const FrameFormat& format,
                                              const Kw::BinaryData& importerPrefs) = 0;
  virtual Olm::Result GetNullVideoIdentifier(Guid& out) = 0;
  virtual Guid GetContentState() = 0;
  virtual bool QueryVideoAlwaysFalseB() = 0;
  virtual void VideoNoOpB() = 0;
  virtual bool QueryVideoAlwaysFalseC() = 0;
  using EmptyVideoResult = std::array<uint8_t, 16>;
  virtual EmptyVideoResult GetEmptyVideoResult(EmptyVideoResult& out, int64_t a, int64_t b,
                                               bool& flag) = 0;
};

class IAsyncVideoSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual bool QueryAsyncAlwaysTrue() = 0;
  virtual Olm::Result RequestVideoFrameAsyncForwarded(moxmediatypes::TickTime time,
                                                      const FrameFormat& format,
                                                      const Kw::BinaryData& importerPrefs) = 0;
  // Returns at once; the frame goes into the host's shared frame cache.
  virtual Olm::Result RequestVideoFrameAsync(moxmediatypes::TickTime time,
                                             const FrameFormat& format,
                                             const Kw::BinaryData& importerPrefs) = 0;
  virtual void CancelAsyncIOForwarded(const moxmediatypes::TickTime& time,
                                      const FrameFormat& format,
                                      const Kw::BinaryData& importerPrefs) = 0;
  // Stops what a request of the same frame started; a frame nobody waits for is no error.
  virtual void CancelAsyncIO(const moxmediatypes::TickTime& time, const FrameFormat& format,
                             const Kw::BinaryData& importerPrefs) = 0;
  virtual bool ContinueWaitingForPrefetch(moxmediatypes::TickTime time, const FrameFormat& format,
                                          int64_t ignored, const Kw::BinaryData& importerPrefs) = 0;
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
