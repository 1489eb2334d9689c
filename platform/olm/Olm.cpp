/*
 * Keeps a process-wide table from class ID to the functions that create an object and list its
 * categories, guarded by one mutex. Registration fills the table, and lookups copy what they need
 * out of it under the lock. Create and category functions run after the lock is released, so they
 * may call back into the factory.
 */
#include <map>
#include <mutex>

#include "olm/ClassFactory.h"
#include "olm/OlmUnknown.h"

namespace Olm {

const InterfaceID& OlmUnknown::IID() {
  static const InterfaceID id("4F9CB3F7-C5DF-4F33-B5A5-784CDF9C3FB9");
  return id;
}

const InterfaceID& IWeakReferenceCapable::IID() {
  static const InterfaceID id("F30494F3-AFD0-4490-94B8-0ED6670526FF");
  return id;
}

namespace {
struct ClassEntry {
  std::string name, className;
  ClassFactory::CreateFunction create;
  ClassFactory::CategoriesFunction categories;
};
std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
// Allocated once and not freed, so static destructors that run at exit can still use the table.
std::map<ClassID, ClassEntry>& Classes() {
  static auto* m = new std::map<ClassID, ClassEntry>;
  return *m;
}
}  // namespace

Result ClassFactory::RegisterOlmClass(const ClassID& id, const std::string& name,
                                      const std::string& className, CreateFunction create,
                                      CategoriesFunction categories) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // A second registration of the same ID replaces the earlier entry and still reports success.
  Classes()[id] = ClassEntry{name, className, std::move(create), std::move(categories)};
  return kSuccess;
}

std::optional<ClassFactory::ClassEntryInfo> ClassFactory::FindOlmClass(const ClassID& id) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  auto it = Classes().find(id);
  if (it == Classes().end()) return std::nullopt;
  return ClassEntryInfo{it->second.name, it->second.className,
                        static_cast<bool>(it->second.categories)};
}

std::vector<moxcore::utility::Guid> ClassFactory::GetClassCategories(const ClassID& id) {
  CategoriesFunction categories;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    auto it = Classes().find(id);
    if (it == Classes().end()) return {};
    // Taken as a copy, so the function stays valid even if another thread unregisters the class
    // before the call below.
    categories = it->second.categories;
  }
  std::vector<moxcore::utility::Guid> out;
  if (categories) categories(out);
  return out;
}

void OlmGetClassCategories(std::vector<moxcore::utility::Guid>& out) { out.clear(); }

bool ClassFactory::UnregisterOlmClass(const ClassID& id) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return Classes().erase(id) > 0;
}

InterfaceRef<OlmUnknown> CreateClassInstanceRef(const ClassID& id) {
  ClassFactory::CreateFunction create;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    auto it = Classes().find(id);
    if (it == Classes().end()) return {};
    create = it->second.create;
  }
  // An unknown ID and an entry with an empty create function both give an empty reference.
  return create ? create() : InterfaceRef<OlmUnknown>();
}

}  // namespace Olm
