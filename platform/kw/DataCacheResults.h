#pragma once
#include "olm/ResultNames.h"

namespace Kw {

// The data caches' own codes (facility 0x033).
Olm::ResultTable DataCacheResults();

}  // namespace Kw
