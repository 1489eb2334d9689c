// Arbitrary bytes as a DCTx payload: header validation, header information
// and the payload statistics walk over the segments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/dct/DCTCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  int n = int(size);
  DCTCodec::Codec::ValidateHeader(copy.get(), n);
  DCTCodec::HeaderInfo info;
  DCTCodec::Codec::GetHeaderInfo(&info, copy.get(), n);
  DCTCodec::PayloadStatistics stats;
  DCTCodec::Codec::GetPayloadStatistics(&stats, copy.get(), n);
  // The same bytes behind a valid marker and version reach the segment walk.
  if (size >= 8) {
    const uint32_t marker = DCTCodec::kStreamMarker, version = DCTCodec::kStreamVersion;
    std::memcpy(copy.get(), &marker, 4);
    std::memcpy(copy.get() + 4, &version, 4);
    DCTCodec::Codec::GetPayloadStatistics(&stats, copy.get(), n);
  }
  return 0;
}
