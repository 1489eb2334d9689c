/*
 * Asks sources to render uncached GOPs, one at a time, once there has been no activity for three
 * seconds. NotifyAssetActivity turns a source and its registered index into an entry of the
 * worker's list; a timer tick picks a GOP from that list and sends the request, and the request's
 * end posts the next tick. The requestor's mutex guards only which worker is held, while the
 * worker's own mutex guards its entries, the current request and the last activity. Sources are
 * called and released outside the worker's mutex.
 */
#include "source/IdleTimeGOPRequestor.h"

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/VideoGOPInfo.h"
#include "cluster/ZelMediaCache.h"
#include "kw/DataCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/threads/RepeatDelayFunction.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "moxcore/utility/ImmutableString.h"
#include "source/HostSourceFormats.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {
namespace {

using moxcore::utility::HighPrecisionTime;
using moxmediatypes::TickTime;
using ZelMediaProtocol::VideoGOPInfo;

// Idleness is noticed only on a tick, so the first request can come up to about one more period
// after the three idle seconds have passed.
constexpr int64_t kTickPeriodMs = 3000;
constexpr double kIdleSeconds = 3.0;
constexpr const char* kTraceCategory = "IdleTimeGOPRequestor";

// Only these exact spellings switch on; another one, such as "YES", counts as off.
bool Switch(const char* key, const char* defaultValue) {
  std::string v = moxcore::debug::DebugDatabase::Instance()->GetEntry(key, defaultValue);
  return v == "1" || v == "true" || v == "TRUE" || v == "True" || v == "yes";
}

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
// Made on first use and left allocated, so it outlives static destruction. Callers hold
// FactoryMutex while they use the reference.
IdleTimeGOPRequestor::WorkerFactory& Factory() {
  static auto* f = new IdleTimeGOPRequestor::WorkerFactory();
  return *f;
}

Olm::InterfaceRef<ZelMediaSource> AsMediaSource(const Olm::InterfaceRef<Olm::OlmUnknown>& any) {
  void* raw = nullptr;
  // The raw pointer stands for a ClusterMediaSource, so it must be cast to that type before the
  // step down to ZelMediaSource; a direct cast from void* could give a wrong address. Attach takes
  // over the reference that QueryInterface added.
  if (!any || any->QueryInterface(ZelMediaSource::kClassID, &raw) != Olm::kSuccess || !raw)
    return {};
  return Olm::InterfaceRef<ZelMediaSource>::Attach(
      static_cast<ZelMediaSource*>(static_cast<internal::ClusterMediaSource*>(raw)));
}

// The source's own frame-format rule over its description. Node pixel formats
// are not offered to the requestor, so it gets the default format, as the
// source answers before its preflight.
void SelectFrameFormatFor(ZelMediaSource& source, Tn::FrameFormat& format) {
  SelectBestFrameFormat(format, source.GetVideoStreamDescription(), {},
                        ZelMediaSource::GetDefaultPixelFormat());
}

// Lives by its reference count. The shared_ptr made in Start owns just one of the references, and
// a render request can hold another through the client interface. NotifyAssetShown and
// NotifyNotIdle each override the function of the same name in both IPrivateData and Worker.
class PrivateData final : public IdleTimeGOPRequestor::IPrivateData,
                          public Ry::IRenderFrameClient,
                          public Olm::IWeakReferenceCapable,
                          public IdleTimeGOPRequestor::Worker {
 public:
  // The one reference the caller owns.
  static PrivateData* Create() {
    auto* p = new PrivateData();
    p->StartTimer();
    return p;
  }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (!out) return Olm::kResultFailure;
    // Several bases lead to OlmUnknown, so one path must be chosen and kept. The
    // IRenderFrameClient path is also the one given to the weak references and the one RunTick
    // casts back from.
    if (iid == IPrivateData::IID())
      *out = static_cast<IPrivateData*>(this);
    else if (iid == Ry::IRenderFrameClient::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Ry::IRenderFrameClient*>(this);
    else if (iid == Olm::IWeakReferenceCapable::IID())
      *out = static_cast<Olm::IWeakReferenceCapable*>(this);
    else {
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }

  void NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source, TickTime time,
                        const Utils::GOPIndexPtr& index) override;
  void NotifyNotIdle() override {
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    mLastActivity = HighPrecisionTime::GetTickCount();
  }
  Olm::InterfaceRef<Ry::IRenderFrameClient> GetRenderFrameClient() override {
    return Olm::InterfaceRef<Ry::IRenderFrameClient>(this);
  }

  // The frame is not used here; what counts is that the slot for the next request becomes free.
  void OnRenderCompleted(uint64_t, uint32_t, TickTime, Kw::IVideoFrame*) override { EndRequest(); }
  void OnRenderCancelled(uint64_t, uint32_t, TickTime) override {
    // The text is read before EndRequest, which clears the request it comes from.
    MOX_TRACE(kTraceCategory, 0, "OnRenderCancelled for GOP " << CurrentGOPText());
    EndRequest();
  }
  void OnRenderError(uint64_t, uint32_t, TickTime, Olm::Result) override {
    MOX_TRACE(kTraceCategory, 0, "OnRenderError for GOP " << CurrentGOPText());
    EndRequest();
  }

  // Let go of by the requestor: a request still out keeps the object alive
  // until it ends, and nothing may be asked after it.
  void Retire() {
    std::unique_ptr<moxcore::threads::RepeatDelayFunction> timer;
    {
      moxcore::threads::RecursiveMutexLock lock(mMutex);
      // Taking the timer out also marks the worker as retired: OnTick returns when mTimer is null.
      // Stop is called after unlocking, because a tick that is still running may need this mutex
      // to finish.
      timer = std::move(mTimer);
    }
    if (timer) timer->Stop();
  }

  void TickForTesting() override {
    // The tick obeys the usual conditions, so it requests nothing before three idle seconds have
    // passed or while a request is out.
    if (PostTick()) mExecutor->WaitForIdle(30000);
  }

 private:
  struct Entry {
    // Held, not only compared: while the entry lives no other index can be
    // made at the same address and be taken for this one.
    Utils::GOPIndexPtr key;
    // Weak, so that waiting for idle time does not keep a source alive. An entry whose source is
    // gone is dropped at the next pick.
    Olm::WeakReference source;
    TickTime shownTime;
    std::vector<VideoGOPInfo> gops;  // ascending, not cached when the entry was made
  };
  struct Request {
    // A copy, because the list's entry may be erased while the request is still running.
    Entry entry;
    VideoGOPInfo gop;
  };

  PrivateData()
      : mExecutor(
            moxcore::threads::CreateSubExecutor(moxcore::threads::CreateCPUBoundExecutor(), 1)) {
    mOlmRefs.SetObject(static_cast<Ry::IRenderFrameClient*>(this));
    if (Cache::IsCachingEnabled()) mGOPCache = Cache::GetVideoGOPCache();
  }
  // The timer's ticks keep only a weak reference, so it starts once the object stands.
  void StartTimer() {
    // Without a cache there is nothing to check against, so no timer is made and OnTick returns at
    // once.
    if (!mGOPCache) return;
    Olm::WeakReference weak = GetWeakReference();
    // A strong reference in this callback would form a cycle, and the worker's count would never
    // reach zero.
    auto timer = std::make_unique<moxcore::threads::RepeatDelayFunction>(mExecutor, kTickPeriodMs,
                                                                         [weak] { RunTick(weak); });
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    mTimer = std::move(timer);
  }

  ~PrivateData() override {
    // Taking the timer out again covers a worker destroyed without Retire. The order matters:
    // first no new ticks, then the executor drained, and only then the members that ticks use are
    // let go.
    std::unique_ptr<moxcore::threads::RepeatDelayFunction> timer;
    {
      moxcore::threads::RecursiveMutexLock lock(mMutex);
      timer = std::move(mTimer);
    }
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    // A worker released inside its own tick is destroyed there: the wait does
    // not count the calling task.
    mExecutor->Shutdown();
    mExecutor->WaitForIdle();
    mGOPCache.reset();
    mCurrent.reset();
    mEntries.clear();
    mExecutor.reset();
  }

  static void RunTick(const Olm::WeakReference& weak) {
    // The strong reference keeps the worker alive for the whole tick. If it turns out to be the
    // last one, the destructor runs right here on the executor.
    Olm::InterfaceRef<Olm::OlmUnknown> strong = weak.Resolve();
    if (!strong) return;
    static_cast<PrivateData*>(static_cast<Ry::IRenderFrameClient*>(strong.Get()))->OnTick();
  }
  bool PostTick() {
    Olm::WeakReference weak = GetWeakReference();
    return mExecutor->Post([weak] { RunTick(weak); });
  }

  void OnTick();
  // Sources looked at and passed over go into `passed`, so that the last
  // reference to one is never let go of under the worker's lock.
  bool PickNextGOP(Entry*& entry, VideoGOPInfo& gop, Olm::InterfaceRef<ZelMediaSource>& source,
                   std::vector<Olm::InterfaceRef<ZelMediaSource>>& passed);
  bool ChooseGOP(Entry& entry, VideoGOPInfo& gop);
  bool IsCached(const VideoGOPInfo& gop) const {
    // One subkey under the GOP's identifier is enough, so a GOP stored in some other format also
    // counts as cached. Needs a non-null mGOPCache.
    return !mGOPCache->GetSubKeys(moxcore::utility::ImmutableString(gop.mIdentifier.AsUTF8String()))
                .empty();
  }
  void EndRequest() {
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    mCurrent.reset();
    // Ticks again at once instead of waiting for the timer, so GOPs follow one another while
    // idleness lasts. OnTick checks the idle time afresh, so activity in between stops the chain.
    PostTick();
  }
  std::string CurrentGOPText() {
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    return mCurrent ? mCurrent->gop.mIdentifier.AsUTF8String() : std::string();
  }

  Olm::ReferenceCount mOlmRefs;
  moxcore::threads::RecursiveMutex mMutex;
  moxcore::threads::AsyncExecutorPtr mExecutor;
  std::shared_ptr<Kw::DataCache> mGOPCache;
  std::unique_ptr<moxcore::threads::RepeatDelayFunction> mTimer;  // (locked)
  uint64_t mLastActivity = 0;                                     // (locked)
  std::list<Entry> mEntries;        // (locked) most recently shown first, one per key
  std::optional<Request> mCurrent;  // (locked)
};

void PrivateData::NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source, TickTime time,
                                   const Utils::GOPIndexPtr& index) {
  if (!source || !index) return;
  const Olm::WeakReference weak = source->GetWeakReference();
  moxcore::threads::RecursiveMutexLock lock(mMutex);
  // The request's own render road reports it; that is not the user.
  if (mCurrent && mCurrent->entry.source == weak) return;
  // Set before the cache check, so a shown asset counts as activity even when nothing can be
  // prefetched.
  mLastActivity = HighPrecisionTime::GetTickCount();
  if (!mGOPCache) return;
  // A known index only gets a new time and moves to the front. Its GOP list is not filled again,
  // so GOPs already taken from it are not requested twice.
  auto it = std::find_if(mEntries.begin(), mEntries.end(),
                         [&](const Entry& e) { return e.key == index; });
  if (it != mEntries.end()) {
    it->shownTime = time;
    mEntries.splice(mEntries.begin(), mEntries, it);
    return;
  }
  Entry e{index, weak, time, {}};
  // Keeps the index's order, which the binary search in ChooseGOP relies on. A list left empty is
  // still added and goes at the next pick.
  for (const VideoGOPInfo& gop : *index)
    if (!IsCached(gop)) e.gops.push_back(gop);
  mEntries.push_front(std::move(e));
}

void PrivateData::OnTick() {
  // Declared outside the locked block, so these references are released only after the mutex is
  // unlocked.
  std::vector<Olm::InterfaceRef<ZelMediaSource>> passed;
  Olm::InterfaceRef<ZelMediaSource> source;
  VideoGOPInfo gop;
  {
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    if (!mTimer) return;
    const int64_t delta = static_cast<int64_t>(HighPrecisionTime::GetTickCount() - mLastActivity);
    const double idleSeconds =
        static_cast<double>(HighPrecisionTime::HostDeltaToNanos(delta)) / 1e9;
    if (idleSeconds < kIdleSeconds || mCurrent) return;
    Entry* entry = nullptr;
    if (!PickNextGOP(entry, gop, source, passed)) return;
    // Set before unlocking, so that no second tick starts a request and NotifyAssetShown can tell
    // the request's own render from the user's.
    mCurrent = Request{*entry, gop};
  }

  Tn::FrameFormat format;
  format.pixelFormat = moxmediatypes::kPixelFormat_Any;
  // An empty rectangle makes the rule take the source's own size and aspect ratio, and field type
  // 4 its field type, or 0 if that is unknown. A 1920x1080 source is thus asked for 1920x1080.
  format.frameRect = {0, 0, 0, 0};
  format.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Any;
  format.fieldType = 4;
  format.renderQuality = 4;
  SelectFrameFormatFor(*source, format);
  // Changed after the rule has run. With field type 4 and no offered pixel formats, the quality
  // has no part in the rule's answer.
  format.renderQuality = 2;

  const ZelMediaProtocol::RenderableSourceIdentifier identifier =
      source->GetRenderableSourceIdentifier();
  MOX_TRACE(kTraceCategory, 6,
            "Requesting GOP @ time:" << gop.start.GetTicks() << " asset:" << identifier);
  const pkRenderContext context{4, 1.0, 1.0};
  const Olm::Result result =
      source->RequestGOPRender(identifier, gop.start, format, context, GetRenderFrameClient());
  // A refused request gets the slot back here. Its GOP has already left the entry's list, so the
  // next timer tick moves on to another one.
  if (result < 0) {
    moxcore::threads::RecursiveMutexLock lock(mMutex);
    mCurrent.reset();
  }
}

// Goes through the entries from the most recently shown and stops at the first that still has a
// GOP to offer. Entries with a dead source or no GOP left are erased on the way. The returned
// entry points into the list, so the caller must copy it before unlocking.
bool PrivateData::PickNextGOP(Entry*& entry, VideoGOPInfo& gop,
                              Olm::InterfaceRef<ZelMediaSource>& source,
                              std::vector<Olm::InterfaceRef<ZelMediaSource>>& passed) {
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    source = AsMediaSource(it->source.Resolve());
    if (source && ChooseGOP(*it, gop)) {
      entry = &*it;
      return true;
    }
    if (source) passed.push_back(std::move(source));
    it = mEntries.erase(it);
  }
  return false;
}

// Offers GOPs from the shown time forward, then those before it, nearest first. With GOPs ending
// at 10, 20, 30 and 40 and a shown time of 25, successive calls give 30, 40, 20 and 10. Each
// candidate leaves the list whether or not it is chosen.
bool PrivateData::ChooseGOP(Entry& entry, VideoGOPInfo& gop) {
  auto& gops = entry.gops;
  auto at = std::lower_bound(gops.begin(), gops.end(), entry.shownTime,
                             [](const VideoGOPInfo& g, TickTime t) { return g.end < t; });
  while (at != gops.end()) {
    VideoGOPInfo candidate = *at;
    at = gops.erase(at);
    // Asked again because the GOP may have been cached since the entry was made.
    if (!IsCached(candidate)) {
      gop = candidate;
      return true;
    }
  }
  while (!gops.empty()) {
    VideoGOPInfo candidate = gops.back();
    gops.pop_back();
    if (!IsCached(candidate)) {
      gop = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

const Olm::InterfaceID& IdleTimeGOPRequestor::IPrivateData::IID() {
  static const Olm::InterfaceID id("3606EED5-3D2B-44DD-8261-18B8F9956031");
  return id;
}

IdleTimeGOPRequestor& IdleTimeGOPRequestor::GetInstance() {
  static auto* instance = new IdleTimeGOPRequestor();  // workers may still run at exit
  return *instance;
}

// Takes effect at the next Start; a worker already held stays. An empty factory brings the
// built-in worker back.
void IdleTimeGOPRequestor::SetWorkerFactory(WorkerFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

void IdleTimeGOPRequestor::Start() {
  // When one of these conditions fails, Start returns and leaves the current worker in place.
  if (!Switch("ZelC.IsIdleTimeGOPRequestorEnabled", "true")) return;
  if (!Cache::IsCachingEnabled()) return;
  if (!ZelMediaSource::IsGOPEnabled()) return;
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    // The factory runs under FactoryMutex, which is not recursive, so it must not call Start or
    // SetWorkerFactory. If it returns null, the built-in worker is made.
    worker = Factory() ? Factory()() : nullptr;
  }
  if (!worker) {
    // The shell shares the component's one reference; the last holder releases it.
    PrivateData* made = PrivateData::Create();
    worker = std::shared_ptr<Worker>(static_cast<Worker*>(made), [made](Worker*) {
      // Retire comes first, because a request still out can keep the object alive past this
      // Release, and its timer must not go on ticking.
      made->Retire();
      made->Release();
    });
  }
  // Outlives the locked block, so the old worker's teardown, which may wait for a tick, does not
  // run under the requestor's mutex. Stop does the same.
  std::shared_ptr<Worker> old;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    old = std::exchange(mWorker, std::move(worker));
  }
}

void IdleTimeGOPRequestor::Stop() {
  std::shared_ptr<Worker> old;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    old = std::move(mWorker);
  }
}

// Returns a copy of the shared pointer, so a call on the worker stays valid while another thread
// runs Stop or Start.
std::shared_ptr<IdleTimeGOPRequestor::Worker> IdleTimeGOPRequestor::CurrentWorker() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWorker;
}

void IdleTimeGOPRequestor::NotifyAssetActivity(const Olm::InterfaceRef<Olm::OlmUnknown>& source,
                                               moxmediatypes::TickTime time) {
  std::shared_ptr<Worker> worker = CurrentWorker();
  if (!worker || !source) return;
  Olm::InterfaceRef<ZelMediaSource> concrete = AsMediaSource(source);
  if (!concrete) return;
  Utils::GOPIndexPtr index =
      Utils::GetRegisteredVideoGOPIndexForAsset(concrete->GetRenderableSourceIdentifier());
  // Without a registered index the worker hears nothing, so the idle time is not reset either.
  if (!index) return;
  worker->NotifyAssetShown(concrete, time, index);
}

void IdleTimeGOPRequestor::NotifyNotIdle() {
  if (std::shared_ptr<Worker> worker = CurrentWorker()) worker->NotifyNotIdle();
}

void IdleTimeGOPRequestor::TickForTesting() {
  if (std::shared_ptr<Worker> worker = CurrentWorker()) worker->TickForTesting();
}

bool IdleTimeGOPRequestor::HasWorker() const { return static_cast<bool>(CurrentWorker()); }

}  // namespace ZelMedia
