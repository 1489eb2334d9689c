/*
 * Defines the interface ID of ISource, built on the first call, and the video and audio media type
 * GUIDs.
 */
#include "kw/Source.h"

namespace Kw {

const Olm::InterfaceID& ISource::IID() {
  static const Olm::InterfaceID id("AE9C4047-8A9C-479E-A8B7-DFCC8E97538C");
  return id;
}

const moxcore::utility::Guid kMediaType_Video("6B1F0A52-3C7D-4E21-9A84-5D0E2F7B1C01");
const moxcore::utility::Guid kMediaType_Audio("6B1F0A52-3C7D-4E21-9A84-5D0E2F7B1C02");

}  // namespace Kw
