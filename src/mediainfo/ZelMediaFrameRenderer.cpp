/*
 * Opens one asset through the host's importer machinery and then sends frame requests straight to
 * the media source behind it. Initialize builds a chain from media info to file media to video
 * stream to video source and keeps the last two objects worth holding, the file media and the
 * video source. Later calls query that video source for IZelMediaSource each time and pass the
 * stored asset along with the request. Rendering and prefetching report a missing source as a
 * failed result, while the readiness and cancel calls throw, so Initialize has to succeed before
 * those are used.
 */
#include "mediainfo/ZelMediaFrameRenderer.h"

#include <new>

#include "mediainfo/ZelMediaPath.h"
#include "moxcore/trace/Trace.h"
#include "ry/ImporterFactory.h"
#include "source/ZelMediaUtils.h"
#include "tn/MediaFactory.h"

namespace ZelMedia {

namespace {

using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;

int64_t FrameNumber(const TickTime& time, const FrameRate& rate) {
  return time.ToFrame64(rate.GetTicksPerFrame());
}

}  // namespace

const Olm::InterfaceID& IZelMediaFrameRenderer::IID() {
  static const Olm::InterfaceID id("0C2523F6-13D7-49C8-9A78-264266801DA4");
  return id;
}

Olm::InterfaceRef<ZelMediaFrameRenderer> ZelMediaFrameRenderer::Create() {
  // The non-throwing new turns a failed allocation into a null pointer, and so into an empty
  // reference instead of an exception.
  return Olm::InterfaceRef<ZelMediaFrameRenderer>::Attach(new (std::nothrow)
                                                              ZelMediaFrameRenderer());
}

Olm::InterfaceRef<IZelMediaFrameRenderer> CreateZelMediaFrameRenderer() {
  return Olm::InterfaceRef<IZelMediaFrameRenderer>::QueryFrom(ZelMediaFrameRenderer::Create());
}

// Adds no reference, so the caller must take its own if it keeps the pointer. An unknown interface
// clears the output; a null output pointer fails before anything is written.
Olm::Result ZelMediaFrameRenderer::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) {
  if (!out) return Olm::kResultFailure;
  if (iid == IZelMediaFrameRenderer::IID() || iid == Olm::OlmUnknown::IID()) {
    *out = static_cast<IZelMediaFrameRenderer*>(this);
    return Olm::kSuccess;
  }
  *out = nullptr;
  return Olm::kResultNoInterface;
}

Olm::InterfaceRef<IZelMediaSource> ZelMediaFrameRenderer::Source() const {
  return Olm::InterfaceRef<IZelMediaSource>::QueryFrom(mVideoSource);
}

Olm::InterfaceRef<IZelMediaSource> ZelMediaFrameRenderer::SourceOrThrow() const {
  Olm::InterfaceRef<IZelMediaSource> source = Source();
  if (!source) throw Olm::NullInterfaceException();
  return source;
}

Olm::Result ZelMediaFrameRenderer::Initialize(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
    const moxcore::utility::ImmutableString& descriptionText, const FrameRate& frameRate,
    Olm::HostValue passThrough1, Olm::HostValue passThrough2, Olm::HostValue passThrough3) {
  // Dropping the old objects first means that a failed second Initialize cannot leave the renderer
  // drawing from the previous asset. mAsset already names the new one by then, but without a video
  // source RenderVideo and PrefetchVideo return failure.
  mVideoSource.Reset();
  mFileMedia.Reset();
  mAsset = identifier;

  // The described form even for a locator asset: the module then makes the
  // media info from this description, not from a registered locator.
  const std::u16string path = WriteDescribedSourceIdentifierPath({identifier, descriptionText});
  const Kw::BinaryData locatorData = identifier.GetLocatorData();
  const Tn::RequestParameters parameters;

  Olm::InterfaceRef<Ry::ImporterFactory> importer = Ry::ImporterFactory::Create();
  if (!importer) throw Olm::NullInterfaceException();
  Olm::InterfaceRef<Tn::IMediaInfo> mediaInfo;
  Olm::HostValue unused;
  Olm::Result result = importer->CreateMediaInfo(path, std::u16string(), frameRate, passThrough1,
                                                 passThrough2, passThrough3, locatorData,
                                                 parameters, mediaInfo, false, true, unused, false);
  if (Olm::ResultFailed(result)) return result;

  result = Tn::MediaFactory::CreateFileMedia(mediaInfo, locatorData, parameters, frameRate, false,
                                             true, -1, 0, mFileMedia);
  if (Olm::ResultFailed(result)) return result;

  // Only the first video stream, index 0, is used; media without one ends in a failed result.
  auto stream = Olm::InterfaceRef<Tn::IMediaStream>::QueryFrom(
      mFileMedia->GetMediaStream(Kw::kMediaType_Video, 0));
  if (!stream) return Olm::kResultFailure;
  auto provider = Olm::InterfaceRef<Tn::IStreamSourceProvider>::QueryFrom(stream);
  if (!provider) throw Olm::NullInterfaceException();
  Olm::InterfaceRef<Kw::ISource> source;
  provider->GetStreamSource(source);
  mVideoSource = Olm::InterfaceRef<Tn::IVideoSource>::QueryFrom(source);
  // This checks only that there is a video source. Whether it is one of ours shows later, when
  // Source() queries it for IZelMediaSource.
  return mVideoSource ? result : Olm::kResultFailure;
}

// True takes three things: the opened media info is one of ours, it is online, and the identifier
// registered for the hash has a valid version. The online test comes first, so offline media skips
// the lookup.
bool ZelMediaFrameRenderer::CanRenderCutlistHash(const moxcore::utility::Guid& cutlistHash) {
  Olm::InterfaceRef<Tn::IMediaInfo> mediaInfo = mFileMedia->GetMediaInfo();
  auto info = Olm::InterfaceRef<IZelMediaInfo>::QueryFrom(mediaInfo);
  if (!info || info->IsOffline()) return false;
  return Utils::GetRenderableSourceIdentifierForRegisteredCutlistHash(cutlistHash)
      .HasValidVersion();
}

bool ZelMediaFrameRenderer::IsSourceReady() { return SourceOrThrow()->IsSourceReady(); }

Olm::Result ZelMediaFrameRenderer::RenderVideo(
    const TickTime& time, const Tn::FrameFormat& format, const FrameRate& frameRate,
    const pkRenderContext& context, const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
    uint64_t clientContext, Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t* outRequestID) {
  Olm::InterfaceRef<IZelMediaSource> source = Source();
  if (!source) return Olm::kResultFailure;
  const int64_t number = FrameNumber(time, frameRate);
  MOX_TRACE("Zel.MediaFrameRenderer", 6,
            "RenderVideo(): initiating render for frame:" << number << " asset:" << mAsset);
  // The trace below reads the id after failures too, so it must be set and
  // must exist; a caller that wants none gets a local.
  uint32_t localID = 0;
  uint32_t* id = outRequestID ? outRequestID : &localID;
  *id = 0;
  Olm::Result result =
      source->RenderVideo(mAsset, time, format, context, client, clientContext, frame, id);
  // Any success code from the source is replaced by one of two: kFrameRendered if a frame came
  // back in the call, kFramePending if not. Failure codes pass through unchanged.
  if (Olm::ResultSucceeded(result)) result = frame ? kFrameRendered : kFramePending;
  MOX_TRACE(
      "Zel.MediaFrameRenderer", 6,
      "RenderVideo(): render request id:" << *id << " for frame:" << number << " asset:" << mAsset);
  return result;
}

Olm::Result ZelMediaFrameRenderer::PrefetchVideo(
    const TickTime& time, const Tn::FrameFormat& format, const FrameRate& frameRate,
    const pkRenderContext& context, const Olm::InterfaceRef<Ry::IRenderFrameClient>& client,
    uint64_t clientContext, uint32_t* outRequestID) {
  Olm::InterfaceRef<IZelMediaSource> source = Source();
  if (!source) return Olm::kResultFailure;
  const int64_t number = FrameNumber(time, frameRate);
  MOX_TRACE("Zel.MediaFrameRenderer", 6,
            "PrefetchVideo(): initiating render for frame:" << number << " asset:" << mAsset);
  uint32_t localID = 0;
  uint32_t* id = outRequestID ? outRequestID : &localID;
  *id = 0;
  Olm::Result result =
      source->PrefetchVideo(mAsset, time, format, context, client, clientContext, id);
  // A prefetch has no frame output, so every success is reported as pending, even if the source
  // had nothing left to do.
  if (Olm::ResultSucceeded(result)) result = kFramePending;
  MOX_TRACE("Zel.MediaFrameRenderer", 6,
            "PrefetchVideo(): render request id:" << *id << " for frame:" << number
                                                  << " asset:" << mAsset);
  return result;
}

void ZelMediaFrameRenderer::CancelAllRenders() { SourceOrThrow()->CancelAllRenders(); }

// Takes an ID that RenderVideo or PrefetchVideo wrote to outRequestID. The source receives the
// address of this call's own parameter, which is valid only until CancelOne returns.
void ZelMediaFrameRenderer::CancelRender(uint32_t requestID) {
  SourceOrThrow()->CancelOne(&requestID);
}

}  // namespace ZelMedia
