#pragma once
// What a render node reads of the render requests and what it sends back on
// its binary-transfer sessions: a DCT-compressed frame (whole or in parts), an
// H.264 GOP, the asset's GOP index in its binary form and PCMx audio blocks,
// each as a message made with the library's header writers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../cluster/records/BinaryMessageBuilder.h"
#include "../../support/TestFrames.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/RenderRequests.h"
#include "cluster/VideoGOPInfo.h"
#include "codec/ZelCodec.h"
#include "jd/Jd.h"
#include "moxcore/trace/Trace.h"

namespace zeltest {

namespace zp = ZelMediaProtocol;
namespace mt = moxmediatypes;

// Readers of the request records, of what the node acts on; the library only
// writes them. A member of the wrong kind raises boost::bad_any_cast.
inline zp::ZelMediaRenderVideoFrameRequest ReadRenderVideoFrameRequest(
    const moxcore::serialization::VariantPtr& v) {
  zp::ObjectRef o(v);
  zp::ZelMediaRenderVideoFrameRequest r;
  zp::GetGuidInObject(o, "id", r.id);
  zp::GetInObject(o, "source", r.source);
  zp::GetEnumInObject(o, "streamgroup", r.streamgroup);
  zp::GetOptionalInObject(o, "time", r.time);
  zp::GetOptionalInObject(o, "pixelformat", r.pixelformat);
  zp::GetEnumInObject(o, "fieldtype", r.fieldtype);
  r.quality = zp::GetRenderVideoQualityInObject(o, "quality");
  zp::GetGuidInObject(o, "frameID", r.frameID);
  zp::GetEnumInObject(o, "priority", r.priority);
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

// The node's report on a request it took.
inline zp::ZelMediaQualityOfService AcceptedReport(const moxcore::utility::Guid& request,
                                                   const zp::RenderableSourceIdentifier& source,
                                                   uint32_t type) {
  zp::ZelMediaQualityOfService q(request, 0, zp::kMediaOnlineStatus_Online, type);
  q.source = source;
  return q;
}

// Sizes the codecs are asked for when a request names none.
inline constexpr int32_t kDefaultWidth = 320;
inline constexpr int32_t kDefaultHeight = 180;
inline constexpr uint32_t kDCTQuality = 85;
inline constexpr uint32_t kAudioSampleRate = 48000;

inline std::pair<int32_t, int32_t> FrameSize(const zp::RenderVideoQuality& q) {
  auto clamp = [](int32_t v, int32_t fallback) { return v > 0 ? std::min(v, 4096) : fallback; };
  return {clamp(q.w, kDefaultWidth), clamp(q.h, kDefaultHeight)};
}

inline Olm::InterfaceRef<Kw::IVideoFrame> PatternFrame(mt::PixelFormat format, int32_t w, int32_t h,
                                                       uint32_t seed) {
  Olm::InterfaceRef<Kw::IVideoFrame> f;
  if (Jd::CreateVideoFrame(&f, format, uint32_t(w), uint32_t(h), mt::kPixelAspectRatio_Square,
                           false, false) < 0)
    return {};
  FillPattern(f, Pattern::ZonePlate, seed);
  return f;
}

// A compressed frame as the frame codecs read it; empty when coding failed.
inline std::vector<uint8_t> CompressedFrame(const zp::ZelMediaRenderVideoFrameRequest& r) {
  auto [w, h] = FrameSize(r.quality);
  auto frame = PatternFrame(mt::kPixelFormat_YUV420P_V12_8u, w, h, r.frameID.Data1());
  auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
  if (!frame || !codec) return {};
  ZelCodec::VideoFrameCompressionSettings s{0, kDCTQuality, 0, uint32_t(w), uint32_t(h)};
  std::vector<uint8_t> out(size_t(w) * h * 8 + 4096);
  uint32_t size = uint32_t(out.size());
  Olm::Result res = codec->CompressVideoFrame(frame, out.data(), &size, &s);
  if (res != Olm::kSuccess) {
    MOX_TRACE("RenderNodeSimulator", 5, "DCT compression failed: 0x" << std::hex << res);
    return {};
  }
  out.resize(size);
  return out;
}

// A GOP payload of frameCount frames from the choosing factory; empty on failure.
inline std::vector<uint8_t> CompressedGOP(const zp::ZelMediaRenderVideoFrameRequest& r,
                                          int32_t frameCount) {
  auto [w, h] = FrameSize(r.quality);
  ZelCodec::GOPSettings s{};
  s.frameRate = 30;
  s.gopSize = frameCount;
  s.bitRate = 2000000;
  s.quality = 80;
  s.width = w;
  s.height = h;
  s.pixelFormat = mt::kPixelFormat_YUV420P_V12_8u;
  s.pixelAspectRatio = mt::kPixelAspectRatio_Square;
  std::vector<uint8_t> payload(size_t(w) * h * 3 * size_t(frameCount) + (1 << 20));
  uint32_t device = 0;
  auto codec = ZelCodec::CreateVideoGOPCodec(&s);
  Olm::Result res =
      codec ? codec->CompressStart(payload.data(), uint32_t(payload.size()), &s, &device)
            : Olm::kResultFailure;
  if (res != Olm::kSuccess) {
    // A hardware encoder that found no device: the factory falls back now.
    MOX_TRACE("RenderNodeSimulator", 5, "GOP CompressStart failed: 0x" << std::hex << res);
    codec = ZelCodec::CreateVideoGOPCodec(&s);
    res = codec ? codec->CompressStart(payload.data(), uint32_t(payload.size()), &s, &device)
                : Olm::kResultFailure;
  }
  for (int32_t i = 0; res == Olm::kSuccess && i < frameCount; ++i) {
    auto frame = PatternFrame(s.pixelFormat, w, h, uint32_t(i + 1));
    res = frame ? codec->CompressFrame(frame) : Olm::kResultFailure;
  }
  uint32_t size = 0;
  if (res == Olm::kSuccess) res = codec->CompressFinish(&size);
  if (res != Olm::kSuccess) {
    MOX_TRACE("RenderNodeSimulator", 5, "GOP compression failed: 0x" << std::hex << res);
    return {};
  }
  payload.resize(size);
  return payload;
}

inline zp::ZelMediaVideoBinaryTransferResponseHeader VideoHeader(
    const zp::ZelMediaRenderVideoFrameRequest& r, const zp::FrameHashPairList& frames,
    const moxcore::utility::Guid& gop) {
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.id = r.id;
  c.mType = zp::kBinaryTransferSessionType_Video;
  c.qos = AcceptedReport(r.id, r.source, zp::ZelMediaQualityOfService::kTypeVideo);
  c.qos.frames = frames;
  auto [w, hgt] = FrameSize(r.quality);
  h.mRenderVideoResponseHeader.quality =
      zp::RenderVideoQuality(r.quality.render, r.quality.compression, w, hgt);
  h.mRenderVideoResponseHeader.frames = frames;
  h.mRenderVideoResponseHeader.mGOPIdentifier = gop;
  return h;
}

// A Guid of its own made from another, so answers are the same on every run.
inline moxcore::utility::Guid Derived(const moxcore::utility::Guid& from, uint32_t flip,
                                      uint16_t add) {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
  from.GuidToComponents(d1, d2, d3, d4);
  return moxcore::utility::Guid(d1 ^ flip, static_cast<uint16_t>(d2 + add), d3, d4);
}

// The remote hash of a frame: what the node's own render of it is known by.
inline moxcore::utility::Guid RemoteHash(const moxcore::utility::Guid& client, uint32_t index) {
  return Derived(client, 0x5A5A0000u + index, 0);
}

// One frame in `parts` messages (at least one); empty when coding failed.
inline std::vector<std::vector<uint8_t>> FrameAnswer(const zp::ZelMediaRenderVideoFrameRequest& r,
                                                     uint32_t parts) {
  auto payload = CompressedFrame(r);
  if (payload.empty()) return {};
  auto header = VideoHeader(r, {{r.frameID, RemoteHash(r.frameID, 0)}}, {});
  return RecordTest::SplitVideoMessage(header, payload, std::max(parts, 1u));
}

// A GOP under the request's frame id, the GOP's Guid.
inline std::vector<uint8_t> GOPAnswer(const zp::ZelMediaRenderVideoFrameRequestEx& r,
                                      int32_t frameCount) {
  auto payload = CompressedGOP(r.request, frameCount);
  if (payload.empty()) return {};
  zp::FrameHashPairList frames;
  for (int32_t i = 0; i < frameCount; ++i) {
    moxcore::utility::Guid client = Derived(r.request.frameID, 0, uint16_t(i + 1));
    frames.emplace_back(client, RemoteHash(client, uint32_t(i)));
  }
  auto header = VideoHeader(r.request, frames, r.request.frameID);
  auto& c = header.mBinaryTransferResponseHeader;
  c.payload = uint32_t(payload.size());
  return RecordTest::Frame(RecordTest::VideoHeaderText(header), payload);
}

// The asset's GOPs: gops groups of framesPerGOP frames at 30 frames per second.
inline zp::VideoGOPInfoList AssetGOPs(const zp::RenderableSourceIdentifier& source, int gops,
                                      int framesPerGOP) {
  const int64_t tpf = mt::TickTime::kTicksPerSecond / 30;
  zp::VideoGOPInfoList list;
  moxcore::utility::Guid base = source.GetHash();
  for (int i = 0; i < gops; ++i) {
    int64_t start = int64_t(i) * framesPerGOP * tpf;
    moxcore::utility::Guid id = Derived(base, 0, uint16_t(i));
    list.emplace_back(mt::TickTime::TicksToTime(start),
                      mt::TickTime::TicksToTime(start + framesPerGOP * tpf - 1), id);
  }
  return list;
}

inline std::vector<uint8_t> GOPIndexAnswer(const zp::RenderableSourceIdentifier& source,
                                           const moxcore::utility::Guid& request,
                                           const zp::VideoGOPInfoList& gops) {
  auto payload = std::make_shared<std::vector<uint8_t>>();
  zp::ToBinary(gops, payload);
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.id = request;
  c.mType = zp::kBinaryTransferSessionType_GOPIndex;
  c.qos = AcceptedReport(request, source, zp::ZelMediaQualityOfService::kTypeVideo);
  c.payload = uint32_t(payload->size());
  return RecordTest::Frame(RecordTest::VideoHeaderText(h), *payload);
}

// A tone that differs per block and channel, on the 16-bit grid PCMx keeps exactly.
inline std::vector<std::vector<float>> BlockSamples(uint32_t block, uint32_t channels,
                                                    uint32_t samples) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(samples));
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < samples; ++i) {
      double t = double(block) * samples + i;
      double v = 0.4 * std::sin(2 * 3.14159265358979 * (220.0 + 110.0 * c) * t / kAudioSampleRate);
      out[c][i] = float(std::lround(v * 32767)) / 32768.0f;
    }
  return out;
}

// Every block of the prefetch as PCMx, in one audio message; empty on failure.
inline std::vector<uint8_t> AudioAnswer(const zp::ZelMediaPrefetchAudioRequest& r) {
  const uint32_t channels =
      std::clamp<uint32_t>(uint32_t(r.channelLayout.size()), 1, 8);  // none named: mono
  const uint32_t samples = std::clamp<uint32_t>(r.samplesPerBuffer, 1, 65536);
  zp::ZelMediaAudioBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.id = r.id;
  c.mType = zp::kBinaryTransferSessionType_Audio;
  c.qos = AcceptedReport(r.id, r.source, zp::ZelMediaQualityOfService::kTypeAudio);
  auto& a = h.mPrefetchAudioResponseHeader;
  a.channels = channels;
  a.size = samples;
  std::vector<uint8_t> payload;
  auto codec = ZelCodec::CreateAudioBlockCodec_PCM();
  for (const auto& [index, block] : r.blockMap) {
    auto audio = BlockSamples(index, channels, samples);
    std::vector<const float*> in;
    for (auto& ch : audio) in.push_back(ch.data());
    std::vector<uint8_t> out(size_t(channels) * (samples / 4096 + 1) * 8264 + 8192);
    uint32_t size = uint32_t(out.size());
    Olm::Result res = codec->CompressAudioBlock(out.data(), &size, in.data(), kAudioSampleRate,
                                                samples, channels, nullptr);
    if (res != Olm::kSuccess) {
      MOX_TRACE("RenderNodeSimulator", 5, "PCMx compression failed: 0x" << std::hex << res);
      return {};
    }
    a.mAudioBlocks.push_back({uint32_t(payload.size()), size, index, block.id});
    payload.insert(payload.end(), out.begin(), out.begin() + size);
  }
  c.payload = uint32_t(payload.size());
  return RecordTest::Frame(RecordTest::AudioHeaderText(h), payload);
}

}  // namespace zeltest
