#pragma once
// What a render node sends back for the catalogued asset on its
// binary-transfer sessions: the moving pattern of the asked frame as a DCT or
// uncompressed frame (whole or in parts), the frames of a GOP as H.264, the
// asset's GOP grid in its binary form and PCMx audio blocks, each as a message
// made with the library's header writers, well-formed or with a scripted fault.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../cluster/records/BinaryMessageBuilder.h"
#include "../../support/MovingPattern.h"
#include "AssetCatalog.h"
#include "RenderRequestReaders.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/HashGuidBuilder.h"
#include "cluster/RenderRequests.h"
#include "cluster/VideoGOPInfo.h"
#include "codec/ZelCodec.h"
#include "jd/Jd.h"
#include "moxcore/trace/Trace.h"

namespace zeltest {

namespace zp = ZelMediaProtocol;
namespace mt = moxmediatypes;

// The node's report on a request it took.
inline zp::ZelMediaQualityOfService AcceptedReport(const moxcore::utility::Guid& request,
                                                   const zp::RenderableSourceIdentifier& source,
                                                   uint32_t type) {
  zp::ZelMediaQualityOfService q(request, 100, zp::kMediaOnlineStatus_Online, type);
  q.source = source;
  return q;
}

// Sizes the codecs are asked for when a request names none.
inline constexpr int32_t kDefaultWidth = 320;
inline constexpr int32_t kDefaultHeight = 180;
// The most frames one GOP answer codes, so a request cannot make the node
// code an asset's whole length at once.
inline constexpr int64_t kMaxGOPAnswerFrames = 300;

inline std::pair<int32_t, int32_t> FrameSize(const zp::RenderVideoQuality& q) {
  auto clamp = [](int32_t v, int32_t fallback) { return v > 0 ? std::min(v, 4096) : fallback; };
  return {clamp(q.w, kDefaultWidth), clamp(q.h, kDefaultHeight)};
}

// What the node's own render of a frame is known by: the same for every
// client and every run, so disk items keyed by it are found again.
inline moxcore::utility::Guid RemoteHash(const zp::RenderableSourceIdentifier& source,
                                         int64_t frame, const zp::RenderVideoQuality& q) {
  auto [w, h] = FrameSize(q);
  ZelMedia::HashGuidBuilder b("RenderNodeSimulator::RemoteFrameHash");
  b.MixGuid(source.GetHash());
  b.MixLE(source.GetStreamGroup());
  b.MixLE(frame);
  b.MixLE(w);
  b.MixLE(h);
  b.MixLE(q.render);
  b.MixLE(q.compression);
  return b.ToGuid();
}

inline moxcore::utility::Guid GOPIdentifier(const zp::RenderableSourceIdentifier& source,
                                            int64_t gop) {
  ZelMedia::HashGuidBuilder b("RenderNodeSimulator::GOPIdentifier");
  b.MixGuid(source.GetHash());
  b.MixLE(source.GetStreamGroup());
  b.MixLE(gop);
  return b.ToGuid();
}

// GOP k holds frames kG .. kG + G - 1 (the last one fewer when the asset ends
// first), from the time of its first frame to the time of its last.
inline zp::VideoGOPInfoList AssetGOPs(const CatalogAsset& asset,
                                      const zp::RenderableSourceIdentifier& source) {
  zp::VideoGOPInfoList list;
  const int64_t frames = asset.FrameCount();
  for (int64_t k = 0; k < asset.GOPCount(); ++k) {
    const int64_t first = k * asset.gopSize;
    const int64_t last = std::min(first + asset.gopSize, frames) - 1;
    list.emplace_back(asset.FrameTime(first), asset.FrameTime(last), GOPIdentifier(source, k));
  }
  return list;
}

// Faults a script puts into an answer (see the simulator's "sim.Script").
struct AnswerFault {
  std::string kind;  // empty: none
  bool Is(const char* k) const { return kind == k; }
};

// The format a frame is drawn in: the asked one when the frame layer makes it,
// else BGRA.
inline mt::PixelFormat DrawingFormat(mt::PixelFormat asked) {
  return Jd::TnPixelFormatToGxPixelFormat(asked) != 0 ? asked : Kw::kPixelFormat_BGRA_4444_8u;
}

// Pre-encoded payloads, for the benchmarks of the road behind the node: with a
// period set, frame f is answered with the payload of frame f mod period and
// every GOP of one size with one payload, each made once, so an answer costs
// the node neither drawing nor coding.
struct PayloadMemo {
  std::mutex mutex;
  int64_t period = 0;  // 0: off
  std::map<std::string, std::vector<uint8_t>> payloads;

  static PayloadMemo& Get() {
    static PayloadMemo memo;
    return memo;
  }
  void SetPeriod(int64_t p) {
    std::lock_guard<std::mutex> lock(mutex);
    period = std::max<int64_t>(0, p);
    payloads.clear();
  }
  int64_t Period() {
    std::lock_guard<std::mutex> lock(mutex);
    return period;
  }
  template <class Make>
  std::vector<uint8_t> Served(const std::string& key, Make make) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = payloads.find(key);
      if (it != payloads.end()) return it->second;
    }
    std::vector<uint8_t> made = make();
    std::lock_guard<std::mutex> lock(mutex);
    if (period > 0 && !made.empty()) payloads.emplace(key, made);
    return made;
  }
};

// Room for a coder's output, left unfilled: zeroing tens of megabytes for a
// payload of a few hundred kilobytes cost more than the coding.
struct OutputRoom {
  explicit OutputRoom(size_t n) : size(n), bytes(new uint8_t[n]) {}
  std::vector<uint8_t> Take(size_t used) const {
    return {bytes.get(), bytes.get() + std::min(used, size)};
  }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

inline std::vector<uint8_t> CompressedFrameNow(const CatalogAsset& asset, int64_t frame,
                                               mt::PixelFormat format, int32_t w, int32_t h) {
  auto picture = MovingPatternFrame(frame, DrawingFormat(format), w, h);
  auto codec = asset.uncompressed ? ZelCodec::CreateVideoFrameCodec_Uncompressed()
                                  : ZelCodec::CreateVideoFrameCodec_DCT();
  if (!picture || !codec) return {};
  ZelCodec::VideoFrameCompressionSettings s{0, asset.dctQuality, 0, uint32_t(w), uint32_t(h)};
  OutputRoom out(size_t(w) * h * 8 + 65536);
  uint32_t size = uint32_t(out.size);
  Olm::Result res = codec->CompressVideoFrame(picture, out.bytes.get(), &size, &s);
  if (res != Olm::kSuccess) {
    MOX_TRACE("RenderNodeSimulator", 5, "Frame compression failed: 0x" << std::hex << res);
    return {};
  }
  return out.Take(size);
}

inline std::vector<uint8_t> CompressedFrame(const CatalogAsset& asset, int64_t frame,
                                            mt::PixelFormat format, int32_t w, int32_t h) {
  const int64_t period = PayloadMemo::Get().Period();
  if (period <= 0) return CompressedFrameNow(asset, frame, format, w, h);
  const int64_t served = ((frame % period) + period) % period;
  const std::string key = "frame " + asset.name + " " + std::to_string(served) + " " +
                          std::to_string(format.AsUInt64()) + " " + std::to_string(w) + "x" +
                          std::to_string(h);
  return PayloadMemo::Get().Served(key,
                                   [&] { return CompressedFrameNow(asset, served, format, w, h); });
}

// Frames first .. first + count - 1 of the pattern as one H.264 GOP; empty on failure.
inline std::vector<uint8_t> CompressedGOPNow(int64_t first, int64_t count, int32_t w, int32_t h,
                                             int32_t fps) {
  ZelCodec::GOPSettings s{};
  s.frameRate = std::max(1, fps);
  s.gopSize = int32_t(count);
  s.bitRate = 4000000;
  s.quality = 80;
  s.width = w;
  s.height = h;
  s.pixelFormat = mt::kPixelFormat_YUV420P_V12_8u;
  s.pixelAspectRatio = mt::kPixelAspectRatio_Square;
  OutputRoom payload(size_t(w) * h * size_t(count) + (1 << 20));
  uint32_t device = 0;
  auto codec = ZelCodec::CreateVideoGOPCodec(&s);
  Olm::Result res =
      codec ? codec->CompressStart(payload.bytes.get(), uint32_t(payload.size), &s, &device)
            : Olm::kResultFailure;
  if (res != Olm::kSuccess) {
    // A hardware encoder that found no device: the factory falls back now.
    MOX_TRACE("RenderNodeSimulator", 5, "GOP CompressStart failed: 0x" << std::hex << res);
    codec = ZelCodec::CreateVideoGOPCodec(&s);
    res = codec ? codec->CompressStart(payload.bytes.get(), uint32_t(payload.size), &s, &device)
                : Olm::kResultFailure;
  }
  for (int64_t i = 0; res == Olm::kSuccess && i < count; ++i) {
    auto frame = MovingPatternFrame(first + i, s.pixelFormat, w, h);
    res = frame ? codec->CompressFrame(frame) : Olm::kResultFailure;
  }
  uint32_t size = 0;
  if (res == Olm::kSuccess) res = codec->CompressFinish(&size);
  if (res != Olm::kSuccess) {
    MOX_TRACE("RenderNodeSimulator", 5, "GOP compression failed: 0x" << std::hex << res);
    return {};
  }
  return payload.Take(size);
}

inline std::vector<uint8_t> CompressedGOP(int64_t first, int64_t count, int32_t w, int32_t h,
                                          int32_t fps) {
  if (PayloadMemo::Get().Period() <= 0) return CompressedGOPNow(first, count, w, h, fps);
  const std::string key = "gop " + std::to_string(count) + " " + std::to_string(w) + "x" +
                          std::to_string(h) + " " + std::to_string(fps);
  return PayloadMemo::Get().Served(key, [&] { return CompressedGOPNow(0, count, w, h, fps); });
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

// The header and payload faults every video answer can carry.
inline std::vector<std::vector<uint8_t>> VideoMessages(
    zp::ZelMediaVideoBinaryTransferResponseHeader header, std::vector<uint8_t> payload,
    uint32_t parts, const AnswerFault& fault) {
  auto& c = header.mBinaryTransferResponseHeader;
  if (fault.Is("type10")) c.mType = zp::kBinaryTransferSessionType_GOPIndex;
  if (fault.Is("type14")) c.mType = zp::kBinaryTransferSessionType_Audio;
  if (fault.Is("noframes")) {
    header.mRenderVideoResponseHeader.frames.clear();
    c.qos.frames.clear();
  }
  if (fault.Is("badpayload"))
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 151 + 7);
  if (fault.Is("badheader")) return {RecordTest::Frame("{\"header\": not a header", payload)};
  return RecordTest::SplitVideoMessage(header, payload, std::max(parts, 1u));
}

// What making an answer's payload took, for the benchmarks' references: the
// time spent drawing and coding it, and its bytes before any scripted fault.
struct MadePayload {
  double ms = 0;
  std::vector<uint8_t> bytes;
};

template <class Make>
std::vector<uint8_t> TimedPayload(MadePayload* made, Make make) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> payload = make();
  if (made) {
    made->ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    made->bytes = payload;
  }
  return payload;
}

// The asked frame in `parts` messages (at least one); empty when coding failed.
inline std::vector<std::vector<uint8_t>> FrameAnswer(const CatalogAsset& asset,
                                                     const zp::ZelMediaRenderVideoFrameRequest& r,
                                                     uint32_t parts, const AnswerFault& fault = {},
                                                     MadePayload* made = nullptr) {
  auto [w, h] = FrameSize(r.quality);
  const int64_t frame = asset.FrameAt(r.time);
  auto payload =
      TimedPayload(made, [&] { return CompressedFrame(asset, frame, r.pixelformat, w, h); });
  if (payload.empty()) return {};
  auto header = VideoHeader(r, {{r.frameID, RemoteHash(r.source, frame, r.quality)}}, {});
  return VideoMessages(header, std::move(payload), parts, fault);
}

// The frames from the GOP request's time to its end time (to the end of the
// GOP holding the start when no end is given), at most kMaxGOPAnswerFrames.
inline std::pair<int64_t, int64_t> GOPAnswerFrames(const CatalogAsset& asset,
                                                   const zp::ZelMediaRenderVideoFrameRequestEx& r) {
  const int64_t first = std::max<int64_t>(0, asset.FrameAt(r.request.time));
  int64_t last = r.timeEnd.IsValid() && r.timeEnd >= r.request.time
                     ? asset.FrameAt(r.timeEnd)
                     : (first / asset.gopSize + 1) * asset.gopSize - 1;
  last = std::min(last, first + kMaxGOPAnswerFrames - 1);
  return {first, last - first + 1};
}

// One message: the GOP's frames in display order, each named by the GOP id
// the node was asked for and the frame's remote hash. "gopid" names another
// GOP, "gopcount" leaves the last frame out of the list.
inline std::vector<std::vector<uint8_t>> GOPAnswer(const CatalogAsset& asset,
                                                   const zp::ZelMediaRenderVideoFrameRequestEx& r,
                                                   const AnswerFault& fault = {},
                                                   MadePayload* made = nullptr) {
  auto [w, h] = FrameSize(r.request.quality);
  auto [first, count] = GOPAnswerFrames(asset, r);
  auto payload = TimedPayload(made, [&] {
    return CompressedGOP(first, count, w, h, int32_t(std::lround(asset.FramesPerSecond())));
  });
  if (payload.empty()) return {};
  zp::FrameHashPairList frames;
  for (int64_t i = 0; i < count; ++i)
    frames.emplace_back(r.request.frameID,
                        RemoteHash(r.request.source, first + i, r.request.quality));
  if (fault.Is("gopcount")) frames.pop_back();
  auto gop = fault.Is("gopid") ? moxcore::utility::Guid::CreateUnique() : r.request.frameID;
  auto header = VideoHeader(r.request, frames, gop);
  return VideoMessages(header, std::move(payload), 1, fault);
}

// "unsorted" swaps the first two GOPs, "startafterend" turns the first GOP
// round, "longgop" makes the first GOP 5000 frames long.
inline zp::VideoGOPInfoList FaultyGOPs(zp::VideoGOPInfoList gops, const CatalogAsset& asset,
                                       const AnswerFault& fault) {
  if (gops.empty()) return gops;
  if (fault.Is("unsorted") && gops.size() > 1) std::swap(gops[0], gops[1]);
  if (fault.Is("startafterend")) std::swap(gops[0].start, gops[0].end);
  if (fault.Is("longgop")) {
    const int64_t frames = 5000;
    gops = {zp::VideoGOPInfo(asset.FrameTime(0), asset.FrameTime(frames - 1), gops[0].mIdentifier),
            zp::VideoGOPInfo(asset.FrameTime(frames), asset.FrameTime(frames + asset.gopSize - 1),
                             GOPIdentifier(zp::RenderableSourceIdentifier(), 1))};
  }
  return gops;
}

inline std::vector<uint8_t> GOPIndexAnswer(const zp::RenderableSourceIdentifier& source,
                                           const moxcore::utility::Guid& request,
                                           const zp::VideoGOPInfoList& gops,
                                           const AnswerFault& fault = {}) {
  auto payload = std::make_shared<std::vector<uint8_t>>();
  zp::ToBinary(gops, payload);
  zp::ZelMediaVideoBinaryTransferResponseHeader h;
  auto& c = h.mBinaryTransferResponseHeader;
  c.id = request;
  c.mType = fault.Is("type12") ? zp::kBinaryTransferSessionType_Video
                               : zp::kBinaryTransferSessionType_GOPIndex;
  c.qos = AcceptedReport(request, source, zp::ZelMediaQualityOfService::kTypeVideo);
  c.payload = uint32_t(payload->size());
  if (fault.Is("badheader")) return RecordTest::Frame("{\"header\": not a header", *payload);
  return RecordTest::Frame(RecordTest::VideoHeaderText(h), *payload);
}

}  // namespace zeltest
