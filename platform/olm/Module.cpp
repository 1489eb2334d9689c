/*
 * Wraps the system's dynamic loader: Load yields the handle that GetProcAddress searches and
 * Unload gives back.
 */
#include "olm/Module.h"

#include <dlfcn.h>

#include "moxcore/trace/Trace.h"

namespace Olm {

Result Module::Load(const std::string& path, Reference* out) {
  if (out == nullptr) return kResultFailure;
  *out = nullptr;
  // RTLD_NOW resolves undefined symbols here, so a library with an unmet dependency fails in Load
  // and not at some later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    MOX_TRACE("Olm.Module", 0, "Load() " << (why ? why : path.c_str()));
    return kResultNotFound;
  }
  *out = handle;
  return kSuccess;
}

void* Module::GetProcAddress(Reference module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module, name);
}

void Module::Unload(Reference module) {
  if (module) ::dlclose(module);
}

}  // namespace Olm
