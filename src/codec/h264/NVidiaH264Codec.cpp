/*
 * Checks the fixed header in front of a hardware encoder payload and copies its fields out;
 * GetHeaderInfo runs ValidateHeader before it reads anything itself.
 */
#include "codec/h264/NVidiaH264Codec.h"

#include "codec/CodecTrace.h"
#include "moxcore/trace/Trace.h"

namespace NVidiaH264Codec {

namespace {
constexpr const char* kCategory = "NVidiaH264Codec";
}

Olm::Result Codec::ValidateHeader(const void* data, int32_t size) {
  // size is signed, so a negative value fails here as too short. The marker and version reads
  // below depend on this test having passed.
  if (data == nullptr || size < static_cast<int32_t>(H264Payload::kHeaderSize)) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "Bit stream size is invalid " << size);
    return H264Payload::kResultStreamSize;
  }
  uint32_t marker = H264Payload::ReadU32(data, 0);
  if (marker != H264StreamHeader::kMarker) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "Marker is invalid " << static_cast<int32_t>(marker));
    return H264Payload::kResultMarker;
  }
  uint32_t version = H264Payload::ReadU32(data, 4);
  if (version != H264StreamHeader::kVersion) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "version is unsupported " << version);
    return H264Payload::kResultVersion;
  }
  return Olm::kSuccess;
}

Olm::Result Codec::GetHeaderInfo(H264HeaderInfo* out, const void* data, uint32_t size) {
  // A size beyond the signed range is still a large buffer, not a short one.
  int32_t checked = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(size);
  Olm::Result r = ValidateHeader(data, checked);
  if (Olm::ResultFailed(r)) return r;
  // A null out turns the call into a plain check of the header.
  if (out) H264Payload::ReadHeaderInfo(out, data);
  return Olm::kSuccess;
}

}  // namespace NVidiaH264Codec
