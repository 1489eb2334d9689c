/*
 * Declares one object that serves five interfaces over a single reference count and keeps a record
 * of what it was made for. Create is the way in: the constructor and destructor are private, so
 * objects live on the heap and end with their last Release. Basic audio calls go straight to the
 * wrapped source, while the others look for a further interface on it at each call. No locking is
 * done here, so calls from several threads reach the wrapped source as they come.
 */
#pragma once
// The host's audio source for one stream of an imported media: it answers
// through the source it wraps and remembers what it was made for.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "pk/AudioSource.h"

namespace Ry {

// The stream's duration and channels, which key the pool beside the
// arguments of Create. Until the host's audio and source interfaces carry
// getters for them, the caller hands them in.
struct AudioSourceShape {
  // Neither member is stored in the source: both go only into the pool key, and GetDuration asks
  // the wrapped source instead.
  moxmediatypes::TickTime duration;
  std::vector<moxmediatypes::AudioChannelDescription> channels;
};

// One override of AddRef, Release and the query methods serves the bases together, so a reference
// taken through one interface may be released through another. A new base also needs its own
// branch in QueryInterfaceNoAddRef, or nobody can ask for it.
class ImportedAudioSource final : public Kw::ISource,
                                  public Pk::IAudioSource,
                                  public Pk::IAsyncAudioSource,
                                  public Pk::IPeakAudioSource,
                                  public Olm::IWeakReferenceCapable {
 public:
  static const Olm::ClassID& kClassID;
  // The class identifier doubles as an interface identifier, and QueryInterfaceNoAddRef accepts it
  // beside the real interfaces.
  static const Olm::InterfaceID& IID() { return kClassID; }

  // Makes the source and enters it into the pool. A negative result leaves
  // out empty; a source that is empty or answers no audio interface is refused.
  static Olm::Result Create(
      const Olm::InterfaceRef<Pk::IAudioSource>& source, const Kw::BinaryData& importerPrefs,
      moxmediatypes::FrameRate audioFrameRate, Olm::InterfaceRef<Pk::IAudioSource>& out,
      const std::u16string& streamTitle, const moxcore::utility::Guid& contentState,
      const moxcore::utility::Guid& documentID, const std::string& hashText, uint64_t streamIndex,
      const std::string& stationText, bool flag, const AudioSourceShape& shape);
  // The same with the caller's text, which the importer keeps.
  static Olm::Result Create(const Olm::InterfaceRef<Pk::IAudioSource>& source,
                            const Kw::BinaryData& importerPrefs, const std::u16string& text,
                            moxmediatypes::FrameRate audioFrameRate,
                            Olm::InterfaceRef<Pk::IAudioSource>& out,
                            const std::u16string& streamTitle,
                            const moxcore::utility::Guid& contentState,
                            const moxcore::utility::Guid& documentID, const std::string& hashText,
                            uint64_t streamIndex, const std::string& stationText, bool flag,
                            const AudioSourceShape& shape);

  int32_t AddRef() override { return mOlmRefs.AddRef(); }
  int32_t Release() override;
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override;
  // The pointer comes without a reference, so it is good only while the caller holds one by other
  // means.
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override;
  // AddAudioSource takes this for its entry; a source that did not offer it would be left out of
  // the pool.
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }

  // The audio itself is the wrapped source's; interfaces it lacks answer
  // nothing.
  Olm::Result GetDuration(moxmediatypes::TickTime& out) override {
    // The reference in s lasts for this call only. When the interface is missing, out is left as
    // it was.
    auto s = Olm::InterfaceRef<Kw::ISource>::QueryFrom(mSource);
    return s ? s->GetDuration(out) : Olm::kResultUnsupported;
  }
  Olm::Result IsStillImage(uint32_t& out) override {
    auto s = Olm::InterfaceRef<Kw::ISource>::QueryFrom(mSource);
    return s ? s->IsStillImage(out) : Olm::kResultUnsupported;
  }
  // These direct calls need no null check: Make refuses an empty source, and mSource is not
  // changed afterwards.
  moxmediatypes::FrameRate GetAudioFrameRate() override { return mSource->GetAudioFrameRate(); }
  int32_t GetAudioChannelLayout() override { return mSource->GetAudioChannelLayout(); }
  uint32_t GetNumAudioChannels() override { return mSource->GetNumAudioChannels(); }
  Olm::Result GetAudioChannelDescriptions(
      std::vector<moxmediatypes::AudioChannelDescription>& out) override {
    return mSource->GetAudioChannelDescriptions(out);
  }
  uint32_t GetAudioSampleType() override { return mSource->GetAudioSampleType(); }
  Olm::Result GetAudio(int64_t ignored, Pk::AudioBuffer& out,
                       const moxmediatypes::TickTime& position) override {
    return mSource->GetAudio(ignored, out, position);
  }
  uint64_t GetEmptyAudioResult(uint64_t& out) override { return mSource->GetEmptyAudioResult(out); }
  void PrefetchAudio(const moxmediatypes::TickTime& time, uint32_t sampleCount) override {
    if (auto a = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource))
      a->PrefetchAudio(time, sampleCount);
  }
  Olm::Result GetPrefetchedAudioRenderThread(const moxmediatypes::TickTime& position,
                                             Pk::AudioBuffer& out) override {
    // Looked up on each call, on the render thread too. When the interface is missing, out is not
    // written and still holds the caller's earlier samples, so the result must be checked before
    // they are used.
    auto a = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource);
    return a ? a->GetPrefetchedAudioRenderThread(position, out) : Olm::kResultUnsupported;
  }
  Olm::Result GetPrefetchedAudio(const moxmediatypes::TickTime& position,
                                 Pk::AudioBuffer& out) override {
    auto a = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource);
    return a ? a->GetPrefetchedAudio(position, out) : Olm::kResultUnsupported;
  }
  Olm::InterfaceRef<Pk::IAudioWaveformBuffer> GetPeakAudio(int64_t ignored,
                                                           const moxmediatypes::TickTime& position,
                                                           const moxmediatypes::FrameRate& peakRate,
                                                           uint64_t count) override {
    auto p = Olm::InterfaceRef<Pk::IPeakAudioSource>::QueryFrom(mSource);
    return p ? p->GetPeakAudio(ignored, position, peakRate, count)
             : Olm::InterfaceRef<Pk::IAudioWaveformBuffer>();
  }

  // What it was made with.
  struct Arguments {
    // The order of these members is tied to the brace lists in the two Create overloads, which
    // fill them by position.
    Kw::BinaryData importerPrefs;
    // nullopt when made without a text, which stays distinct from an empty text.
    std::optional<std::u16string> text;
    moxmediatypes::FrameRate audioFrameRate;
    std::u16string streamTitle;
    moxcore::utility::Guid contentState;
    moxcore::utility::Guid documentID;
    std::string hashText;
    uint64_t streamIndex = 0;
    std::string stationText;
    bool flag = false;
  };
  // The pool compares copies taken when the source was added, so changing an argument later would
  // not move its entry.
  const Arguments& GetArguments() const { return mArguments; }
  const Olm::InterfaceRef<Pk::IAudioSource>& GetWrappedSource() const { return mSource; }

 private:
  ImportedAudioSource(Olm::InterfaceRef<Pk::IAudioSource> source, Arguments arguments);
  ~ImportedAudioSource() override = default;
  static Olm::Result Make(const Olm::InterfaceRef<Pk::IAudioSource>& source, Arguments arguments,
                          const AudioSourceShape& shape, Olm::InterfaceRef<Pk::IAudioSource>& out);

  Olm::ReferenceCount mOlmRefs;
  // A strong reference, so the wrapped source lives at least as long as this object. Declared
  // after the count, it is released before the count is destroyed.
  Olm::InterfaceRef<Pk::IAudioSource> mSource;
  Arguments mArguments;
};

}  // namespace Ry
