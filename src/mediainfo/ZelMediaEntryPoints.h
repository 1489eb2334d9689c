#pragma once
// How a host starts and stops the library. The host serializes these calls.
#include "Export.h"
#include "moxcore/utility/ImmutableString.h"
#include "olm/OlmUnknown.h"

namespace ZelMedia {

// {37044235-6ece-463f-b398-a0e1877a7408}
ZELMEDIA_EXPORT extern const Olm::ClassID& kZelMediaModuleClassID;

// Counted: the first call registers the module class and the module, and
// starts the importer host and the client library; always 0. Raises
// Olm::NullInterfaceException when the host has no media-module registry,
// after undoing its start, so that a later call can start up fully.
ZELMEDIA_EXPORT int Initialize();
// The call matching the first Initialize releases the module station and
// shuts the client library and the importer host down. A call with nothing to
// match is ignored.
ZELMEDIA_EXPORT void Shutdown();
// The module's station, the same from library load on.
ZELMEDIA_EXPORT moxcore::utility::ImmutableString GetStationID();

}  // namespace ZelMedia
