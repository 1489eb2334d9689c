/*
 * Builds both ends of a video reply by hand, so that a test can do without a render node.
 * FlatFrame makes pictures of known luma, DCTPayload or GOPPayload compresses them, and
 * VideoHeader and Message wrap the bytes as a reply; MakeRender supplies the render that waits,
 * and MeanLuma tells which picture a decoded frame holds. The picture and payload helpers report
 * failure by an empty result and MeanLuma by -1, not by a test assertion, so callers have to
 * check. SourceSwitch stands apart and changes the source class's global switches for a scope.
 */
#pragma once
// Renders placed in a source under known request ids, the clients that wait
// for them, and the messages a render node would answer them with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/BinaryTransferHeaders.h"
#include "cluster/records/BinaryMessageBuilder.h"
#include "codec/ZelCodec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/RecycledMemory.h"
#include "source/SourceTestSupport.h"
#include "source/ZelMediaSource.h"
#include "support/RecordingFrameClient.h"

namespace zeltest {

using moxcore::utility::Guid;
using moxcore::utility::RecycledMemory;
namespace mt = moxmediatypes;

inline Tn::FrameFormat FormatOf(int32_t w, int32_t h, uint32_t renderQuality = 4,
                                mt::PixelFormat format = mt::kPixelFormat_YUV420P_V12_8u) {
  Tn::FrameFormat f{};
  f.pixelFormat = format;
  f.frameRect = {0, 0, w, h};
  f.pixelAspectRatio = mt::kPixelAspectRatio_Square;
  f.renderQuality = renderQuality;
  return f;
}

// A render as the request road leaves it in the pending map, with one waiter.
inline ZelMedia::PendingRenderPtr MakeRender(
    ZelMedia::RenderType type, const Guid& hash, TickTime time, const Tn::FrameFormat& format,
    const Olm::InterfaceRef<RecordingFrameClient>& client = {}, uint64_t context = 0,
    uint32_t hostID = 0) {
  auto r = std::make_shared<ZelMedia::PendingRender>(type, hash, time, format, Kw::BinaryData(),
                                                     pkRenderContext{}, 0, AssetID());
  auto completion = std::make_shared<ZelMedia::PendingRenderCompletion>();
  // Without a client argument this reference is empty, and the completion is there with nobody to
  // call.
  completion->mClient = Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get());
  completion->mClientContext = context;
  completion->mHostRequestID = hostID;
  // The key repeats the completion's own mHostRequestID; keep the two equal when adding further
  // waiters.
  r->mCompletions.emplace(hostID, completion);
  return r;
}

// A flat picture in the 4:2:0 code, luma y: decoded frames are told apart by it.
inline Olm::InterfaceRef<Kw::IVideoFrame> FlatFrame(int32_t w, int32_t h, uint8_t y) {
  Olm::InterfaceRef<Kw::IVideoFrame> f;
  if (Jd::CreateVideoFrame(&f, mt::kPixelFormat_YUV420P_V12_8u, uint32_t(w), uint32_t(h),
                           mt::kPixelAspectRatio_Square, false, false) != Olm::kSuccess)
    return {};
  Jd::FrameMemory m;
  if (!Jd::GetFrameMemory(f.Get(), &m)) return {};
  uint8_t* planes[3];
  int32_t pitches[3];
  Gx_GetPlanarBuffers(m.pixels, m.gxCode, w, h, planes, pitches);
  // Rows are stepped by pitch, not width, as a plane's rows may be padded.
  for (int32_t row = 0; row < h; ++row) std::memset(planes[0] + row * pitches[0], y, size_t(w));
  // Chroma planes are half size rounded up, so a 5 x 5 picture has 3 x 3 samples in each. The
  // value 128 is neutral chroma, which leaves the picture grey.
  for (int p = 1; p < 3; ++p)
    for (int32_t row = 0; row < (h + 1) / 2; ++row)
      std::memset(planes[p] + row * pitches[p], 128, size_t(w + 1) / 2);
  return f;
}

// Mean luma of a decoded frame, in any code the frame layer makes.
inline double MeanLuma(Kw::IVideoFrame* frame) {
  Jd::FrameMemory m;
  if (!frame || !Jd::GetFrameMemory(frame, &m)) return -1;
  uint8_t* planes[3];
  int32_t pitches[3];
  // The code is tested first, so the plane lookup runs only for planar 4:2:0 memory. A real mean
  // lies between 0 and 255, so -1 cannot be mistaken for one.
  if (!Gx_IsPlanar420(m.gxCode) ||
      Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, planes, pitches) != 0)
    return -1;
  double sum = 0;
  for (int32_t row = 0; row < m.height; ++row)
    for (int32_t x = 0; x < m.width; ++x) sum += planes[0][row * pitches[0] + x];
  return sum / (double(m.width) * m.height);
}

inline std::vector<uint8_t> DCTPayload(const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
  const Kw::Rect b = frame->GetBounds();
  ZelCodec::VideoFrameCompressionSettings s{0, 80, 0, uint32_t(b.Width()), uint32_t(b.Height())};
  // Room for 8 bytes a pixel plus 4096: a 64 x 64 frame gets 36864 bytes. The frame must not be
  // empty, as its bounds have already been read.
  std::vector<uint8_t> out(size_t(b.Width()) * b.Height() * 8 + 4096);
  // Goes in as the buffer's capacity and comes back as the bytes used, to which the vector is then
  // cut.
  uint32_t size = uint32_t(out.size());
  if (codec->CompressVideoFrame(frame, out.data(), &size, &s) != Olm::kSuccess) return {};
  out.resize(size);
  return out;
}

// n frames of luma 40, 40 + step, ... in one H.264 payload.
inline std::vector<uint8_t> GOPPayload(int32_t w, int32_t h, int n, int step = 20) {
  ZelCodec::GOPSettings s{};
  s.frameRate = 30;
  s.gopSize = n;
  s.bitRate = 4000000;
  s.quality = 80;
  s.width = w;
  s.height = h;
  s.pixelFormat = mt::kPixelFormat_YUV420P_V12_8u;
  s.pixelAspectRatio = mt::kPixelAspectRatio_Square;
  auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
  // The codec is given this buffer at CompressStart, so the vector must keep its size until
  // CompressFinish has reported the length. Four 64 x 64 frames get 49152 bytes plus 1 MiB.
  std::vector<uint8_t> payload(size_t(w) * h * 3 * size_t(n) + (1 << 20));
  uint32_t device = 0;
  if (codec->CompressStart(payload.data(), uint32_t(payload.size()), &s, &device) != 0) return {};
  for (int i = 0; i < n; ++i)
    if (codec->CompressFrame(FlatFrame(w, h, uint8_t(40 + step * i))) != 0) return {};
  uint32_t size = 0;
  if (codec->CompressFinish(&size) != 0) return {};
  payload.resize(size);
  return payload;
}

inline P::ZelMediaVideoBinaryTransferResponseHeader VideoHeader(const Guid& requestID,
                                                                P::FrameHashPairList frames,
                                                                int32_t w, int32_t h,
                                                                const Guid& gop = Guid()) {
  P::ZelMediaVideoBinaryTransferResponseHeader header;
  auto& common = header.mBinaryTransferResponseHeader;
  common.id = requestID;
  common.mType = P::kBinaryTransferSessionType_Video;
  // Render quality 4 matches FormatOf's default; the second number, 32, is the compression
  // quality.
  header.mRenderVideoResponseHeader.quality = P::RenderVideoQuality(4, 32, w, h);
  header.mRenderVideoResponseHeader.frames = std::move(frames);
  header.mRenderVideoResponseHeader.mGOPIdentifier = gop;
  return header;
}

inline RecycledMemory::Ptr Message(const P::ZelMediaVideoBinaryTransferResponseHeader& header,
                                   const std::vector<uint8_t>& payload) {
  return RecycledMemory::CreateFromVector(
      RecordTest::Frame(RecordTest::VideoHeaderText(header), payload));
}

// Sets a switch of the source and has the class read its switches again; the
// destructor puts it back.
class SourceSwitch {
 public:
  SourceSwitch(const char* key, const char* value) : mKey(key) {
    // The entry is set before the class reads its switches, or it would go on with the old value.
    moxcore::debug::DebugDatabase::Instance()->SetEntry(mKey, value);
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  }
  ~SourceSwitch() {
    // Removes the entry whatever it held before, so use one switch per key at a time.
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry(mKey);
    ZelMedia::ZelMediaSource::ReReadSwitchesForTesting();
  }

 private:
  // Only the pointer is kept, so the key must outlive this object, as a string literal does.
  const char* mKey;
};

}  // namespace zeltest
