#pragma once
// The library's media module: it claims the media paths of remote assets and
// turns them into media infos. There is one module object per process; it is
// dormant while nobody holds it and is made again on the next request.
#include <cstdint>
#include <string>

#include "Export.h"
#include "kw/BinaryData.h"
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"
#include "ry/MediaModule.h"
#include "tn/MediaInfo.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT ZelMediaModule final : public Ry::IMediaModule {
 public:
  using V = Olm::HostValue;
  static const Olm::ClassID& kClassID;

  // The singleton with one new reference; it is constructed first when it
  // was dormant.
  static Olm::InterfaceRef<ZelMediaModule> GetModule();

  int32_t AddRef() override;
  int32_t Release() override;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;

  void GetName(std::u16string& out) override;
  void GetDisplayName(std::u16string& out) override;
  void ModuleNoOpA() override {}
  void ModuleNoOpB() override {}
  uint32_t GetModuleValue() override { return 1; }
  bool IsModuleValue(uint32_t value) override { return value == GetModuleValue(); }
  uint32_t GetFourCC() override;
  bool QueryModuleFlagA() override { return false; }
  bool QueryModuleFlagB() override { return false; }
  bool QueryModuleFlagC() override { return false; }
  Olm::Result CreateMediaInfoWithFlag(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                      std::u16string& mediaPath, V unused1,
                                      const Kw::BinaryData& locatorData, V importer1, V importer2,
                                      V importer3, V importer4, V importer5, V unused2, V importer6,
                                      bool importerFlag, bool flag) override;
  Olm::Result CreateMediaInfo(Olm::InterfaceRef<Tn::IMediaInfo>& out, std::u16string& mediaPath,
                              V unused1, const Kw::BinaryData& locatorData, V importer1,
                              V importer2, V importer3, V importer4, V importer5, V unused2,
                              V importer6, bool importerFlag) override;
  bool IsMediaPathSupported(const std::u16string& mediaPath) override;

  Olm::InterfaceRef<ZelMediaModule> GetInterfaceRef() {
    return Olm::InterfaceRef<ZelMediaModule>(this);
  }
  static const Olm::InterfaceID& IID() { return kClassID; }

  // For tests: how often the object was constructed, and whether it is
  // dormant now.
  static uint64_t ConstructionCountForTesting();
  static bool IsDormantForTesting();

 private:
  ZelMediaModule() = default;
  ~ZelMediaModule() override = default;

  Olm::Result OpenRegisteredLocalFile(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                      std::u16string& mediaPath, const std::u16string& filePath,
                                      const Kw::BinaryData& locatorData, V importer1, V importer2,
                                      V importer3, V importer4, V importer5, V importer6,
                                      bool importerFlag);
};

// The module as its registered class hands it out; throws
// Olm::InterfaceNotFoundException when it cannot.
Olm::InterfaceRef<Olm::OlmUnknown> CreateZelMediaModuleInstance();

}  // namespace ZelMedia
