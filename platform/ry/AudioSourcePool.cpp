/*
 * Keeps a process-wide list that leads from seven values to a weakly held audio source, guarded by
 * one mutex. Looking up and adding lock separately, so two threads can both miss and both add; the
 * later entry then wins. Expired entries are dropped when the list is searched, added to or
 * counted, not at the moment a source dies.
 */
#include "ry/AudioSourcePool.h"

namespace Ry {

AudioSourcePool::Ptr AudioSourcePool::Create() {
  static const Ptr pool(new AudioSourcePool());
  return pool;
}

// Callers must hold mMutex: the list is changed without taking it here.
void AudioSourcePool::PruneLocked() {
  std::erase_if(mEntries, [](const Entry& e) { return e.source.IsExpired(); });
}

Olm::InterfaceRef<Pk::IAudioSource> AudioSourcePool::FindAudioSource(
    const moxcore::utility::Guid& documentID, uint64_t streamIndex,
    moxmediatypes::FrameRate audioFrameRate, moxmediatypes::TickTime duration,
    const moxcore::utility::Guid& contentState, const Kw::BinaryData& importerPrefs,
    const Channels& channels) {
  const Key key{documentID,   streamIndex,   audioFrameRate, duration,
                contentState, importerPrefs, channels};
  Olm::WeakReference found;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    PruneLocked();
    for (const Entry& e : mEntries) {
      if (e.key == key) {
        // The copy stays usable after the lock is gone, when another thread may erase the entry.
        // The first match is enough because AddAudioSource keeps keys unique.
        found = e.source;
        break;
      }
    }
  }
  // Resolved outside the lock: a source whose last reference goes here may
  // itself look into the pool while it is destroyed.
  return found.ResolveAs<Pk::IAudioSource>();
}

void AudioSourcePool::AddAudioSource(const moxcore::utility::Guid& documentID, uint64_t streamIndex,
                                     moxmediatypes::FrameRate audioFrameRate,
                                     moxmediatypes::TickTime duration,
                                     const moxcore::utility::Guid& contentState,
                                     const Kw::BinaryData& importerPrefs, const Channels& channels,
                                     const Olm::InterfaceRef<Pk::IAudioSource>& source) {
  // Asked for before the lock is taken, so this call into the source does not run under mMutex.
  auto weakCapable = Olm::InterfaceRef<Olm::IWeakReferenceCapable>::QueryFrom(source);
  if (!weakCapable) return;
  Entry entry{
      {documentID, streamIndex, audioFrameRate, duration, contentState, importerPrefs, channels},
      weakCapable->GetWeakReference()};
  std::lock_guard<std::mutex> lock(mMutex);
  PruneLocked();
  std::erase_if(mEntries, [&](const Entry& e) { return e.key == entry.key; });
  mEntries.push_back(std::move(entry));
}

void AudioSourcePool::ClearForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.clear();
}

size_t AudioSourcePool::LiveCountForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  PruneLocked();
  return mEntries.size();
}

}  // namespace Ry
