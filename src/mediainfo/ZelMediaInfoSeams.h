#pragma once
// The connection road's call into its first source's preflight goes through
// here: by default the source's own, and tests put in a stand-in that answers.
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
