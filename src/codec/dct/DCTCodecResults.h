#pragma once
// Result codes of the DCT codec (facility 0x03C).
#include "olm/Result.h"

namespace DCTCodec {

constexpr Olm::Result kResultIppFailure = Olm::MakeResult(0xA03C0001u);
constexpr Olm::Result kResultInvalidSize = Olm::MakeResult(0xA03C0002u);
constexpr Olm::Result kResultInvalidMarker = Olm::MakeResult(0xA03C0003u);
constexpr Olm::Result kResultUnsupportedVersion = Olm::MakeResult(0xA03C0004u);
constexpr Olm::Result kResultUnsupportedResolution = Olm::MakeResult(0xA03C0005u);
constexpr Olm::Result kResultMissingSegment = Olm::MakeResult(0xA03C0006u);
constexpr Olm::Result kResultUnsupportedFormat = Olm::MakeResult(0xA03C0007u);
constexpr Olm::Result kStatusNoSegmentLeft = Olm::MakeResult(0x203C0001u);
constexpr Olm::Result kStatusIncompleteReady = Olm::MakeResult(0x203C0002u);
constexpr Olm::Result kStatusIncompleteWaiting = Olm::MakeResult(0x203C0003u);

}  // namespace DCTCodec
