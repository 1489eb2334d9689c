/*
 * Packs and unpacks the fixed header in front of compressed frames, and holds the steps that
 * wrappers share around an engine call. RunCompressionPrologue shrinks the frame, writes the
 * header into the output and hands back the working frame with the payload area behind the header.
 * GetFramePixels, MakePlaneSet and ConversionBuffer turn frames into addresses, pitches and
 * converted pixels. The byte offsets are spelled out in both Write and Read, so a change to one
 * must be made in the other.
 */
#include "codec/CompressedVideoFrameHeader.h"

#include <cstring>
#include <new>

#include "codec/Downscale.h"
#include "gx/Gx.h"
#include "jd/Jd.h"

namespace ZelCodec {

namespace {
// Storing byte by byte keeps the layout little-endian on any host and lets p be unaligned.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to unsigned before the shift; a plain int could not hold a top byte of 0x80
// or more shifted by 24.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutRect(uint8_t* p, const CompressedVideoFrameHeader::Rect& r) {
  Put32(p, uint32_t(r.x));
  Put32(p + 4, uint32_t(r.y));
  Put32(p + 8, uint32_t(r.width));
  Put32(p + 12, uint32_t(r.height));
}
CompressedVideoFrameHeader::Rect GetRect(const uint8_t* p) {
  return {int32_t(Get32(p)), int32_t(Get32(p + 4)), int32_t(Get32(p + 8)), int32_t(Get32(p + 12))};
}
}  // namespace

void CompressedVideoFrameHeader::Write(uint8_t* out, moxmediatypes::PixelFormat format,
                                       const Rect& originAndSize, uint32_t fieldType,
                                       const Rect& second, const Rect& third,
                                       moxmediatypes::PixelAspectRatio par, uint32_t value8,
                                       uint32_t value68) {
  // The last field ends at byte 88, so this clear is what gives bytes 88 to 95 a defined value.
  std::memset(out, 0, kSize);
  Put32(out + 0, 128);
  Put32(out + 4, 6);
  Put32(out + 8, value8);
  WritePixelFormat(out, format);
  PutRect(out + 20, originAndSize);
  Put32(out + 36, fieldType);
  Put32(out + 40, 1);
  PutRect(out + 44, second);
  Put32(out + 60, par.GetNumerator());
  Put32(out + 64, par.GetDenominator());
  Put32(out + 68, value68);
  PutRect(out + 72, third);
}

// Has to run after Write, which puts 1 into the same four bytes.
void CompressedVideoFrameHeader::WriteFrameWord(uint8_t* out, uint32_t word) {
  Put32(out + 40, word);
}

void CompressedVideoFrameHeader::WritePixelFormat(uint8_t* out, moxmediatypes::PixelFormat format) {
  Put32(out + 12, format.fourcc);
  Put32(out + 16, format.properties);
}

bool CompressedVideoFrameHeader::Read(const uint8_t* in, uint32_t size,
                                      CompressedVideoFrameHeader* out) {
  // On false nothing in *out has been touched.
  if (!in || !out || size < kSize) return false;
  out->pixelFormat = moxmediatypes::PixelFormat(Get32(in + 12), Get32(in + 16));
  out->originAndSize = GetRect(in + 20);
  out->fieldType = Get32(in + 36);
  out->frameWord = Get32(in + 40);
  out->second = GetRect(in + 44);
  out->pixelAspectRatio = moxmediatypes::PixelAspectRatio(Get32(in + 60), Get32(in + 64));
  out->third = GetRect(in + 72);
  out->value8 = Get32(in + 8);
  out->value68 = Get32(in + 68);
  return true;
}

bool GetFramePixels(Kw::IVideoFrame* frame, bool pitchFromPixelInterface, uint8_t** pixels,
                    int32_t* pitch) {
  // The outputs count only when the result is true: *pixels is already stored when the search for
  // a pitch can still fail.
  if (!frame) return false;
  void* p = nullptr;
  if (frame->QueryInterfaceNoAddRef(Kw::IVideoFramePixels::IID(), &p) != Olm::kSuccess || !p)
    return false;
  auto* memory = static_cast<Kw::IVideoFramePixels*>(p);
  *pixels = memory->GetPixels();
  void* rp = nullptr;
  if (frame->QueryInterfaceNoAddRef(Kw::IVideoFrameRowBytes::IID(), &rp) == Olm::kSuccess && rp)
    *pitch = static_cast<Kw::IVideoFrameRowBytes*>(rp)->GetRowBytes();
  else if (pitchFromPixelInterface)
    *pitch = memory->GetRowBytes();
  else
    return false;
  return *pixels != nullptr;
}

Olm::Result MakePlaneSet(uint8_t* pixels, int32_t pitch, uint32_t gxCode, int32_t width,
                         int32_t height, PlaneSet* out) {
  if (!out || !pixels) return Olm::kResultFailure;
  *out = PlaneSet();
  // For planar 4:2:0 the caller's pitch is ignored; addresses and pitches of the three planes are
  // derived from the code and the size.
  if (Gx_IsPlanar420(gxCode)) {
    if (Gx_GetPlanarBuffers(pixels, gxCode, width, height, out->plane, out->pitch) != 0)
      return Olm::kResultFailure;
  } else {
    out->plane[0] = pixels;
    out->pitch[0] = pitch;
  }
  // Start at the last stored row and walk backwards. With height 4 and pitch 100 the plane moves
  // by 300 bytes and the pitch becomes -100, so the fourth step lands on the original address.
  if (Gx_IsOriginBottomLeft(gxCode)) {
    out->plane[0] += ptrdiff_t(height - 1) * out->pitch[0];
    out->pitch[0] = -out->pitch[0];
  }
  return Olm::kSuccess;
}

Olm::Result ConversionBuffer::Convert(const void* src, int32_t srcPitch, uint32_t srcCode,
                                      uint32_t targetCode, int32_t width, int32_t height) {
  // Sizes are taken in 64 bits and checked before they are narrowed. A size of 0 is treated as
  // failure, and a row must fit the signed 32-bit pitch.
  const uint64_t size = Gx_PixelFormatSize(targetCode, width, height);
  const uint64_t pitch = Gx_PixelFormatSize(targetCode, width, 1);
  if (size == 0 || pitch > 0x7FFFFFFF) return Olm::kResultFailure;
  // The non-throwing new turns a failed allocation into a result code. A repeated Convert frees
  // the previous buffer, so pointers from an earlier Data() end here.
  mData.reset(new (std::nothrow) uint8_t[size_t(size)]);
  if (!mData) return Olm::kResultOutOfMemory;
  mPitch = int32_t(pitch);
  return Gx_Convert(src, srcPitch, srcCode, mData.get(), mPitch, targetCode, width, height, 4) == 0
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result RunCompressionPrologue(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint8_t* output,
                                   uint32_t capacity, const VideoFrameCompressionSettings* settings,
                                   CompressionPrologue* out) {
  // Below 96 bytes the header itself would overrun the output.
  if (!output || !settings || !out || !frame || capacity < CompressedVideoFrameHeader::kSize)
    return Olm::kResultFailure;
  // Everything below describes this frame and not the caller's, because downscaling may change the
  // size and even the pixel format.
  Olm::InterfaceRef<Kw::IVideoFrame> working;
  Olm::Result r = ZelDownscale::Downscale(frame, &working, settings->width, settings->height,
                                          moxmediatypes::kRenderQuality_Max);
  if (r < 0) return r;
  const Kw::Rect bounds = working->GetBounds();
  const Kw::Point origin = working->GetOrigin();
  Kw::Rect second;
  working->GetSecondRectangle(&second);
  using H = CompressedVideoFrameHeader;
  const H::Rect size{origin.x, origin.y, bounds.Width(), bounds.Height()};
  H::Write(output, working->GetPixelFormat(), size, working->GetFieldType(),
           H::Rect::FromFrameRect(second), H::Rect::FromFrameRect(working->GetThirdRectangle()),
           working->GetPixelAspectRatio(), 0, 0);
  H::WriteFrameWord(output, working->GetFrameWord());
  // Reading back the bytes just written fills out->header from the same data a decoder will see,
  // including the frame word that replaced the 1.
  H::Read(output, H::kSize, &out->header);
  // Frames with fields need twice the rows: 640 x 24 passes with field type 0 and is refused with
  // any other.
  const uint32_t minHeight = out->header.fieldType != 0 ? 32 : 16;
  if (size.width < 16 || size.height < int32_t(minHeight)) return kWrapperResult_FrameTooSmall;
  out->frame = std::move(working);
  out->width = size.width;
  out->height = size.height;
  out->payload = output + H::kSize;
  // Cannot wrap, since capacity was checked against kSize at the top; a capacity of exactly 96
  // leaves a payload of 0 bytes.
  out->payloadCapacity = capacity - H::kSize;
  return Olm::kSuccess;
}

}  // namespace ZelCodec
