/*
 * Wraps an H.264 engine as a codec for groups of frames. Encoding runs as CompressStart,
 * CompressFrame per picture and CompressFinish; decoding follows the same pattern with the
 * Decompress methods. Both directions share one engine pointer, so an object holds one session at
 * a time and starting another discards the first. The quality query, MP4 muxing and raw stream
 * access work on a finished payload and need no session.
 */
#include "codec/ZelVideoGOPCodec_mcH264.h"

#include <new>
#include <string>

#include "codec/GOPCodecSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"

namespace ZelCodec {

namespace {
constexpr const char* kCompressFrame = "ZelCodec::ZelVideoGOPCodec_mcH264::CompressFrame";
constexpr const char* kDecompressFrame = "ZelCodec::ZelVideoGOPCodec_mcH264::DecompressFrame";
// These flags belong to the process and not to an object, so a report made through one codec also
// counts for the others. They are atomic because codecs may run on different threads.
std::atomic<bool> gResolutionShown{false};
std::atomic<bool> gConvertShown[2] = {false, false};
std::atomic<bool> gCreateShown{false};
std::atomic<bool> gInterfaceShown{false};
std::atomic<bool> gPlanesShown{false};
// The payload header carries no quality: every stream is rated as this value.
constexpr int32_t kStreamQuality = 65;
}  // namespace

const Olm::ClassID& ZelVideoGOPCodec_mcH264::ClassID() {
  static const Olm::ClassID id("3F51766D-CCA5-462E-A9FA-2B01A9A0BF2C");
  return id;
}

ZelVideoGOPCodec_mcH264::ZelVideoGOPCodec_mcH264() : CodecObject(ClassID()) {}

// Also covers a session that was never finished; without one the pointer is null and the delete
// does nothing.
ZelVideoGOPCodec_mcH264::~ZelVideoGOPCodec_mcH264() { delete mEngine; }

Olm::Result ZelVideoGOPCodec_mcH264::ValidateSettings(GOPSettings* settings, bool adjust) {
  return ValidateGOPSettings(settings, adjust);
}

Olm::Result ZelVideoGOPCodec_mcH264::CompressStart(uint8_t* output, uint32_t capacity,
                                                   const GOPSettings* settings,
                                                   uint32_t* outDeviceIndex) {
  // Set before the checks, so the caller finds this value even after a failure. No other index is
  // written.
  if (outDeviceIndex) *outDeviceIndex = 0xFFFFFFFFu;
  if (!settings) return Olm::kResultFailure;
  // A session still running is dropped here without being finished, and its output is not
  // completed.
  delete mEngine;
  // A decode's payload must not outlive its engine.
  mPayload = nullptr;
  // An allocation failure arrives as a null pointer and becomes a result code, so it does not
  // leave this method as an exception.
  mEngine = new (std::nothrow) MainConceptH264Codec::Codec();
  if (!mEngine) return Olm::kResultFailure;
  Olm::Result r = MainConceptH264Codec::Codec::LoadEncoder();
  // From here on a step runs only if the one before it succeeded, so a single cleanup below serves
  // them all.
  if (r == Olm::kSuccess) {
    mSettings = ToEncoderSettings(*settings);
    r = MainConceptH264Codec::Codec::ValidateEncoderSettings(mSettings, true);
  }
  // The settings passed are the member, which lives as long as the object; CompressFrame also
  // needs it to check frame sizes.
  if (r == Olm::kSuccess) r = mEngine->EncodeStart(output, capacity, &mSettings);
  if (r != Olm::kSuccess) {
    // Clearing the pointer along with the engine makes later frame and finish calls fail cleanly
    // instead of using a deleted object.
    delete mEngine;
    mEngine = nullptr;
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_mcH264::CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame) {
  if (!mEngine || !frame) return Olm::kResultFailure;
  Olm::InterfaceRef<Kw::IVideoFrame> working;
  PreparedFrame f;
  if (PrepareWorkingFrame(frame, mSettings.width, mSettings.height, &working, &f) != Olm::kSuccess)
    return Olm::kResultFailure;
  // The stream has one fixed size. A frame that still differs after preparation is refused, but
  // the session stays open, so the next frame can be tried.
  if (f.width != mSettings.width || f.height != mSettings.height) {
    AssertOnce(gResolutionShown, "Gop Encoding does not allow format resolution changes",
               kCompressFrame);
    return kWrapperResult_FrameTooSmall;
  }
  Olm::Result r;
  // Planar 4:2:0 frames go to the encoder from their own memory; anything else is first brought to
  // a UYVY layout.
  if (Gx_IsPlanar420(f.code)) {
    uint8_t* planes[3];
    int32_t pitches[3];
    Gx_GetPlanarBuffers(f.memory, f.code, f.width, f.height, planes, pitches);
    const uint32_t strides[3] = {uint32_t(pitches[0]), uint32_t(pitches[1]), uint32_t(pitches[2])};
    r = mEngine->EncodeFrame420(planes, strides);
  } else {
    // The frame's own pitch even when it is in the target layout: rows may be padded.
    r = ConvertFrameTo(&f, Gx_IsVariant(f.code) ? kGx_UYVY_709 : kGx_UYVY, gConvertShown,
                       kCompressFrame);
    if (r != Olm::kSuccess) return r == Olm::kResultOutOfMemory ? r : Olm::kResultFailure;
    // The address and pitch must be read after the conversion, which receives f by pointer and can
    // replace them.
    r = mEngine->EncodeFrameUYVY(f.memory, uint32_t(f.pitch));
  }
  return r == Olm::kSuccess ? Olm::kSuccess : Olm::kResultFailure;
}

// Ends the session whether or not the stream is usable, so a second call fails for lack of an
// engine. The size is written to outPayloadSize only on success.
Olm::Result ZelVideoGOPCodec_mcH264::CompressFinish(uint32_t* outPayloadSize) {
  if (!mEngine) return Olm::kResultFailure;
  uint32_t size = mEngine->EncodeFinish();
  delete mEngine;
  mEngine = nullptr;
  // The engine reports an overflowed stream or a failed MP4 wrap as size 0.
  if (size == 0) return Olm::kResultFailure;
  if (outPayloadSize) *outPayloadSize = size;
  return Olm::kSuccess;
}

// The payload is kept by pointer and not copied by this method, so the caller must keep it in
// place until DecompressFinish. The three outputs receive width, height and group size, may be
// null, and are written only on success.
Olm::Result ZelVideoGOPCodec_mcH264::DecompressStart(const uint8_t* payload, uint32_t size,
                                                     uint32_t* out1, uint32_t* out2,
                                                     uint32_t* out3) {
  delete mEngine;
  mPayload = nullptr;
  mEngine = new (std::nothrow) MainConceptH264Codec::Codec();
  if (!mEngine) return Olm::kResultFailure;
  Olm::Result r = MainConceptH264Codec::Codec::LoadDecoder();
  if (r == Olm::kSuccess) r = mEngine->DecodeStart(payload, size);
  H264HeaderInfo info;
  if (r == Olm::kSuccess) r = MainConceptH264Codec::Codec::GetHeaderInfo(&info, payload, size);
  if (r != Olm::kSuccess) {
    delete mEngine;
    mEngine = nullptr;
    return Olm::kResultFailure;
  }
  // Set last, once the header has been accepted. DecompressFrame takes a non-null payload as the
  // sign of a decoding session, which is why an encoding session leaves it null.
  mPayload = payload;
  if (out1) *out1 = info.width;
  if (out2) *out2 = info.height;
  // The low 16 bits are taken as a signed number and then widened: 30 stays 30, while 0xFFFF
  // becomes -1 and reaches the caller as 0xFFFFFFFF.
  if (out3) *out3 = uint32_t(int32_t(int16_t(info.gopSize)));
  return Olm::kSuccess;
}

// Creates a new frame on each successful pass and decodes one picture into it. If a step after the
// creation fails, the frame stays in *outFrame, so the result decides whether its contents count.
Olm::Result ZelVideoGOPCodec_mcH264::DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame) {
  if (!mEngine || !mPayload || !outFrame) return Olm::kResultFailure;
  H264HeaderInfo info;
  // No size is passed here; the call relies on DecompressStart having accepted this payload
  // together with its size.
  MainConceptH264Codec::Codec::GetHeaderSummary(&info, mPayload);
  // Values other than 1 and 2 become 0. The same value feeds both the pixel format code and the
  // frame's field type, so the two cannot disagree.
  uint32_t fieldOrder =
      (info.fieldOrder == 1 || info.fieldOrder == 2) ? uint32_t(info.fieldOrder) : 0;
  uint32_t code = Planar420Code(info.pixelFlag1 != 0, info.pixelFlag2, info.pixelFlag3, fieldOrder);
  Olm::Result r = Jd::CreateVideoFrame(
      outFrame, Jd::GxPixelFormatToTnPixelFormat(code), info.width, info.height,
      moxmediatypes::PixelAspectRatio(info.parNumerator, info.parDenominator), false, false);
  if (r < 0 || !*outFrame) {
    AssertOnce(gCreateShown,
               "Check for invalide or corrupt paramaters, result = " + std::to_string(r),
               kDecompressFrame);
    return Olm::kResultFailure;
  }
  Kw::IVideoFrame* frame = outFrame->Get();
  frame->SetFrameWord(0);
  frame->SetFieldType(fieldOrder);
  auto pixels = Olm::InterfaceRef<Kw::IVideoFramePixels>::QueryFrom(frame);
  if (!pixels) {
    AssertOnce(gInterfaceShown, "Check videoFrame implementation", kDecompressFrame);
    return Olm::kResultFailure;
  }
  uint8_t* planes[3];
  int32_t pitches[3];
  // The planes must be laid out with the same code and size that the frame was created with, or
  // the decoder would write to the wrong places.
  int g = Gx_GetPlanarBuffers(pixels->GetPixels(), code, int32_t(info.width), int32_t(info.height),
                              planes, pitches);
  if (g != 0) {
    AssertOnce(
        gPlanesShown,
        "There is currently no known case for this function to fail, result = " + std::to_string(g),
        kDecompressFrame);
    return Olm::kResultFailure;
  }
  const uint32_t strides[3] = {uint32_t(pitches[0]), uint32_t(pitches[1]), uint32_t(pitches[2])};
  // Pixels go straight into the frame's planes, with no buffer in between.
  r = mEngine->DecodeFrame420(planes, strides, info.width, info.height);
  return r == Olm::kSuccess ? Olm::kSuccess : Olm::kResultFailure;
}

// After this the caller may release the payload, as the pointer to it is cleared. A call without a
// session fails.
Olm::Result ZelVideoGOPCodec_mcH264::DecompressFinish() {
  if (!mEngine) return Olm::kResultFailure;
  mEngine->DecodeFinish();
  delete mEngine;
  mEngine = nullptr;
  mPayload = nullptr;
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_mcH264::GetQualityInfo(const uint8_t* payload, uint32_t size,
                                                    QualityInfo* out) {
  if (!out) return Olm::kResultFailure;
  H264HeaderInfo info;
  // Parsed only to reject a payload without a valid header; nothing from info enters the answer.
  if (MainConceptH264Codec::Codec::GetHeaderInfo(&info, payload, size) != Olm::kSuccess)
    return Olm::kResultFailure;
  *out = {H264QualityToLevel(kStreamQuality), 16};
  return Olm::kSuccess;
}

Olm::Result ZelVideoGOPCodec_mcH264::GetCodecInfo(CodecInfo* out) {
  return FillCodecInfo(out, ClassID(), "ZelVideoGOPCodec_mcH264",
                       "Mainconcept H264 based GOP codec")
             ? Olm::kSuccess
             : Olm::kResultFailure;
}

Olm::Result ZelVideoGOPCodec_mcH264::MP4Mux(const uint8_t* payload, uint32_t size, uint8_t* output,
                                            uint32_t* ioSize) {
  return MainConceptH264Codec::Codec::MP4Mux(payload, size, output, ioSize);
}

Olm::Result ZelVideoGOPCodec_mcH264::GetRawH264Stream(uint8_t** ioBuffer, uint32_t* ioSize) {
  return RawH264StreamInPlace(ioBuffer, ioSize);
}

}  // namespace ZelCodec
