#pragma once
#include <cstdint>
#include <string>

#include "moxmarshal/RPCErrors.h"
#include "olm/ResultNames.h"

namespace moxmarshal {

// The RPC layer's error codes, with a name function of their own: they travel
// in RPC answers, not as Olm results.
Olm::ResultTable RPCErrors();
std::string RPCErrorName(int32_t error);

}  // namespace moxmarshal
