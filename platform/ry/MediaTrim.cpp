/*
 * Builds the trimming interface's ID on first use and keeps it.
 */
#include "ry/MediaTrim.h"

namespace Ry {

const Olm::InterfaceID& IMediaTrim::IID() {
  static const Olm::InterfaceID id("33657E8F-BBA6-419F-A039-E85762A7F52B");
  return id;
}

}  // namespace Ry
