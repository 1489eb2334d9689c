/*
 * Gives the three video frame interfaces their IDs, each a function-local static built on the
 * first call and returned by reference.
 */
#include "kw/VideoFrame.h"

namespace Kw {

const Olm::InterfaceID& IVideoFrame::IID() {
  static const Olm::InterfaceID id("6A0F3C52-8E1B-4D27-9B64-2F0C5E7A1D93");
  return id;
}
const Olm::InterfaceID& IVideoFramePixels::IID() {
  static const Olm::InterfaceID id("58D1D4D6-E9FB-4FE0-A8BC-3A3C7634EB3B");
  return id;
}
const Olm::InterfaceID& IVideoFrameRowBytes::IID() {
  static const Olm::InterfaceID id("282D21CF-D8DA-4E4F-82BE-6E9C176CA796");
  return id;
}

}  // namespace Kw
