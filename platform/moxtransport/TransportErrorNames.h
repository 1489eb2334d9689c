#pragma once
#include <string>

#include "moxtransport/TransportTypes.h"
#include "olm/ResultNames.h"

namespace moxtransport {

// The transport's error codes; they are not Olm results, so they have a table
// and a name function of their own.
Olm::ResultTable TransportErrors();
std::string TransportErrorName(TransportError error);

}  // namespace moxtransport
