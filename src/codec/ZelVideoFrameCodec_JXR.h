/*
 * Declares a JPEG XR codec for single video frames, together with two exported functions that map
 * between pixel format codes and the engine's descriptors. Compression uses both mappings in turn
 * to find a layout the engine can take, and decompression uses the second to choose the format of
 * the new frame. The class adds no data members, so calls do not depend on one another.
 */
#pragma once
#include <cstdint>

#include "codec/CodecObject.h"
#include "codec/ZelCodec.h"
#include "codec/jxr/JXRCodec.h"

namespace ZelCodec {

// The JPEG XR descriptor of an image-library code and a field type, and the
// code a descriptor decodes to.
ZELMEDIA_EXPORT JXRCodec::FormatDescriptor PixelFormatToJXRFormat(uint32_t gxCode,
                                                                  uint32_t fieldType);
// Not an exact inverse of the function above: codes that share a descriptor come back as one code,
// so compare the result with the input before relying on it.
ZELMEDIA_EXPORT uint32_t JXRFormatToPixelFormat(const JXRCodec::FormatDescriptor& d);

class ZelVideoFrameCodec_JXR final : public CodecObject<IZelVideoFrameCodec> {
 public:
  static const Olm::ClassID& ClassID();
  ZelVideoFrameCodec_JXR();

  Olm::Result SetCallback(DCTCodec::t_callback* callback) override;
  Olm::Result CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output,
                                 uint32_t* ioSize,
                                 const VideoFrameCompressionSettings* settings) override;
  Olm::Result DecompressVideoFrameUpdate(uint32_t payloadBytes) override;
  // Writes to buffer as well as reading it, and ignores partial.
  Olm::Result DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer,
                                   uint32_t size, bool partial) override;
  Olm::Result RecompressVideoFrame(uint8_t* source, uint32_t sourceSize, uint8_t* destination,
                                   uint32_t* ioDestinationSize, uint32_t targetSize,
                                   uint32_t quality, uint8_t flags) override;
  Olm::Result EstimateCompressionSettings(VideoFrameCompressionSettings* out, uint32_t targetSize,
                                          int32_t width, int32_t height,
                                          moxmediatypes::PixelFormat format, int32_t lowestQuality,
                                          int32_t highestQuality) override;
  Olm::Result GetQualityInfo(const uint8_t* buffer, uint32_t size, QualityInfo* out) override;
  Olm::Result GetCodecInfo(CodecInfo* out) override;
  Olm::Result GetRawStream(uint8_t** ioBuffer, uint32_t* ioSize) override;

 private:
  // Private, so outside code cannot delete the object directly.
  ~ZelVideoFrameCodec_JXR() override;
};

}  // namespace ZelCodec
