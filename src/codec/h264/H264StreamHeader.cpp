/*
 * Moves a fixed-layout stream header between a struct and raw bytes, using memcpy throughout so
 * that the buffer needs no particular alignment. WriteHeader fills the struct from encoder
 * settings, and ReadHeaderInfo builds on ReadHeaderSummary and adds the GOP size. Multi-byte
 * values keep the byte order of the host, and callers must supply room or data for a whole header.
 */
#include "codec/h264/H264StreamHeader.h"

#include <cstddef>
#include <cstring>

namespace H264Payload {

uint32_t ReadU32(const void* data, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
  return v;
}

uint16_t ReadU16(const void* data, uint32_t offset) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
  return v;
}

void WriteHeader(void* out, const H264EncoderSettings& s) {
  H264StreamHeader h{};
  h.marker = H264StreamHeader::kMarker;
  h.version = H264StreamHeader::kVersion;
  h.payloadSize = 0;
  h.width = static_cast<uint32_t>(s.width);
  h.height = static_cast<uint32_t>(s.height);
  h.gopSize = static_cast<uint16_t>(s.gopSize);
  h.containerType = static_cast<uint16_t>(s.containerFlag);
  h.parNumerator = s.parNumerator;
  h.parDenominator = s.parDenominator;
  h.pixelFlag1 = static_cast<uint8_t>(s.pixelFlag1);
  h.fieldOrder = static_cast<uint8_t>(s.fieldOrder);
  h.pixelFlag2 = s.pixelFlag2;
  h.pixelFlag3 = s.pixelFlag3;
  std::memcpy(out, &h, sizeof h);
}

void ReadHeaderSummary(H264HeaderInfo* out, const void* data) {
  // gopSize in out is left untouched here, so a caller that needs it must use ReadHeaderInfo.
  H264StreamHeader h;
  std::memcpy(&h, data, sizeof h);
  out->width = h.width;
  out->height = h.height;
  out->pixelFlag1 = static_cast<int8_t>(h.pixelFlag1);
  out->fieldOrder = static_cast<int8_t>(h.fieldOrder);
  out->pixelFlag2 = h.pixelFlag2 != 0;
  out->pixelFlag3 = h.pixelFlag3 != 0;
  out->parNumerator = h.parNumerator;
  out->parDenominator = h.parDenominator;
}

void ReadHeaderInfo(H264HeaderInfo* out, const void* data) {
  ReadHeaderSummary(out, data);
  // The stored 16 bits are read as signed, so 0xFFFF comes back as -1.
  out->gopSize = static_cast<int16_t>(ReadU16(data, offsetof(H264StreamHeader, gopSize)));
}

}  // namespace H264Payload
