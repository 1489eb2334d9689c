// The host-interface slots that report the source's stream descriptions,
// answer a constant or forward, and the class operations the media info uses.
#include "source/HostSourceFormats.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

namespace P = ZelMediaProtocol;
using moxcore::utility::Guid;

namespace {
// The one answer both unsupported video request slots give.
constexpr Olm::Result kResultUnsupportedRequest = Olm::MakeResult(0xA00F000Cu);
}  // namespace

// ---------------------------------------------------------------------------
// Kw::ISource

Olm::Result ZelMediaSource::GetDuration(TickTime& out) {
  // A still reports the fixed still image duration and mDuration is not consulted. That branch
  // returns before the source lock is taken.
  uint32_t still = 0;
  IsStillImage(still);
  if (still) {
    out = GetStillImageDuration();
    return Olm::kSuccess;
  }
  // mDuration is read under the source lock, unlike the stream descriptions, which the getters
  // here read without it.
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetDuration");
  out = mDuration;
  return Olm::kSuccess;
}

// Gives exactly 0 or 1, matching DescribeVideo, which accepts only 1 as a still.
Olm::Result ZelMediaSource::IsStillImage(uint32_t& out) {
  out = mVideoStreamDescription.mIsStill ? 1 : 0;
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Tn::IVideoSource

Kw::Rect ZelMediaSource::GetVideoFrameRect() {
  // The description has its own rectangle type, so the edges are carried over one by one.
  const VideoFrameRect& r = mVideoStreamDescription.mVideoFrameRect;
  return Kw::Rect{r.mLeft, r.mTop, r.mRight, r.mBottom};
}
moxmediatypes::PixelAspectRatio ZelMediaSource::GetPixelAspectRatio() {
  return mVideoStreamDescription.mPixelAspectRatio;
}
bool ZelMediaSource::GetPARUncertain() { return mVideoStreamDescription.mPARUncertain; }
uint32_t ZelMediaSource::GetFieldType() {
  // The description stores the value signed and the host interface wants it unsigned; the cast
  // keeps the bits.
  return static_cast<uint32_t>(mVideoStreamDescription.mFieldType);
}
bool ZelMediaSource::GetFieldTypeUncertain() { return mVideoStreamDescription.mFieldTypeUncertain; }
uint32_t ZelMediaSource::GetFrameAlphaType() { return mVideoStreamDescription.mFrameAlphaType; }
bool ZelMediaSource::GetIsFrameAlphaInverted() {
  return mVideoStreamDescription.mIsFrameAlphaInverted;
}
bool ZelMediaSource::GetIsFrameAlphaIgnored() {
  return mVideoStreamDescription.mIsFrameAlphaIgnored;
}
Olm::Result ZelMediaSource::GetOriginalAlphaMatteColor(uint32_t& color) {
  const AlphaMatteColor& c = mVideoStreamDescription.mOriginalAlphaMatteColor;
  // Red goes in the lowest byte: red 1, green 2, blue 3 and reserved 4 give 0x04030201. Each byte
  // is widened before its shift, because a reserved value of 255 shifted by 24 would not fit a
  // signed int.
  color = uint32_t(c.mRed) | (uint32_t(c.mGreen) << 8) | (uint32_t(c.mBlue) << 16) |
          (uint32_t(c.mReserved) << 24);
  return Olm::kSuccess;
}
bool ZelMediaSource::GetAlphaInfoUncertain() { return mVideoStreamDescription.mAlphaInfoUncertain; }

// Offers the formats held in mRemotePixelFormats, copied under the lock so that the list cannot
// change during the copy.
Olm::Result ZelMediaSource::GetSupportedPixelTypes(std::vector<moxmediatypes::PixelFormat>& out) {
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::GetSupportedPixelTypes");
    out = mRemotePixelFormats;
  }
  // The host gets at least one format: with no remote formats known, the default is the sole
  // entry.
  if (out.empty()) out.push_back(GetDefaultPixelFormat());
  return Olm::kSuccess;
}

bool ZelMediaSource::GetIsNumberedStills() { return mVideoStreamDescription.mIsNumberedStills; }
uint32_t ZelMediaSource::GetCodecType() { return mVideoStreamDescription.mCodecType; }
Olm::Result ZelMediaSource::GetVideoCodecDescription(std::u16string& out) {
  out = mVideoStreamDescription.mVideoCodecDescription;
  return Olm::kSuccess;
}
bool ZelMediaSource::GetIsContinuousTime() { return mVideoStreamDescription.mIsContinuousTime; }

// Refuses the request whatever its arguments. The reference was passed by value, and this slot's
// hold on it is released before returning.
Olm::Result ZelMediaSource::UnsupportedVideoRequestA(int64_t, int64_t, int64_t, int64_t,
                                                     Olm::InterfaceRef<Olm::OlmUnknown> ref) {
  ref.Reset();
  return kResultUnsupportedRequest;
}
// Goes through the first slot, so both refuse in the same way.
Olm::Result ZelMediaSource::UnsupportedVideoRequestB(int64_t a, int64_t b, int64_t c, int64_t d,
                                                     Olm::InterfaceRef<Olm::OlmUnknown> ref) {
  return UnsupportedVideoRequestA(a, b, c, d, std::move(ref));
}

// The unnamed integer is dropped and has no influence on the frame; everything else goes to
// GetVideoFrame unchanged.
Olm::Result ZelMediaSource::GetVideoFrameForwarded(TickTime time, const Tn::FrameFormat& format,
                                                   const Kw::BinaryData& importerPrefs, int64_t,
                                                   bool cacheOnly,
                                                   Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  return GetVideoFrame(time, format, importerPrefs, cacheOnly, frame);
}

bool ZelMediaSource::GetHasFields() { return mVideoStreamDescription.mHasFields; }
bool ZelMediaSource::GetCanRemovePulldown() { return mVideoStreamDescription.mCanRemovePulldown; }
uint32_t ZelMediaSource::GetPulldownCadence() {
  return static_cast<uint32_t>(mVideoStreamDescription.mPulldownCadence);
}
moxmediatypes::TickTime ZelMediaSource::GetPosterFrameTime() {
  return mVideoStreamDescription.mPosterFrameTime;
}

Olm::Result ZelMediaSource::SelectBestFrameFormat(int64_t, Tn::FrameFormat& format) {
  // Works on a copy of the remote formats, so the choice itself is made with the source lock
  // released.
  std::vector<moxmediatypes::PixelFormat> remote;
  {
    SourceLock lock(*this, "ZelMedia::ZelMediaSource::SelectBestFrameFormat");
    remote = mRemotePixelFormats;
  }
  // The namespace is needed: inside the class the plain name would find this method and not the
  // free function.
  return ZelMedia::SelectBestFrameFormat(format, mVideoStreamDescription, remote,
                                         GetDefaultPixelFormat());
}

Olm::Result ZelMediaSource::GetVideoFrameIdentifierForwarded(Guid& out, TickTime time,
                                                             const Tn::FrameFormat& format,
                                                             const Kw::BinaryData& importerPrefs) {
  return GetVideoFrameIdentifier(out, time, format, importerPrefs);
}
// The identifier depends on the source, time, format and importer preferences. CancelAsyncIO and
// ContinueWaitingForPrefetch build it from the same inputs, which is how they find the render for
// a request.
Olm::Result ZelMediaSource::GetVideoFrameIdentifier(Guid& out, TickTime time,
                                                    const Tn::FrameFormat& format,
                                                    const Kw::BinaryData& importerPrefs) {
  out = GetIdentifierForSourceVideo(GetRenderableSourceIdentifier(), time, format, importerPrefs);
  return Olm::kSuccess;
}
Olm::Result ZelMediaSource::GetNullVideoIdentifier(Guid& out) {
  // A default Guid is null, the value that CancelAsyncIO also takes to mean that there is no
  // render.
  out = Guid();
  return Olm::kSuccess;
}

// Clears the flag and the whole array, then returns the same zeros that it wrote to out.
Tn::IVideoSource::EmptyVideoResult ZelMediaSource::GetEmptyVideoResult(EmptyVideoResult& out,
                                                                       int64_t, int64_t,
                                                                       bool& flag) {
  flag = false;
  out.fill(0);
  return out;
}

// ---------------------------------------------------------------------------
// Tn::IAsyncVideoSource

Olm::Result ZelMediaSource::RequestVideoFrameAsyncForwarded(TickTime time,
                                                            const Tn::FrameFormat& format,
                                                            const Kw::BinaryData& importerPrefs) {
  return RequestVideoFrameAsync(time, format, importerPrefs);
}
// Same effect as CancelAsyncIO; the host merely reaches it through another slot.
void ZelMediaSource::CancelAsyncIOForwarded(const TickTime& time, const Tn::FrameFormat& format,
                                            const Kw::BinaryData& importerPrefs) {
  CancelAsyncIO(time, format, importerPrefs);
}

// True as long as a render for this frame is pending. It turns false once the render leaves the
// pending map; a cancel removes it only when no other waiter is left on it.
bool ZelMediaSource::ContinueWaitingForPrefetch(TickTime time, const Tn::FrameFormat& format,
                                                int64_t, const Kw::BinaryData& importerPrefs) {
  Guid hash;
  // The identifier is computed before the lock is taken, so the lock covers just the lookup.
  GetVideoFrameIdentifier(hash, time, format, importerPrefs);
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::ContinueWaitingForPrefetch");
  return static_cast<bool>(FindPendingRenderByClientFrameHash(hash));
}

// ---------------------------------------------------------------------------
// Pk::IAudioSource

moxmediatypes::FrameRate ZelMediaSource::GetAudioFrameRate() {
  return mAudioStreamDescription.mAudioFrameRate;
}
// The host wants a single code here, so it is derived from the channel list on each call.
// GetAudioChannelDescriptions hands out the list itself.
int32_t ZelMediaSource::GetAudioChannelLayout() {
  return AudioChannelLayoutCode(mAudioStreamDescription.mAudioChannelLayout);
}
// Counted from the same list, so an empty layout reports zero channels.
uint32_t ZelMediaSource::GetNumAudioChannels() {
  return static_cast<uint32_t>(mAudioStreamDescription.mAudioChannelLayout.size());
}
Olm::Result ZelMediaSource::GetAudioChannelDescriptions(
    std::vector<moxmediatypes::AudioChannelDescription>& out) {
  out = mAudioStreamDescription.mAudioChannelLayout;
  return Olm::kSuccess;
}
// A stored -1, which the sequence description uses for an unknown type, comes out as 0xFFFFFFFF.
uint32_t ZelMediaSource::GetAudioSampleType() {
  return static_cast<uint32_t>(mAudioStreamDescription.mAudioSampleType);
}
// Zero is given both through out and as the return value.
uint64_t ZelMediaSource::GetEmptyAudioResult(uint64_t& out) {
  out = 0;
  return out;
}

// ---------------------------------------------------------------------------
// Class operations

void ZelMediaSource::SetImporterPrefs(const Kw::BinaryData& prefs) {
  // The lock is held from reading the old identifier to storing the new one, so no change made in
  // between can be lost. SetSourceIdentifierLocked relies on the caller holding it.
  SourceLock lock(*this, "ZelMedia::ZelMediaSource::SetImporterPrefs");
  const P::RenderableSourceIdentifier& id = mSourceIdentifier;
  // Only the preferences are replaced; production, version, asset, media locator and stream group
  // are carried over. The new identifier is complete before the call begins, which matters because
  // id refers to the member being replaced.
  SetSourceIdentifierLocked(P::RenderableSourceIdentifier(id.GetProduction(), id.GetVersion(),
                                                          id.GetAsset(), id.GetMediaLocatorID(),
                                                          prefs, id.GetStreamGroup()));
}

}  // namespace ZelMedia
