/*
 * Runs three pieces of shared state under many threads at once: weak references to a source that
 * is being destroyed, the registries of the media utilities, and the shared video frame cache.
 * Each test starts its threads, joins them all and then checks what must hold whatever the timing
 * was, such as an upper bound or a reference that no longer resolves. The registries and the cache
 * outlive a test, so those two tests clear them before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SourceTestSupport.h"
#include "jd/Jd.h"
#include "jd/SharedVideoFrameCache.h"
#include "source/ZelMediaUtils.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;

// A strong reference obtained once destruction has begun would touch freed
// memory here (the call reads the source's members under its lock), which the
// sanitizer builds report; the destructor running twice would be a double free.
TEST(ZelMediaSourceConcurrency, WeakResolvesNeverReviveADyingSource) {
  SourceFixture f;
  for (int round = 0; round < 50; ++round) {
    Olm::InterfaceRef<ZelMediaSource> s = f.MakeSource();
    Olm::WeakReference weak = s->GetWeakReference();
    // Holds the threads back until all eight exist, so that their calls overlap with the Reset
    // below instead of finishing before it.
    std::atomic<bool> go{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
          calls += ZelMediaSource::WeakRefToStrongRefCall<&ZelMediaSource::GetConnectionState>(
              "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_GetConnectionState", weak);
      });
    go = true;
    // Drops the test's own reference while the threads are calling. A thread that has just
    // resolved the weak reference may then hold the last strong one, so the source can be
    // destroyed on that thread.
    s.Reset();
    for (auto& t : threads) t.join();
    EXPECT_FALSE(weak.Resolve());
    // How many calls got through depends on when the Reset landed, so anything from 0 to 1600 is
    // accepted.
    EXPECT_LE(calls.load(), 8 * 200);
  }
}

TEST(RegistriesConcurrency, EightThreadsRegisterAndRead) {
  namespace U = ZelMedia::Utils;
  U::ResetRegistriesForTesting();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Each thread cycles through ten assets of its own: thread 3 at i = 17 uses "v3-7". Names
      // are reused, so registering also replaces entries that are still there.
      for (int i = 0; i < 200; ++i) {
        // Each thread unregisters only its own assets, so what it registered is there.
        auto id = AssetID(("v" + std::to_string(t) + "-" + std::to_string(i % 10)).c_str());
        U::RegisterVideoGOPIndexForAsset(id,
                                         std::make_shared<const std::vector<P::VideoGOPInfo>>(1));
        auto held = U::GetRegisteredVideoGOPIndexForAsset(id);
        EXPECT_TRUE(held);
        if (i % 7 == t) U::UnRegisterVideoGOPIndexForAsset(id);
        U::RegisterCutlistHashForAsset(id, Guid::CreateUnique());
        // Thread t writes entry t while the read below walks entries 0 to 6, so reads meet other
        // threads' writes. What they return depends on timing and is ignored.
        U::SetMostRecentRenderedQuality(t, moxmediatypes::RenderQuality(4), {});
        (void)U::GetMostRecentRenderedQuality(i % 7, moxmediatypes::RenderQuality(1));
        // All threads register equal values under one key and none removes it, so the lookup that
        // follows must succeed.
        U::RegisterMediaLocatorContext(moxcore::utility::ImmutableString("id"), {u"a", u"b", {}});
        U::MediaLocatorContext out;
        EXPECT_TRUE(
            U::GetRegisteredMediaLocatorContext(moxcore::utility::ImmutableString("id"), out));
        U::SetMostRecentLocalRenderContext({t, 1.0, 0.0});
      }
    });
  for (auto& t : threads) t.join();
  U::ResetRegistriesForTesting();
}

TEST(SharedVideoFrameCacheConcurrency, SixteenThreadsInsertAndRetrieve) {
  Jd::SharedVideoFrameCache::ClearForTesting();
  // Both limits allow 64 frames: 16 x 16 pixels at 4 bytes are 1024 bytes, and 64 of them make
  // 65536. With 100 keys in use the cache has to evict during the run.
  Jd::SharedVideoFrameCache::SetLimitsForTesting(64 * 16 * 16 * 4, 64);
  std::vector<Guid> keys(100);
  for (auto& k : keys) k = Guid::CreateUnique();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Steps of 7 through 100 keys reach each key once in 100 rounds, and t shifts the start:
        // thread 3 at i = 20 takes key 143 % 100 = 43.
        const Guid& k = keys[(i * 7 + t) % keys.size()];
        if (i % 3 == 0) {
          Olm::InterfaceRef<Kw::IVideoFrame> frame;
          ASSERT_EQ(Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, 16, 16,
                                         moxmediatypes::kPixelAspectRatio_Square, false, false),
                    0);
          Jd::SharedVideoFrameCache::InsertIntoCache(frame, k);
        } else if (auto frame = Jd::SharedVideoFrameCache::RetrieveFromCache(k)) {
          // A miss is no failure, since the key may not be inserted yet or may be evicted already;
          // a hit must be an intact frame.
          EXPECT_EQ(frame->GetBounds().Width(), 16);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 64u);
  // The limits hold for the whole process, so the defaults are put back for the tests that follow.
  Jd::SharedVideoFrameCache::SetLimitsForTesting(Jd::SharedVideoFrameCache::kDefaultMaxBytes,
                                                 Jd::SharedVideoFrameCache::kDefaultMaxEntries);
  Jd::SharedVideoFrameCache::ClearForTesting();
}

}  // namespace
