/*
 * Defines the identifiers by which the cluster asks for its contracts; the interface ids are
 * function-local statics, built on first use, so they are ready even for a caller running during
 * static initialization.
 */
#include "cluster/ClusterContracts.h"

namespace ZelMedia {

const Olm::InterfaceID& IZelMediaInfo::IID() {
  static const Olm::InterfaceID id("29D24467-78AB-4F22-A6B9-C9A7FD104EA3");
  return id;
}

const Olm::InterfaceID& IZelMediaSource::IID() {
  static const Olm::InterfaceID id("4CE240DE-55CB-4EFE-B663-18AD7FE8BE20");
  return id;
}

namespace internal {
const Olm::ClassID ClusterMediaInfo::kClassID("677FE796-0D98-4B7E-8E4A-DAB9ADC34830");
const Olm::ClassID ClusterMediaSource::kClassID("CBF16F63-80BC-4AAF-84D1-A3E0168598F8");
}  // namespace internal

}  // namespace ZelMedia
