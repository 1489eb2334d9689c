/*
 * Gives the codec layer's DCT result codes short names in this namespace; the values themselves
 * stay defined in the layer's header.
 */
#pragma once
// Result codes of the DCT codec (facility 0x03C), under the names of its layer.
#include "codec/ZelCodecResults.h"

namespace DCTCodec {

constexpr Olm::Result kResultIppFailure = ZelCodec::kDCTResult_IppFailure;
constexpr Olm::Result kResultInvalidSize = ZelCodec::kDCTResult_InvalidSize;
constexpr Olm::Result kResultInvalidMarker = ZelCodec::kDCTResult_InvalidMarker;
constexpr Olm::Result kResultUnsupportedVersion = ZelCodec::kDCTResult_UnsupportedVersion;
constexpr Olm::Result kResultUnsupportedResolution = ZelCodec::kDCTResult_UnsupportedResolution;
constexpr Olm::Result kResultMissingSegment = ZelCodec::kDCTResult_MissingSegment;
constexpr Olm::Result kResultUnsupportedFormat = ZelCodec::kDCTResult_UnsupportedFormat;
constexpr Olm::Result kStatusNoSegmentLeft = ZelCodec::kDCTStatus_NoSegmentLeft;
constexpr Olm::Result kStatusIncompleteReady = ZelCodec::kDCTStatus_IncompleteReady;
constexpr Olm::Result kStatusIncompleteWaiting = ZelCodec::kDCTStatus_IncompleteWaiting;
// Pins one alias to its number, so a renumbering in the layer's header stops the build: 0x03C is
// the facility and the low 16 bits hold code 2.
static_assert(kResultInvalidSize == Olm::MakeResult(0xA03C0002u));

}  // namespace DCTCodec
