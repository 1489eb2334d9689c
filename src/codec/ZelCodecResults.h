/*
 * Gives every component of the codec family its own range of result codes, so that a single value
 * tells which component reported it and whether it is a failure or only a status. The constants
 * are built at compile time from full 32-bit literals, grouped by facility, and the accessors at
 * the end expose the matching text tables. Some general Olm codes are pulled into the namespace as
 * well, so codec code can return both kinds without a prefix.
 */
#pragma once
#include "olm/ResultNames.h"

// Result codes of the codec family. Every code has bit 29 set; failures also
// bit 31. Bits 16 to 27 name the component. Each component's table, with a
// text for every code, is in ZelCodecResults.cpp.
namespace ZelCodec {

using Olm::kResultFailure;
using Olm::kResultNoInterface;
using Olm::kResultOutOfMemory;
using Olm::kResultUnsupported;
using Olm::kSuccess;

// DCTCodec, facility 0x03C.
constexpr Olm::Result kDCTResult_IppFailure = Olm::MakeResult(0xA03C0001u);
// Reading a code: 0xA0000000 is bit 31 plus bit 29, 0x03C in bits 16 to 27 is the facility, and
// the low 16 bits, here 2, number the case within it.
constexpr Olm::Result kDCTResult_InvalidSize = Olm::MakeResult(0xA03C0002u);
constexpr Olm::Result kDCTResult_InvalidMarker = Olm::MakeResult(0xA03C0003u);
constexpr Olm::Result kDCTResult_UnsupportedVersion = Olm::MakeResult(0xA03C0004u);
constexpr Olm::Result kDCTResult_UnsupportedResolution = Olm::MakeResult(0xA03C0005u);
constexpr Olm::Result kDCTResult_MissingSegment = Olm::MakeResult(0xA03C0006u);
constexpr Olm::Result kDCTResult_UnsupportedFormat = Olm::MakeResult(0xA03C0007u);
// Statuses are numbered from 1 again, apart from the failures. This one, 0x203C0001, differs from
// kDCTResult_IppFailure, 0xA03C0001, in bit 31 alone, so compare whole values and never just the
// facility and number.
constexpr Olm::Result kDCTStatus_NoSegmentLeft = Olm::MakeResult(0x203C0001u);
constexpr Olm::Result kDCTStatus_IncompleteReady = Olm::MakeResult(0x203C0002u);
// Neither of the two incomplete statuses equals kSuccess, yet neither is a failure. A caller has
// to choose deliberately between testing for success and testing for failure.
constexpr Olm::Result kDCTStatus_IncompleteWaiting = Olm::MakeResult(0x203C0003u);

// JXRCodec, facility 0x03D.
constexpr Olm::Result kJXRResult_InvalidTag = Olm::MakeResult(0xA03D0001u);
constexpr Olm::Result kJXRResult_InvalidSize = Olm::MakeResult(0xA03D0002u);
constexpr Olm::Result kJXRResult_UnsupportedVersion = Olm::MakeResult(0xA03D0003u);
constexpr Olm::Result kJXRResult_CodecCall = Olm::MakeResult(0xA03D0004u);
constexpr Olm::Result kJXRResult_PlanarWithAlpha = Olm::MakeResult(0xA03D0005u);

// The frame-codec wrappers, facility 0x03E.
constexpr Olm::Result kWrapperResult_FrameTooSmall = Olm::MakeResult(0xA03E0001u);
constexpr Olm::Result kWrapperResult_CorruptFrame = Olm::MakeResult(0xA03E0002u);
constexpr Olm::Result kWrapperResult_NoDownscaleFactor = Olm::MakeResult(0xA03E0003u);
// Tells the caller to supply more data and update again; the frame decoded so far is kept.
constexpr Olm::Result kWrapperStatus_FrameIncomplete = Olm::MakeResult(0x203E0001u);

// PCMCodec, facility 0x03F.
constexpr Olm::Result kPCMResult_InvalidSize = Olm::MakeResult(0xA03F0001u);
constexpr Olm::Result kPCMResult_InvalidTag = Olm::MakeResult(0xA03F0002u);
constexpr Olm::Result kPCMResult_UnsupportedVersion = Olm::MakeResult(0xA03F0003u);
// Shares its low number with kPCMResult_InvalidSize; bit 31 sets them apart.
constexpr Olm::Result kPCMStatus_NoMoreBlocks = Olm::MakeResult(0x203F0001u);

// MainConceptH264Codec and the H.264 payload checks of both GOP codecs,
// facility 0x040.
constexpr Olm::Result kH264Result_EncoderNotLoaded = Olm::MakeResult(0xA0400001u);
constexpr Olm::Result kH264Result_DecoderNotLoaded = Olm::MakeResult(0xA0400002u);
constexpr Olm::Result kH264Result_StreamSize = Olm::MakeResult(0xA0400003u);
constexpr Olm::Result kH264Result_Marker = Olm::MakeResult(0xA0400004u);
constexpr Olm::Result kH264Result_Version = Olm::MakeResult(0xA0400005u);
// The number jumps from 5 to 7. Codes are written out one by one, so a gap does no harm, but they
// must not be derived by counting.
constexpr Olm::Result kH264Result_GOPSize = Olm::MakeResult(0xA0400007u);
constexpr Olm::Result kH264Result_Resolution = Olm::MakeResult(0xA0400008u);
constexpr Olm::Result kH264Result_Settings = Olm::MakeResult(0xA0400009u);
// Numbers are hexadecimal: 0x000A is 10 and follows 9 directly.
constexpr Olm::Result kH264Result_ResolutionChange = Olm::MakeResult(0xA040000Au);
constexpr Olm::Result kH264Result_Container = Olm::MakeResult(0xA040000Bu);
constexpr Olm::Result kH264Result_DeviceRequest = Olm::MakeResult(0xA040000Cu);
constexpr Olm::Result kH264Result_BitRate = Olm::MakeResult(0xA040000Du);

// MP3 payload checks, facility 0x041.
constexpr Olm::Result kMP3Result_InvalidSize = Olm::MakeResult(0xA0410001u);
constexpr Olm::Result kMP3Result_InvalidTag = Olm::MakeResult(0xA0410002u);
constexpr Olm::Result kMP3Result_UnsupportedVersion = Olm::MakeResult(0xA0410003u);

// JPEGCodec, facility 0x042.
constexpr Olm::Result kJPEGResult_InvalidMarker = Olm::MakeResult(0xA0420001u);
constexpr Olm::Result kJPEGResult_InvalidSize = Olm::MakeResult(0xA0420002u);
constexpr Olm::Result kJPEGResult_UnsupportedVersion = Olm::MakeResult(0xA0420003u);
// Another jump, from 3 to 6, within the JPEG numbers.
constexpr Olm::Result kJPEGResult_UnsupportedResolution = Olm::MakeResult(0xA0420006u);
constexpr Olm::Result kJPEGResult_IppAllocation = Olm::MakeResult(0xA0420007u);

// NVidiaH264Codec, facility 0x043.
constexpr Olm::Result kNVENCResult_InitializeEncoder = Olm::MakeResult(0xA0430003u);
constexpr Olm::Result kNVENCResult_PresetConfig = Olm::MakeResult(0xA0430004u);
constexpr Olm::Result kNVENCResult_NoEncoderLibrary = Olm::MakeResult(0xA0430005u);
constexpr Olm::Result kNVENCResult_EncoderAPI = Olm::MakeResult(0xA0430006u);
constexpr Olm::Result kNVENCResult_OpenSession = Olm::MakeResult(0xA0430007u);
// The NVENC numbers have several gaps, so they cannot serve as an index into the table.
constexpr Olm::Result kNVENCResult_LockBitstream = Olm::MakeResult(0xA0430009u);
constexpr Olm::Result kNVENCResult_NoH264 = Olm::MakeResult(0xA043000Au);
constexpr Olm::Result kNVENCResult_EncodePicture = Olm::MakeResult(0xA043000Bu);
constexpr Olm::Result kNVENCResult_CudaInit = Olm::MakeResult(0xA0430010u);
constexpr Olm::Result kNVENCResult_DeviceCount = Olm::MakeResult(0xA0430013u);
constexpr Olm::Result kNVENCResult_NoDevice = Olm::MakeResult(0xA0430014u);
constexpr Olm::Result kNVENCResult_AllocateSurface = Olm::MakeResult(0xA0430015u);
constexpr Olm::Result kNVENCResult_KernelFileSize = Olm::MakeResult(0xA0430016u);
constexpr Olm::Result kNVENCResult_NoSession = Olm::MakeResult(0xA0430018u);
constexpr Olm::Result kNVENCResult_Resolution = Olm::MakeResult(0xA0430019u);
constexpr Olm::Result kNVENCResult_StartFailedBefore = Olm::MakeResult(0xA043001Au);
constexpr Olm::Result kNVENCResult_NoKernel = Olm::MakeResult(0xA043001Bu);
constexpr Olm::Result kNVENCResult_KernelFile = Olm::MakeResult(0xA043001Cu);
constexpr Olm::Result kNVENCResult_RegisterResource = Olm::MakeResult(0xA043001Du);
constexpr Olm::Result kNVENCResult_CreateBitstream = Olm::MakeResult(0xA043001Fu);
constexpr Olm::Result kNVENCResult_UnknownResource = Olm::MakeResult(0xA0430021u);
// The highest number here is 0x22, or 34, although the facility has 22 codes.
constexpr Olm::Result kNVENCResult_CopyToDevice = Olm::MakeResult(0xA0430022u);

// One table per facility above, in code order.
Olm::ResultTable DCTResults();
// A code added above also needs a row in the table behind its accessor, as the compiler does not
// notice a missing one.
Olm::ResultTable JXRResults();
Olm::ResultTable WrapperResults();
Olm::ResultTable PCMResults();
Olm::ResultTable H264Results();
Olm::ResultTable MP3Results();
Olm::ResultTable JPEGResults();
Olm::ResultTable NVENCResults();

}  // namespace ZelCodec
