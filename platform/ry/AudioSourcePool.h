#pragma once
// The host's pool of audio sources made for imported streams: a second request
// for the same stream with the same settings gets the source already made.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kw/BinaryData.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "pk/AudioSource.h"

namespace Ry {

class AudioSourcePool {
 public:
  using Channels = std::vector<moxmediatypes::AudioChannelDescription>;
  using Ptr = std::shared_ptr<AudioSourcePool>;

  // The one pool of the process.
  static Ptr Create();

  // A pooled source made for exactly these seven, or empty. The pool holds
  // weak references only, so a source nobody uses is never found.
  Olm::InterfaceRef<Pk::IAudioSource> FindAudioSource(const moxcore::utility::Guid& documentID,
                                                      uint64_t streamIndex,
                                                      moxmediatypes::FrameRate audioFrameRate,
                                                      moxmediatypes::TickTime duration,
                                                      const moxcore::utility::Guid& contentState,
                                                      const Kw::BinaryData& importerPrefs,
                                                      const Channels& channels);
  // A later entry for the same seven replaces an earlier one. A source
  // without weak references is not pooled.
  void AddAudioSource(const moxcore::utility::Guid& documentID, uint64_t streamIndex,
                      moxmediatypes::FrameRate audioFrameRate, moxmediatypes::TickTime duration,
                      const moxcore::utility::Guid& contentState,
                      const Kw::BinaryData& importerPrefs, const Channels& channels,
                      const Olm::InterfaceRef<Pk::IAudioSource>& source);
  void ClearForTesting();
  // Entries whose source still lives.
  size_t LiveCountForTesting();

 private:
  struct Key {
    moxcore::utility::Guid documentID;
    uint64_t streamIndex = 0;
    moxmediatypes::FrameRate audioFrameRate;
    moxmediatypes::TickTime duration;
    moxcore::utility::Guid contentState;
    Kw::BinaryData importerPrefs;
    Channels channels;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    Olm::WeakReference source;
  };
  void PruneLocked();

  std::mutex mMutex;
  std::vector<Entry> mEntries;
};

}  // namespace Ry
