/*
 * Defines the ids of the timeline interfaces and the helpers that read a master clip. An id is a
 * function static, so it is built on first use and is ready even when another static's initializer
 * asks for it.
 */
#include "tn/Sequence.h"

namespace Tn {

const Olm::InterfaceID& ITrackGroup::IID() {
  static const Olm::InterfaceID id("5B7E21C4-93D0-4F6A-8E15-2C4A7D9B0E31");
  return id;
}

const Olm::InterfaceID& IAudioTrackGroup::IID() {
  static const Olm::InterfaceID id("DA06C50F-1F71-4AF3-8866-C9A99D455826");
  return id;
}

const Olm::InterfaceID& ITrack::IID() {
  static const Olm::InterfaceID id("5B7E21C4-93D0-4F6A-8E15-2C4A7D9B0E32");
  return id;
}

const Olm::InterfaceID& IClip::IID() {
  static const Olm::InterfaceID id("5B7E21C4-93D0-4F6A-8E15-2C4A7D9B0E33");
  return id;
}

const Olm::InterfaceID& IClipTrackItem::IID() {
  static const Olm::InterfaceID id("E8035A1F-A95C-40F6-AD36-065DDF89F4D2");
  return id;
}

const Olm::InterfaceID& ISequence::IID() {
  static const Olm::InterfaceID id("5B7E21C4-93D0-4F6A-8E15-2C4A7D9B0E34");
  return id;
}

const Olm::InterfaceID& IMasterClip::IID() {
  static const Olm::InterfaceID id("5B7E21C4-93D0-4F6A-8E15-2C4A7D9B0E35");
  return id;
}

namespace MasterClipUtils {

// These helpers forward without a check of their own; the exception for an empty clip comes from
// the reference's arrow, before the host is reached.
Olm::InterfaceRef<IMedia> GetMedia(const Olm::InterfaceRef<IMasterClip>& clip, int32_t index) {
  return clip->GetMedia(index);
}

int32_t GetContentType(const Olm::InterfaceRef<IMasterClip>& clip) {
  return clip->GetContentType();
}

Olm::InterfaceRef<ISequence> GetSequence(const Olm::InterfaceRef<IMasterClip>& clip) {
  return clip->GetSequence();
}

}  // namespace MasterClipUtils

}  // namespace Tn
