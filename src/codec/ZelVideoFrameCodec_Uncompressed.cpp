/*
 * Stores video frames without compression, by copying them into a flat memory block and rebuilding
 * them from it. Compression scales the frame to the requested size, asks how much memory the
 * result needs and copies it if the caller's buffer is large enough. Decompression leaves the
 * whole job, checks included, to one library call. The object keeps nothing between calls.
 */
#include "codec/ZelVideoFrameCodec_Uncompressed.h"

#include "codec/Downscale.h"
#include "jd/Jd.h"

namespace ZelCodec {

// The JPEG XR codec returns this same identifier, so changing it changes both.
const Olm::ClassID& ZelVideoFrameCodec_Uncompressed::ClassID() {
  static const Olm::ClassID id("43B8BC52-D767-4FEB-A0F5-68E6CACEF381");
  return id;
}

ZelVideoFrameCodec_Uncompressed::ZelVideoFrameCodec_Uncompressed() : CodecObject(ClassID()) {}

ZelVideoFrameCodec_Uncompressed::~ZelVideoFrameCodec_Uncompressed() = default;

Olm::Result ZelVideoFrameCodec_Uncompressed::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

// On entry *ioSize is the capacity and on success the bytes used; a failure leaves it unchanged.
Olm::Result ZelVideoFrameCodec_Uncompressed::CompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output, uint32_t* ioSize,
    const VideoFrameCompressionSettings* settings) {
  if (!output || !ioSize || !settings) return Olm::kResultFailure;
  Olm::InterfaceRef<Kw::IVideoFrame> working;
  Olm::Result r = ZelDownscale::Downscale(frame, &working, settings->width, settings->height,
                                          moxmediatypes::kRenderQuality_Max);
  // Only negative results are errors. Positive ones pass through, and the last one reaches the
  // caller, who should test the sign and not compare with kSuccess.
  if (r < 0) return r;
  uint32_t size = 0;
  // Measured on the scaled frame, since that is what gets copied; the source frame may need a
  // different amount.
  r = Jd::GetRequiredSharedMemorySizeForVideoFrame(working, &size);
  if (r < 0) return r;
  // This must come before the copy, which is told the required size and not the real capacity.
  if (size > *ioSize) return Olm::kResultFailure;
  r = Jd::CopyVideoFrameIntoSharedMemoryBuffer(working, output, size);
  if (r >= 0) *ioSize = size;
  return r;
}

Olm::Result ZelVideoFrameCodec_Uncompressed::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

// The result is handed on unchanged.
Olm::Result ZelVideoFrameCodec_Uncompressed::DecompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer, uint32_t size, bool) {
  return Jd::CreateVideoFrameFromMemoryBuffer(buffer, size, outFrame);
}

Olm::Result ZelVideoFrameCodec_Uncompressed::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*,
                                                                  uint32_t*, uint32_t, uint32_t,
                                                                  uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_Uncompressed::EstimateCompressionSettings(
    VideoFrameCompressionSettings*, uint32_t, int32_t, int32_t, moxmediatypes::PixelFormat, int32_t,
    int32_t) {
  return Olm::kResultUnsupported;
}

// Reports 0 for both values whatever the buffer holds; only a null out fails.
Olm::Result ZelVideoFrameCodec_Uncompressed::GetQualityInfo(const uint8_t*, uint32_t,
                                                            QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 0};
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_Uncompressed::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_Uncompressed",
                       "Uncompressed video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_Uncompressed::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
