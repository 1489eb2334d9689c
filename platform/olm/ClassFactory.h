#pragma once
#include <functional>
#include <string>

#include "olm/OlmUnknown.h"

namespace Olm {

class ClassFactory {
 public:
  // The create function hands out the new object with one reference.
  using CreateFunction = std::function<InterfaceRef<OlmUnknown>()>;
  static Result RegisterOlmClass(const ClassID& id, const std::string& name,
                                 const std::string& className, CreateFunction create);
  static bool UnregisterOlmClass(const ClassID& id);
};

// Empty when no class is registered under the id or it could not make one.
InterfaceRef<OlmUnknown> CreateClassInstanceRef(const ClassID& id);

}  // namespace Olm
