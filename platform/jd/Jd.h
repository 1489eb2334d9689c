#pragma once
#include <cstdint>

#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"

namespace Jd {

// Largest width or height of a frame this library makes.
inline constexpr uint32_t kMaxFrameDimension = 8192;

// A new frame of that format; the two flags are accepted and ignored.
// 0xA00F0001 for a format outside the table or a size of 0 or above
// kMaxFrameDimension, 0xA00F0006 when memory runs out.
Olm::Result CreateVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* out,
                             moxmediatypes::PixelFormat format, uint32_t width, uint32_t height,
                             moxmediatypes::PixelAspectRatio par, bool, bool);

// Image-library code of a host format and back; 0 / kPixelFormat_Any outside the table.
uint32_t TnPixelFormatToGxPixelFormat(moxmediatypes::PixelFormat format);
moxmediatypes::PixelFormat GxPixelFormatToTnPixelFormat(uint32_t code);

// The frame image: a self-describing copy of a frame's pixels and properties.
Olm::Result GetRequiredSharedMemorySizeForVideoFrame(
    const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t* outSize);
Olm::Result CopyVideoFrameIntoSharedMemoryBuffer(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                                                 uint8_t* buffer, uint32_t size);
Olm::Result CreateVideoFrameFromMemoryBuffer(const uint8_t* buffer, uint32_t size,
                                             Olm::InterfaceRef<Kw::IVideoFrame>* out);

// The host's own route to the memory of a frame that does not publish the
// pixel-memory interface; only the copier and the frame image use it.
class IHostFrameMemory : public Olm::OlmUnknown {
 public:
  virtual uint8_t* GetHostPixels() = 0;
  virtual int32_t GetHostRowBytes() const = 0;
  static const Olm::InterfaceID& IID();
};

// Pixel memory of any frame: address, row pitch (the row-pitch interface's
// when the frame has one) and image-library code. False without the
// pixel-memory interface (or the host's route) or with an unknown format.
struct FrameMemory {
  uint8_t* pixels = nullptr;
  int32_t rowBytes = 0;
  uint32_t gxCode = 0;
  int32_t width = 0, height = 0;
};
bool GetFrameMemory(Kw::IVideoFrame* frame, FrameMemory* out);

struct VideoFrameManipulators {
  // Converts the source's pixels into the destination's format, scaling when
  // the sizes differ (area average down, bilinear up).
  static Olm::Result CopyFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& src,
                               const Olm::InterfaceRef<Kw::IVideoFrame>& dst,
                               moxmediatypes::RenderQuality quality);
};

}  // namespace Jd
