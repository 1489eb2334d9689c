// Video messages are a render node's bytes, and come back from the disk
// caches: whatever they hold, the render they are delivered for ends exactly
// once, with a result the source documents, and no other render ends twice.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ZelCluster.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaSource.h"

namespace {

using moxcore::utility::Guid;
using moxmediatypes::TickTime;
namespace P = ZelMediaProtocol;

// The GOP the seeds answer, and its frames' client hashes.
const Guid kGOP("9C1D3E55-0A42-4F7B-8E21-5D6A7B8C9D01");
constexpr int kGOPFrames = 8;
Guid LocalHash(int i) {
  std::string text = "9C1D3E55-0A42-4F7B-8E21-5D6A7B8C9E00";
  text[35] = "0123456789ABCDEF"[i % 16];
  return Guid(text.c_str());
}

bool Configure() {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelMedia::InitializeZelCluster({});
  return true;
}

TickTime FrameTime(int n) { return TickTime::TicksToTime(n * (TickTime::kTicksPerSecond / 30)); }

Tn::FrameFormat Format() {
  Tn::FrameFormat f{};
  f.pixelFormat = moxmediatypes::kPixelFormat_YUV420P_V12_8u;
  f.frameRect = {0, 0, 64, 48};
  f.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
  f.renderQuality = 4;
  return f;
}

ZelMedia::PendingRenderPtr Render(ZelMedia::RenderType type, const Guid& hash, int frame) {
  return std::make_shared<ZelMedia::PendingRender>(type, hash, FrameTime(frame), Format(),
                                                   Kw::BinaryData(), pkRenderContext{}, frame,
                                                   P::RenderableSourceIdentifier("p", "v", "a", 0));
}

// What DecodeVideoMessage may give: success, the generic failure, or a codec's code.
bool Documented(Olm::Result r) {
  if (r == Olm::kSuccess) return true;
  if (!Olm::ResultFailed(r)) return false;
  const uint32_t facility = Olm::ResultFacility(r);
  return facility == 0x00F || (facility >= 0x03C && facility <= 0x043);
}

bool Balanced(const ZelMedia::PendingRenderCounters& a, const ZelMedia::PendingRenderCounters& b) {
  return b.made - a.made == b.ended - a.ended && a.endedTwice == b.endedTwice &&
         a.gateOpenedTwice == b.gateOpenedTwice &&
         a.completionCalledTwice == b.completionCalledTwice;
}

}  // namespace

// Layout: one selector byte (bit 0 the GOP render, bit 1 the cached road,
// bits 2-3 the single render's kind), then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = Configure();
  (void)configured;
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const auto before = ZelMedia::ZelMediaSource::GetPendingRenderCountersForTesting();
  {
    ZelMedia::VideoStreamDescription video;
    video.mVideoFrameRate = moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / 30);
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
    ZelMedia::ZelMediaSource::Create(source, P::RenderableSourceIdentifier("p", "v", "a", 0), {},
                                     video, moxmediatypes::kTime_Invalid, {}, 0, Guid());
    if (!source) std::abort();

    const auto single = Render(static_cast<ZelMedia::RenderType>(1 + ((selector >> 2) & 3)),
                               Guid("9C1D3E55-0A42-4F7B-8E21-5D6A7B8C9F00"), 40);
    source->InsertPendingRenderForTesting(single);
    std::vector<ZelMedia::PendingRenderPtr> gop;
    for (int i = 0; i < kGOPFrames; ++i)
      gop.push_back(Render(ZelMedia::Asynchronous, LocalHash(i), i));
    gop[2]->mGOPInfo = std::make_unique<ZelMedia::PendingGOPInfo>();
    gop[2]->mGOPInfo->mInfo = P::VideoGOPInfo(FrameTime(0), FrameTime(kGOPFrames - 1), kGOP);
    for (int i = 0; i < kGOPFrames; ++i) {
      gop[2]->mGOPInfo->mLocalIdentifiers.push_back(LocalHash(i));
      if (i != 2) gop[2]->mGOPInfo->mOtherFrameRequestIDs.push_back(gop[i]->mRequestID);
      source->InsertPendingRenderForTesting(gop[i]);
    }

    const auto& target = selector & 1 ? gop[2] : single;
    auto message = moxcore::utility::RecycledMemory::CreateCopy(data + 1, size - 1);
    Olm::Result r;
    if (selector & 2) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      r = source->DecodeCachedVideoMessage(message, target->mClientFrameHash, target->mRequestID,
                                           frame);
    } else {
      r = source->OnReceiveVideoMessageBuffer(message, target->mRequestID);
    }
    if (!Documented(r)) std::abort();
    if (!target->mEnded || !target->mGate.IsOpen()) std::abort();
    if (source->GetPendingRendersForTesting().count(target->mRequestID)) std::abort();
    // Releasing the source ends what is left.
  }
  if (!Balanced(before, ZelMedia::ZelMediaSource::GetPendingRenderCountersForTesting()))
    std::abort();
  // What one input decoded would otherwise pile up across the run.
  Jd::SharedVideoFrameCache::ClearForTesting();
  return 0;
}
