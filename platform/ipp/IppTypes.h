#pragma once
// Our own layer in place of the vendor's signal-processing primitives: the
// types and status codes its operations share.
#include <cstdint>

using Ipp8u = uint8_t;
using Ipp16u = uint16_t;
using Ipp16s = int16_t;
using Ipp32s = int32_t;
using IppStatus = int;

// 0 is success; failures are negative; positive values are warnings.
enum : IppStatus {
  ippStsNoErr = 0,
  ippStsNullPtrErr = -8,
  ippStsMemAllocErr = -9,
  ippStsSizeErr = -6,
  ippStsBadArgErr = -5,
  ippStsCpuNotSupportedErr = -53,
  // Huffman tables: more than 256 values, or lengths over-subscribing the code space.
  ippStsJPEGHuffTableErr = -64,
  // Encoder: the output area cannot take the next bytes.
  ippStsJPEGOutOfBufErr = -65,
  // Encoder: a DC difference needs more than 11 bits, or an AC value more than 10.
  ippStsJPEGDCTRangeErr = -66,
  // Encoder: a symbol has no code in the table.
  ippStsJPEGNoCodeErr = -67,
  // Decoder: the block needs bits past the end of the data.
  ippStsJPEGTruncatedErr = -68,
  // Decoder: a code that does not exist, or a run past the block's end.
  ippStsJPEGBadCodeErr = -69,
  // Decoder: a marker (0xFF and a non-zero byte) inside the data.
  ippStsJPEGMarkerErr = -70,
  // Init warning: the processor is not the vendor's; treated as success by callers.
  ippStsNonIntelCpu = 21,
};
