/*
 * Gives the frame client's interface ID, one shared object built on first call.
 */
#include "ry/RenderFrameClient.h"

namespace Ry {

const Olm::InterfaceID& IRenderFrameClient::IID() {
  static const Olm::InterfaceID id("5B0C2E71-3D4A-4F8E-9A61-7C2D9E0B4A13");
  return id;
}

}  // namespace Ry
