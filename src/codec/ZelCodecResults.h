#pragma once
#include "olm/Result.h"

// Result codes of the codec family. Every code has bit 29 set; failures also
// bit 31. Bits 16 to 27 name the component.
namespace ZelCodec {

using Olm::kResultFailure;
using Olm::kResultNoInterface;
using Olm::kResultOutOfMemory;
using Olm::kResultUnsupported;
using Olm::kSuccess;

// DCTCodec, facility 0x03C.
constexpr Olm::Result kDCTResult_Failure1 = Olm::MakeResult(0xA03C0001u);
constexpr Olm::Result kDCTResult_Failure2 = Olm::MakeResult(0xA03C0002u);
constexpr Olm::Result kDCTResult_Failure3 = Olm::MakeResult(0xA03C0003u);
constexpr Olm::Result kDCTResult_Failure4 = Olm::MakeResult(0xA03C0004u);
constexpr Olm::Result kDCTResult_Failure5 = Olm::MakeResult(0xA03C0005u);
constexpr Olm::Result kDCTResult_Failure6 = Olm::MakeResult(0xA03C0006u);
constexpr Olm::Result kDCTResult_Failure7 = Olm::MakeResult(0xA03C0007u);
constexpr Olm::Result kDCTStatus_NoMoreSegments = Olm::MakeResult(0x203C0001u);
constexpr Olm::Result kDCTStatus_MoreDataNeeded = Olm::MakeResult(0x203C0002u);
constexpr Olm::Result kDCTStatus_MoreDataNeeded2 = Olm::MakeResult(0x203C0003u);

// JXRCodec, facility 0x03D.
constexpr Olm::Result kJXRResult_Failure1 = Olm::MakeResult(0xA03D0001u);
constexpr Olm::Result kJXRResult_Failure2 = Olm::MakeResult(0xA03D0002u);
constexpr Olm::Result kJXRResult_Failure3 = Olm::MakeResult(0xA03D0003u);
constexpr Olm::Result kJXRResult_Failure4 = Olm::MakeResult(0xA03D0004u);
constexpr Olm::Result kJXRResult_Failure5 = Olm::MakeResult(0xA03D0005u);

// The frame-codec wrappers, facility 0x03E.
constexpr Olm::Result kWrapperResult_FrameTooSmall = Olm::MakeResult(0xA03E0001u);
constexpr Olm::Result kWrapperResult_CorruptFrame = Olm::MakeResult(0xA03E0002u);
constexpr Olm::Result kWrapperResult_NoDownscaleFactor = Olm::MakeResult(0xA03E0003u);
constexpr Olm::Result kWrapperStatus_FrameIncomplete = Olm::MakeResult(0x203E0001u);

// PCMCodec, facility 0x03F.
constexpr Olm::Result kPCMResult_Failure1 = Olm::MakeResult(0xA03F0001u);
constexpr Olm::Result kPCMResult_Failure2 = Olm::MakeResult(0xA03F0002u);
constexpr Olm::Result kPCMResult_Failure3 = Olm::MakeResult(0xA03F0003u);
constexpr Olm::Result kPCMStatus_NoMoreBlocks = Olm::MakeResult(0x203F0001u);

// MainConceptH264Codec and the H.264 payload checks, facility 0x040:
// 0xA0400001 to 0xA040000D.
constexpr Olm::Result H264Result(uint32_t n) { return Olm::MakeResult(0xA0400000u | n); }
// MP3 payload checks, facility 0x041: 0xA0410001 to 0xA0410003.
constexpr Olm::Result MP3Result(uint32_t n) { return Olm::MakeResult(0xA0410000u | n); }
// JPEGCodec, facility 0x042: 0xA0420001 to 0xA0420007.
constexpr Olm::Result JPEGResult(uint32_t n) { return Olm::MakeResult(0xA0420000u | n); }
// NVidiaH264Codec, facility 0x043: 0xA0430003 to 0xA0430023.
constexpr Olm::Result NVENCResult(uint32_t n) { return Olm::MakeResult(0xA0430000u | n); }

constexpr Olm::Result kNVENCResult_NoEncoderLibrary = NVENCResult(0x05);
constexpr Olm::Result kNVENCResult_EncoderAPI = NVENCResult(0x06);
constexpr Olm::Result kNVENCResult_NoDevice = NVENCResult(0x14);
constexpr Olm::Result kNVENCResult_NoSession = NVENCResult(0x18);
constexpr Olm::Result kNVENCResult_StartFailedBefore = NVENCResult(0x1A);

}  // namespace ZelCodec
