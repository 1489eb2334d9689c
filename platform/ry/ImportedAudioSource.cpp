/*
 * Builds a wrapper around an audio source, enters it into the process-wide pool and passes later
 * calls on to the wrapped source. Both Create overloads only pack their arguments for Make, which
 * does the construction and the pooling. Calls outside the basic audio interface first ask the
 * wrapped source for the interface they need, so what the wrapper can do depends on what it wraps.
 */
#include "ry/ImportedAudioSource.h"

#include "ry/AudioSourcePool.h"

namespace Ry {

namespace {
const Olm::ClassID kImportedAudioSourceClassID("9E4C27B3-51A8-4F0D-8C6E-2B7D3A9F1E05");
}

const Olm::ClassID& ImportedAudioSource::kClassID = kImportedAudioSourceClassID;

ImportedAudioSource::ImportedAudioSource(Olm::InterfaceRef<Pk::IAudioSource> source,
                                         Arguments arguments)
    : mSource(std::move(source)), mArguments(std::move(arguments)) {
  // Several bases lead to OlmUnknown, so the cast names the one that stands for the object;
  // QueryInterfaceNoAddRef answers OlmUnknown with the same one.
  mOlmRefs.SetObject(static_cast<Kw::ISource*>(this));
}

int32_t ImportedAudioSource::Release() {
  // The count is read into a local because mOlmRefs is gone once the object is deleted.
  int32_t n = mOlmRefs.Release();
  if (n == 0) delete this;
  return n;
}

Olm::Result ImportedAudioSource::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  // A reference is added only on success, since a caller has nothing to release after a failure.
  if (r == Olm::kSuccess) AddRef();
  return r;
}

// The result is untyped, so each branch must cast to the exact interface asked for: the bases sit
// at different addresses in the object, and a pointer to the wrong one would reach the wrong
// virtual methods. An unknown identifier sets out to null.
Olm::Result ImportedAudioSource::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (!out) return Olm::kResultFailure;
  if (iid == Kw::ISource::IID() || iid == Olm::OlmUnknown::IID())
    *out = static_cast<Kw::ISource*>(this);
  else if (iid == Pk::IAudioSource::IID())
    *out = static_cast<Pk::IAudioSource*>(this);
  else if (iid == Pk::IAsyncAudioSource::IID())
    *out = static_cast<Pk::IAsyncAudioSource*>(this);
  else if (iid == Pk::IPeakAudioSource::IID())
    *out = static_cast<Pk::IPeakAudioSource*>(this);
  else if (iid == Olm::IWeakReferenceCapable::IID())
    *out = static_cast<Olm::IWeakReferenceCapable*>(this);
  else if (iid == kClassID)
    *out = static_cast<Kw::ISource*>(this);
  else
    return *out = nullptr, Olm::kResultNoInterface;
  return Olm::kSuccess;
}

Olm::Result ImportedAudioSource::Make(const Olm::InterfaceRef<Pk::IAudioSource>& source,
                                      Arguments arguments, const AudioSourceShape& shape,
                                      Olm::InterfaceRef<Pk::IAudioSource>& out) {
  // source and out must be different references: if they were one, this reset would empty the
  // source and the next line would refuse it.
  out.Reset();
  if (!source) return Olm::kResultFailure;
  auto made = Olm::InterfaceRef<ImportedAudioSource>::Attach(
      new ImportedAudioSource(source, std::move(arguments)));
  // Read back from the new object because arguments was moved into it.
  const Arguments& a = made->GetArguments();
  Olm::InterfaceRef<Pk::IAudioSource> audio(static_cast<Pk::IAudioSource*>(made.Get()));
  // The title, the texts and the flag are not part of the key, so a source that differs only in
  // them replaces the earlier entry. The pool's entry is weak; the reference in audio, moved to
  // out, is what keeps the source alive for the caller.
  AudioSourcePool::Create()->AddAudioSource(a.documentID, a.streamIndex, a.audioFrameRate,
                                            shape.duration, a.contentState, a.importerPrefs,
                                            shape.channels, audio);
  out = std::move(audio);
  return Olm::kSuccess;
}

Olm::Result ImportedAudioSource::Create(
    const Olm::InterfaceRef<Pk::IAudioSource>& source, const Kw::BinaryData& importerPrefs,
    moxmediatypes::FrameRate audioFrameRate, Olm::InterfaceRef<Pk::IAudioSource>& out,
    const std::u16string& streamTitle, const moxcore::utility::Guid& contentState,
    const moxcore::utility::Guid& documentID, const std::string& hashText, uint64_t streamIndex,
    const std::string& stationText, bool flag, const AudioSourceShape& shape) {
  // Arguments is filled by position; hashText and stationText have the same type, so exchanging
  // them would still compile.
  return Make(source,
              {importerPrefs, std::nullopt, audioFrameRate, streamTitle, contentState, documentID,
               hashText, streamIndex, stationText, flag},
              shape, out);
}

Olm::Result ImportedAudioSource::Create(
    const Olm::InterfaceRef<Pk::IAudioSource>& source, const Kw::BinaryData& importerPrefs,
    const std::u16string& text, moxmediatypes::FrameRate audioFrameRate,
    Olm::InterfaceRef<Pk::IAudioSource>& out, const std::u16string& streamTitle,
    const moxcore::utility::Guid& contentState, const moxcore::utility::Guid& documentID,
    const std::string& hashText, uint64_t streamIndex, const std::string& stationText, bool flag,
    const AudioSourceShape& shape) {
  return Make(source,
              {importerPrefs, text, audioFrameRate, streamTitle, contentState, documentID, hashText,
               streamIndex, stationText, flag},
              shape, out);
}

Olm::Result ImportedAudioSource::GetDuration(moxmediatypes::TickTime& out) {
  auto source = Olm::InterfaceRef<Kw::ISource>::QueryFrom(mSource);
  return source ? source->GetDuration(out) : Olm::kResultUnsupported;
}

Olm::Result ImportedAudioSource::IsStillImage(uint32_t& out) {
  auto source = Olm::InterfaceRef<Kw::ISource>::QueryFrom(mSource);
  return source ? source->IsStillImage(out) : Olm::kResultUnsupported;
}

void ImportedAudioSource::PrefetchAudio(const moxmediatypes::TickTime& time, uint32_t sampleCount) {
  // Without the asynchronous interface the request is dropped silently, as there is no result to
  // report it through.
  if (auto source = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource))
    source->PrefetchAudio(time, sampleCount);
}

Olm::Result ImportedAudioSource::GetPrefetchedAudioRenderThread(
    const moxmediatypes::TickTime& position, Pk::AudioBuffer& out) {
  auto source = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource);
  return source ? source->GetPrefetchedAudioRenderThread(position, out) : Olm::kResultUnsupported;
}

Olm::Result ImportedAudioSource::GetPrefetchedAudio(const moxmediatypes::TickTime& position,
                                                    Pk::AudioBuffer& out) {
  auto source = Olm::InterfaceRef<Pk::IAsyncAudioSource>::QueryFrom(mSource);
  return source ? source->GetPrefetchedAudio(position, out) : Olm::kResultUnsupported;
}

Olm::InterfaceRef<Pk::IAudioWaveformBuffer> ImportedAudioSource::GetPeakAudio(
    int64_t ignored, const moxmediatypes::TickTime& position,
    const moxmediatypes::FrameRate& peakRate, uint64_t count) {
  // An empty answer can mean that the wrapped source has no peak interface, so callers must test
  // it before use.
  auto source = Olm::InterfaceRef<Pk::IPeakAudioSource>::QueryFrom(mSource);
  return source ? source->GetPeakAudio(ignored, position, peakRate, count)
                : Olm::InterfaceRef<Pk::IAudioWaveformBuffer>();
}

}  // namespace Ry
