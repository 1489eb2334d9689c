#pragma once
#include <string>

#include "olm/Result.h"

namespace Olm {

// A shared library loaded at run time. Modules stay loaded until the process
// ends: resolved entry points are kept in process-wide tables.
class Module {
 public:
  using Reference = void*;

  // Loads the file at path; a negative result (the loader's reason traced under
  // "Olm.Module" at level 0) when it cannot.
  static Result Load(const std::string& path, Reference* out);
  // The named entry point, or null when the module lacks it.
  static void* GetProcAddress(Reference module, const char* name);
  // Gives back a module that was refused (an entry point missing) before any
  // of it was used.
  static void Unload(Reference module);
};

}  // namespace Olm
