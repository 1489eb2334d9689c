#pragma once
#include "olm/ResultNames.h"

// The cluster's result codes, facility 0x0EA: statuses tell the caller to wait,
// failures that the message or request cannot be used.
namespace ZelMedia {

constexpr Olm::Result kClusterStatus_PartStored = Olm::MakeResult(0x20EA000Au);
constexpr Olm::Result kClusterStatus_OrphanDropped = Olm::MakeResult(0x20EA000Bu);
constexpr Olm::Result kClusterResult_PartsBroken = Olm::MakeResult(0xA0EA000Au);
constexpr Olm::Result kClusterResult_PartRepeated = Olm::MakeResult(0xA0EA000Bu);
constexpr Olm::Result kClusterResult_MediaPending = Olm::MakeResult(0xA0EA000Cu);

Olm::ResultTable ClusterResults();

}  // namespace ZelMedia
