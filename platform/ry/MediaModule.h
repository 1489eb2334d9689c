#pragma once
// The host's media modules: plug-ins that claim media paths and turn them into
// media infos, found through the process-wide media-module registry.
#include <cstdint>
#include <string>
#include <vector>

#include "kw/BinaryData.h"
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"
#include "tn/MediaInfo.h"

namespace Ry {

// The operations in the host's slot order after the five of Olm::OlmUnknown.
class IMediaModule : public Olm::OlmUnknown {
 public:
  using V = Olm::HostValue;
  static const Olm::InterfaceID& IID();

  virtual void GetName(std::u16string& out) = 0;
  virtual void GetDisplayName(std::u16string& out) = 0;
  virtual void ModuleNoOpA() = 0;
  virtual void ModuleNoOpB() = 0;
  virtual uint32_t GetModuleValue() = 0;
  virtual bool IsModuleValue(uint32_t value) = 0;
  // Four characters, the first in the most significant byte.
  virtual uint32_t GetFourCC() = 0;
  virtual bool QueryModuleFlagA() = 0;
  virtual bool QueryModuleFlagB() = 0;
  virtual bool QueryModuleFlagC() = 0;
  // CreateMediaInfo with one trailing flag of the host's.
  virtual Olm::Result CreateMediaInfoWithFlag(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                              std::u16string& mediaPath, V unused1,
                                              const Kw::BinaryData& locatorData, V importer1,
                                              V importer2, V importer3, V importer4, V importer5,
                                              V unused2, V importer6, bool importerFlag,
                                              bool flag) = 0;
  // The path may be replaced by the path of what was opened. The importer
  // values are the host's, handed on unchanged when a host importer opens it.
  virtual Olm::Result CreateMediaInfo(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                      std::u16string& mediaPath, V unused1,
                                      const Kw::BinaryData& locatorData, V importer1, V importer2,
                                      V importer3, V importer4, V importer5, V unused2, V importer6,
                                      bool importerFlag) = 0;
  virtual bool IsMediaPathSupported(const std::u16string& mediaPath) = 0;
};

// {ABBB22E3-1D4D-4c87-8BFF-3162577F0528}
extern const Olm::ClassID& kMediaModuleRegistryClassID;

class IMediaModuleRegistry : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  // A module registered again is held once.
  virtual Olm::Result RegisterMediaModule(const Olm::InterfaceRef<IMediaModule>& module) = 0;
  // The first registered module that claims the path; empty when none does.
  virtual Olm::InterfaceRef<IMediaModule> FindMediaModuleForPath(
      const std::u16string& mediaPath) = 0;
  // In registration order.
  virtual std::vector<Olm::InterfaceRef<IMediaModule>> GetMediaModules() = 0;
};

// The process-wide registry a host hands out under kMediaModuleRegistryClassID.
class MediaModuleRegistry final : public IMediaModuleRegistry {
 public:
  static Olm::InterfaceRef<IMediaModuleRegistry> GetInstance();
  // Drops every module, so that each test starts with a host that has none.
  static void ClearForTesting();

  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    return QueryInterfaceNoAddRef(iid, out);
  }
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;

  Olm::Result RegisterMediaModule(const Olm::InterfaceRef<IMediaModule>& module) override;
  Olm::InterfaceRef<IMediaModule> FindMediaModuleForPath(const std::u16string& mediaPath) override;
  std::vector<Olm::InterfaceRef<IMediaModule>> GetMediaModules() override;

 private:
  MediaModuleRegistry() = default;
  ~MediaModuleRegistry() override = default;
};

// What a host registers with the class factory before it loads plug-ins: the
// media-module registry class.
void RegisterHostClasses();
void UnregisterHostClasses();

}  // namespace Ry
