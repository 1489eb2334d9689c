/*
 * Pairs each result code of the codec family with a short text that can be shown or logged. Each
 * component has its own constant array, built row by row with OLM_RESULT_ROW, and one accessor per
 * array hands it out as an Olm::ResultTable. The arrays sit in an unnamed namespace, so the
 * accessors are the way in from other code. Nothing here ties the rows to the constants in the
 * header, so a new code needs its row added by hand to the table of its own facility.
 */
#include "codec/ZelCodecResults.h"

namespace ZelCodec {

namespace {

// The last three rows are statuses, not failures: their codes lack bit 31. They describe normal
// moments of segment-wise work, such as running out of segments or waiting for more of the stream,
// so code that tests only for failure lets them pass.
constexpr Olm::ResultInfo kDCTResults[] = {
    OLM_RESULT_ROW(kDCTResult_IppFailure, "the Huffman coder failed or is not available"),
    OLM_RESULT_ROW(kDCTResult_InvalidSize, "a size is wrong or a buffer is full"),
    OLM_RESULT_ROW(kDCTResult_InvalidMarker, "marker or format not recognised"),
    OLM_RESULT_ROW(kDCTResult_UnsupportedVersion, "DCT stream version not supported"),
    OLM_RESULT_ROW(kDCTResult_UnsupportedResolution, "picture too small"),
    OLM_RESULT_ROW(kDCTResult_MissingSegment, "a complete frame lacks segments"),
    OLM_RESULT_ROW(kDCTResult_UnsupportedFormat, "format and pixel layout do not fit together"),
    OLM_RESULT_ROW(kDCTStatus_NoSegmentLeft, "no segment left to take"),
    OLM_RESULT_ROW(kDCTStatus_IncompleteReady, "stream incomplete, segments ready to decode"),
    OLM_RESULT_ROW(kDCTStatus_IncompleteWaiting, "stream incomplete, no new segment ready"),
};

// Holds failures only. The size row covers both directions, a target too small to write into and a
// payload too short to read, so the text alone does not tell which one happened.
constexpr Olm::ResultInfo kJXRResults[] = {
    OLM_RESULT_ROW(kJXRResult_InvalidTag, "the tag is not \"JXRx\""),
    OLM_RESULT_ROW(kJXRResult_InvalidSize, "capacity or payload below the JPEG XR header"),
    OLM_RESULT_ROW(kJXRResult_UnsupportedVersion, "JPEG XR payload version not supported"),
    OLM_RESULT_ROW(kJXRResult_CodecCall, "a call into the JPEG XR codec failed"),
    OLM_RESULT_ROW(kJXRResult_PlanarWithAlpha, "a planar 4:2:0 layout with alpha"),
};

// The first row stands for two different causes under one code, which a caller cannot separate.
// The last row is a status: decoding in parts can go on once more data is there.
constexpr Olm::ResultInfo kWrapperResults[] = {
    OLM_RESULT_ROW(kWrapperResult_FrameTooSmall,
                   "frame below the smallest size, or a GOP frame of another size"),
    OLM_RESULT_ROW(kWrapperResult_CorruptFrame, "frame header or payload corrupt"),
    OLM_RESULT_ROW(kWrapperResult_NoDownscaleFactor,
                   "no downscale factor reaches the lowest acceptable quality"),
    OLM_RESULT_ROW(kWrapperStatus_FrameIncomplete,
                   "the frame decompressed in parts is not complete"),
};

// The closing row is a status that ends a loop over blocks, while the three before it are
// failures.
constexpr Olm::ResultInfo kPCMResults[] = {
    OLM_RESULT_ROW(kPCMResult_InvalidSize, "PCM size or capacity wrong"),
    OLM_RESULT_ROW(kPCMResult_InvalidTag, "the tag is not \"PCMx\""),
    OLM_RESULT_ROW(kPCMResult_UnsupportedVersion, "PCM payload version not supported"),
    OLM_RESULT_ROW(kPCMStatus_NoMoreBlocks, "no block left to take"),
};

// Missing libraries come first and have one code each for encoder and decoder, so a machine that
// can only do one direction is still reported precisely.
constexpr Olm::ResultInfo kH264Results[] = {
    OLM_RESULT_ROW(kH264Result_EncoderNotLoaded, "H.264 encoder library not loaded"),
    OLM_RESULT_ROW(kH264Result_DecoderNotLoaded, "H.264 decoder library not loaded"),
    OLM_RESULT_ROW(kH264Result_StreamSize, "H.264 buffer or stream size wrong"),
    OLM_RESULT_ROW(kH264Result_Marker, "wrong H.264 payload marker"),
    OLM_RESULT_ROW(kH264Result_Version, "H.264 payload version not supported"),
    OLM_RESULT_ROW(kH264Result_GOPSize, "GOP size out of range"),
    OLM_RESULT_ROW(kH264Result_Resolution, "frame size refused by the iPad encode"),
    OLM_RESULT_ROW(kH264Result_Settings, "encoder settings refused"),
    OLM_RESULT_ROW(kH264Result_ResolutionChange, "decoded stream changes size"),
    OLM_RESULT_ROW(kH264Result_Container, "MP4 payload given to the decoder"),
    OLM_RESULT_ROW(kH264Result_DeviceRequest, "bad device request"),
    OLM_RESULT_ROW(kH264Result_BitRate, "bit rate out of range"),
};

// Same three checks, with the same numbers 1 to 3, as the failures of the PCM table; only the
// facility differs.
constexpr Olm::ResultInfo kMP3Results[] = {
    OLM_RESULT_ROW(kMP3Result_InvalidSize, "MP3 payload below its header"),
    OLM_RESULT_ROW(kMP3Result_InvalidTag, "the tag is not \"MP3x\""),
    OLM_RESULT_ROW(kMP3Result_UnsupportedVersion, "MP3 payload version not supported"),
};

// The size row also reports a full buffer and a failed Huffman coder. Failing to allocate the
// Huffman state or tables has a row of its own.
constexpr Olm::ResultInfo kJPEGResults[] = {
    OLM_RESULT_ROW(kJPEGResult_InvalidMarker, "wrong JPEG payload marker"),
    OLM_RESULT_ROW(kJPEGResult_InvalidSize, "JPEG size wrong, buffer full or Huffman coder failed"),
    OLM_RESULT_ROW(kJPEGResult_UnsupportedVersion, "JPEG payload version not supported"),
    OLM_RESULT_ROW(kJPEGResult_UnsupportedResolution, "JPEG picture size out of range"),
    OLM_RESULT_ROW(kJPEGResult_IppAllocation, "Huffman state or table allocation failed"),
};

// Rows follow the numeric order of the codes, not the order in which an encoder is brought up: the
// row for initialising the encoder stands above those for opening a session and starting CUDA.
// Each step has its own code, so the text names the stage that failed.
constexpr Olm::ResultInfo kNVENCResults[] = {
    OLM_RESULT_ROW(kNVENCResult_InitializeEncoder, "initialising the encoder failed"),
    OLM_RESULT_ROW(kNVENCResult_PresetConfig, "preset configuration query failed"),
    OLM_RESULT_ROW(kNVENCResult_NoEncoderLibrary, "loading the encoder library failed"),
    OLM_RESULT_ROW(kNVENCResult_EncoderAPI, "setting up the encoder API failed"),
    OLM_RESULT_ROW(kNVENCResult_OpenSession, "opening an encode session failed"),
    OLM_RESULT_ROW(kNVENCResult_LockBitstream, "locking a bitstream failed"),
    OLM_RESULT_ROW(kNVENCResult_NoH264, "the encoder does not offer H.264"),
    OLM_RESULT_ROW(kNVENCResult_EncodePicture, "encoding a picture failed"),
    OLM_RESULT_ROW(kNVENCResult_CudaInit, "initialising the CUDA driver failed"),
    OLM_RESULT_ROW(kNVENCResult_DeviceCount, "reading the CUDA device count failed"),
    OLM_RESULT_ROW(kNVENCResult_NoDevice, "no CUDA device"),
    OLM_RESULT_ROW(kNVENCResult_AllocateSurface, "allocating a surface or staging buffer failed"),
    OLM_RESULT_ROW(kNVENCResult_KernelFileSize, "the kernel file is too large"),
    OLM_RESULT_ROW(kNVENCResult_NoSession, "no free encode session"),
    OLM_RESULT_ROW(kNVENCResult_Resolution, "frame larger than the hardware encode allows"),
    OLM_RESULT_ROW(kNVENCResult_StartFailedBefore, "an earlier start failed"),
    OLM_RESULT_ROW(kNVENCResult_NoKernel, "the kernel is not in the loaded module"),
    OLM_RESULT_ROW(kNVENCResult_KernelFile, "opening the kernel file failed"),
    OLM_RESULT_ROW(kNVENCResult_RegisterResource, "registering a surface failed"),
    OLM_RESULT_ROW(kNVENCResult_CreateBitstream, "creating a bitstream buffer failed"),
    OLM_RESULT_ROW(kNVENCResult_UnknownResource, "a record without a GPU surface"),
    OLM_RESULT_ROW(kNVENCResult_CopyToDevice, "copying a frame to the GPU failed"),
};

}  // namespace

// Each accessor returns its array through the conversion to Olm::ResultTable. The arrays have
// static storage, so the rows and their texts last as long as the program does.
Olm::ResultTable DCTResults() { return kDCTResults; }
Olm::ResultTable JXRResults() { return kJXRResults; }
Olm::ResultTable WrapperResults() { return kWrapperResults; }
Olm::ResultTable PCMResults() { return kPCMResults; }
Olm::ResultTable H264Results() { return kH264Results; }
Olm::ResultTable MP3Results() { return kMP3Results; }
Olm::ResultTable JPEGResults() { return kJPEGResults; }
Olm::ResultTable NVENCResults() { return kNVENCResults; }

}  // namespace ZelCodec
