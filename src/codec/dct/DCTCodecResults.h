#pragma once
// Result codes of the DCT codec (facility 0x03C), under the names of its layer.
#include "codec/ZelCodecResults.h"

namespace DCTCodec {

constexpr Olm::Result kResultIppFailure = ZelCodec::kDCTResult_Failure1;
constexpr Olm::Result kResultInvalidSize = ZelCodec::kDCTResult_Failure2;
constexpr Olm::Result kResultInvalidMarker = ZelCodec::kDCTResult_Failure3;
constexpr Olm::Result kResultUnsupportedVersion = ZelCodec::kDCTResult_Failure4;
constexpr Olm::Result kResultUnsupportedResolution = ZelCodec::kDCTResult_Failure5;
constexpr Olm::Result kResultMissingSegment = ZelCodec::kDCTResult_Failure6;
constexpr Olm::Result kResultUnsupportedFormat = ZelCodec::kDCTResult_Failure7;
constexpr Olm::Result kStatusNoSegmentLeft = ZelCodec::kDCTStatus_NoMoreSegments;
constexpr Olm::Result kStatusIncompleteReady = ZelCodec::kDCTStatus_MoreDataNeeded;
constexpr Olm::Result kStatusIncompleteWaiting = ZelCodec::kDCTStatus_MoreDataNeeded2;
static_assert(kResultInvalidSize == Olm::MakeResult(0xA03C0002u));

}  // namespace DCTCodec
