#pragma once
#include <cstdint>

#include "Export.h"
#include "codec/ZelCodecResults.h"
#include "olm/Result.h"

// The 36-byte header in front of every H.264 GOP payload. All fields are
// little-endian; the H.264 stream (or MP4 file) follows at byte 36.
struct H264StreamHeader {
  uint32_t marker;
  uint32_t version;
  uint32_t payloadSize;
  uint32_t width;
  uint32_t height;
  uint16_t gopSize;
  uint16_t containerType;
  uint32_t parNumerator;
  uint32_t parDenominator;
  uint8_t pixelFlag1;
  uint8_t fieldOrder;
  uint8_t pixelFlag2;
  uint8_t pixelFlag3;

  static constexpr uint32_t kMarker = 0x34363248;  // "H264"
  static constexpr uint32_t kVersion = 0x00030001;
};
static_assert(sizeof(H264StreamHeader) == 36, "the GOP payload header is 36 bytes");

// The engine settings record both H.264 encoders consume.
struct H264EncoderSettings {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t pixelFlag1 = 0;
  uint32_t fieldOrder = 0;
  uint8_t pixelFlag2 = 0;
  uint8_t pixelFlag3 = 0;
  uint32_t parNumerator = 1;
  uint32_t parDenominator = 1;
  int32_t frameRate = 0;
  int32_t gopSize = 0;
  int32_t bitRate = 0;
  int32_t quality = 0;
  uint32_t containerFlag = 0;
  // 1 iPad mode; 0 on entry to validation, which marks 2 (standard) or 3 (high rate).
  uint32_t mode = 0;
};

// What the header readers report of a payload header.
struct H264HeaderInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t pixelFlag1 = 0;
  int32_t fieldOrder = 0;
  bool pixelFlag2 = false;
  bool pixelFlag3 = false;
  uint32_t parNumerator = 0;
  uint32_t parDenominator = 0;
  int32_t gopSize = 0;
};

namespace H264Payload {

constexpr uint32_t kHeaderSize = sizeof(H264StreamHeader);

// Result codes of the H.264 container family.
constexpr Olm::Result kResultEncoderNotLoaded = ZelCodec::kH264Result_EncoderNotLoaded;
constexpr Olm::Result kResultDecoderNotLoaded = ZelCodec::kH264Result_DecoderNotLoaded;
constexpr Olm::Result kResultStreamSize = ZelCodec::kH264Result_StreamSize;
constexpr Olm::Result kResultMarker = ZelCodec::kH264Result_Marker;
constexpr Olm::Result kResultVersion = ZelCodec::kH264Result_Version;
constexpr Olm::Result kResultGOPSize = ZelCodec::kH264Result_GOPSize;
constexpr Olm::Result kResultResolution = ZelCodec::kH264Result_Resolution;
constexpr Olm::Result kResultSettings = ZelCodec::kH264Result_Settings;
constexpr Olm::Result kResultResolutionChange = ZelCodec::kH264Result_ResolutionChange;
constexpr Olm::Result kResultContainer = ZelCodec::kH264Result_Container;
constexpr Olm::Result kResultDeviceRequest = ZelCodec::kH264Result_DeviceRequest;
constexpr Olm::Result kResultBitRate = ZelCodec::kH264Result_BitRate;

// Quantiser of a quality-based encode: 100 gives 0 (lossless), 0 gives 51.
constexpr int32_t QualityToQP(int32_t quality) { return (100 - quality) * 51 / 100; }

// Fills the header of a new encode (payloadSize 0) from the settings record.
ZELMEDIA_EXPORT void WriteHeader(void* out, const H264EncoderSettings& settings);

// Reads the first eight fields of the info from a header already checked; the
// GOP size is left alone.
ZELMEDIA_EXPORT void ReadHeaderSummary(H264HeaderInfo* out, const void* data);

// Every field of the info, the GOP size included.
ZELMEDIA_EXPORT void ReadHeaderInfo(H264HeaderInfo* out, const void* data);

// Field access that is safe on unaligned bytes.
uint32_t ReadU32(const void* data, uint32_t offset);
uint16_t ReadU16(const void* data, uint32_t offset);

}  // namespace H264Payload
