#pragma once
// The host's importer road: local files opened by the host's own file
// importers, and media paths turned into media infos by the media module that
// claims them (through the media-module registry).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kw/BinaryData.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"
#include "tn/MediaInfo.h"

namespace Ry {

// Everything ImportMediaInfo was given, in its argument order.
struct FileImportRequest {
  std::u16string path;
  std::u16string text;
  Olm::HostValue value1, value2, value3, value4;
  Kw::BinaryData data;
  Olm::HostValue value5;
  bool flag1 = false;
  bool flag2 = false;
  Olm::HostValue value6;
  bool flag3 = false;
};

// A host's file importer: nullopt when the path is not one it opens;
// otherwise its result, with the media info in out on success.
using FileImporter = std::function<std::optional<Olm::Result>(
    const FileImportRequest& request, Olm::InterfaceRef<Tn::IMediaInfo>& out)>;
// Importers are asked in registration order. The token unregisters.
uint64_t RegisterFileImporter(FileImporter importer);
void UnregisterFileImporter(uint64_t token);

using RequestParameters = std::map<std::u16string, std::u16string>;

class ImporterFactory final : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // Never empty in this host.
  static Olm::InterfaceRef<ImporterFactory> Create();

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;

  // The first registered file importer that accepts the path answers; none
  // gives 0xA00F0003 and leaves out untouched.
  Olm::Result ImportMediaInfo(const std::u16string& path, const std::u16string& text,
                              Olm::HostValue value1, Olm::HostValue value2, Olm::HostValue value3,
                              Olm::HostValue value4, const Kw::BinaryData& data,
                              Olm::HostValue value5, Olm::InterfaceRef<Tn::IMediaInfo>& out,
                              bool flag1, bool flag2, Olm::HostValue value6, bool flag3);

  // A media path to a media info through the media module that claims it
  // (Ry::IMediaModuleRegistry::FindMediaModuleForPath); no registry or no
  // module gives 0xA00F0003. The module's CreateMediaInfo gets:
  //   media path        a copy of mediaPath (a module may replace it)
  //   unused 1 and 2    empty values
  //   locator data      locatorData
  //   importer 1        the frame rate's ticks per frame
  //   importers 2 to 4  passThrough1 to passThrough3
  //   importer 5        flag1
  //   importer 6        flag3
  //   importer flag     flag2
  // text and parameters are the host's and reach no module; outValue is set
  // to an empty value.
  Olm::Result CreateMediaInfo(const std::u16string& mediaPath, const std::u16string& text,
                              const moxmediatypes::FrameRate& frameRate,
                              Olm::HostValue passThrough1, Olm::HostValue passThrough2,
                              Olm::HostValue passThrough3, const Kw::BinaryData& locatorData,
                              const RequestParameters& parameters,
                              Olm::InterfaceRef<Tn::IMediaInfo>& out, bool flag1, bool flag2,
                              Olm::HostValue& outValue, bool flag3);

 private:
  ImporterFactory() { mOlmRefs.SetObject(this); }
  ~ImporterFactory() override = default;
  Olm::ReferenceCount mOlmRefs;
};

}  // namespace Ry
