/*
 * Wraps a JPEG engine as a codec for single video frames that encodes but yields no decoded
 * picture. Compression runs a shared prologue, brings the pixels to BGRX, encodes them and reads
 * the payload length back from the stream. Decompression checks both headers and prepares a frame,
 * then ends in failure. Raw stream access steps over the frame header and lets the engine locate
 * the rest. The engine is a local object in the calls that need one, so no state passes between
 * calls.
 */
#include "codec/ZelVideoFrameCodec_JPEG.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "codec/CodecAssert.h"
#include "codec/CompressedVideoFrameHeader.h"
#include "codec/jpeg/JPEGCodec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"

namespace ZelCodec {
namespace {

constexpr const char* kCompress = "ZelCodec::ZelVideoFrameCodec_JPEG::CompressVideoFrame";
constexpr const char* kDecompress = "ZelCodec::ZelVideoFrameCodec_JPEG::DecompressVideoFrame";

}  // namespace

// Densities of a pixel aspect ratio: X = 3000 x denominator / numerator, Y = 3000.
void JPEGDensities(moxmediatypes::PixelAspectRatio par, uint32_t* x, uint32_t* y) {
  // A ratio without a numerator has no density: taken as square pixels.
  if (par.GetNumerator() == 0) {
    *x = *y = 1;
    return;
  }
  // The product is widened first, since in 32 bits it would wrap for denominators above 1431655. A
  // ratio of 40:33 gives 33 x 3000 / 40 = 2475, so the densities become 2475 and 3000.
  uint64_t dx = uint64_t(par.GetDenominator()) * 3000 / par.GetNumerator();
  uint64_t dy = 3000;
  // The test follows a truncating division, so nearly square ratios count as square too:
  // 10000:10001 gives 3000 and ends as 1 by 1.
  if (dx == 3000) {
    *x = *y = 1;
    return;
  }
  // Both scaled by one factor, so the ratio survives the 16-bit fields.
  if (dx > 65535) {
    // Y has to be scaled before X is overwritten, because it needs the unclamped X. A ratio of
    // 1:100 gives X = 300000, so Y becomes 3000 x 65535 / 300000 = 655 and X becomes 65535. The
    // lower bound of 1 matters once X exceeds 196605000, where the division would yield 0.
    dy = std::max<uint64_t>(1, dy * 65535 / dx);
    dx = 65535;
  }
  *x = uint32_t(std::max<uint64_t>(dx, 1));
  *y = uint32_t(dy);
}

const Olm::ClassID& ZelVideoFrameCodec_JPEG::ClassID() {
  // Built on the first call and kept until the program ends, so the returned reference may be
  // held.
  static const Olm::ClassID id("15C65CD1-799F-4996-ADCF-FE912F5EA324");
  return id;
}

ZelVideoFrameCodec_JPEG::ZelVideoFrameCodec_JPEG() : CodecObject(ClassID()) {}

ZelVideoFrameCodec_JPEG::~ZelVideoFrameCodec_JPEG() = default;

// The callback is refused and not stored, so the caller need not keep it alive for this codec.
Olm::Result ZelVideoFrameCodec_JPEG::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

// On entry *ioSize is the capacity of output; on success it becomes the bytes used, frame header
// included. This method writes it only at the very end, so after a failure it is not a length.
Olm::Result ZelVideoFrameCodec_JPEG::CompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output, uint32_t* ioSize,
    const VideoFrameCompressionSettings* settings) {
  if (!ioSize) return Olm::kResultFailure;
  CompressionPrologue pro;
  Olm::Result r = RunCompressionPrologue(frame, output, *ioSize, settings, &pro);
  // Too small a frame keeps its own result code, so a caller can tell it from the other prologue
  // errors, which are folded into a plain failure.
  if (r == kWrapperResult_FrameTooSmall) return r;
  if (r != Olm::kSuccess) return Olm::kResultFailure;

  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  // The pixels come from the prologue's frame, not from the argument, because the width and height
  // used below belong to that one.
  if (!GetFramePixels(pro.frame.Get(), true, &pixels, &pitch)) {
    ZEL_CODEC_ASSERT_ONCE("Check videoFrame implementation", kCompress);
    return Olm::kResultFailure;
  }
  const uint32_t source = Jd::TnPixelFormatToGxPixelFormat(pro.frame->GetPixelFormat());
  PlaneSet planes;
  if (Gx_IsPlanar420(source)) {
    r = MakePlaneSet(pixels, pitch, source, pro.width, pro.height, &planes);
    if (r != Olm::kSuccess) {
      ZEL_CODEC_ASSERT_ONCE(
          "There is currently no known case for this function to fail, result = " +
              std::to_string(r),
          kCompress);
      return Olm::kResultFailure;
    }
  }

  JPEGCodec::FrameDescriptor descriptor{};
  descriptor.reserved[0] = 1;
  JPEGDensities(pro.header.pixelAspectRatio, &descriptor.xDensity, &descriptor.yDensity);

  // Declared at this level because packed may point into it until Encode has returned.
  ConversionBuffer converted;
  uint8_t* packed = pixels;
  int32_t packedPitch = pitch;
  // A frame that is already BGRX is encoded from its own memory, without a copy.
  if (source != kGx_BGRX) {
    r = converted.Convert(pixels, pitch, source, kGx_BGRX, pro.width, pro.height);
    if (r == Olm::kResultOutOfMemory) return r;
    if (r != Olm::kSuccess) {
      ZEL_CODEC_ASSERT_ONCE(
          "Check error code for solution to implement, result = " + std::to_string(r), kCompress);
      return Olm::kResultFailure;
    }
    packed = converted.Data();
    packedPitch = converted.Pitch();
  }
  // The plane set flips bottom-left rows so the encoder sees the top row first.
  if (MakePlaneSet(packed, packedPitch, kGx_BGRX, pro.width, pro.height, &planes) != Olm::kSuccess)
    return Olm::kResultFailure;

  JPEGCodec::Codec engine;
  const uint8_t* const sources[3] = {planes.plane[0], planes.plane[1], planes.plane[2]};
  // Capacities are unsigned but the engine takes a signed length: 3000000000 would turn negative
  // in the cast, so it is passed as 2147483647. Quality is capped at 1000 in the same way.
  r = engine.Encode(pro.payload, int32_t(std::min<uint32_t>(pro.payloadCapacity, INT32_MAX)),
                    sources, planes.pitch, pro.width, pro.height, descriptor,
                    int32_t(std::min<uint32_t>(settings->quality, 1000)));
  if (r != Olm::kSuccess) return Olm::kResultFailure;
  uint32_t info[4];
  // Encode returns only a status, so the length is read from the header it has just written. With
  // info[0] = 5000 the caller gets the frame header size plus 5000.
  if (JPEGCodec::Codec::GetHeaderInfo(info, pro.payload, pro.payloadCapacity) != Olm::kSuccess)
    return Olm::kResultFailure;
  *ioSize = CompressedVideoFrameHeader::kSize + info[0];
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JPEG::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

// Failures before the frame is created leave *outFrame as it was, while later ones leave the new
// frame there. Callers must therefore go by the result and not by the pointer.
Olm::Result ZelVideoFrameCodec_JPEG::DecompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer, uint32_t size, bool) {
  using H = CompressedVideoFrameHeader;
  H header;
  // The payload header must be there too before anything is read.
  if (!outFrame || !buffer || size < H::kSize + sizeof(JPEGCodec::StreamHeader) ||
      !H::Read(buffer, size, &header)) {
    ZEL_CODEC_ASSERT_ONCE("Corrupted header", kDecompress);
    return Olm::kResultFailure;
  }
  uint32_t info[4];
  // Called for its verdict alone: a payload header it rejects stops the call before a frame is
  // allocated.
  if (JPEGCodec::Codec::GetHeaderInfo(info, buffer + H::kSize, size - H::kSize) != Olm::kSuccess)
    return Olm::kResultFailure;
  // Creation goes into a local reference, so a failed attempt does not disturb the caller's.
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result r = Jd::CreateVideoFrame(
      &frame, header.pixelFormat, uint32_t(header.originAndSize.width),
      uint32_t(header.originAndSize.height), header.pixelAspectRatio, false, false);
  if (r != Olm::kSuccess || !frame) {
    ZEL_CODEC_ASSERT_ONCE(
        "Check for invalid or corrupt header parameters, result = " + std::to_string(r),
        kDecompress);
    return Olm::kResultFailure;
  }
  frame->SetFrameWord(header.frameWord);
  // The field type is set to 0 whatever the frame header holds; only the frame word is carried
  // over.
  frame->SetFieldType(0);
  *outFrame = frame;
  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  if (!GetFramePixels(frame.Get(), true, &pixels, &pitch)) {
    ZEL_CODEC_ASSERT_ONCE("Check videoFrame implementation", kDecompress);
    return Olm::kResultFailure;
  }
  const uint32_t code = Jd::TnPixelFormatToGxPixelFormat(header.pixelFormat);
  PlaneSet planes;
  r = MakePlaneSet(pixels, pitch, code, header.originAndSize.width, header.originAndSize.height,
                   &planes);
  if (r != Olm::kSuccess) {
    ZEL_CODEC_ASSERT_ONCE(
        "There is currently no known case for this function to fail, result = " + std::to_string(r),
        kDecompress);
    return Olm::kResultFailure;
  }
  // The engine does not decode JPEG; the created frame stays with the caller.
  JPEGCodec::Codec engine;
  engine.Decode();
  return Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_JPEG::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                                          uint32_t, uint32_t, uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JPEG::EstimateCompressionSettings(VideoFrameCompressionSettings*,
                                                                 uint32_t, int32_t, int32_t,
                                                                 moxmediatypes::PixelFormat,
                                                                 int32_t, int32_t) {
  return Olm::kResultUnsupported;
}

// The answer is fixed and the buffer is not looked at, so a null or empty buffer succeeds as well.
Olm::Result ZelVideoFrameCodec_JPEG::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 32};
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JPEG::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_JPEG", "JPEG based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

// Both arguments are changed only on success. The engine works on local copies, so its failure
// leaves the caller's pointer and size as they were.
Olm::Result ZelVideoFrameCodec_JPEG::GetRawStream(uint8_t** ioBuffer, uint32_t* ioSize) {
  if (!ioBuffer || !ioSize || !*ioBuffer) return Olm::kResultFailure;
  // A size below the frame header would wrap.
  if (*ioSize < CompressedVideoFrameHeader::kSize) return ZelCodec::kJPEGResult_InvalidSize;
  uint8_t* data = *ioBuffer + CompressedVideoFrameHeader::kSize;
  // A size equal to the frame header passes the check above and leaves 0 bytes, which the engine
  // then has to judge.
  uint32_t size = *ioSize - CompressedVideoFrameHeader::kSize;
  Olm::Result r = JPEGCodec::Codec::GetRawStream(&data, &size);
  if (r != Olm::kSuccess) return r;
  *ioBuffer = data;
  *ioSize = size;
  return Olm::kSuccess;
}

}  // namespace ZelCodec
