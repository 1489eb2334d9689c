/*
 * Keeps one process-wide list of media modules behind a mutex and puts a single registry object in
 * front of it. The registry itself holds no data: registering appends to the shared list, while
 * searching and listing work on a copy taken under the lock. RegisterHostClasses makes the
 * registry reachable through the class factory, where each creation yields that same object.
 */
#include "ry/MediaModule.h"

#include <algorithm>
#include <mutex>

#include "olm/ClassFactory.h"

namespace Ry {

const Olm::InterfaceID& IMediaModule::IID() {
  static const Olm::InterfaceID id("D04F7E39-5CFD-42F3-B956-2B8787BC5E52");
  return id;
}

const Olm::InterfaceID& IMediaModuleRegistry::IID() {
  static const Olm::InterfaceID id("8DB73A9C-526F-4145-B454-98603C920FC2");
  return id;
}

namespace {
const Olm::ClassID& RegistryClassID() {
  static const Olm::ClassID id("ABBB22E3-1D4D-4c87-8BFF-3162577F0528");
  return id;
}
}  // namespace
const Olm::ClassID& kMediaModuleRegistryClassID = RegistryClassID();

namespace {
struct Modules {
  std::mutex mutex;
  std::vector<Olm::InterfaceRef<IMediaModule>> list;
};
// Never destroyed: modules registered by a library may outlive the
// process's static destructors.
Modules& Mods() {
  static auto* m = new Modules;
  return *m;
}
// The copied references keep the modules alive for the caller even if the list is cleared
// meanwhile.
std::vector<Olm::InterfaceRef<IMediaModule>> Snapshot() {
  std::lock_guard<std::mutex> lock(Mods().mutex);
  return Mods().list;
}
}  // namespace

Olm::InterfaceRef<IMediaModuleRegistry> MediaModuleRegistry::GetInstance() {
  // The registry lives as long as the process; its count is not kept.
  static auto* registry = new MediaModuleRegistry;
  return Olm::InterfaceRef<IMediaModuleRegistry>(registry);
}

void MediaModuleRegistry::ClearForTesting() {
  // Declared outside the locked block so that the modules are released after the mutex is: a
  // module whose destructor called the registry would otherwise deadlock.
  std::vector<Olm::InterfaceRef<IMediaModule>> old;
  {
    std::lock_guard<std::mutex> lock(Mods().mutex);
    old.swap(Mods().list);
  }
}

Olm::Result MediaModuleRegistry::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (iid == IMediaModuleRegistry::IID() || iid == Olm::OlmUnknown::IID()) {
    *out = static_cast<IMediaModuleRegistry*>(this);
    return Olm::kSuccess;
  }
  *out = nullptr;
  return Olm::kResultNoInterface;
}

Olm::Result MediaModuleRegistry::RegisterMediaModule(
    const Olm::InterfaceRef<IMediaModule>& module) {
  // FindMediaModuleForPath calls through each entry unchecked, so an empty reference must not get
  // in.
  if (!module) return Olm::kResultFailure;
  std::lock_guard<std::mutex> lock(Mods().mutex);
  auto& list = Mods().list;
  // Registering A, B and A again leaves A, B, and the third call still succeeds.
  if (std::find(list.begin(), list.end(), module) == list.end()) list.push_back(module);
  return Olm::kSuccess;
}

Olm::InterfaceRef<IMediaModule> MediaModuleRegistry::FindMediaModuleForPath(
    const std::u16string& mediaPath) {
  // Modules are asked outside the lock: a module may look at the registry.
  for (const auto& module : Snapshot())
    if (module->IsMediaPathSupported(mediaPath)) return module;
  return {};
}

std::vector<Olm::InterfaceRef<IMediaModule>> MediaModuleRegistry::GetMediaModules() {
  return Snapshot();
}

void RegisterHostClasses() {
  Olm::ClassFactory::RegisterOlmClass(
      kMediaModuleRegistryClassID, "kMediaModuleRegistryClassID", "MediaModuleRegistry", [] {
        return Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(MediaModuleRegistry::GetInstance());
      });
}

void UnregisterHostClasses() { Olm::ClassFactory::UnregisterOlmClass(kMediaModuleRegistryClassID); }

}  // namespace Ry
