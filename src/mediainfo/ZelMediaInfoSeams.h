#pragma once
// The one call of the connection road into its first source that the source
// does not offer yet: its preflight. Until it does, the call goes through
// here and does nothing, and tests put in a stand-in that answers.
#include <functional>

#include "Export.h"
#include "cluster/ZelMediaMetaData.h"

namespace ZelMedia {

class ZelMediaSource;

namespace internal {

using PreflightCompletion = std::function<void(const ZelMediaProtocol::ZelMediaMetaData&)>;
// Runs on the cluster's executor with a strong reference to the source held.
using FirstSourcePreflight = std::function<void(ZelMediaSource&, PreflightCompletion)>;
// Set before any media info connects; not guarded.
ZELMEDIA_EXPORT FirstSourcePreflight& MediaInfoFirstSourcePreflight();

}  // namespace internal
}  // namespace ZelMedia
