#pragma once
// The host's common source interface. Its operations are added as the
// source's roads come in; today it carries only its identity.
#include "moxcore/utility/Guid.h"
#include "olm/OlmUnknown.h"

namespace Kw {

class ISource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

// Media types a source can carry (ours).
extern const moxcore::utility::Guid kMediaType_Video;
extern const moxcore::utility::Guid kMediaType_Audio;

}  // namespace Kw
