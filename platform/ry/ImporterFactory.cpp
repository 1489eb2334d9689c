/*
 * Opens media in two independent ways. ImportMediaInfo offers the request to a process-wide list
 * of registered importer functions, while CreateMediaInfo finds a media module by path through the
 * registry and lets it do the work. The factory object holds no state beyond its reference count,
 * so all instances see the same importers.
 */
#include "ry/ImporterFactory.h"

#include <mutex>
#include <utility>
#include <vector>

#include "olm/ClassFactory.h"
#include "ry/MediaModule.h"

namespace Ry {

namespace {
struct Importers {
  std::mutex mutex;
  uint64_t next = 1;
  std::vector<std::pair<uint64_t, FileImporter>> list;
};
Importers& Imp() {
  // Never deleted, so importers can still be unregistered while other static objects are being
  // destroyed at exit.
  static auto* i = new Importers;
  return *i;
}
}  // namespace

uint64_t RegisterFileImporter(FileImporter importer) {
  std::lock_guard<std::mutex> lock(Imp().mutex);
  // Tokens count up from 1 and are not reused after unregistering: the first two importers get 1
  // and 2, even if the first has already left.
  uint64_t token = Imp().next++;
  Imp().list.emplace_back(token, std::move(importer));
  return token;
}

void UnregisterFileImporter(uint64_t token) {
  std::lock_guard<std::mutex> lock(Imp().mutex);
  // An unknown token removes nothing. An import already under way works on its own copy of the
  // list and may still call the importer after this returns, so what the importer refers to must
  // outlive that call.
  std::erase_if(Imp().list, [token](const auto& e) { return e.first == token; });
}

const Olm::InterfaceID& ImporterFactory::IID() {
  static const Olm::InterfaceID id("5B0E61C2-7A4D-4F38-9C1E-3D2A8B6F4E17");
  return id;
}

Olm::InterfaceRef<ImporterFactory> ImporterFactory::Create() {
  return Olm::InterfaceRef<ImporterFactory>::Attach(new ImporterFactory);
}

Olm::Result ImporterFactory::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (iid == IID() || iid == Olm::OlmUnknown::IID()) {
    *out = this;
    return Olm::kSuccess;
  }
  *out = nullptr;
  return Olm::kResultNoInterface;
}

Olm::Result ImporterFactory::ImportMediaInfo(const std::u16string& path, const std::u16string& text,
                                             Olm::HostValue value1, Olm::HostValue value2,
                                             Olm::HostValue value3, Olm::HostValue value4,
                                             const Kw::BinaryData& data, Olm::HostValue value5,
                                             Olm::InterfaceRef<Tn::IMediaInfo>& out, bool flag1,
                                             bool flag2, Olm::HostValue value6, bool flag3) {
  const FileImportRequest request{path, text,   value1, value2, value3, value4,
                                  data, value5, flag1,  flag2,  value6, flag3};
  std::vector<FileImporter> importers;
  {
    std::lock_guard<std::mutex> lock(Imp().mutex);
    for (const auto& e : Imp().list) importers.push_back(e.second);
  }
  // Importers run outside the lock: one may open further media itself.
  for (const auto& importer : importers) {
    Olm::InterfaceRef<Tn::IMediaInfo> opened;
    // nullopt passes the request on, but a failure ends the search: with the answers nullopt,
    // failure and success in that order, the failure is returned and the third importer is not
    // asked.
    std::optional<Olm::Result> result = importer(request, opened);
    if (!result) continue;
    // A media info set beside a failed result is dropped with opened, so out changes only on
    // success.
    if (Olm::ResultSucceeded(*result)) out = std::move(opened);
    return *result;
  }
  return Olm::kResultNotFound;
}

Olm::Result ImporterFactory::CreateMediaInfo(
    const std::u16string& mediaPath, const std::u16string& /*text*/,
    const moxmediatypes::FrameRate& frameRate, Olm::HostValue passThrough1,
    Olm::HostValue passThrough2, Olm::HostValue passThrough3, const Kw::BinaryData& locatorData,
    const RequestParameters& /*parameters*/, Olm::InterfaceRef<Tn::IMediaInfo>& out, bool flag1,
    bool flag2, Olm::HostValue& outValue, bool flag3) {
  // Cleared first so that the early returns below leave it empty too.
  outValue = {};
  auto registry = Olm::InterfaceRef<IMediaModuleRegistry>::QueryFrom(
      Olm::CreateClassInstanceRef(kMediaModuleRegistryClassID));
  if (!registry) return Olm::kResultNotFound;
  Olm::InterfaceRef<IMediaModule> module = registry->FindMediaModuleForPath(mediaPath);
  if (!module) return Olm::kResultNotFound;
  std::u16string path = mediaPath;
  const Olm::HostValue rate{static_cast<uint64_t>(frameRate.GetTicksPerFrame())};
  return module->CreateMediaInfo(out, path, {}, locatorData, rate, passThrough1, passThrough2,
                                 passThrough3, Olm::HostValue{flag1}, {}, Olm::HostValue{flag3},
                                 flag2);
}

}  // namespace Ry
