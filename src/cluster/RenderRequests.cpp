/*
 * Turns the render request records into variant objects with fixed keys, and reads the video
 * quality back from one. Nested records such as the source, quality and context are handed whole
 * to AddToObject, and the VariantTraits specializations in the headers tie each type to its own
 * serializer. The empty functions at the end supply only addresses and parameter types for
 * building calls.
 */
#include "cluster/RenderRequests.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;

VariantPtr SerializeRenderVideoQuality(const RenderVideoQuality& q) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "render", q.render);
  AddEnumToObject(o, "compression", q.compression);
  AddToObject(o, "w", q.w);
  AddToObject(o, "h", q.h);
  return o;
}

RenderVideoQuality DeserializeRenderVideoQuality(const Variant& object) {
  ObjectRef o(object);
  RenderVideoQuality q;
  GetEnumInObject(o, "render", q.render);
  GetEnumInObject(o, "compression", q.compression);
  GetEnumInObject(o, "w", q.w);
  GetEnumInObject(o, "h", q.h);
  return q;
}

RenderVideoQuality GetRenderVideoQualityInObject(ObjectRef object, const std::string& key) {
  RenderVideoQuality q;
  // An absent key leaves the defaults, but a present object is read member by member: {"render":
  // 2} gives {2, 0, 0, 0}, while no key at all gives {4, 32, 0, 0}.
  GetOptionalInObject(object, key, q);
  return q;
}

VariantPtr SerializeRenderContext(const pkRenderContext& context) {
  VariantPtr o = ms::MakeObject();
  AddEnumToObject(o, "intent", context.intent);
  AddToObject(o, "ratio", context.ratio);
  AddToObject(o, "rate", context.rate);
  return o;
}

// The id and frame are both Guids, and ft and pr are both 32-bit integers, so the compiler does
// not catch a swapped pair.
ZelMediaRenderVideoFrameRequest::ZelMediaRenderVideoFrameRequest(
    const moxcore::utility::Guid& i, const RenderableSourceIdentifier& s, uint32_t sg,
    moxmediatypes::TickTime t, moxmediatypes::PixelFormat pf, moxmediatypes::PixelAspectRatio p,
    int32_t ft, const RenderVideoQuality& q, const moxcore::utility::Guid& frame, Priority pr,
    const pkRenderContext& c)
    : id(i),
      source(s),
      streamgroup(sg),
      time(t),
      pixelformat(pf),
      par(p),
      fieldtype(ft),
      quality(q),
      frameID(frame),
      priority(pr),
      context(c) {}

VariantPtr SerializeRenderVideoFrameRequest(const ZelMediaRenderVideoFrameRequest& r) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "source", r.source);
  // The source may carry a stream group of its own; this key comes from the request's field, and
  // neither is derived from the other.
  AddToObject(o, "streamgroup", r.streamgroup);
  AddToObject(o, "id", r.id);
  AddToObject(o, "time", r.time);
  AddToObject(o, "pixelformat", r.pixelformat);
  AddToObject(o, "par", r.par);
  AddToObject(o, "fieldtype", r.fieldtype);
  AddToObject(o, "quality", r.quality);
  AddToObject(o, "frameID", r.frameID);
  AddToObject(o, "priority", static_cast<int32_t>(r.priority));
  AddToObject(o, "context", r.context);
  return o;
}

VariantPtr SerializeRenderVideoFrameRequest(const ZelMediaRenderVideoFrameRequestEx& r) {
  VariantPtr o = ms::MakeObject();
  // The whole request is nested under one key, so the range starts at request.time and ends at the
  // outer timeEnd.
  AddToObject(o, "request", r.request);
  // The cast makes the unsigned value signed, so one above 2147483647 would be written as
  // negative.
  AddEnumToObject(o, "client", static_cast<int32_t>(r.client));
  AddToObject(o, "timeEnd", r.timeEnd);
  return o;
}

// Serves as the value half of each blockMap entry; the block's index is the map key and is not
// repeated in this object.
VariantPtr SerializeAudioBlock(const ZelMediaAudioBlock& b) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "id", b.id);
  AddToObject(o, "time", b.time);
  return o;
}

VariantPtr SerializePrefetchAudioRequest(const ZelMediaPrefetchAudioRequest& r) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "source", r.source);
  AddToObject(o, "streamgroup", r.streamgroup);
  AddToObject(o, "id", r.id);
  AddToObject(o, "rate", r.rate);
  AddToObject(o, "channelLayout", r.channelLayout);
  // [[index, block], ...] in ascending index: the map's own order.
  AddToObject(o, "blockMap", r.blockMap);
  AddToObject(o, "samplesPerBuffer", r.samplesPerBuffer);
  AddToObject(o, "priority", static_cast<int32_t>(r.priority));
  return o;
}

// The bodies are empty, but definitions are needed because the addresses are taken. BuildCall
// matches its arguments against these parameter lists, so changing one, here and in the header,
// changes what its call carries.
void PreflightSource(const RenderableSourceIdentifier&, const moxcore::utility::Guid&) {}
void GetGOPIndex(const RenderableSourceIdentifier&, const moxcore::utility::Guid&) {}
void QualityOfService(const ZelMediaQualityOfService&) {}
void RenderVideo(const ZelMediaRenderVideoFrameRequest&) {}
void RenderVideoEx(const ZelMediaRenderVideoFrameRequestEx&) {}
void CancelRenderVideo(const moxcore::utility::Guid&) {}
void PrefetchAudio(const ZelMediaPrefetchAudioRequest&) {}

}  // namespace ZelMediaProtocol
