/*
 * Shared lookup tables through which otherwise unconnected code exchanges media locator contexts,
 * GOP indexes, the asset behind a cutlist hash, recent render qualities and a render context. The
 * state lives in one Registries object guarded by one recursive mutex, and the functions that
 * touch it take the lock before they call TheRegistries. Getters hand out copies, so nothing a
 * caller keeps points into the tables. The tables treat a repeated key differently: a context is
 * overwritten, while GOP indexes and cutlist hashes keep their first entry.
 */
#include "source/ZelMediaUtils.h"

#include <map>
#include <utility>

#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/trace/Trace.h"
#include "ry/RyFoundation.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia::Utils {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using ZelMediaProtocol::RenderableSourceIdentifier;
using ZelMediaProtocol::RenderVideoQuality;

namespace {

// Kept in one struct so that ResetRegistriesForTesting can swap out the whole state in a single
// step. Only gopIndexes has a call that removes a single entry; the other maps keep theirs until
// that reset.
struct Registries {
  std::map<ImmutableString, MediaLocatorContext> mediaLocators;
  std::map<RenderableSourceIdentifier, GOPIndexPtr> gopIndexes;
  // Keyed by the hash, so one asset may stand under several hashes, but a hash leads to one asset.
  std::map<Guid, RenderableSourceIdentifier> cutlists;
  RenderVideoQuality slots[3];
  pkRenderContext localRenderContext;
};

// Function-local so that no load order can reach them before they exist;
// never destroyed, since sources may still call in at exit.
moxcore::threads::RecursiveMutex& RegistryMutex() {
  static auto* m = new moxcore::threads::RecursiveMutex();
  return *m;
}
// Returns a bare reference and does not lock: hold RegistryMutex before the call and for as long
// as the reference, or an iterator taken from it, is in use.
Registries& TheRegistries() {
  static auto* r = new Registries();
  return *r;
}

// Picks the slot for the setter and the getter alike, so both must agree on this mapping. Intents
// 0 to 5 decide alone and q is ignored: a quality stored with intent 3 is what a later read with
// intent 5 returns. The result points into r, so it may be used only under the lock.
RenderVideoQuality& Slot(Registries& r, pkRenderIntent intent, moxmediatypes::RenderQuality q) {
  switch (intent) {
    case 0:
    case 1:
      return r.slots[0];
    case 2:
      return r.slots[1];
    case 3:
    case 4:
    case 5:
      return r.slots[2];
    default:
      break;
  }
  // Other intents fall back to q, sharing the same three slots: with intent 7, a value stored with
  // q 4 lands in slots[0] and is also what a read with intent 0 returns.
  if (q == 1) return r.slots[1];
  if (q == 4 || q == 5) return r.slots[0];
  return r.slots[2];
}

}  // namespace

void RegisterMediaLocatorContext(const ImmutableString& id, const MediaLocatorContext& context) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::RegisterMediaLocatorContext");
  TheRegistries().mediaLocators[id] = context;
}

bool GetRegisteredMediaLocatorContext(const ImmutableString& id, MediaLocatorContext& out) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::GetRegisteredMediaLocatorContext");
  auto& map = TheRegistries().mediaLocators;
  auto it = map.find(id);
  // On a miss out keeps whatever the caller had in it, so the return value must be tested first.
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

void UpdateRegisteredMediaLocatorContextByMediaHRef(const ImmutableString& id,
                                                    const std::u16string& mediaHRef) {
  moxcore::threads::RecursiveMutexLock lock(
      RegistryMutex(), "ZelMedia::Utils::UpdateRegisteredMediaLocatorContextByMediaHRef");
  auto& map = TheRegistries().mediaLocators;
  auto it = map.find(id);
  // operator[] would insert a blank context for an unknown id, and the getter would then report it
  // as registered.
  if (it != map.end()) it->second.mediaHRef = mediaHRef;
}

void RegisterVideoGOPIndexForAsset(const RenderableSourceIdentifier& identifier,
                                   const GOPIndexPtr& index) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::RegisterVideoGOPIndexForAsset");
  // emplace leaves an existing entry alone, so a newer index needs UnRegisterVideoGOPIndexForAsset
  // first. A null index takes the key too, and the getter then answers as it does for an unknown
  // asset.
  TheRegistries().gopIndexes.emplace(identifier, index);
}

GOPIndexPtr GetRegisteredVideoGOPIndexForAsset(const RenderableSourceIdentifier& identifier) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset");
  auto& map = TheRegistries().gopIndexes;
  auto it = map.find(identifier);
  // The copied shared_ptr keeps the list alive for the caller even if another thread unregisters
  // the asset right afterwards.
  return it == map.end() ? GOPIndexPtr() : it->second;
}

void UnRegisterVideoGOPIndexForAsset(const RenderableSourceIdentifier& identifier) {
  GOPIndexPtr released;  // the list may be freed here, outside the lock
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::UnRegisterVideoGOPIndexForAsset");
  auto& map = TheRegistries().gopIndexes;
  auto it = map.find(identifier);
  if (it == map.end()) return;
  // Moving the pointer out first leaves erase only an empty one to destroy; otherwise dropping the
  // last reference would free the list with the mutex held.
  released = std::move(it->second);
  map.erase(it);
  lock.Unlock();
}

void RegisterCutlistHashForAsset(const RenderableSourceIdentifier& identifier,
                                 const Guid& cutlistHash) {
  if (!identifier.HasValidVersion()) return;
  if (cutlistHash.IsNull()) return;
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::RegisterCutlistHashForAsset");
  // second is false when the hash is already known: the earlier asset stays and nothing is traced,
  // even if this identifier differs.
  if (!TheRegistries().cutlists.emplace(cutlistHash, identifier).second) return;
  MOX_TRACE("ZelMediaSource.CutlistHash", 6,
            "RegisterCutlistHashForAsset: Asset: " << identifier.AsUTF8String()
                                                   << ", CutlistHash: " << cutlistHash);
}

RenderableSourceIdentifier GetRenderableSourceIdentifierForRegisteredCutlistHash(
    const Guid& cutlistHash) {
  MOX_TRACE("ZelMediaSource.CutlistHash", 6,
            "GetAssetNameForRegisteredCutlistHash: CutlistHash: " << cutlistHash);
  moxcore::threads::RecursiveMutexLock lock(
      RegistryMutex(), "ZelMedia::Utils::GetRenderableSourceIdentifierForRegisteredCutlistHash");
  auto& map = TheRegistries().cutlists;
  auto it = map.find(cutlistHash);
  return it == map.end() ? RenderableSourceIdentifier() : it->second;
}

void SetMostRecentRenderedQuality(pkRenderIntent intent, moxmediatypes::RenderQuality quality,
                                  const RenderVideoQuality& q) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::SetMostRecentRenderedQuality");
  Slot(TheRegistries(), intent, quality) = q;
}

RenderVideoQuality GetMostRecentRenderedQuality(pkRenderIntent intent,
                                                moxmediatypes::RenderQuality quality) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::GetMostRecentRenderedQuality");
  // The return value is copied before the lock is destroyed, so a setter on another thread cannot
  // change it halfway.
  return Slot(TheRegistries(), intent, quality);
}

void SetMostRecentLocalRenderContext(const pkRenderContext& context) {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::SetMostRecentLocalRenderContext");
  TheRegistries().localRenderContext = context;
}

pkRenderContext GetMostRecentLocalRenderContext() {
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::GetMostRecentLocalRenderContext");
  return TheRegistries().localRenderContext;
}

// Touches no registry and takes no lock. The id is built from the two Guids that the caller also
// gets back; rely on them only when the returned id is not empty.
ImmutableString GetMediaLocatorIDForFilePath(const std::u16string& filePath, Guid& documentID,
                                             Guid& contentState) {
  Olm::Result r = Ry::RyFoundation::GetDocumentIDAndContentStateFromPath(filePath, false,
                                                                         documentID, contentState);
  if (r < 0) return ImmutableString();
  return ZelCL::IZelCMediaLocator::CreateMediaLocatorID(documentID, contentState);
}

void ResetRegistriesForTesting() {
  Registries fresh;
  moxcore::threads::RecursiveMutexLock lock(RegistryMutex(),
                                            "ZelMedia::Utils::ResetRegistriesForTesting");
  // After the swap fresh holds the old contents. It is declared before the lock and so outlives
  // it, which lets the old entries be destroyed with the mutex already free.
  std::swap(TheRegistries(), fresh);
  lock.Unlock();
}

}  // namespace ZelMedia::Utils
