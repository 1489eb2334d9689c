#pragma once
// The host's common source interface.
#include <cstdint>

#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"

namespace Kw {

class ISource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual Olm::Result GetDuration(moxmediatypes::TickTime& out) = 0;
  virtual Olm::Result IsStillImage(uint32_t& out) = 0;
};

// Media types a source can carry (ours).
extern const moxcore::utility::Guid kMediaType_Video;
extern const moxcore::utility::Guid kMediaType_Audio;

}  // namespace Kw
