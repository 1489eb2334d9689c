#pragma once
// The host's trimming interface of a media info. The library only passes its
// fourteen slots on to a wrapped media, so each is named after its position.
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"

namespace Ry {

class IMediaTrim : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  using V = Olm::HostValue;
  using Ref = Olm::InterfaceRef<Olm::OlmUnknown>;

  virtual Olm::Result TrimSlot1(V a) = 0;
  virtual Olm::Result TrimSlot2(V a, V b) = 0;
  virtual Olm::Result TrimSlot3(V a, V b) = 0;
  virtual Olm::Result TrimSlot4(Ref a) = 0;
  virtual Olm::Result TrimSlot5(V a, V b, V c) = 0;
  virtual Olm::Result TrimSlot6(V a) = 0;
  virtual Olm::Result TrimSlot7(V a, V b) = 0;
  virtual Olm::Result TrimSlot8(Ref a, V b) = 0;
  virtual Olm::Result TrimSlot9(V a) = 0;
  virtual Olm::Result TrimSlot10(V a, V b, V c, V d) = 0;
  virtual Olm::Result TrimSlot11(V a) = 0;
  virtual Olm::Result TrimSlot12(V a, V b) = 0;
  virtual Olm::Result TrimSlot13(V a) = 0;
  virtual bool TrimSlot14() = 0;
};

}  // namespace Ry
