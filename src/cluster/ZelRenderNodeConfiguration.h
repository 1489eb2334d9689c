#pragma once
// The configuration of the render node this process serves: addresses, ports,
// identity and the mount points that "zelmedia" URLs name.
#include <cstdint>
#include <map>
#include <string>

#include "Export.h"
#include "moxcore/utility/ImmutableString.h"
#include "olm/OlmUnknown.h"

namespace ZelCluster {

using MountPointMap = std::map<std::u16string, std::u16string>;  // label -> local path

struct RenderNodePorts {
  uint16_t rpc = 0;
  uint16_t bts = 0;
  // rpc is the low half, bts the high half.
  uint32_t AsWord() const {
    return static_cast<uint32_t>(rpc) | (static_cast<uint32_t>(bts) << 16);
  }
};

class ZELMEDIA_EXPORT IZelRenderNodeConfiguration : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  // True when the URL maps; path is written only then.
  virtual bool GetMediaFilePathFromURL(const std::u16string& url, std::u16string& path) const = 0;
  virtual void GetPorts(RenderNodePorts& ports) const = 0;
  virtual std::u16string GetZelSAddress() const = 0;
  virtual std::u16string GetZelRAddress() const = 0;
  virtual std::u16string RenderNodeIdentifier() const = 0;
  virtual void GetMountPoints(MountPointMap& out) const = 0;
};

// Immutable after creation, so it needs no lock.
class ZELMEDIA_EXPORT ZelRenderNodeConfiguration : public IZelRenderNodeConfiguration,
                                                   public Olm::IWeakReferenceCapable {
 public:
  struct Data {
    std::u16string zelsAddress;
    std::u16string zelrAddress;
    MountPointMap mountPoints;
    RenderNodePorts ports;
    std::u16string nodeID;
  };

  static Olm::InterfaceRef<ZelRenderNodeConfiguration> CreateInstance(Data data);

  int32_t AddRef() override;
  int32_t Release() override;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override;
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;
  static const Olm::InterfaceID& IID() { return IZelRenderNodeConfiguration::IID(); }

  bool GetMediaFilePathFromURL(const std::u16string& url, std::u16string& path) const override;
  void GetPorts(RenderNodePorts& ports) const override;
  std::u16string GetZelSAddress() const override;
  std::u16string GetZelRAddress() const override;
  std::u16string RenderNodeIdentifier() const override;
  void GetMountPoints(MountPointMap& out) const override;

  Olm::InterfaceRef<ZelRenderNodeConfiguration> GetInterfaceRef();
  Olm::WeakReference GetWeakReference() override;

 private:
  explicit ZelRenderNodeConfiguration(Data data);
  ~ZelRenderNodeConfiguration() override = default;

  Olm::ReferenceCount mOlmRefs;
  const Data mData;
};

// Null when the file is missing, unreadable or empty. Malformed JSON raises the
// parse error, a wrong kind boost::bad_any_cast, a port outside 0..65535
// std::out_of_range.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelRenderNodeConfiguration> CreateRenderNodeConfiguration(
    const std::u16string& filePath);
// Reads configuration text as a file's content would be read.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelRenderNodeConfiguration>
CreateRenderNodeConfigurationFromText(std::string_view utf8);
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelRenderNodeConfiguration>
CreateLocalHostRenderNodeConfiguration();

ZELMEDIA_EXPORT moxcore::utility::ImmutableString GetLocalHostMountPointLabelPrefix();
ZELMEDIA_EXPORT moxcore::utility::ImmutableString GetLocalHostMountPointLabel();
// Raises boost::system::system_error when the host name cannot be had.
ZELMEDIA_EXPORT std::u16string GetLocalHostName();

}  // namespace ZelCluster
