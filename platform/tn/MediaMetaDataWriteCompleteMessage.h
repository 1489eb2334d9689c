#pragma once
// Told to the host's UI when a metadata write reached the production; the
// payload of the posted message.
#include <cstdint>
#include <set>
#include <string>

#include "tn/MediaInfo.h"

namespace Tn {

struct MediaMetaDataWriteCompleteMessage {
  int32_t leading = 0;
  Olm::InterfaceRef<IMediaMetaData> target;
  std::set<int32_t> requestIDs;

  // A fixed text, not the compiler's type name, since the host must hash the same one.
  static const std::string& TypeName();
  static uint32_t MessageID();
};

}  // namespace Tn
