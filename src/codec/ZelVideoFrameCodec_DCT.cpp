/*
 * Wraps the segment-based DCT engine as a codec for whole video frames, each stored as a frame
 * header followed by a DCT stream. Compressing picks a stream format and pixel layout, converts
 * the frame if needed, then starts the engine, runs its segments on the workers and finishes.
 * Decompressing checks both headers, creates the output frame and either decodes at once or leaves
 * the segments to later update calls. Recompressing goes from stream to stream without a frame.
 * All paths share one engine and the worker count fixed at construction, and each initialises the
 * engine before starting it.
 */
#include "codec/ZelVideoFrameCodec_DCT.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "codec/CodecAssert.h"
#include "codec/CodecSettings.h"
#include "codec/dct/DCTCodecResults.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/trace/Trace.h"

namespace ZelCodec {

namespace {
constexpr const char* kTrace = "ZelVideoFrameCodec_DCT";
constexpr const char* kCompress = "ZelCodec::ZelVideoFrameCodec_DCT::CompressVideoFrame";
constexpr const char* kDecompress = "ZelCodec::ZelVideoFrameCodec_DCT::DecompressVideoFrame";

// Bits 0x600 of the pixel format code select the second of the two given codes; the callers pass a
// plain format and its _709 counterpart.
uint32_t Variant(uint32_t f, uint32_t plain, uint32_t variant) {
  return (f & 0x600) ? variant : plain;
}

// Little-endian and read byte by byte, so the address needs no alignment: 0x80 0x07 gives 0x0780,
// or 1920.
uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// What the engine is told about a frame: the chroma format to code, how the source pixels are laid
// out, and the Gx pixel format the frame must have for that layout to be true.
struct Choice {
  int format, layout;
  uint32_t code;
};

// The order of the tests matters. Alpha wins unless flag 2 drops it, then planar 4:2:0 is taken as
// it is, and only the remaining formats look at flag 1, which keeps the source's chroma
// resolution. Without flag 1 they are coded as 4:2:0.
Choice ChooseEncoding(uint32_t f, uint32_t flags) {
  bool variant = Gx_IsVariant(f);
  if (!(flags & 2) && Gx_HasAlpha(f))
    return {DCTCodec::kFormatYUV4420, 4, variant ? kGx_VUYA_709 : kGx_VUYA};
  if (Gx_IsPlanar420(f)) return {DCTCodec::kFormatYUV420, 0, f};
  bool is422 = (f & 0x30) == 0x10;
  uint32_t packed = variant ? kGx_UYVY_709 : kGx_UYVY;
  uint32_t vuyx = variant ? kGx_VUYX_709 : kGx_VUYX;
  if (flags & 1)
    return is422 ? Choice{DCTCodec::kFormatYUV422, 1, packed}
                 : Choice{DCTCodec::kFormatYUV444, 4, vuyx};
  // Only the coded format drops to 4:2:0 here. The pixels stay packed, so the engine reads 4:2:2
  // or 4:4:4 samples and no planar copy is made first.
  return is422 ? Choice{DCTCodec::kFormatYUV420, 1, packed}
               : Choice{DCTCodec::kFormatYUV420, 4, vuyx};
}

// Turns a frame into the plane pointers and pitches the engine works on. These point into the
// frame's own pixels, so the frame must outlive the engine's use of them. Every error becomes
// kResultFailure.
Olm::Result PlanesOf(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t code, int32_t width,
                     int32_t height, PlaneSet* planes, const char* function) {
  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  if (!GetFramePixels(frame.Get(), Gx_IsPlanar420(code), &pixels, &pitch)) {
    ZEL_CODEC_ASSERT_ONCE("Check videoFrame implementation", function);
    return Olm::kResultFailure;
  }
  if (MakePlaneSet(pixels, pitch, code, width, height, planes) != Olm::kSuccess) {
    ZEL_CODEC_ASSERT_ONCE("There is currently no known case for this function to fail, result = ",
                          function);
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}
}  // namespace

const Olm::ClassID& ZelVideoFrameCodec_DCT::ClassID() {
  static const Olm::ClassID id("2798B524-9758-4465-B557-7B600322E2AD");
  return id;
}

// The worker count is settled once, here. Later refreshes of the settings do not change it.
ZelVideoFrameCodec_DCT::ZelVideoFrameCodec_DCT() : CodecObject(ClassID()) {
  CodecSettings::Refresh();
  SetUpWorkers(CodecSettings::DCTMaxThread(), &mWorkerCount, &mExecutor);
}

ZelVideoFrameCodec_DCT::~ZelVideoFrameCodec_DCT() = default;

// Without a callback the data is dropped and success returned, so encoding is not stopped.
Olm::Result ZelVideoFrameCodec_DCT::Deliver(const void* data, int32_t length) {
  return mCallback ? mCallback->Deliver(data, length) : Olm::kSuccess;
}

// Callers treat anything but kSuccess as an error, so the engine's no-segment-left status is
// passed along as the mark that ends the work.
Olm::Result ZelVideoFrameCodec_DCT::RunPieces(const std::function<Olm::Result(int32_t)>& piece) {
  return RunEnginePieces(mWorkerCount, piece, DCTCodec::kStatusNoSegmentLeft);
}

// Set this before CompressVideoFrame: the engine is given this object as its receiver only if a
// callback is present when the encoder is initialised. Null switches delivery off.
Olm::Result ZelVideoFrameCodec_DCT::SetCallback(DCTCodec::t_callback* callback) {
  mCallback = callback;
  return Olm::kSuccess;
}

// On entry ioSize holds the capacity of output; on success it becomes the size of frame header and
// stream together. A frame that is too small keeps its own code, while other failures of the
// prologue are reported as kResultFailure.
Olm::Result ZelVideoFrameCodec_DCT::CompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output, uint32_t* ioSize,
    const VideoFrameCompressionSettings* settings) {
  if (!ioSize) return Olm::kResultFailure;
  CompressionPrologue pro;
  Olm::Result r = RunCompressionPrologue(frame, output, *ioSize, settings, &pro);
  if (r == kWrapperResult_FrameTooSmall) return r;
  if (r != Olm::kSuccess) return Olm::kResultFailure;
  MOX_TRACE(kTrace, 6, "CompressVideoFrame" << pro.width << ":" << pro.height);
  CodecSettings::Refresh();
  // A local copy, because the engine takes the count by pointer and mWorkerCount must stay as it
  // is.
  int32_t threads = mWorkerCount;
  if (mEngine.InitializeEncoder(&threads, mCallback ? this : nullptr) != Olm::kSuccess)
    return Olm::kResultFailure;
  int q = int(std::min<uint32_t>(settings->quality, 100));
  if (mEngine.SetEncoderQuality(q, q, q) != Olm::kSuccess) return Olm::kResultFailure;
  // Field types 1 and 2 go to the engine unchanged; any other value is coded as progressive.
  int interlace =
      (pro.header.fieldType == 1 || pro.header.fieldType == 2) ? int(pro.header.fieldType) : 0;

  Olm::InterfaceRef<Kw::IVideoFrame> working = pro.frame;
  uint32_t f = Jd::TnPixelFormatToGxPixelFormat(working->GetPixelFormat());
  Choice choice = ChooseEncoding(f, settings->flags);
  // Converts only if the chosen layout needs another pixel format. With flags 0, UYVY is used
  // directly, while another packed 4:2:2 order is first copied into UYVY.
  if (choice.code != f) {
    Olm::InterfaceRef<Kw::IVideoFrame> converted;
    r = Jd::CreateVideoFrame(&converted, Jd::GxPixelFormatToTnPixelFormat(choice.code),
                             uint32_t(pro.width), uint32_t(pro.height),
                             working->GetPixelAspectRatio(), false, false);
    if (r != Olm::kSuccess) {
      ZEL_CODEC_ASSERT_ONCE("Check paramater validity, result = " + std::to_string(r), kCompress);
      return r;
    }
    converted->SetFieldType(working->GetFieldType());
    r = Jd::VideoFrameManipulators::CopyFrame(working, converted, moxmediatypes::RenderQuality(4));
    if (r != Olm::kSuccess) {
      ZEL_CODEC_ASSERT_ONCE("Check error code, result = " + std::to_string(r), kCompress);
      return r;
    }
    // Keeps the converted frame referenced until the function ends, since the planes taken next
    // point into its pixels.
    working = converted;
  }
  PlaneSet planes;
  r = PlanesOf(working, choice.code, pro.width, pro.height, &planes, kCompress);
  if (r != Olm::kSuccess) return r;
  // The limit counts only with flag 4, and is capped because the engine takes a signed 32-bit
  // value.
  if (settings->flags & 4) {
    if (mEngine.SetEncoderBitstreamLimit(
            int32_t(std::min<uint32_t>(settings->bitstreamLimit, INT32_MAX))) != Olm::kSuccess) {
      ZEL_CODEC_ASSERT_ONCE("Check SetEncoderBitstreamLimit logic", kCompress);
      return Olm::kResultFailure;
    }
  }
  mEngine.SetDecoderOverlay(CodecSettings::DCTDecoderOverlay());
  // The MBAFF setting is consulted for interlaced frames only.
  int mbaff = interlace ? CodecSettings::DCTEncoderMBAFF() : 0;
  r = mEngine.EncodeStart(choice.layout, planes.plane, planes.pitch, pro.width, pro.height,
                          pro.payload, int32_t(std::min<uint32_t>(pro.payloadCapacity, INT32_MAX)),
                          choice.format, interlace, mbaff);
  if (r != Olm::kSuccess) return Olm::kResultFailure;
  // Segments may be coded only between EncodeStart and FinishEncode, and the stream's total size
  // is read from its header after finishing.
  if (RunPieces([this](int32_t t) { return mEngine.EncodeSegment(t); }) != Olm::kSuccess)
    return Olm::kResultFailure;
  if (mEngine.FinishEncode() != Olm::kSuccess) return Olm::kResultFailure;
  DCTCodec::HeaderInfo info;
  if (DCTCodec::Codec::GetHeaderInfo(&info, pro.payload, int(pro.payloadCapacity)) != Olm::kSuccess)
    return Olm::kResultFailure;
  *ioSize = CompressedVideoFrameHeader::kSize + uint32_t(info.totalSize);
  return Olm::kSuccess;
}

// Decodes whatever has become ready. payloadBytes counts the stream without the frame header, as
// in the call from DecompressVideoFrame. Call it again with more data while it returns
// kWrapperStatus_FrameIncomplete.
Olm::Result ZelVideoFrameCodec_DCT::DecompressVideoFrameUpdate(uint32_t payloadBytes) {
  int32_t fresh = 0;
  Olm::Result r =
      mEngine.DecodeUpdateBitstream(int32_t(std::min<uint32_t>(payloadBytes, INT32_MAX)), &fresh);
  if (Olm::ResultFailed(r)) return Olm::kResultFailure;
  if (fresh > 0) {
    auto piece = [this](int32_t t) { return mEngine.DecodeSegment(t); };
    // A single fresh segment, or a single worker, gains nothing from sharing the work, so it runs
    // as one piece.
    Olm::Result d = fresh >= 2 && mWorkerCount >= 2
                        ? RunPieces(piece)
                        : RunEnginePieces(1, piece, DCTCodec::kStatusNoSegmentLeft);
    if (d != Olm::kSuccess) return Olm::kResultFailure;
  }
  // Checked after the decoding, so that segments already received are not held back. Smoothing
  // across row boundaries waits for the complete stream because it needs the rows on both sides.
  if (r != Olm::kSuccess) return kWrapperStatus_FrameIncomplete;
  return mEngine.SmoothRowBoundaries() == Olm::kSuccess ? Olm::kSuccess : Olm::kResultFailure;
}

// With partial set, this prepares the frame and returns before any segment is decoded;
// DecompressVideoFrameUpdate then fills it. The buffer must stay in place until then, as the
// engine keeps working on it. The pixel format in its header is rewritten, so it must be writable.
Olm::Result ZelVideoFrameCodec_DCT::DecompressVideoFrame(
    Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer, uint32_t size, bool partial) {
  using H = CompressedVideoFrameHeader;
  mBuffer = buffer;
  H header;
  // The stream header must be there too before anything is read from it.
  if (!outFrame || !H::Read(buffer, size, &header) ||
      size < H::kSize + uint32_t(DCTCodec::kStreamHeaderSize)) {
    ZEL_CODEC_ASSERT_ONCE("Corrupted header", kDecompress);
    return kWrapperResult_CorruptFrame;
  }
  int32_t width = header.originAndSize.width, height = header.originAndSize.height;
  MOX_TRACE(kTrace, 6, "DecompressVideoFrame" << width << ":" << height);
  uint8_t* payload = buffer + H::kSize;
  int32_t payloadSize = int32_t(std::min<uint32_t>(size - H::kSize, INT32_MAX));
  DCTCodec::HeaderInfo info;
  if (DCTCodec::Codec::GetHeaderInfo(&info, payload, payloadSize) != Olm::kSuccess) {
    ZEL_CODEC_ASSERT_ONCE("Corrupted bitstream", kDecompress);
    return kWrapperResult_CorruptFrame;
  }
  // Rows and maps follow the stream's own size: a frame of another size would overflow.
  if (ReadU16(payload + 12) != width || ReadU16(payload + 14) != height) {
    ZEL_CODEC_ASSERT_ONCE("Corrupted bitstream", kDecompress);
    return kWrapperResult_CorruptFrame;
  }
  int32_t threads = mWorkerCount;
  if (mEngine.InitializeDecoder(&threads) != Olm::kSuccess) return Olm::kResultFailure;
  uint32_t f = Jd::TnPixelFormatToGxPixelFormat(header.pixelFormat);
  int layout = 4;
  uint32_t code = 0;
  // The stream decides the chroma format; the header's pixel format only decides between planar
  // and packed output and picks the _709 variant. A 4:2:0 stream whose header names UYVY therefore
  // comes out as VUYX in layout 4.
  switch (info.format) {
    case DCTCodec::kFormatYUV420:
      if (Gx_IsPlanar420(f)) {
        layout = 0;
        code = f;
      } else {
        code = Variant(f, kGx_VUYX, kGx_VUYX_709);
      }
      break;
    case DCTCodec::kFormatYUV422:
      layout = 1;
      code = Variant(f, kGx_UYVY, kGx_UYVY_709);
      break;
    case DCTCodec::kFormatYUV444:
      code = Variant(f, kGx_VUYX, kGx_VUYX_709);
      break;
    case DCTCodec::kFormatYUV4420:
      code = Variant(f, kGx_VUYA, kGx_VUYA_709);
      break;
    default:
      ZEL_CODEC_ASSERT_ONCE("Corrupted header", kDecompress);
      return kWrapperResult_CorruptFrame;
  }
  moxmediatypes::PixelFormat format = Jd::GxPixelFormatToTnPixelFormat(code);
  // Makes the header name the format the output frame really has, which can differ from the one
  // stored at compression.
  H::WritePixelFormat(buffer, format);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result r = Jd::CreateVideoFrame(&frame, format, uint32_t(width), uint32_t(height),
                                       header.pixelAspectRatio, false, false);
  if (r != Olm::kSuccess) {
    ZEL_CODEC_ASSERT_ONCE("Check paramater validity, result = " + std::to_string(r), kDecompress);
    return Olm::kResultFailure;
  }
  // The frame word comes from the frame header, but the field type from the stream, which knows
  // how it was coded.
  frame->SetFrameWord(header.frameWord);
  frame->SetFieldType((info.interlaced == 1 || info.interlaced == 2) ? uint32_t(info.interlaced)
                                                                     : 0u);
  PlaneSet planes;
  if (PlanesOf(frame, code, width, height, &planes, kDecompress) != Olm::kSuccess)
    return Olm::kResultFailure;
  CodecSettings::Refresh();
  mEngine.SetDecoderOverlay(CodecSettings::DCTDecoderOverlay());
  r = mEngine.DecodeStart(payload, payloadSize, layout, planes.plane, planes.pitch, width, height,
                          partial);
  // Only real failures stop here; a status such as an incomplete stream goes on, and the frame is
  // handed out before its pixels are decoded.
  if (Olm::ResultFailed(r)) return Olm::kResultFailure;
  *outFrame = frame;
  if (partial) return Olm::kSuccess;
  return DecompressVideoFrameUpdate(uint32_t(payloadSize));
}

// Codes an existing stream again at another quality. ioDestinationSize is the capacity on entry,
// frame header included, and a total size only on success.
Olm::Result ZelVideoFrameCodec_DCT::RecompressVideoFrame(uint8_t* source, uint32_t sourceSize,
                                                         uint8_t* destination,
                                                         uint32_t* ioDestinationSize,
                                                         uint32_t targetSize, uint32_t quality,
                                                         uint8_t flags) {
  using H = CompressedVideoFrameHeader;
  constexpr uint32_t kMin = H::kSize + DCTCodec::kStreamHeaderSize;
  // Short buffers would wrap the size arithmetic below.
  if (!source || !destination || !ioDestinationSize || sourceSize < kMin ||
      *ioDestinationSize < kMin)
    return Olm::kResultFailure;
  mBuffer = source;
  *ioDestinationSize -= H::kSize;
  // The frame header is carried over unchanged; memmove allows the two buffers to overlap here.
  std::memmove(destination, source, H::kSize);
  int64_t sourcePayload = int64_t(sourceSize) - H::kSize;
  // Refuses a destination with more payload room than the source has payload bytes.
  if (sourcePayload < int64_t(*ioDestinationSize)) return Olm::kResultFailure;
  int32_t payloadSize = int32_t(std::min<int64_t>(sourcePayload, INT32_MAX));
  const uint8_t* payload = source + H::kSize;
  int q[3] = {int(std::min<uint32_t>(quality, 100)), int(std::min<uint32_t>(quality, 100)),
              int(std::min<uint32_t>(quality, 100))};
  // Flag 4 aims at targetSize instead of using quality: the stream's present qualities and coded
  // bytes per component go in, and EstimateQuality replaces q with the new ones.
  if (flags & 4) {
    DCTCodec::HeaderInfo info;
    DCTCodec::PayloadStatistics stats;
    if (DCTCodec::Codec::GetHeaderInfo(&info, payload, payloadSize) != Olm::kSuccess ||
        DCTCodec::Codec::GetPayloadStatistics(&stats, payload, payloadSize) != Olm::kSuccess)
      return Olm::kResultFailure;
    H header;
    H::Read(source, sourceSize, &header);
    int coded[3];
    for (int c = 0; c < 3; ++c) {
      q[c] = stats.component[c].quality;
      coded[c] = stats.component[c].codedBytes;
    }
    if (Olm::ResultFailed(DCTCodec::Codec::EstimateQuality(
            int(std::min<uint32_t>(targetSize, INT32_MAX)), header.originAndSize.width,
            header.originAndSize.height, info.format, coded, q)))
      return Olm::kResultFailure;
  }
  int32_t threads = mWorkerCount;
  // Recoding reads one stream and writes another, so both halves of the engine are needed. The
  // null receiver means that no data goes to the callback.
  if (mEngine.InitializeEncoder(&threads, nullptr) != Olm::kSuccess ||
      mEngine.InitializeDecoder(&threads) != Olm::kSuccess)
    return Olm::kResultFailure;
  mEngine.SetEncoderQuality(q[0], q[1], q[2]);
  uint8_t* out = destination + H::kSize;
  if (mEngine.RecodeStart(payload, payloadSize, out,
                          int32_t(std::min<uint32_t>(*ioDestinationSize, INT32_MAX))) !=
      Olm::kSuccess)
    return Olm::kResultFailure;
  if (RunPieces([this](int32_t t) { return mEngine.RecodeSegment(t); }) != Olm::kSuccess)
    return Olm::kResultFailure;
  mEngine.FinishEncode();
  DCTCodec::HeaderInfo info;
  if (DCTCodec::Codec::GetHeaderInfo(&info, out, DCTCodec::kStreamHeaderSize) != Olm::kSuccess)
    return Olm::kResultFailure;
  *ioDestinationSize = H::kSize + uint32_t(info.totalSize);
  return Olm::kSuccess;
}

// Tries full, half and quarter size and takes the first whose estimated quality reaches
// lowestQuality. For 1920x1080 with bounds 40 and 90, an estimate of 30 rejects full size; 55 at
// half size then gives 960x540 with quality 55. If none fits, out is left untouched.
Olm::Result ZelVideoFrameCodec_DCT::EstimateCompressionSettings(
    VideoFrameCompressionSettings* out, uint32_t targetSize, int32_t width, int32_t height,
    moxmediatypes::PixelFormat pixelFormat, int32_t lowestQuality, int32_t highestQuality) {
  if (!out) return Olm::kResultFailure;
  uint32_t f = Jd::TnPixelFormatToGxPixelFormat(pixelFormat);
  int format = Gx_HasAlpha(f) ? DCTCodec::kFormatYUV4420 : DCTCodec::kFormatYUV420;
  for (int factor : {1, 2, 4}) {
    int quality = highestQuality;
    Olm::Result r =
        DCTCodec::Codec::EstimateQuality(int(std::min<uint32_t>(targetSize, INT32_MAX)),
                                         width / factor, height / factor, format, &quality);
    if (Olm::ResultSucceeded(r) && quality >= lowestQuality) {
      // Zero flags match the format used for the estimate: 4:2:0, with alpha if the source has it.
      // CompressVideoFrame applies bitstreamLimit only once the caller adds flag 4.
      out->flags = 0;
      out->quality = uint32_t(std::min(highestQuality, quality));
      out->bitstreamLimit = targetSize;
      out->width = uint32_t(width / factor);
      out->height = uint32_t(height / factor);
      return Olm::kSuccess;
    }
  }
  return kWrapperResult_NoDownscaleFactor;
}

Olm::Result ZelVideoFrameCodec_DCT::GetQualityInfo(const uint8_t* buffer, uint32_t size,
                                                   QualityInfo* out) {
  constexpr uint32_t kMin = CompressedVideoFrameHeader::kSize + DCTCodec::kStreamHeaderSize;
  if (!out || !buffer || size < kMin) return Olm::kResultUnsupported;
  DCTCodec::HeaderInfo info;
  if (DCTCodec::Codec::GetHeaderInfo(
          &info, buffer + CompressedVideoFrameHeader::kSize,
          int(std::min<uint32_t>(size - CompressedVideoFrameHeader::kSize, INT32_MAX))) !=
      Olm::kSuccess)
    return Olm::kResultUnsupported;
  int q = info.quality1;
  // Maps quality to a level that falls as quality rises, in two linear stretches with integer
  // division. Quality 97 gives 32 - 15 = 17, 80 gives 32, 79 gives 48 - 15 = 33 and 40 gives 48;
  // below 40 it is fixed at 64.
  uint32_t level = q >= 98   ? 16
                   : q >= 80 ? uint32_t(32 + (80 - q) * 16 / 18)
                   : q >= 40 ? uint32_t(48 + (40 - q) * 16 / 40)
                             : 64;
  *out = {level, 16};
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoFrameCodec_DCT::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoFrameCodec_DCT",
                       "DCT/Huffman based video frame codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

// Raw stream access is not offered; neither argument is touched.
Olm::Result ZelVideoFrameCodec_DCT::GetRawStream(uint8_t**, uint32_t*) {
  return Olm::kResultUnsupported;
}

}  // namespace ZelCodec
