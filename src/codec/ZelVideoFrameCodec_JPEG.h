/*
 * Declares a JPEG codec for single video frames and an exported helper that turns a pixel aspect
 * ratio into a pair of densities. The class adds no data members, so its methods hand nothing to
 * one another through it and need no particular order.
 */
#pragma once
#include <cstdint>

#include "codec/CodecObject.h"
#include "codec/ZelCodec.h"

namespace ZelCodec {

// APP0 densities of a pixel aspect ratio, each within 16 bits.
ZELMEDIA_EXPORT void JPEGDensities(moxmediatypes::PixelAspectRatio par, uint32_t* x, uint32_t* y);

class ZelVideoFrameCodec_JPEG final : public CodecObject<IZelVideoFrameCodec> {
 public:
  static const Olm::ClassID& ClassID();
  ZelVideoFrameCodec_JPEG();

  Olm::Result SetCallback(DCTCodec::t_callback* callback) override;
  // Reads *ioSize as the capacity of output and replaces it on success with the total size, frame
  // header included.
  Olm::Result CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output,
                                 uint32_t* ioSize,
                                 const VideoFrameCompressionSettings* settings) override;
  Olm::Result DecompressVideoFrameUpdate(uint32_t payloadBytes) override;
  Olm::Result DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer,
                                   uint32_t size, bool partial) override;
  // One of several interface methods that this codec answers with kResultUnsupported without
  // touching their arguments.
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
  // Private, so outside code can neither delete the object directly nor create it on the stack.
  ~ZelVideoFrameCodec_JPEG() override;
};

}  // namespace ZelCodec
