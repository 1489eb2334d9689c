#pragma once
// The host's audio-source interfaces; their operations come with the audio road.
#include "olm/OlmUnknown.h"

namespace Pk {

class IAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

class IAsyncAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

class IPeakAudioSource : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
};

}  // namespace Pk
