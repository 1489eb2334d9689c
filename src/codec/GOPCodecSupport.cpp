/*
 * Carries GOP settings and video frames between the caller's forms and those the H.264 engine and
 * the image library use. Settings are turned into an engine record, validated there and turned
 * back, with the pixel format rebuilt from three flags and the field order. On the frame side,
 * PrepareWorkingFrame downscales a frame and has ReadFrameMemory describe its pixels in a
 * PreparedFrame. ConvertFrameTo works on that filled record and swaps in a converted copy when the
 * code differs. The record may point into a frame it does not own, so that frame has to outlive
 * it.
 */
#include "codec/GOPCodecSupport.h"

#include <cstring>
#include <new>
#include <string>

#include "codec/Downscale.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"

namespace ZelCodec {

// pixelFlag1 takes precedence over pixelFlag2. For example, flags (false, true, true) with field
// order 1 give variant 0x09 and low part 0x031, while all flags false with field order 0 give 0x0C
// and 0x831. ToEncoderSettings reads the same bits back, so the two must change together.
uint32_t Planar420Code(bool pixelFlag1, bool pixelFlag2, bool pixelFlag3, uint32_t fieldOrder) {
  uint32_t variant = pixelFlag3 ? (fieldOrder != 0 ? 0x09 : 0x0A) : (fieldOrder != 0 ? 0x0B : 0x0C);
  uint32_t low = pixelFlag1 ? 0xA31 : (pixelFlag2 ? 0x031 : 0x831);
  return Gx_PlanarCode(variant, low);
}

H264EncoderSettings ToEncoderSettings(const GOPSettings& s) {
  H264EncoderSettings r;
  uint32_t f = Jd::TnPixelFormatToGxPixelFormat(s.pixelFormat);
  r.width = s.width;
  r.height = s.height;
  r.frameRate = s.frameRate;
  r.gopSize = s.gopSize;
  r.bitRate = s.bitRate;
  r.quality = s.quality;
  // Field orders other than 1 and 2 fold to 0, here and on the way back.
  r.fieldOrder = (s.fieldOrder == 1 || s.fieldOrder == 2) ? s.fieldOrder : 0;
  bool planar = Gx_IsPlanar420(f);
  r.pixelFlag1 = Gx_IsVariant(f) ? 1 : 0;
  // Of the low parts Planar420Code uses, only 0x031 has bit 0x800 clear, so a clear bit in a
  // planar code stands for pixelFlag2.
  r.pixelFlag2 = (planar && !(f & 0x800)) ? 1 : 0;
  uint32_t v = f >> 24;
  // Top bytes 9 and 10 are the two variants Planar420Code picks when pixelFlag3 is set.
  r.pixelFlag3 = (planar && (v == 9 || v == 10)) ? 1 : 0;
  r.parNumerator = s.pixelAspectRatio.GetNumerator();
  r.parDenominator = s.pixelAspectRatio.GetDenominator();
  r.containerFlag = s.mode == 1 ? 1 : 0;
  r.mode = s.mode == 1 ? 1 : 0;
  return r;
}

// The source format itself is not in the record, only its flags. A format that was not planar
// 4:2:0 therefore comes back as the planar one its flags describe.
void FromEncoderSettings(const H264EncoderSettings& r, GOPSettings* s) {
  s->width = r.width;
  s->height = r.height;
  s->frameRate = r.frameRate;
  s->gopSize = r.gopSize;
  s->bitRate = r.bitRate;
  s->quality = r.quality;
  // Has to be stored before the pixel format is built, which reads s->fieldOrder.
  s->fieldOrder = (r.fieldOrder == 1 || r.fieldOrder == 2) ? r.fieldOrder : 0;
  s->mode = r.mode == 1 ? 1 : 0;
  s->pixelAspectRatio = moxmediatypes::PixelAspectRatio(r.parNumerator, r.parDenominator);
  s->pixelFormat = Jd::GxPixelFormatToTnPixelFormat(
      Planar420Code(r.pixelFlag1 != 0, r.pixelFlag2 != 0, r.pixelFlag3 != 0, s->fieldOrder));
}

// Works on a separate record, so a failed validation leaves the caller's settings as they were. On
// success they are rewritten even when adjust is false, which can change the pixel format, field
// order and mode to their folded values.
Olm::Result ValidateGOPSettings(GOPSettings* settings, bool adjust) {
  if (!settings) return Olm::kResultFailure;
  H264EncoderSettings record = ToEncoderSettings(*settings);
  if (MainConceptH264Codec::Codec::ValidateEncoderSettings(record, adjust) != Olm::kSuccess)
    return Olm::kResultFailure;
  FromEncoderSettings(record, settings);
  return Olm::kSuccess;
}

Olm::Result ReadFrameMemory(Kw::IVideoFrame* frame, PreparedFrame* out) {
  if (!frame) return Olm::kResultFailure;
  auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(frame);
  if (!pixels) return Olm::kResultFailure;
  auto rows = Olm::InterfaceRef<Kw::IVideoFrameRowBytes>::QueryFrom(frame);
  out->memory = pixels->GetPixels();
  // The row-bytes interface is optional and wins over the pitch of the pixel interface when the
  // frame offers it.
  out->pitch = rows ? rows->GetRowBytes() : pixels->GetRowBytes();
  out->code = Jd::TnPixelFormatToGxPixelFormat(frame->GetPixelFormat());
  Kw::Rect b = frame->GetBounds();
  out->width = b.Width();
  out->height = b.Height();
  // Tested last, so on this failure the code, pitch and size in out are already filled in.
  if (!out->memory) return Olm::kResultFailure;
  return Olm::kSuccess;
}

// Changes f only after the conversion has succeeded, so f still describes its former pixels after
// a failure.
Olm::Result ConvertFrameTo(PreparedFrame* f, uint32_t target, std::atomic<bool>* flags,
                           const char* function) {
  if (f->code == target) return Olm::kSuccess;
  uint64_t size = Gx_PixelFormatSize(target, f->width, f->height);
  if (size == 0) return Olm::kResultFailure;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return Olm::kResultOutOfMemory;
  // The size of a one-row image serves as the pitch of a packed target. A planar target takes the
  // pitch of its first plane instead.
  int32_t pitch = int32_t(Gx_PixelFormatSize(target, f->width, 1));
  if (Gx_IsPlanar420(target)) {
    uint8_t* planes[3];
    int32_t pitches[3];
    int r = Gx_GetPlanarBuffers(buffer.get(), target, f->width, f->height, planes, pitches);
    if (r != 0) {
      AssertOnce(flags[0],
                 "There is currently no known case for this function to fail, result = " +
                     std::to_string(r),
                 function);
      return Olm::kResultFailure;
    }
    pitch = pitches[0];
  }
  int r = Gx_Convert(f->memory, f->pitch, f->code, buffer.get(), pitch, target, f->width, f->height,
                     moxmediatypes::kRenderQuality_Max);
  if (r != 0) {
    AssertOnce(flags[1],
               "Check error code for solution to implement, result = " + std::to_string(r),
               function);
    return Olm::kResultFailure;
  }
  // Gx_Convert may have read from the old f->buffer, which this assignment frees, so the move has
  // to follow the conversion.
  f->buffer = std::move(buffer);
  f->memory = f->buffer.get();
  f->pitch = pitch;
  f->code = target;
  return Olm::kSuccess;
}

void FlipBottomLeft(uint32_t code, int32_t height, uint8_t* planes[3], int32_t strides[3]) {
  // A view from the last row upward: the encoder reads negative pitches.
  if (!Gx_IsOriginBottomLeft(code) || height < 1 || !planes[0]) return;
  // With 1080 rows and a stride of 1920 the pointer moves 1079 * 1920 = 2071680 bytes and the
  // stride becomes -1920. The ptrdiff_t cast makes the product pointer-sized on 64-bit builds.
  planes[0] += ptrdiff_t(height - 1) * strides[0];
  strides[0] = -strides[0];
}

Olm::Result PrepareWorkingFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, int32_t width,
                                int32_t height, Olm::InterfaceRef<Kw::IVideoFrame>* working,
                                PreparedFrame* out) {
  // A non-negative result without a frame counts as failure too, since working is dereferenced
  // next.
  if (ZelDownscale::Downscale(frame, working, uint32_t(width), uint32_t(height),
                              moxmediatypes::kRenderQuality_Max) < 0 ||
      !*working)
    return Olm::kResultFailure;
  return ReadFrameMemory(working->Get(), out) == Olm::kSuccess ? Olm::kSuccess
                                                               : Olm::kResultFailure;
}

Olm::Result RawH264StreamInPlace(uint8_t** ioBuffer, uint32_t* ioSize) {
  if (!ioBuffer) return Olm::kResultFailure;
  // A local pointer takes the result, so *ioBuffer moves only on success. ioSize goes straight to
  // the parser.
  const void* data = *ioBuffer;
  Olm::Result r = MainConceptH264Codec::GetRawH264Stream(&data, ioSize);
  if (r == Olm::kSuccess) *ioBuffer = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
  return r;
}

}  // namespace ZelCodec
