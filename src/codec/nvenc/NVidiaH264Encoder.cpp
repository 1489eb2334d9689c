/*
 * Encodes one group of pictures on a hardware session borrowed from the process-wide service.
 * Initialize borrows the session, EncodeStart, EncodeFrame and EncodeFinish hand their work to it,
 * and EncodeFinish or the destructor gives it back. The calls must come in that order, since the
 * later ones fail when no session is held.
 */
#include "codec/nvenc/NVidiaH264Encoder.h"

#include "ZelResults.h"
#include "codec/CodecTrace.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "codec/nvenc/NVidiaH264Session.h"
#include "moxcore/threads/Sleep.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/HighPrecisionTime.h"

namespace NVidiaH264Codec {

namespace {
constexpr const char* kCategory = "NVidiaH264Codec";
constexpr int kAcquireRetries = 500;
}  // namespace

Encoder::~Encoder() {
  if (mSession) Service::Instance().ReleaseSession(mSession);
  mSession = nullptr;
}

// Gives back a session still held from an earlier call first, so a repeated call cannot hold two.
// With noWait the first refusal is returned at once.
Olm::Result Encoder::Initialize(uint32_t* outDeviceIndex, bool noWait) {
  Service& service = Service::Instance();
  if (mSession) {
    service.ReleaseSession(mSession);
    mSession = nullptr;
  }
  Olm::Result r = service.Start();
  if (r != Olm::kSuccess) return r;

  Session* session = nullptr;
  r = service.AcquireSession(&session);
  if (r != Olm::kSuccess) {
    if (noWait) return r;
    int failedRetries = 0;
    // An empty pool is the one failure worth waiting for; another error ends the loop. With 500
    // tries and a sleep of 1 ms before each, the wait lasts about half a second or longer before
    // giving up.
    for (int i = 0; i < kAcquireRetries && r == kResultNoSession; ++i) {
      moxcore::threads::SleepMilliseconds(1);
      r = service.AcquireSession(&session);
      if (r != Olm::kSuccess) ++failedRetries;
    }
    if (r != Olm::kSuccess) {
      if (r == kResultNoSession)
        ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Encoder::Initialize",
                               "service.AcquireSession() No session Available");
      else
        ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Encoder::Initialize",
                               "service.AcquireSession() Failed! " << ZelMedia::ResultName(r));
      return r;
    }
    ZEL_CODEC_METHOD_TRACE(kCategory, 5, "Encoder::Initialize",
                           "Waited for an available Session " << failedRetries);
  }
  mSession = session;
  r = session->Initialize();
  // On failure the session stays in mSession, so the destructor or the next Initialize gives it
  // back.
  if (r != Olm::kSuccess) return r;
  if (outDeviceIndex) *outDeviceIndex = uint32_t(session->DeviceIndex());
  return Olm::kSuccess;
}

Olm::Result Encoder::EncodeStart(uint8_t* output, uint32_t capacity,
                                 const H264EncoderSettings* settings) {
  mStartTick = moxcore::utility::HighPrecisionTime::GetTickCount();
  if (!mSession || !settings) return Olm::kResultFailure;
  return mSession->EncodeStart(output, capacity, *settings);
}

Olm::Result Encoder::EncodeFrame(uint8_t* const planes[3], const int32_t strides[3],
                                 uint32_t kind) {
  if (!mSession || !planes || !strides) return Olm::kResultFailure;
  // The size comes from the settings kept at EncodeStart, so the frames of one GOP share it.
  const H264EncoderSettings& s = mSession->Settings();
  return mSession->EncodeFrame(uint32_t(s.width), uint32_t(s.height), planes, strides,
                               NV_ENC_PIC_STRUCT_FRAME, kind);
}

Olm::Result Encoder::EncodeGPUFrame(void*, int32_t) {
  if (mSession) ContextScope scope(mSession->Device());
  return Olm::kResultFailure;
}

Olm::Result Encoder::EncodeFinish(uint32_t* outTotalSize) {
  if (!mSession) return Olm::kResultFailure;
  Olm::Result r = mSession->EncodeFinish(outTotalSize);
  // Given back even when finishing failed; a further GOP needs Initialize again.
  Service::Instance().ReleaseSession(mSession);
  mSession = nullptr;
  MOX_TRACE(
      kCategory, 5,
      "Encoder time " << (moxcore::utility::HighPrecisionTime::GetTickCount() - mStartTick) / 1000);
  return r;
}

}  // namespace NVidiaH264Codec
