// Replies a render node may send to a source's quality-of-service, preflight
// and cancel calls, given to their trampolines while three renders wait. The
// input is JSON text in which $R0..$R2 stand for the renders' request ids and
// $C0..$C2 for their client frame hashes, and $M for a frame held in memory,
// so that replies can name what the source waits for. Nothing may escape, and
// when the source is released every render has ended exactly once.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/ZelCluster.h"
#include "jd/Jd.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "olm/Station.h"
#include "source/ZelMediaSource.h"

namespace {

using moxcore::utility::Guid;

// Adds completion, cancellation and error callbacks into one number, because the final check asks
// only that each render ended once, whichever way it ended.
class CountingClient final : public Ry::IRenderFrameClient {
 public:
  CountingClient() { mOlmRefs.SetObject(static_cast<Ry::IRenderFrameClient*>(this)); }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    // Both ids give the same pointer, and no reference is added here, so the caller must take its
    // own if it keeps the pointer. For any other id the out pointer is set to null.
    if (iid == Ry::IRenderFrameClient::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Ry::IRenderFrameClient*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    return Olm::kResultNoInterface;
  }
  void OnRenderCompleted(uint64_t, uint32_t, moxmediatypes::TickTime, Kw::IVideoFrame*) override {
    ++calls;
  }
  void OnRenderCancelled(uint64_t, uint32_t, moxmediatypes::TickTime) override { ++calls; }
  void OnRenderError(uint64_t, uint32_t, moxmediatypes::TickTime, Olm::Result) override { ++calls; }
  // Atomic, so that callbacks arriving on different threads are all counted.
  std::atomic<int> calls{0};

 private:
  Olm::ReferenceCount mOlmRefs;
};

// The key under which Setup stores its one frame, and the text that $M becomes, so a reply can
// name a frame that is already in memory.
const Guid kInMemory("5E2B3A10-77C4-4D0E-9A1B-2C3D4E5F6071");

void Setup() {
  // A static local runs the lambda on the first input only; the cluster and the cached frame then
  // serve every later input in the process.
  static const bool done = [] {
    moxcore::trace::Configure("");
    // Replies are judged against memory alone; no disk cache answers here.
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
    ZelMedia::InitializeZelCluster({});
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    // The frame has the same size and pixel format as the renders built below.
    if (Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, 16, 16,
                             moxmediatypes::kPixelAspectRatio_Square, false, false) != 0)
      std::abort();
    Jd::SharedVideoFrameCache::InsertIntoCache(frame, kInMemory, 0);
    return true;
  }();
  (void)done;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop. The pattern must not be empty, since an empty one would match again at every step.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  // The counters are compared as differences from this snapshot, so the totals of earlier inputs
  // do not matter.
  const ZelMedia::PendingRenderCounters before =
      ZelMedia::ZelMediaSource::GetPendingRenderCountersForTesting();
  const ZelMediaProtocol::RenderableSourceIdentifier id("prod", "v1", "asset", 0);
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
  ZelMedia::VideoStreamDescription video;
  video.mVideoFrameRect = {0, 0, 16, 16};
  video.mVideoFrameRate =
      moxmediatypes::FrameRate::Create(moxmediatypes::TickTime::kTicksPerSecond / 25);
  ZelMedia::ZelMediaSource::Create(source, id, {}, video, moxmediatypes::kTime_Invalid,
                                   moxcore::utility::ImmutableString("station"), 0,
                                   Guid::CreateUnique());
  if (!source) std::abort();
  source->SetMediaOnlineStatus(100, false);

  std::string text(reinterpret_cast<const char*>(data), size);
  Olm::InterfaceRef<CountingClient> clients[3];
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  for (int i = 0; i < 3; ++i) {
    clients[i] = Olm::InterfaceRef<CountingClient>::Attach(new CountingClient);
    Tn::FrameFormat format;
    format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
    format.frameRect = {0, 0, 16, 16};
    format.renderQuality = 4;
    // Render i asks for the frame at i seconds, under a request id that is new in each run.
    auto render = std::make_shared<ZelMedia::PendingRender>(
        ZelMedia::Asynchronous, Guid::CreateUnique(),
        moxmediatypes::TickTime::TicksToTime(i * moxmediatypes::TickTime::kTicksPerSecond), format,
        Kw::BinaryData(), pkRenderContext{}, uint64_t(i), id);
    auto completion = std::make_shared<ZelMedia::PendingRenderCompletion>();
    completion->mClient = Olm::InterfaceRef<Ry::IRenderFrameClient>(clients[i].Get());
    // The host request ids are 1, 2 and 0, so the third render covers a zero id.
    completion->mHostRequestID = i == 2 ? 0 : uint32_t(i + 1);
    render->mCompletions.emplace(completion->mHostRequestID, completion);
    // The render is made known to the source and its request id to the cluster. The request count
    // checked at the end shows that the cluster has let go of all three.
    source->InsertPendingRenderForTesting(render);
    cluster->AddRequest(source->GetWeakReference(), render->mRequestID);
    // Request ids are random, so a stored seed cannot hold them; the placeholders are filled in
    // once the render exists.
    ReplaceAll(text, "$R" + std::to_string(i), render->mRequestID.AsUTF8String());
    ReplaceAll(text, "$C" + std::to_string(i), render->mClientFrameHash.AsUTF8String());
  }
  ReplaceAll(text, "$M", kInMemory.AsUTF8String());

  moxcore::serialization::VariantPtr result;
  try {
    result = moxcore::serialization::JSONParse(text);
  } catch (const moxcore::serialization::ParseError&) {
    // Text that is not JSON skips the two reply calls, but it still serves as the error text of
    // the two failure calls.
    result.reset();
  }
  const Olm::WeakReference weak = source->GetWeakReference();
  if (result) {
    ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(weak, result, 1);
    ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_OnCompletedSourcePreflight(weak, result, 2);
  }
  const std::u16string errorText = moxcore::utility::UTF8to16(text);
  // An odd first byte gives -10010. Otherwise the input size picks a code from -32000 down to
  // -32006: nine bytes give 9 % 7 = 2, so -32002. Empty input gives -32000, and the size test
  // keeps data[0] from being read.
  const int32_t code = size > 0 && data[0] % 2 ? -10010 : -32000 - int32_t(size % 7);
  ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_OnSourcePreflightError(weak, code, errorText, 3);
  ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_CancelAsyncIOFailed(weak, code, errorText,
                                                                       Guid::CreateUnique());
  // The executor must be idle before the main thread is drained, so that main thread work queued
  // by its tasks is run while the source is still held.
  if (!moxcore::threads::GetIOBoundExecutor()->WaitForIdle(10000)) std::abort();
  while (Olm::MainThread::Drain(0) > 0) {
  }

  // Dropping this reference must end the renders that no reply has ended. The clients are held by
  // the array here, so their counts can still be read afterwards.
  source.Reset();
  if (!moxcore::threads::GetIOBoundExecutor()->WaitForIdle(10000)) std::abort();
  for (const auto& c : clients)
    if (c->calls != 1) std::abort();
  const ZelMedia::PendingRenderCounters after =
      ZelMedia::ZelMediaSource::GetPendingRenderCountersForTesting();
  // Every render made during this input must also have ended, and none of the counters for double
  // or wrongly placed calls may have moved.
  if (after.made - before.made != after.ended - before.ended ||
      after.endedTwice != before.endedTwice || after.gateOpenedTwice != before.gateOpenedTwice ||
      after.completionCalledTwice != before.completionCalledTwice ||
      after.calledUnderSourceLock != before.calledUnderSourceLock)
    std::abort();
  if (cluster->GetRequestCount() != 0) std::abort();
  return 0;
}
