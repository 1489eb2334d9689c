#pragma once
// The request side of the render protocol: the argument records of the
// render, render-range, prefetch, cancel, preflight and GOP-index calls, the
// render quality shared with the response headers, and the call builders.
// This library writes the requests; the render node reads them.
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "Export.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/WireEncoding.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "pk/pkRenderContext.h"

namespace ZelMediaProtocol {

// Request priority, chosen by the sending source and carried unchanged.
using Priority = int32_t;

struct ZELMEDIA_EXPORT RenderVideoQuality {
  int32_t render = 4;
  int32_t compression = 32;  // an enumeration on the wire
  int32_t w = 0;
  int32_t h = 0;

  RenderVideoQuality() = default;
  RenderVideoQuality(int32_t r, int32_t c, int32_t width, int32_t height)
      : render(r), compression(c), w(width), h(height) {}
};

inline bool operator==(const RenderVideoQuality& a, const RenderVideoQuality& b) {
  return a.render == b.render && a.compression == b.compression && a.w == b.w && a.h == b.h;
}
inline bool operator!=(const RenderVideoQuality& a, const RenderVideoQuality& b) {
  return !(a == b);
}

// {"render", "compression", "w", "h"}, always all four.
VariantPtr SerializeRenderVideoQuality(const RenderVideoQuality& q);
// An object read plainly: an absent member reads 0, not the default.
RenderVideoQuality DeserializeRenderVideoQuality(const Variant& object);
// Under a key of an enclosing object: the default {4, 32, 0, 0} when absent.
RenderVideoQuality GetRenderVideoQualityInObject(ObjectRef object, const std::string& key);

// {"intent", "ratio", "rate"}.
VariantPtr SerializeRenderContext(const pkRenderContext& context);

struct ZELMEDIA_EXPORT ZelMediaRenderVideoFrameRequest {
  moxcore::utility::Guid id;
  RenderableSourceIdentifier source;
  uint32_t streamgroup = 0;
  moxmediatypes::TickTime time;
  moxmediatypes::PixelFormat pixelformat;
  moxmediatypes::PixelAspectRatio par;
  int32_t fieldtype = 0;
  RenderVideoQuality quality;
  moxcore::utility::Guid frameID;  // the frame, or the GOP, asked for
  Priority priority = 0;
  pkRenderContext context;

  ZelMediaRenderVideoFrameRequest() = default;
  ZelMediaRenderVideoFrameRequest(
      const moxcore::utility::Guid& id, const RenderableSourceIdentifier& source,
      uint32_t streamgroup, moxmediatypes::TickTime time, moxmediatypes::PixelFormat pixelformat,
      moxmediatypes::PixelAspectRatio par, int32_t fieldtype, const RenderVideoQuality& quality,
      const moxcore::utility::Guid& frameID, Priority priority, const pkRenderContext& context);
};

// A range of frames, in practice one GOP: request.time is its start,
// request.frameID its Guid, timeEnd its end, and client 0.
struct ZELMEDIA_EXPORT ZelMediaRenderVideoFrameRequestEx {
  ZelMediaRenderVideoFrameRequest request;
  uint32_t client = 0;  // an enumeration on the wire
  moxmediatypes::TickTime timeEnd;

  ZelMediaRenderVideoFrameRequestEx() = default;
  ZelMediaRenderVideoFrameRequestEx(const ZelMediaRenderVideoFrameRequest& r, uint32_t c,
                                    moxmediatypes::TickTime end = moxmediatypes::TickTime())
      : request(r), client(c), timeEnd(end) {}
};

// One block of a prefetch; the block comes back on the audio session under its id.
struct ZELMEDIA_EXPORT ZelMediaAudioBlock {
  moxmediatypes::TickTime time;  // start of the block
  moxcore::utility::Guid id;

  ZelMediaAudioBlock() = default;
  ZelMediaAudioBlock(moxmediatypes::TickTime t, const moxcore::utility::Guid& i) : time(t), id(i) {}
};

struct ZELMEDIA_EXPORT ZelMediaPrefetchAudioRequest {
  RenderableSourceIdentifier source;
  moxmediatypes::FrameRate rate;
  std::vector<moxmediatypes::AudioChannelDescription> channelLayout;
  std::map<uint32_t, ZelMediaAudioBlock> blockMap;  // by block index
  uint32_t samplesPerBuffer = 0;
  moxcore::utility::Guid id;
  uint32_t streamgroup = 0;
  Priority priority = 0;
};

// Writers; each always writes every key of its record.
VariantPtr SerializeRenderVideoFrameRequest(const ZelMediaRenderVideoFrameRequest& r);
VariantPtr SerializeRenderVideoFrameRequest(const ZelMediaRenderVideoFrameRequestEx& r);
VariantPtr SerializeAudioBlock(const ZelMediaAudioBlock& b);
VariantPtr SerializePrefetchAudioRequest(const ZelMediaPrefetchAudioRequest& r);

template <>
struct VariantTraits<RenderVideoQuality> {
  static VariantPtr ToVariant(const RenderVideoQuality& v) {
    return SerializeRenderVideoQuality(v);
  }
  static void FromVariant(const Variant& v, RenderVideoQuality& out) {
    out = DeserializeRenderVideoQuality(v);
  }
};
template <>
struct VariantTraits<pkRenderContext> {
  static VariantPtr ToVariant(const pkRenderContext& v) { return SerializeRenderContext(v); }
};
template <>
struct VariantTraits<ZelMediaRenderVideoFrameRequest> {
  static VariantPtr ToVariant(const ZelMediaRenderVideoFrameRequest& v) {
    return SerializeRenderVideoFrameRequest(v);
  }
};
template <>
struct VariantTraits<ZelMediaRenderVideoFrameRequestEx> {
  static VariantPtr ToVariant(const ZelMediaRenderVideoFrameRequestEx& v) {
    return SerializeRenderVideoFrameRequest(v);
  }
};
template <>
struct VariantTraits<ZelMediaAudioBlock> {
  static VariantPtr ToVariant(const ZelMediaAudioBlock& v) { return SerializeAudioBlock(v); }
};
template <>
struct VariantTraits<ZelMediaPrefetchAudioRequest> {
  static VariantPtr ToVariant(const ZelMediaPrefetchAudioRequest& v) {
    return SerializePrefetchAudioRequest(v);
  }
};

// Signature functions: never called. Their addresses are type tags that pick
// the argument types of a call builder and of the RPC handlers.
ZELMEDIA_EXPORT void PreflightSource(const RenderableSourceIdentifier& source,
                                     const moxcore::utility::Guid& requestID);
ZELMEDIA_EXPORT void GetGOPIndex(const RenderableSourceIdentifier& source,
                                 const moxcore::utility::Guid& requestID);
ZELMEDIA_EXPORT void QualityOfService(const ZelMediaQualityOfService& report);
ZELMEDIA_EXPORT void RenderVideo(const ZelMediaRenderVideoFrameRequest& request);
ZELMEDIA_EXPORT void RenderVideoEx(const ZelMediaRenderVideoFrameRequestEx& request);
ZELMEDIA_EXPORT void CancelRenderVideo(const moxcore::utility::Guid& requestID);
ZELMEDIA_EXPORT void PrefetchAudio(const ZelMediaPrefetchAudioRequest& request);

// The call object {"method", "params": [arguments in order]} for the RPC
// client. The signature tag only selects the argument types:
//   BuildCall<Guid>(call, kZelMediaMarshalRequest_CancelRenderVideo, &CancelRenderVideo, id);
template <class... Args>
void BuildCall(VariantPtr& outCall, const char* method, void (*signature)(const Args&...),
               const std::type_identity_t<Args>&... args) {
  (void)signature;
  outCall = moxcore::serialization::BuildCall(method, MakeArgumentArray<Args...>(args...));
}
template <class... Args>
VariantPtr BuildCall(const char* method, void (*signature)(const Args&...),
                     const std::type_identity_t<Args>&... args) {
  VariantPtr call;
  BuildCall<Args...>(call, method, signature, args...);
  return call;
}

}  // namespace ZelMediaProtocol
