#pragma once
// Readers of the records a render node receives, of what the node acts on;
// the library only writes them. A render record with a member of the wrong
// kind raises boost::bad_any_cast; the connection record is read leniently,
// since tests send it malformed on purpose and look at what arrived.
#include <cstdint>
#include <map>
#include <string>

#include "cluster/RenderRequests.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"

namespace zeltest {

namespace zp = ZelMediaProtocol;

inline pkRenderContext ReadRenderContext(const moxcore::serialization::VariantPtr& v) {
  pkRenderContext c;
  zp::ObjectRef o(v);
  zp::GetEnumInObject(o, "intent", c.intent);
  // The library only writes doubles; a number of another kind raises.
  for (auto [key, out] : {std::pair{"ratio", &c.ratio}, std::pair{"rate", &c.rate}})
    if (auto m = moxcore::serialization::GetVariantInObject(o.Get(), key))
      *out = boost::any_cast<double>(*m);
  return c;
}

inline zp::ZelMediaRenderVideoFrameRequest ReadRenderVideoFrameRequest(
    const moxcore::serialization::VariantPtr& v) {
  zp::ObjectRef o(v);
  zp::ZelMediaRenderVideoFrameRequest r;
  zp::GetGuidInObject(o, "id", r.id);
  zp::GetInObject(o, "source", r.source);
  zp::GetEnumInObject(o, "streamgroup", r.streamgroup);
  zp::GetOptionalInObject(o, "time", r.time);
  zp::GetOptionalInObject(o, "pixelformat", r.pixelformat);
  zp::GetOptionalInObject(o, "par", r.par);
  zp::GetEnumInObject(o, "fieldtype", r.fieldtype);
  r.quality = zp::GetRenderVideoQualityInObject(o, "quality");
  zp::GetGuidInObject(o, "frameID", r.frameID);
  zp::GetEnumInObject(o, "priority", r.priority);
  if (auto c = moxcore::serialization::GetVariantInObject(o.Get(), "context"))
    r.context = ReadRenderContext(c);
  return r;
}

inline zp::ZelMediaRenderVideoFrameRequestEx ReadRenderVideoFrameRequestEx(
    const moxcore::serialization::VariantPtr& v) {
  zp::ObjectRef o(v);
  zp::ZelMediaRenderVideoFrameRequestEx r;
  if (auto inner = moxcore::serialization::GetVariantInObject(o.Get(), "request"))
    r.request = ReadRenderVideoFrameRequest(inner);
  zp::GetEnumInObject(o, "client", r.client);
  zp::GetOptionalInObject(o, "timeEnd", r.timeEnd);
  return r;
}

inline zp::ZelMediaPrefetchAudioRequest ReadPrefetchAudioRequest(
    const moxcore::serialization::VariantPtr& v) {
  namespace ser = moxcore::serialization;
  zp::ObjectRef o(v);
  zp::ZelMediaPrefetchAudioRequest r;
  zp::GetInObject(o, "source", r.source);
  if (auto layout = ser::GetVariantInObject(o.Get(), "channelLayout"))
    for (const auto& channel : ser::AsArray(*layout)) {
      moxmediatypes::AudioChannelDescription d;
      zp::GetEnumInObject(channel, "channellabel", d.channelLabel);
      r.channelLayout.push_back(d);
    }
  if (auto map = ser::GetVariantInObject(o.Get(), "blockMap")) {
    for (const auto& entry : ser::AsArray(*map)) {
      const auto& pair = zp::detail::AsPairArray(*entry);
      uint32_t index = 0;
      zp::FromVariant(*pair[0], index);
      zp::ZelMediaAudioBlock block;
      zp::GetGuidInObject(pair[1], "id", block.id);
      zp::GetOptionalInObject(pair[1], "time", block.time);
      r.blockMap[index] = block;
    }
  }
  zp::GetEnumInObject(o, "samplesPerBuffer", r.samplesPerBuffer);
  zp::GetGuidInObject(o, "id", r.id);
  zp::GetEnumInObject(o, "streamgroup", r.streamgroup);
  zp::GetEnumInObject(o, "priority", r.priority);
  return r;
}

// A ConnectToServer argument as it arrived: each expected member as sent
// (absent ones are missing from `members`), and what a node takes from them.
struct ConnectToServerRequest {
  static constexpr const char* kKeys[] = {"renderNodeUID", "clientID", "version", "rateLimit"};
  std::map<std::string, moxcore::serialization::VariantPtr> members;
  size_t keyCount = 0;  // every member of the object, expected or not
  bool isObject = false;
  moxcore::utility::Guid renderNodeUID, clientID;  // null unless sent as text
  uint64_t version = 0;                            // 0 unless sent as an integer
  double rateLimit = 0;                            // 0 unless sent as a double
};

// Never raises.
inline ConnectToServerRequest ReadConnectToServerRequest(
    const moxcore::serialization::VariantPtr& v) {
  namespace ser = moxcore::serialization;
  ConnectToServerRequest r;
  if (!v || !ser::IsObject(*v)) return r;
  r.isObject = true;
  r.keyCount = ser::AsObject(*v).size();
  for (const char* key : ConnectToServerRequest::kKeys)
    if (auto m = ser::GetVariantInObject(v, key)) r.members[key] = m;
  auto text = [&](const char* key) {
    auto it = r.members.find(key);
    return it != r.members.end() && it->second->type() == typeid(std::string)
               ? moxcore::utility::Guid(boost::any_cast<std::string>(*it->second))
               : moxcore::utility::Guid();
  };
  r.renderNodeUID = text("renderNodeUID");
  r.clientID = text("clientID");
  if (auto it = r.members.find("version");
      it != r.members.end() &&
      (it->second->type() == typeid(uint64_t) || it->second->type() == typeid(int64_t)))
    r.version = ser::GetUInt64(*it->second);
  if (auto it = r.members.find("rateLimit");
      it != r.members.end() && it->second->type() == typeid(double))
    r.rateLimit = boost::any_cast<double>(*it->second);
  return r;
}

}  // namespace zeltest
