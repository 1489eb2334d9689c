/*
 * Gives the three audio-source interfaces their identifiers. Each is a function-local static,
 * built once on first use, so the returned reference stays valid afterwards.
 */
#include "pk/AudioSource.h"

namespace Pk {

const Olm::InterfaceID& IAudioSource::IID() {
  static const Olm::InterfaceID id("0D2E0151-F02D-4F33-A9B0-61457EEBDED4");
  return id;
}

const Olm::InterfaceID& IAsyncAudioSource::IID() {
  static const Olm::InterfaceID id("54EC6E7B-BF92-45D5-B149-CB0C84BEBBB3");
  return id;
}

const Olm::InterfaceID& IPeakAudioSource::IID() {
  static const Olm::InterfaceID id("6F354D2F-24B4-4292-8DB6-E1974D171BF3");
  return id;
}

}  // namespace Pk
