#pragma once
// The message that tells the host's user interface a media info is gone.
#include <cstdint>
#include <string>

namespace Tn {

struct MediaInfoDeletedMessage {
  static const std::string& TypeName();
  // HashMessageTypeNameToMessageID of the type name, computed once.
  static uint32_t MessageID();
};

}  // namespace Tn
