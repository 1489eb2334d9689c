#pragma once
#include "codec/ZelCodecResults.h"

// The hardware encoder's codes (facility 0x043).
namespace NVidiaH264Codec {

constexpr Olm::Result kResultInitializeEncoder = ZelCodec::NVENCResult(0x03);
constexpr Olm::Result kResultPresetConfig = ZelCodec::NVENCResult(0x04);
constexpr Olm::Result kResultNoEncoderLibrary = ZelCodec::kNVENCResult_NoEncoderLibrary;
constexpr Olm::Result kResultEncoderAPI = ZelCodec::kNVENCResult_EncoderAPI;
constexpr Olm::Result kResultOpenSession = ZelCodec::NVENCResult(0x07);
constexpr Olm::Result kResultLockBitstream = ZelCodec::NVENCResult(0x09);
constexpr Olm::Result kResultNoH264 = ZelCodec::NVENCResult(0x0A);
constexpr Olm::Result kResultEncodePicture = ZelCodec::NVENCResult(0x0B);
constexpr Olm::Result kResultCudaInit = ZelCodec::NVENCResult(0x10);
constexpr Olm::Result kResultDeviceCount = ZelCodec::NVENCResult(0x13);
constexpr Olm::Result kResultNoDevice = ZelCodec::kNVENCResult_NoDevice;
constexpr Olm::Result kResultAllocateSurface = ZelCodec::NVENCResult(0x15);
constexpr Olm::Result kResultKernelFileSize = ZelCodec::NVENCResult(0x16);
constexpr Olm::Result kResultNoSession = ZelCodec::kNVENCResult_NoSession;
constexpr Olm::Result kResultResolution = ZelCodec::NVENCResult(0x19);
constexpr Olm::Result kResultStartFailedBefore = ZelCodec::kNVENCResult_StartFailedBefore;
constexpr Olm::Result kResultNoKernel = ZelCodec::NVENCResult(0x1B);
constexpr Olm::Result kResultKernelFile = ZelCodec::NVENCResult(0x1C);
constexpr Olm::Result kResultRegisterResource = ZelCodec::NVENCResult(0x1D);
constexpr Olm::Result kResultCreateBitstream = ZelCodec::NVENCResult(0x1F);
constexpr Olm::Result kResultUnknownResource = ZelCodec::NVENCResult(0x21);
constexpr Olm::Result kResultCopyToDevice = ZelCodec::NVENCResult(0x22);

}  // namespace NVidiaH264Codec
