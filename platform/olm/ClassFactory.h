#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "olm/OlmUnknown.h"

namespace Olm {

class ClassFactory {
 public:
  // The create function hands out the new object with one reference.
  using CreateFunction = std::function<InterfaceRef<OlmUnknown>()>;
  // Fills the caller's list with the categories the class belongs to.
  using CategoriesFunction = std::function<void(std::vector<moxcore::utility::Guid>&)>;
  // Registering an id again replaces its entry; it never fails.
  static Result RegisterOlmClass(const ClassID& id, const std::string& name,
                                 const std::string& className, CreateFunction create,
                                 CategoriesFunction categories = {});
  static bool UnregisterOlmClass(const ClassID& id);

  struct ClassEntryInfo {
    std::string name;
    std::string className;
    bool hasCategories = false;
  };
  // What is registered under the id, for hosts that list their classes.
  static std::optional<ClassEntryInfo> FindOlmClass(const ClassID& id);
  // The categories of a registered class; empty for an unknown one.
  static std::vector<moxcore::utility::Guid> GetClassCategories(const ClassID& id);
};

// Empty when no class is registered under the id or it could not make one.
// Whatever the create function throws reaches the caller.
InterfaceRef<OlmUnknown> CreateClassInstanceRef(const ClassID& id);

// The host's own category list for a class registered by a plug-in: this
// host files plug-in classes under no category, so the list is left empty.
void OlmGetClassCategories(std::vector<moxcore::utility::Guid>& out);

}  // namespace Olm
