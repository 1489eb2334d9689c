/*
 * Wraps a media info as a media whose streams lead back to the media info for their source.
 * CreateFileMedia builds a FileMedia; its GetMediaStream checks type and index and returns a new
 * FileMediaStream as an ISource. That object only stands for the stream: a caller queries it for
 * IStreamSourceProvider and calls GetStreamSource, and just then is CreateSource called on the
 * media info. Media and stream each hold their own reference to the media info, so a stream does
 * not need its media to stay alive.
 */
#include "tn/MediaFactory.h"

#include <new>
#include <utility>

namespace Tn {

const Olm::InterfaceID& IMediaStream::IID() {
  static const Olm::InterfaceID id("7F8451CE-D092-458E-B29B-E4E3E88B0916");
  return id;
}

const Olm::InterfaceID& IStreamSourceProvider::IID() {
  static const Olm::InterfaceID id("228373CE-7619-4BB3-9BF3-15832B224C68");
  return id;
}

namespace {

class FileMediaStream final : public Kw::ISource,
                              public IMediaStream,
                              public IStreamSourceProvider {
 public:
  FileMediaStream(Olm::InterfaceRef<IMediaInfo> mediaInfo, moxcore::utility::Guid mediaType,
                  uint64_t streamIndex)
      : mMediaInfo(std::move(mediaInfo)), mMediaType(mediaType), mStreamIndex(streamIndex) {
    // The bases each bring an OlmUnknown of their own, so the cast picks the ISource one, the same
    // that QueryInterfaceNoAddRef answers for OlmUnknown.
    mOlmRefs.SetObject(static_cast<Kw::ISource*>(this));
  }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    // The pointer leaves as void*, so each branch must cast to the exact interface asked for; the
    // bases lie at different addresses within the object.
    if (iid == Kw::ISource::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Kw::ISource*>(this);
    else if (iid == IMediaStream::IID())
      *out = static_cast<IMediaStream*>(this);
    else if (iid == IStreamSourceProvider::IID())
      *out = static_cast<IStreamSourceProvider*>(this);
    else
      return *out = nullptr, Olm::kResultNoInterface;
    return Olm::kSuccess;
  }

  // A stream is no source of its own: its source answers these.
  Olm::Result GetDuration(moxmediatypes::TickTime&) override { return Olm::kResultUnsupported; }
  Olm::Result IsStillImage(uint32_t&) override { return Olm::kResultUnsupported; }
  moxcore::utility::Guid GetMediaType() override { return mMediaType; }
  // The media info connects as it does for any host that asks it for a source.
  Olm::Result GetStreamSource(Olm::InterfaceRef<Kw::ISource>& out) override {
    // Each call asks the media info anew, with empty preferences and text, and passes its result
    // on unchanged.
    return mMediaInfo->CreateSource(mMediaType, mStreamIndex, Kw::BinaryData(), Olm::HostValue(),
                                    std::u16string(), out);
  }

 private:
  ~FileMediaStream() override = default;
  Olm::ReferenceCount mOlmRefs;
  Olm::InterfaceRef<IMediaInfo> mMediaInfo;
  moxcore::utility::Guid mMediaType;
  uint64_t mStreamIndex;
};

class FileMedia final : public IMedia {
 public:
  FileMedia(Olm::InterfaceRef<IMediaInfo> mediaInfo, Kw::BinaryData data)
      : mMediaInfo(std::move(mediaInfo)), mData(std::move(data)) {
    mOlmRefs.SetObject(this);
  }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == IMedia::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<IMedia*>(this);
    else
      return *out = nullptr, Olm::kResultNoInterface;
    return Olm::kSuccess;
  }

  void GetMediaInfoClassID(moxcore::utility::Guid& out) override { mMediaInfo->GetClassID(out); }
  Olm::InterfaceRef<IMediaInfo> GetMediaInfo() override { return mMediaInfo; }
  Kw::BinaryData GetMediaData() override { return mData; }
  Olm::InterfaceRef<Kw::ISource> GetMediaStream(const moxcore::utility::Guid& mediaType,
                                                uint64_t streamIndex) override {
    if (mediaType != Kw::kMediaType_Video && mediaType != Kw::kMediaType_Audio) return {};
    // Indexes count from 0: with one stream, index 0 passes and index 1 gives an empty reference,
    // since 1 <= 1.
    if (mMediaInfo->GetStreamCount(mediaType) <= static_cast<int64_t>(streamIndex)) return {};
    auto* stream = new (std::nothrow) FileMediaStream(mMediaInfo, mediaType, streamIndex);
    // A failed allocation leaves `stream` null, and the cast keeps it null.
    return Olm::InterfaceRef<Kw::ISource>::Attach(static_cast<Kw::ISource*>(stream));
  }

 private:
  ~FileMedia() override = default;
  Olm::ReferenceCount mOlmRefs;
  Olm::InterfaceRef<IMediaInfo> mMediaInfo;
  Kw::BinaryData mData;
};

}  // namespace

Olm::Result MediaFactory::CreateFileMedia(const Olm::InterfaceRef<IMediaInfo>& mediaInfo,
                                          const Kw::BinaryData& locatorData,
                                          const RequestParameters&, const moxmediatypes::FrameRate&,
                                          bool, bool, int32_t, int32_t,
                                          Olm::InterfaceRef<IMedia>& out) {
  // FileMedia calls through its media info unchecked, so an empty one is refused here.
  if (!mediaInfo) return Olm::kResultFailure;
  auto* media = new (std::nothrow) FileMedia(mediaInfo, locatorData);
  // `out` keeps its former value on this and the earlier failure.
  if (!media) return Olm::MakeResult(0xA00F0006u);
  out = Olm::InterfaceRef<IMedia>::Attach(media);
  return Olm::kSuccess;
}

}  // namespace Tn
