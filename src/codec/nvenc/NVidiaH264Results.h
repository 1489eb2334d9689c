/*
 * Gives the hardware encoder's result codes short names in this namespace, each an alias of a
 * constant from the codec-wide list, so a value is changed there and not here. The service and the
 * session return them as Olm::Result next to general codes such as Olm::kSuccess.
 */
#pragma once
#include "codec/ZelCodecResults.h"

// The hardware encoder's codes (facility 0x043).
namespace NVidiaH264Codec {

constexpr Olm::Result kResultInitializeEncoder = ZelCodec::kNVENCResult_InitializeEncoder;
constexpr Olm::Result kResultPresetConfig = ZelCodec::kNVENCResult_PresetConfig;
constexpr Olm::Result kResultNoEncoderLibrary = ZelCodec::kNVENCResult_NoEncoderLibrary;
constexpr Olm::Result kResultEncoderAPI = ZelCodec::kNVENCResult_EncoderAPI;
constexpr Olm::Result kResultOpenSession = ZelCodec::kNVENCResult_OpenSession;
constexpr Olm::Result kResultLockBitstream = ZelCodec::kNVENCResult_LockBitstream;
constexpr Olm::Result kResultNoH264 = ZelCodec::kNVENCResult_NoH264;
constexpr Olm::Result kResultEncodePicture = ZelCodec::kNVENCResult_EncodePicture;
constexpr Olm::Result kResultCudaInit = ZelCodec::kNVENCResult_CudaInit;
constexpr Olm::Result kResultDeviceCount = ZelCodec::kNVENCResult_DeviceCount;
// Returned both when the driver reports no device and when none passes the checks.
constexpr Olm::Result kResultNoDevice = ZelCodec::kNVENCResult_NoDevice;
constexpr Olm::Result kResultAllocateSurface = ZelCodec::kNVENCResult_AllocateSurface;
constexpr Olm::Result kResultKernelFileSize = ZelCodec::kNVENCResult_KernelFileSize;
// The one code on which Encoder::Initialize keeps retrying.
constexpr Olm::Result kResultNoSession = ZelCodec::kNVENCResult_NoSession;
constexpr Olm::Result kResultResolution = ZelCodec::kNVENCResult_Resolution;
// Returned by Service::Start after a failed start, until Shutdown resets the state.
constexpr Olm::Result kResultStartFailedBefore = ZelCodec::kNVENCResult_StartFailedBefore;
constexpr Olm::Result kResultNoKernel = ZelCodec::kNVENCResult_NoKernel;
constexpr Olm::Result kResultKernelFile = ZelCodec::kNVENCResult_KernelFile;
constexpr Olm::Result kResultRegisterResource = ZelCodec::kNVENCResult_RegisterResource;
constexpr Olm::Result kResultCreateBitstream = ZelCodec::kNVENCResult_CreateBitstream;
// FillInputFrame returns this for a record whose kind is not 1.
constexpr Olm::Result kResultUnknownResource = ZelCodec::kNVENCResult_UnknownResource;
constexpr Olm::Result kResultCopyToDevice = ZelCodec::kNVENCResult_CopyToDevice;

}  // namespace NVidiaH264Codec
