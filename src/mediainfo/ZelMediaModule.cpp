/*
 * Gives the host one shared module object that recognizes media paths and opens them as media
 * infos. The object lives in static storage: the first GetModule builds it, the last Release
 * destroys it, and a later GetModule builds it anew, all governed by one atomic count and a mutex.
 * CreateMediaInfo looks up a protocol path in the registered contexts or reads the identifier from
 * a described path. A registered local file goes to the importer factory, while the other accepted
 * paths end in a remote ZelMediaInfo.
 */
#include "mediainfo/ZelMediaModule.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaPath.h"
#include "moxcore/config/ZString.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "ry/ImporterFactory.h"
#include "source/ZelMediaUtils.h"
#include "zelcl/ZelCL.h"
#include "zelurl/ZelURL.h"

namespace ZelMedia {

using moxcore::utility::ImmutableString;
using moxcore::utility::UTF16to8;

namespace {

// A function-local static is built on first call, so the ID is ready even for callers that run
// during static initialization. kClassID refers to this same object.
const Olm::ClassID& ModuleClassID() {
  static const Olm::ClassID id("251D7D94-F5C4-42ED-A82C-BBFCFD46DA65");
  return id;
}

// The count sits this far below zero while the object is dormant, so that an
// increment alone never makes it look alive.
constexpr int32_t kDormant = -10000000;

// Holds the references while the object lives and a large negative number while it is dormant, so
// a single atomic value answers both how many and whether it exists.
std::atomic<int32_t> sModuleCount{kDormant};
std::atomic<uint64_t> sConstructions{0};
// Raw bytes, so no constructor runs at load and no destructor at exit. GetModule and Release alone
// start and end the object's life here.
alignas(ZelMediaModule) unsigned char sModuleStorage[sizeof(ZelMediaModule)];

// Made on first need rather than at load, since the module may be asked for
// before this file's statics are ready; the loser of a race drops its copy.
std::atomic<std::recursive_mutex*> sModuleMutex{nullptr};

std::recursive_mutex& ModuleMutex() {
  std::recursive_mutex* m = sModuleMutex.load(std::memory_order_acquire);
  if (m) return *m;
  auto* made = new std::recursive_mutex;
  // A failed exchange loads the winner's pointer into m, which is why the loser can delete its own
  // copy and return *m.
  if (sModuleMutex.compare_exchange_strong(m, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *m;
}

struct ModuleMutexReaper {
  // The pointer is set to null before the mutex is deleted, so a caller that comes later during
  // shutdown makes a new mutex instead of using a deleted one.
  ~ModuleMutexReaper() { delete sModuleMutex.exchange(nullptr); }
} sModuleMutexReaper;

// The storage is an array of bytes, and launder is needed to reach the object built in it by
// placement new. The pointer may be used only while the count shows the object alive.
ZelMediaModule* ModuleObject() {
  return std::launder(reinterpret_cast<ZelMediaModule*>(sModuleStorage));
}

// A label of the local host refuses the asset, as its file lives here; only
// the label counts, so a remote path that merely holds the text still opens.
// A text that is no zelmedia URL is judged by the text as a whole.
bool NamesLocalHost(const std::u16string& zelmediaURI) {
  const std::u16string prefix = ::ZelCluster::GetLocalHostMountPointLabelPrefix().ToString();
  zelurl::URI uri;
  zelurl::zelmedia::URL url;
  // When the text parses, a search from position 0 makes this a starts-with test: a mount point
  // with the prefix further inside does not match. When it does not parse, the prefix counts
  // anywhere in the text.
  if (zelurl::Create(zelmediaURI, uri) && zelurl::zelmedia::IsZelMediaURI(uri) &&
      zelurl::zelmedia::Create(uri, url))
    return url.GetMountPoint().rfind(prefix, 0) == 0;
  return zelmediaURI.find(prefix) != std::u16string::npos;
}

}  // namespace

const Olm::ClassID& ZelMediaModule::kClassID = ModuleClassID();

// The count is raised before anything else, which keeps a running object from being destroyed
// meanwhile. From dormant it goes from -10000000 to -9999999, the object is built, and adding
// 10000000 gives 1. The returned reference makes it 2, and dropping the guard leaves 1.
Olm::InterfaceRef<ZelMediaModule> ZelMediaModule::GetModule() {
  if (sModuleCount.fetch_add(1) + 1 < 0) {
    std::lock_guard<std::recursive_mutex> lock(ModuleMutex());
    // Tested again under the lock, because another thread may have built the object while this one
    // waited. Increments made by waiting threads survive, since the offset is added and not
    // stored.
    if (sModuleCount.load() < 0) {
      new (sModuleStorage) ZelMediaModule();
      sConstructions.fetch_add(1);
      sModuleCount.fetch_add(-kDormant);
    }
  }
  Olm::InterfaceRef<ZelMediaModule> ref(ModuleObject());
  // Given back only after ref has taken its own count, so the total cannot reach zero in between.
  sModuleCount.fetch_sub(1);
  return ref;
}

int32_t ZelMediaModule::AddRef() { return sModuleCount.fetch_add(1) + 1; }

int32_t ZelMediaModule::Release() {
  int32_t n = sModuleCount.fetch_sub(1) - 1;
  // Only the call that brings the count to zero goes on to the lock; the others return the
  // remaining count.
  if (n != 0) return n;
  std::lock_guard<std::recursive_mutex> lock(ModuleMutex());
  int32_t zero = 0;
  // A getter that came in meanwhile keeps the object alive.
  if (sModuleCount.compare_exchange_strong(zero, kDormant)) {
    ModuleObject()->~ZelMediaModule();
    std::memset(sModuleStorage, 0, sizeof sModuleStorage);
  }
  return 0;
}

Olm::Result ZelMediaModule::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  // The lookup itself does not count a reference. One is added here on success only, so a failed
  // query leaves nothing to release.
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  if (r == Olm::kSuccess) AddRef();
  return r;
}

Olm::Result ZelMediaModule::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  // All three IDs give the same pointer, so the object has one identity whichever of them was
  // asked for.
  if (iid == Ry::IMediaModule::IID() || iid == kClassID || iid == Olm::OlmUnknown::IID()) {
    *out = static_cast<Ry::IMediaModule*>(this);
    return Olm::kSuccess;
  }
  *out = nullptr;
  return Olm::kResultNoInterface;
}

uint64_t ZelMediaModule::ConstructionCountForTesting() { return sConstructions.load(); }
bool ZelMediaModule::IsDormantForTesting() { return sModuleCount.load() < 0; }

void ZelMediaModule::GetName(std::u16string& out) { out = u"ZelMediaSource"; }

void ZelMediaModule::GetDisplayName(std::u16string& out) {
  out = moxcore::ZString("$$$/ZelMedia/ModuleDisplayName=Velmora Media Source").ToString();
}

uint32_t ZelMediaModule::GetFourCC() {
  // Packs the letters with the first in the highest byte: 'Z' 0x5A, 'L' 0x4C and 'M' 0x4D twice
  // give 0x5A4C4D4D.
  return (uint32_t('Z') << 24) | (uint32_t('L') << 16) | (uint32_t('M') << 8) | uint32_t('M');
}

bool ZelMediaModule::IsMediaPathSupported(const std::u16string& mediaPath) {
  try {
    // Accepts the same two kinds of path that CreateMediaInfo opens. A standard exception while
    // reading the path counts as not supported and does not reach the host.
    return ZelCL::IsZelMediaProtocol(mediaPath) || IsDescribedSourceIdentifierPath(mediaPath);
  } catch (const std::exception& e) {
    MOX_TRACE("ZelMediaModule", 5, "IsMediaPathSupported: " << e.what());
    return false;
  }
}

Olm::Result ZelMediaModule::CreateMediaInfoWithFlag(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                                    std::u16string& mediaPath, V unused1,
                                                    const Kw::BinaryData& locatorData, V importer1,
                                                    V importer2, V importer3, V importer4,
                                                    V importer5, V unused2, V importer6,
                                                    bool importerFlag, bool /*flag*/) {
  return CreateMediaInfo(out, mediaPath, unused1, locatorData, importer1, importer2, importer3,
                         importer4, importer5, unused2, importer6, importerFlag);
}

Olm::Result ZelMediaModule::CreateMediaInfo(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                            std::u16string& mediaPath, V /*unused1*/,
                                            const Kw::BinaryData& locatorData, V importer1,
                                            V importer2, V importer3, V importer4, V importer5,
                                            V /*unused2*/, V importer6, bool importerFlag) {
  try {
    DescribedSourceIdentifier identifier;
    // A protocol path carries just a locator ID, so the rest comes from the registered context. A
    // described path carries the whole identifier itself. A path of neither kind is a failure,
    // while an unregistered locator is reported as not found.
    if (ZelCL::IsZelMediaProtocol(mediaPath)) {
      const ImmutableString id = ReadMediaLocatorID(mediaPath);
      Utils::MediaLocatorContext context;
      // An unreadable path names no locator, whatever is registered under
      // the empty id.
      if (id.IsEmpty() || !Utils::GetRegisteredMediaLocatorContext(id, context)) {
        MOX_TRACE("ZelMediaModule", 6, "No Media Locator Context registered for " << id);
        return Olm::kResultNotFound;
      }
      MOX_TRACE("ZelMediaModule", 6,
                "Registered Media Locator : " << id << ", File Path: " << UTF16to8(context.filePath)
                                              << ", zelmedia URI: " << UTF16to8(context.mediaHRef));
      // A context with a file path is opened as an ordinary file, so neither the cluster nor a
      // ZelMediaInfo is involved on this route.
      if (!context.filePath.empty())
        return OpenRegisteredLocalFile(out, mediaPath, context.filePath, locatorData, importer1,
                                       importer2, importer3, importer4, importer5, importer6,
                                       importerFlag);
      if (NamesLocalHost(context.mediaHRef)) return Olm::kResultNotFound;
      identifier.source = ZelMediaProtocol::RenderableSourceIdentifier(id, locatorData, 0);
      identifier.desc = context.description;
    } else {
      if (!IsDescribedSourceIdentifierPath(mediaPath)) return Olm::kResultFailure;
      identifier = ReadDescribedSourceIdentifier(mediaPath);
    }

    // Both routes meet here with a filled identifier. The path written from it serves the trace
    // and the assertion text.
    const std::u16string describedPath = WriteDescribedSourceIdentifierPath(identifier);
    MOX_TRACE("ZelMediaModule", 6,
              "Create ZelMediaInfo from Source Identifier: " << UTF16to8(describedPath));
    Olm::InterfaceRef<ZelMediaInfo> made;
    Olm::Result result = ZelMediaInfo::CreateFromSourceIdentifier(identifier, made);
    if (Olm::ResultFailed(result)) {
      moxcore::debug::ReportAssertion(
          {"false", "Failed to create Media Info for asset  " + UTF16to8(describedPath), __FILE__,
           __LINE__, "ZelMedia::ZelMediaModule::CreateMediaInfo"});
      return result;
    }
    out = Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(made.Get()));
    return Olm::kSuccess;
  } catch (const Olm::NullInterfaceException&) {
    throw;
  } catch (const std::exception& e) {
    MOX_TRACE("ZelMediaModule", 5, "CreateMediaInfo: " << e.what());
    return Olm::kResultFailure;
  }
}

Olm::Result ZelMediaModule::OpenRegisteredLocalFile(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                                    std::u16string& mediaPath,
                                                    const std::u16string& filePath,
                                                    const Kw::BinaryData& locatorData, V importer1,
                                                    V importer2, V importer3, V importer4,
                                                    V importer5, V importer6, bool importerFlag) {
  Olm::InterfaceRef<Ry::ImporterFactory> factory = Ry::ImporterFactory::Create();
  Olm::InterfaceRef<Tn::IMediaInfo> opened;
  Olm::Result result = factory->ImportMediaInfo(filePath, std::u16string(), importer2, importer3,
                                                importer4, importer5, locatorData, importer1,
                                                opened, false, importerFlag, importer6, false);
  // Only a successful import changes the caller's values. mediaPath then names the real file in
  // place of the protocol path, and on failure both arguments stay as they were.
  if (Olm::ResultSucceeded(result)) {
    out = std::move(opened);
    mediaPath = filePath;
  }
  return result;
}

// Hands the shared module out under its base interface. The local reference is dropped on return,
// and the one in unknown keeps the module alive for the caller.
Olm::InterfaceRef<Olm::OlmUnknown> CreateZelMediaModuleInstance() {
  Olm::InterfaceRef<ZelMediaModule> module = ZelMediaModule::GetModule();
  auto unknown = Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(module);
  if (!unknown)
    throw Olm::InterfaceNotFoundException("The requested interface has not been registered.");
  return unknown;
}

}  // namespace ZelMedia
