/*
 * Wraps a JPEG XR engine as a codec for single video frames and translates between pixel format
 * codes and the engine's format descriptors. Compression maps the frame's code to a descriptor and
 * back; where that round trip changes the code, the pixels are converted first. Decompression
 * checks the frame header against the stream header, takes the format from the stream's descriptor
 * and decodes straight into a new frame. Both directions create a local engine, so no state passes
 * between calls.
 */
#include "codec/ZelVideoFrameCodec_JXR.h"

#include <algorithm>
#include <climits>

#include "ZelResults.h"
#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodecResults.h"
#include "codec/ZelVideoFrameCodec_Uncompressed.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/trace/Trace.h"

// The method argument must be a string literal, because it is joined to the literals around it.
// The expr argument may itself be a chain of << operands, as it is pasted onto the end of one.
#define JXR_WRAPPER_TRACE(method, expr) \
  MOX_TRACE("ZelCodec", 0, "ZelVideoFrameCodec_JXR::" method "() " << expr)

namespace ZelCodec {

namespace {
// Two groups of eight hex digits and a colon take 17 characters plus the terminator, well within
// the buffer.
std::string FormatText(moxmediatypes::PixelFormat f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%08X", f.fourcc, f.properties);
  return buf;
}
}  // namespace

// Picks the descriptor out of the bit fields of f. For example 0x215 gives colour model 2, layout
// 1, alpha 1 and noFlag800 = 1. Bit depth and reserved3 are not derived from f and stay as the
// descriptor's construction leaves them.
JXRCodec::FormatDescriptor PixelFormatToJXRFormat(uint32_t f, uint32_t fieldType) {
  JXRCodec::FormatDescriptor d;
  // With bit 0 clear the 0x600 bits are ignored. With it set, only the pattern 0x200 selects model
  // 2; 0, 0x400 and 0x600 all give model 1 and are not told apart afterwards.
  d.colourModel = (f & 1) == 0 ? 0 : ((f & 0x600) == 0x200 ? 2 : 1);
  if ((f & 0x30) == 0x10) {
    d.layout = 1;
  } else if (Gx_IsPlanar420(f)) {
    // The top byte chooses among the planar layouts. Unlisted values share layout 2, which maps
    // back to top byte 0x0C, so such a code does not survive the round trip unchanged.
    switch (f >> 24) {
      case 9:
        d.layout = 5;
        break;
      case 10:
        d.layout = 3;
        break;
      case 11:
        d.layout = 4;
        break;
      default:
        d.layout = 2;
        break;
    }
  }
  // Both 0 and 0xC in these two bits mean alpha 0; the reverse mapping has to settle on one of
  // them.
  d.alpha = (f & 0xC) == 4 ? 1 : ((f & 0xC) == 8 ? 2 : 0);
  d.fieldMode = fieldType == 1 || fieldType == 2 ? fieldType : 0;
  // The sense is inverted: a set 0x800 bit is stored as 0, and the reverse mapping tests for 0 to
  // restore it.
  d.noFlag800 = (f & 0x800) ? 0 : 1;
  return d;
}

// Rebuilds a code from a descriptor. The example 0x215 comes back as 0x201 + 0x10 + 0x4, provided
// that bit depth and reserved3 are 0. Values outside the listed ones add no bits and raise no
// error.
uint32_t JXRFormatToPixelFormat(const JXRCodec::FormatDescriptor& d) {
  uint32_t f = 0;
  if (d.colourModel == 1) f |= 0x1;
  if (d.colourModel == 2) f |= 0x201;
  switch (d.layout) {
    case 1:
      f |= 0x10;
      break;
    case 2:
      f |= 0xC000030;
      break;
    case 3:
      f |= 0xA000030;
      break;
    case 4:
      f |= 0xB000030;
      break;
    case 5:
      f |= 0x9000030;
      break;
    default:
      break;
  }
  if (d.alpha == 1) f |= 0x4;
  if (d.alpha == 2) f |= 0x8;
  // Alpha 0 is written as 0xC for layout 0 alone. A code of 0x1 therefore returns as 0xD if no
  // depth bits are added, which makes the compressor convert the frame.
  if (d.alpha == 0 && d.layout == 0) f |= 0xC;
  if (d.reserved3 == 1) f |= 0x2;
  if (d.noFlag800 == 0) f |= 0x800;
  // The depth lands in the bits from 0x40 upwards, as depth x 0x40: depth 3 gives 0xC0 and depth 4
  // gives 0x100.
  switch (d.bitDepth) {
    case 1:
      f |= 0x40;
      break;
    case 2:
      f |= 0x80;
      break;
    case 3:
      f |= 0xC0;
      break;
    case 4:
      f |= 0x100;
      break;
    default:
      break;
  }
  return f;
}

// Carries the uncompressed codec's GUID, as peers expect.
const Olm::ClassID& ZelVideoFrameCodec_JXR::ClassID() {
  // Both classes return the same identifier, so a comparison of class IDs cannot tell them apart;
  // the names filled in by GetCodecInfo differ.
  return ZelVideoFrameCodec_Uncompressed::ClassID();
}

ZelVideoFrameCodec_JXR::ZelVideoFrameCodec_JXR() : CodecObject(ClassID()) {}

ZelVideoFrameCodec_JXR::~ZelVideoFrameCodec_JXR() = default;

Olm::Result ZelVideoFrameCodec_JXR::SetCallback(DCTCodec::t_callback*) {
  return Olm::kResultUnsupported;
}

// On entry *ioSize is the capacity of output, and on success the bytes written with the frame
// header. Prologue and engine errors are returned with their own codes, while most checks in
// between give a plain failure.
Olm::Result ZelVideoFrameCodec_JXR::CompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output, uint32_t* ioSize,
    const VideoFrameCompressionSettings* settings) {
  if (!ioSize) return Olm::kResultFailure;
  CompressionPrologue p;
  Olm::Result r = RunCompressionPrologue(frame, output, *ioSize, settings, &p);
  if (r == kWrapperResult_FrameTooSmall) {
    // In this case the prologue has already written the frame header to output, so the size to
    // report is read back from there.
    CompressedVideoFrameHeader h;
    CompressedVideoFrameHeader::Read(output, *ioSize, &h);
    MOX_TRACE("ZelVideoFrameCodec_JXR", 6,
              "CompressVideoFrame" << h.originAndSize.width << ":" << h.originAndSize.height);
    JXR_WRAPPER_TRACE("CompressVideoFrame", "Unsupported resolution " << h.originAndSize.width
                                                                      << "x"
                                                                      << h.originAndSize.height);
    return r;
  }
  if (r != Olm::kSuccess) {
    JXR_WRAPPER_TRACE("CompressVideoFrame",
                      "ZelDownscale::Downscale() Failed! " << ZelMedia::ResultName(r));
    return r;
  }
  MOX_TRACE("ZelVideoFrameCodec_JXR", 6, "CompressVideoFrame" << p.width << ":" << p.height);

  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  if (!GetFramePixels(p.frame.Get(), true, &pixels, &pitch)) {
    JXR_WRAPPER_TRACE("CompressVideoFrame", "frameMemoryAccess() Failed!");
    return Olm::kResultFailure;
  }
  const moxmediatypes::PixelFormat format = p.frame->GetPixelFormat();
  const uint32_t code = Jd::TnPixelFormatToGxPixelFormat(format);
  // Zero means that the pixel format has no matching code, so nothing below could lay out its
  // planes.
  if (code == 0) {
    JXR_WRAPPER_TRACE("CompressVideoFrame",
                      "Jd::TnPixelFormatToGxPixelFormat() Failed! " << FormatText(format));
    return Olm::kResultFailure;
  }
  PlaneSet planes;
  if (MakePlaneSet(pixels, pitch, code, p.width, p.height, &planes) != Olm::kSuccess) {
    JXR_WRAPPER_TRACE("CompressVideoFrame", "Gx_GetPlanarBuffers() Failed! " << -1);
    return Olm::kResultFailure;
  }
  const JXRCodec::FormatDescriptor descriptor = PixelFormatToJXRFormat(code, p.header.fieldType);
  // The descriptor may be unable to express the source code exactly. Mapping it back shows which
  // layout the engine will assume, and the pixels must be in that layout before encoding.
  const uint32_t target = JXRFormatToPixelFormat(descriptor);
  ConversionBuffer converted;
  if (target != code) {
    r = converted.Convert(pixels, pitch, code, target, p.width, p.height);
    // Running out of memory keeps its own code, so a caller can tell it from a format that cannot
    // be converted.
    if (r == Olm::kResultOutOfMemory) return r;
    if (r != Olm::kSuccess) {
      JXR_WRAPPER_TRACE("CompressVideoFrame", "Gx_Convert() Failed! " << ZelMedia::ResultName(r));
      return Olm::kResultFailure;
    }
    // The planes still describe the frame's memory at this point, so they are rebuilt for the
    // converted buffer, which has its own address, pitch and layout.
    if (MakePlaneSet(converted.Data(), converted.Pitch(), target, p.width, p.height, &planes) !=
        Olm::kSuccess) {
      JXR_WRAPPER_TRACE("CompressVideoFrame", "Gx_GetPlanarBuffers() Failed! " << -1);
      return Olm::kResultFailure;
    }
  }
  JXRCodec::Codec engine;
  // Keeps a capacity above 2147483647 from turning negative in the signed parameter.
  const int32_t capacity = int32_t(std::min<uint32_t>(p.payloadCapacity, INT32_MAX));
  r = engine.Encode(p.payload, capacity, planes.plane, planes.pitch, uint32_t(p.width),
                    uint32_t(p.height), descriptor, settings->quality);
  if (r != Olm::kSuccess) return r;
  JXRCodec::HeaderInfo info;
  // Encode returns only a status; the payload length comes from the stream header it wrote.
  r = engine.GetHeaderInfo(&info, p.payload, capacity);
  if (r != Olm::kSuccess) return r;
  *ioSize = CompressedVideoFrameHeader::kSize + info.totalSize;
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JXR::DecompressVideoFrameUpdate(uint32_t) {
  return Olm::kResultUnsupported;
}

// Needs a writable buffer, since the pixel format in its frame header is replaced on the way. The
// smallest picture is 16 by 16, or 16 by 32 with a non-zero field type: a height of 20 passes only
// with field type 0. Once the frame is created, a later failure leaves it in *outFrame.
Olm::Result ZelVideoFrameCodec_JXR::DecompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer, uint32_t size, bool) {
  using H = CompressedVideoFrameHeader;
  H header;
  // Both headers must be there before either is read.
  if (!outFrame || !buffer || size < H::kSize + JXRCodec::StreamHeader::kSize ||
      !H::Read(buffer, size, &header) || header.originAndSize.width < 16 ||
      header.originAndSize.height < (header.fieldType != 0 ? 32 : 16)) {
    JXR_WRAPPER_TRACE("DecompressVideoFrame", "Invalid header");
    return Olm::kResultFailure;
  }
  const int32_t width = header.originAndSize.width, height = header.originAndSize.height;
  MOX_TRACE("ZelVideoFrameCodec_JXR", 6, "DecompressVideoFrame" << width << ":" << height);
  uint8_t* payload = buffer + H::kSize;
  const int32_t payloadSize = int32_t(std::min<uint32_t>(size - H::kSize, INT32_MAX));
  JXRCodec::Codec engine;
  JXRCodec::HeaderInfo info;
  Olm::Result r = engine.GetHeaderInfo(&info, payload, payloadSize);
  if (r != Olm::kSuccess) return r;
  // The engine decodes the payload's own size into planes made from the frame
  // header's; the two must agree.
  const JXRCodec::StreamHeader stream = JXRCodec::StreamHeader::Read(payload);
  if (stream.width != uint32_t(width) || stream.height != uint32_t(height)) {
    JXR_WRAPPER_TRACE("DecompressVideoFrame", "Invalid header");
    return Olm::kResultFailure;
  }
  // The header's format only has to be a known one. The frame is created in the format of the
  // stream's descriptor, which can differ because the compressor may have converted the pixels.
  if (Jd::TnPixelFormatToGxPixelFormat(header.pixelFormat) == 0) {
    JXR_WRAPPER_TRACE("DecompressVideoFrame", "Jd::TnPixelFormatToGxPixelFormat() Failed! "
                                                  << FormatText(header.pixelFormat));
    return Olm::kResultFailure;
  }
  const uint32_t code = JXRFormatToPixelFormat(info.descriptor);
  const moxmediatypes::PixelFormat format = Jd::GxPixelFormatToTnPixelFormat(code);
  // Brings the frame header in the caller's buffer into line with the format that the payload
  // decodes to, so a later reader of that header sees the format actually used.
  H::WritePixelFormat(buffer, format);
  r = Jd::CreateVideoFrame(outFrame, format, uint32_t(width), uint32_t(height),
                           header.pixelAspectRatio, false, false);
  // Only negative results count as failure here; a positive status is accepted as long as a frame
  // was delivered.
  if (r < 0 || !*outFrame) {
    JXR_WRAPPER_TRACE("DecompressVideoFrame",
                      "Jd::CreateVideoFrame() Failed! " << ZelMedia::ResultName(r));
    return Olm::kResultFailure;
  }
  // A borrowed pointer: the reference in *outFrame keeps the frame alive.
  Kw::IVideoFrame* frame = outFrame->Get();
  frame->SetFrameWord(header.frameWord);
  // The field type comes from the stream's descriptor, not from the frame header, and values other
  // than 1 and 2 become 0.
  const uint32_t field = info.descriptor.fieldMode;
  frame->SetFieldType(field == 1 || field == 2 ? field : 0);

  void* mem = nullptr;
  // Asked for without adding a reference, so nothing is released here and the pointer must not
  // outlive the frame.
  if (frame->QueryInterfaceNoAddRef(Kw::IVideoFramePixels::IID(), &mem) != Olm::kSuccess || !mem) {
    JXR_WRAPPER_TRACE("DecompressVideoFrame", "memoryAccess() Failed!");
    return Olm::kResultFailure;
  }
  uint8_t* pixels = static_cast<Kw::IVideoFramePixels*>(mem)->GetPixels();
  PlaneSet planes;
  // Planar frames have their three planes worked out from the base address. Other layouts are
  // handed over as plane 0 alone, with the row size reported by the frame.
  if (Gx_IsPlanar420(code)) {
    const int g = Gx_GetPlanarBuffers(pixels, code, width, height, planes.plane, planes.pitch);
    if (g != 0) {
      JXR_WRAPPER_TRACE("DecompressVideoFrame", "Gx_GetPlanarBuffers() Failed! " << g);
      return Olm::kResultFailure;
    }
  } else {
    void* rp = nullptr;
    if (frame->QueryInterfaceNoAddRef(Kw::IVideoFrameRowBytes::IID(), &rp) != Olm::kSuccess ||
        !rp || !pixels) {
      JXR_WRAPPER_TRACE("DecompressVideoFrame", "No access to video frame memory");
      return Olm::kResultFailure;
    }
    planes.plane[0] = pixels;
    planes.pitch[0] = static_cast<Kw::IVideoFrameRowBytes*>(rp)->GetRowBytes();
  }
  // Decodes directly into the new frame's memory and returns the engine's result unchanged.
  return engine.Decode(payload, payloadSize, planes.plane, planes.pitch, uint32_t(width),
                       uint32_t(height), info.descriptor);
}

Olm::Result ZelVideoFrameCodec_JXR::RecompressVideoFrame(uint8_t*, uint32_t, uint8_t*, uint32_t*,
                                                         uint32_t, uint32_t, uint8_t) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_JXR::EstimateCompressionSettings(VideoFrameCompressionSettings*,
                                                                uint32_t, int32_t, int32_t,
                                                                moxmediatypes::PixelFormat, int32_t,
                                                                int32_t) {
  return Olm::kResultUnsupported;
}

// A fixed answer that does not depend on the buffer, which may therefore be null.
Olm::Result ZelVideoFrameCodec_JXR::GetQualityInfo(const uint8_t*, uint32_t, QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  *out = {0, 32};
  return Olm::kSuccess;
}

Olm::Result ZelVideoFrameCodec_JXR::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_JXR", "JPEG-XR based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoFrameCodec_JXR::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
