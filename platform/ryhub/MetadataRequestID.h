#pragma once
#include <cstdint>

namespace Ryhub {

// Process-wide, one per metadata write request; the first is 1. The host
// matches its metadata messages by it.
int32_t GetNextMetadataRequestID();

}  // namespace Ryhub
