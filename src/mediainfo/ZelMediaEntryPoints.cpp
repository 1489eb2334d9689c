/*
 * Starts and stops the library for a host through one counter, so that only the outermost pair of
 * calls does real work. Start-up registers the module class first, then starts the importer host
 * and the client library, then makes the module by its class ID and hands it to the host's
 * registry. The module station gets its ID when the library loads but is registered last, once
 * nothing before it has failed.
 */
#include "mediainfo/ZelMediaEntryPoints.h"

#include <vector>

#include "mediainfo/ZelMediaModule.h"
#include "moxcore/trace/Trace.h"
#include "olm/ClassFactory.h"
#include "olm/Station.h"
#include "ry/MediaModule.h"
#include "ryhub/Ryhub.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia {

namespace {

// A function-local static is built on first use, so the ID exists even when another static
// initializer asks for it early.
const Olm::ClassID& RegisteredModuleClassID() {
  static const Olm::ClassID id("37044235-6ece-463f-b398-a0e1877a7408");
  return id;
}

// Plain on purpose: the host serializes start-up and shutdown.
int sStartupCount = 0;

const moxcore::utility::ImmutableString sModuleStationID = Olm::StationRegistry::UniqueStationID();

void FillModuleCategories(std::vector<moxcore::utility::Guid>& out) {
  Olm::OlmGetClassCategories(out);
}

}  // namespace

const Olm::ClassID& kZelMediaModuleClassID = RegisteredModuleClassID();

int Initialize() {
  if (sStartupCount++ != 0) return 0;

  Olm::ClassFactory::RegisterOlmClass(kZelMediaModuleClassID, "kZelMediaModuleClassID",
                                      "ZelMediaModule", CreateZelMediaModuleInstance,
                                      FillModuleCategories);
  Ryhub::Initialize();
  ZelCL::Initialize();

  auto registry = Olm::InterfaceRef<Ry::IMediaModuleRegistry>::QueryFrom(
      Olm::CreateClassInstanceRef(Ry::kMediaModuleRegistryClassID));
  // This works by class ID, so it has to follow RegisterOlmClass above.
  auto module = Olm::InterfaceRef<Ry::IMediaModule>::QueryFrom(
      Olm::CreateClassInstanceRef(kZelMediaModuleClassID));
  if (!registry) {
    // Left started, the count would keep every later Initialize from ever
    // registering the module.
    MOX_TRACE("ZelMediaModule", 5, "Initialize: the host has no media-module registry");
    sStartupCount = 0;
    ZelCL::Shutdown();
    Ryhub::Shutdown();
    throw Olm::NullInterfaceException();
  }
  registry->RegisterMediaModule(module);
  Olm::StationRegistry::RegisterStation(sModuleStationID, nullptr);
  return 0;
}

void Shutdown() {
  if (sStartupCount == 0) {
    // Counting below zero would make the next Initialize report a start-up
    // that never happened.
    MOX_TRACE("ZelMediaModule", 5, "Shutdown without a matching Initialize: ignored");
    return;
  }
  // After two Initialize calls the count is 2: the first Shutdown lowers it to 1 and returns, the
  // second reaches 0 and tears down in the reverse order of start-up.
  if (--sStartupCount != 0) return;
  Olm::StationRegistry::DisposeStation(sModuleStationID);
  ZelCL::Shutdown();
  Ryhub::Shutdown();
}

moxcore::utility::ImmutableString GetStationID() { return sModuleStationID; }

}  // namespace ZelMedia
