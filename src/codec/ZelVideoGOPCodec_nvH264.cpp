/*
 * Adapts a hardware H.264 encoder to the GOP codec interface, for encoding only: the Decompress
 * methods and MP4Mux answer unsupported. CompressStart creates the encoder and stores the
 * settings, CompressFrame turns a frame into a HardwareFrame and hands it on, and CompressFinish
 * closes the stream and drops the encoder. A null mEncoder means no encode is running, and the
 * frame and finish calls refuse to work then.
 */
#include "codec/ZelVideoGOPCodec_nvH264.h"

#include <new>

#include "codec/GOPCodecSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "codec/h264/NVidiaH264Codec.h"
#include "codec/nvenc/NVidiaH264Encoder.h"
#include "gx/Gx.h"
#include "jd/Jd.h"

namespace ZelCodec {

namespace {
constexpr const char* kCompressFrame = "ZelCodec::ZelVideoGOPCodec_nvH264::CompressFrame";
// Shared by all instances of the codec, hence atomic; ConvertFrameTo receives the pair on each
// conversion.
std::atomic<bool> gConvertShown[2] = {false, false};
// GetQualityInfo reports its level from this constant, whatever the payload holds.
constexpr int32_t kStreamQuality = 65;
}  // namespace

const Olm::ClassID& ZelVideoGOPCodec_nvH264::ClassID() {
  static const Olm::ClassID id("F51E3AA5-1173-45B8-B375-C7EDDFF73013");
  return id;
}

ZelVideoGOPCodec_nvH264::ZelVideoGOPCodec_nvH264() : CodecObject(ClassID()) {}

// The encoder gives its session back when destroyed.
ZelVideoGOPCodec_nvH264::~ZelVideoGOPCodec_nvH264() { delete mEncoder; }

Olm::Result ZelVideoGOPCodec_nvH264::ValidateSettings(GOPSettings* settings, bool adjust) {
  return ValidateGOPSettings(settings, adjust);
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressStart(uint8_t* output, uint32_t capacity,
                                                   const GOPSettings* settings,
                                                   uint32_t* outDeviceIndex) {
  if (!settings) return Olm::kResultFailure;
  // Starting again while an encode is running discards that encode and its session.
  delete mEncoder;
  mEncoder = new (std::nothrow) NVidiaH264Codec::Encoder();
  if (!mEncoder) return Olm::kResultFailure;
  uint32_t device = 0;
  Olm::Result r = mEncoder->Initialize(&device, false);
  if (r == Olm::kSuccess) {
    // Written before EncodeStart runs, so the caller can hold a device index even when the start
    // fails afterwards.
    if (outDeviceIndex) *outDeviceIndex = device;
    // Kept in the member because CompressFrame later takes the required frame size from it.
    mSettings = ToEncoderSettings(*settings);
    r = mEncoder->EncodeStart(output, capacity, &mSettings);
  }
  if (r != Olm::kSuccess) {
    // A failed start must leave mEncoder null, as that is what makes CompressFrame and
    // CompressFinish refuse.
    delete mEncoder;
    mEncoder = nullptr;
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}

Olm::Result PrepareHardwareFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, int32_t width,
                                 int32_t height, HardwareFrame* out) {
  if (!frame || !out) return Olm::kResultFailure;
  // GPU frames go to the encoder as memory and pitch; planes, strides and kind keep their defaults
  // and are not read on that route.
  if (frame->GetPixelFormat() == Wm::kPixelFormat_GPU_BGRA_4444_32f) {
    auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(frame);
    auto rows = Olm::InterfaceRef<Kw::IVideoFrameRowBytes>::QueryFrom(frame);
    if (!pixels || !rows) return Olm::kResultFailure;
    out->gpuRoute = true;
    out->gpuMemory = pixels->GetPixels();
    out->gpuPitch = rows->GetRowBytes();
    return Olm::kSuccess;
  }
  // A reference into the output, not a local copy: what preparation and conversion store here has
  // to outlive this function, because the planes point into it.
  PreparedFrame& f = out->prepared;
  if (PrepareWorkingFrame(frame, width, height, &out->working, &f) != Olm::kSuccess)
    return Olm::kResultFailure;
  // The encoder reads a frame of the settings' size: a smaller one would be read past its end.
  if (f.width != width || f.height != height) return kWrapperResult_FrameTooSmall;
  // Taken before any conversion, since ConvertFrameTo gets the frame by pointer and may change its
  // code. It selects the odd kinds: planar gives 0 or 1, packed gives 2 or 3.
  const bool variant = Gx_IsVariant(f.code);
  if (Gx_IsPlanar420(f.code)) {
    Gx_GetPlanarBuffers(f.memory, f.code, f.width, f.height, out->planes, out->strides);
    out->kind = variant ? 1 : 0;
  } else {
    Olm::Result r =
        ConvertFrameTo(&f, variant ? kGx_VUYX_709 : kGx_VUYX, gConvertShown, kCompressFrame);
    // Out of memory stays distinguishable for the caller; other conversion errors become a plain
    // failure.
    if (r != Olm::kSuccess) return r == Olm::kResultOutOfMemory ? r : Olm::kResultFailure;
    out->planes[0] = f.memory;
    out->strides[0] = f.pitch;
    out->kind = variant ? 3 : 2;
  }
  // Comes last because it works on the planes and strides that either branch has just filled in.
  FlipBottomLeft(f.code, f.height, out->planes, out->strides);
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame) {
  if (!mEncoder || !frame) return Olm::kResultFailure;
  // Owns the reduced frame and any converted copy, so it must stay in scope until the encoder call
  // returns.
  HardwareFrame h;
  Olm::Result r = PrepareHardwareFrame(frame, mSettings.width, mSettings.height, &h);
  if (r != Olm::kSuccess) return r;
  if (h.gpuRoute) return mEncoder->EncodeGPUFrame(h.gpuMemory, h.gpuPitch);
  return mEncoder->EncodeFrame(h.planes, h.strides, h.kind) == Olm::kSuccess ? Olm::kSuccess
                                                                             : Olm::kResultFailure;
}

Olm::Result ZelVideoGOPCodec_nvH264::CompressFinish(uint32_t* outPayloadSize) {
  if (!mEncoder) return Olm::kResultFailure;
  uint32_t size = 0;
  // On failure the encoder is kept, and the destructor or the next CompressStart releases it.
  if (mEncoder->EncodeFinish(&size) != Olm::kSuccess) return Olm::kResultFailure;
  if (outPayloadSize) *outPayloadSize = size;
  delete mEncoder;
  mEncoder = nullptr;
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_nvH264::DecompressStart(const uint8_t*, uint32_t, uint32_t*, uint32_t*,
                                                     uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::DecompressFinish() { return Olm::kResultUnsupported; }

Olm::Result ZelVideoGOPCodec_nvH264::GetQualityInfo(const uint8_t* payload, uint32_t size,
                                                    QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  H264HeaderInfo info;
  // The payload is only checked for a readable header; nothing parsed from it reaches the result.
  if (NVidiaH264Codec::Codec::GetHeaderInfo(&info, payload, size) != Olm::kSuccess)
    return Olm::kResultFailure;
  *out = {H264QualityToLevel(kStreamQuality), 16};
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_nvH264::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoGOPCodec_nvH264",
                       "HW Accelerated H264 based GOP codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoGOPCodec_nvH264::MP4Mux(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return Olm::kResultUnsupported;
}

Olm::Result ZelVideoGOPCodec_nvH264::GetRawH264Stream(uint8_t** ioBuffer, uint32_t* ioSize) {
  return RawH264StreamInPlace(ioBuffer, ioSize);
}

}  // namespace ZelCodec
