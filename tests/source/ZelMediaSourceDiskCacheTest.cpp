// The disk road of a pending render: items read at once or on the IO pool,
// a synchronous caller waiting out a slow read, and failed reads sent to the node.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cluster/ZelMediaCache.h"
#include "jd/SharedVideoFrameCache.h"
#include "kw/DataCache.h"
#include "source/VideoMessageTestSupport.h"

namespace zeltest {
namespace {

using ZelMedia::PendingRenderPtr;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using moxcore::utility::ImmutableString;

// The same size goes into the render's format, the stored frame and the item key, so a lookup for
// a placed render arrives at the item that Keep wrote.
constexpr int32_t kW = 160, kH = 96;

// Each test puts a render straight into the source's pending map, stores a message in the memory
// or the disk cache, and calls the loading code directly. SetUp and TearDown bracket this with
// process-wide counters, so a render left open or ended twice fails the test even if its own
// checks pass.
class ZelMediaSourceDiskCache : public ::testing::Test {
 protected:
  explicit ZelMediaSourceDiskCache(bool live = false)
      : mFixture(live ? std::make_unique<SourceFixture>(LiveCluster{})
                      : std::make_unique<SourceFixture>()) {}

  void SetUp() override {
    ASSERT_EQ(mFixture->Failure(), "");
    // The shared frame cache and the read hooks outlive a test. A frame or an injected delay left
    // by an earlier one would change the results here.
    Jd::SharedVideoFrameCache::ClearForTesting();
    Kw::ResetDataCacheHooksForTesting();
    // The counters are static and keep growing from test to test, so TearDown compares differences
    // and not totals.
    mBefore = ZelMediaSource::GetPendingRenderCountersForTesting();
    mSource = mFixture->MakeSource();
    ASSERT_TRUE(mSource);
    mSource->SetMediaOnlineStatus(100, false);
    Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
    mDisk = Kw::CreateDataCacheInFilesystemAndManageDirectory(mFolder.Path() / "VideoFrame",
                                                              managed, true);
    mMemory = Kw::CreateDataCacheInMemory(16 << 20);
    // Memory is asked before disk. A hit in memory is answered within the call, while a hit on
    // disk is answered with a pending read, so where a test stores its item decides which road it
    // takes.
    mChain = Kw::CreateDataCacheChain(mMemory, mDisk);
  }
  void TearDown() override {
    // There is no source when SetUp failed or the test released it itself. The checks and resets
    // below are then skipped, and the next SetUp clears the shared state.
    if (!mSource) return;
    // This has to come before the source is released. A test that leaves a render unanswered must
    // cancel it first.
    EXPECT_TRUE(mSource->GetPendingRendersForTesting().empty());
    mSource.Reset();
    Kw::ResetDataCacheHooksForTesting();
    const auto after = ZelMediaSource::GetPendingRenderCountersForTesting();
    EXPECT_EQ(after.made - mBefore.made, after.ended - mBefore.ended);
    EXPECT_EQ(after.endedTwice, mBefore.endedTwice);
    EXPECT_EQ(after.gateOpenedTwice, mBefore.gateOpenedTwice);
    EXPECT_EQ(after.completionCalledTwice, mBefore.completionCalledTwice);
    EXPECT_EQ(after.calledUnderSourceLock, mBefore.calledUnderSourceLock);
    Jd::SharedVideoFrameCache::ClearForTesting();
  }

  // The render is only entered in the map, not sent, so what happens to it afterwards comes from
  // the calls the test makes. A synchronous render may be placed with an empty client.
  PendingRenderPtr Place(ZelMedia::RenderType type,
                         const Olm::InterfaceRef<RecordingFrameClient>& c) {
    auto r = MakeRender(type, Guid::CreateUnique(), Seconds(1), FormatOf(kW, kH), c, 5, 50);
    mSource->InsertPendingRenderForTesting(r);
    return r;
  }

  // A frame message as the cluster keeps it, under the item of `key`.
  void Keep(const std::shared_ptr<Kw::DataCache>& cache, const Guid& key, uint8_t luma = 90) {
    ImmutableString item, sub;
    // The quality values are part of the key. They must match those the source derives from the
    // render's format, or the lookup misses and the tests see kResultNotFound.
    ZelMedia::Cache::CreateVideoCacheItemKey(key, P::RenderVideoQuality(4, 32, kW, kH), item, sub);
    cache->Store(item, sub,
                 Message(VideoHeader(Guid::CreateUnique(), {{key, Guid::CreateUnique()}}, kW, kH),
                         DCTPayload(FlatFrame(kW, kH, luma))));
  }

  // Members are destroyed in reverse order: the caches go before the folder that holds their
  // files, and the source goes before the fixture that made it.
  std::unique_ptr<SourceFixture> mFixture;
  Olm::InterfaceRef<ZelMediaSource> mSource;
  ZelMedia::PendingRenderCounters mBefore;
  TempDir mFolder;
  std::shared_ptr<Kw::DataCache> mDisk, mMemory, mChain;
  TraceCapture mTraces;
  AssertionCapture mAssertions;
};

TEST_F(ZelMediaSourceDiskCache, AnItemAtHandEndsTheRenderBeforeTheReadReturns) {
  // The second key is tried first, then the first.
  for (bool underFirstKey : {false, true}) {
    SCOPED_TRACE(underFirstKey ? "under the first key" : "under the second key");
    auto client = RecordingFrameClient::Create();
    auto render = Place(ZelMedia::Asynchronous, client);
    const Guid remote = Guid::CreateUnique();
    // With the item under `remote`, the first lookup hits. With it under the client hash, the
    // lookup of `remote` misses and the second one has to find it.
    Keep(mMemory, underFirstKey ? render->mClientFrameHash : remote);
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash, remote, render,
                                                   frame),
              Kw::kDataCacheReadCompleted);
    // There is no waiting here on purpose: the client must already have been called when the load
    // returns.
    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    ASSERT_TRUE(calls[0].frame);
    EXPECT_EQ(calls[0].frame->GetFrameLabel(), "Cached");
    EXPECT_EQ(frame, calls[0].frame);
    // The decoded frame is shared under the client's hash in both rounds, also when the item was
    // found under `remote`.
    EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(render->mClientFrameHash), frame);
  }
}

TEST_F(ZelMediaSourceDiskCache, NothingCachedLeavesTheRenderToTheNode) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Asynchronous, client);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash,
                                                 Guid::CreateUnique(), render, frame),
            Olm::kResultNotFound);
  // A null cache gives the same answer as a miss, and the render stays pending in both cases.
  EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(nullptr, render->mClientFrameHash,
                                                 render->mClientFrameHash, render, frame),
            Olm::kResultNotFound);
  EXPECT_EQ(client->Count(), 0u);
  EXPECT_EQ(mSource->GetPendingRendersForTesting().size(), 1u);
  // TearDown expects an empty map. The cancel comes after the count of calls, so that a call it
  // makes to the client can't disturb that check.
  mSource->CancelAllRequests();
}

TEST_F(ZelMediaSourceDiskCache, ADiskReadGoesOnOnTheIOPool) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Asynchronous, client);
  // The item is on disk only, so the chain misses in memory and has to start a read.
  Keep(mDisk, render->mClientFrameHash, 130);
  const uint64_t pendingReads = Kw::GetDataCachePendingReadCountForTesting();
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash,
                                                 render->mClientFrameHash, render, frame),
            Kw::kDataCacheReadPending);
  ASSERT_TRUE(client->WaitForCalls(1));
  auto calls = client->Calls();
  EXPECT_EQ(calls[0].kind, Kind::Completed);
  ASSERT_TRUE(calls[0].frame);
  // The payload is DCT coded, which is lossy, so a mean from 127 to 133 passes.
  EXPECT_NEAR(MeanLuma(calls[0].frame.Get()), 130, 3);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  // The counter doesn't fall again when a read finishes. It grows by exactly one although the same
  // hash was passed as both keys.
  EXPECT_EQ(Kw::GetDataCachePendingReadCountForTesting(), pendingReads + 1);
}

TEST_F(ZelMediaSourceDiskCache, ASynchronousCallerWaitsOutASlowRead) {
  // With no client, the frame can only come back through the out parameter.
  auto render = Place(ZelMedia::Synchronous, {});
  Keep(mDisk, render->mClientFrameHash);
  ImmutableString item, sub;
  ZelMedia::Cache::CreateVideoCacheItemKey(render->mClientFrameHash,
                                           P::RenderVideoQuality(4, 32, kW, kH), item, sub);
  Kw::SetDataCacheReadDelayForTesting(item, std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // The code is still kDataCacheReadPending although the frame is there on return. It tells how
  // the item was read, not whether the caller has to wait any longer.
  EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash,
                                                 render->mClientFrameHash, render, frame),
            Kw::kDataCacheReadPending);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetFrameLabel(), "Cached");
  // The lower bound proves that the delay took effect and the caller sat through it; the upper one
  // that the wait ended soon after the read. A wait of 3.2 s passes.
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  EXPECT_TRUE(render->mGate.IsOpen());
}

// A read that fails goes to the node instead; here there is none to send it
// to, so the render ends as failed and leaves the pending map.
TEST_F(ZelMediaSourceDiskCache, AFailedReadWithNoNodeEndsTheRenderAsFailed) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Asynchronous, client);
  // The item must exist for the read to fail. Without it the lookup would end as not found and no
  // read would start.
  Keep(mDisk, render->mClientFrameHash);
  ImmutableString item, sub;
  ZelMedia::Cache::CreateVideoCacheItemKey(render->mClientFrameHash,
                                           P::RenderVideoQuality(4, 32, kW, kH), item, sub);
  Kw::SetDataCacheReadFailureForTesting(item, true);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash, render->mClientFrameHash,
                                       render, frame);
  ASSERT_TRUE(client->WaitForCalls(1));
  auto calls = client->Calls();
  EXPECT_EQ(calls[0].kind, Kind::Error);
  EXPECT_EQ(calls[0].result, Olm::kResultFailure);
  // The client's call and the removal from the map are separate steps on another thread, so the
  // map may still hold the render for a moment after WaitForCalls returns.
  EXPECT_TRUE(WaitUntil([&] { return mSource->GetPendingRendersForTesting().empty(); }));
  EXPECT_EQ(mTraces.Count("ReceiveCachedVideoBuffer Error getting cached buffer! Retrying: " +
                              item.UTF8() + "." + sub.UTF8(),
                          "ZelMediaSource", 0),
            1u);
}

TEST_F(ZelMediaSourceDiskCache, AFailedReadWithoutARenderOnlyReports) {
  auto gate = std::make_shared<moxcore::threads::OpenOnceGate>();
  // The callback is called directly with a null render, so there is nothing to send to the node.
  // The gate must open all the same, or a caller waiting on it would be stuck.
  ZelMediaSource::ReceiveCachedVideoBuffer(
      Olm::kResultFailure, ImmutableString("item"), ImmutableString("sub"), nullptr,
      mSource->GetWeakReference(), Guid::CreateUnique(), nullptr, gate,
      std::make_shared<ZelMediaSource::CachedFrameHolder>());
  EXPECT_TRUE(gate->IsOpen());
  EXPECT_EQ(mAssertions.CountMessage(
                "ReceiveCachedVideoBuffer Error getting cached buffer!  Cannot retry: item.sub"),
            1u);
  // A source that is gone leaves only a trace, and the gate still opens.
  auto later = std::make_shared<moxcore::threads::OpenOnceGate>();
  // The weak reference is taken while the source is alive; after the Reset it can no longer be
  // locked. The read is reported as completed this time, so the missing source is the only reason
  // to stop.
  Olm::WeakReference weak = mSource->GetWeakReference();
  mSource.Reset();
  ZelMediaSource::ReceiveCachedVideoBuffer(Kw::kDataCacheReadCompleted, ImmutableString("item"),
                                           ImmutableString("sub"), RecycledMemory::Create(4), weak,
                                           Guid::CreateUnique(), nullptr, later,
                                           std::make_shared<ZelMediaSource::CachedFrameHolder>());
  EXPECT_TRUE(later->IsOpen());
  EXPECT_EQ(mTraces.Count("ReceiveCachedVideoBuffer Can't lock ZelMediaSource for cached buffer: "
                          "item.sub"),
            1u);
}

// A render that has ended is not sent again, so nothing can end it twice.
TEST_F(ZelMediaSourceDiskCache, ReissuingSkipsRendersThatHaveEnded) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Asynchronous, client);
  Keep(mMemory, render->mClientFrameHash);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash, render->mClientFrameHash,
                                       render, frame);
  ASSERT_EQ(client->Count(), 1u);
  // The ended render is handed over in a map built by hand. The count must stay at 1, and
  // TearDown's check for renders ended twice covers the rest.
  mSource->ResendRenderVideoFrameRequests({{render->mRequestID, render}});
  EXPECT_EQ(client->Count(), 1u);
}

// The same setup on a live cluster, so a failed read has a node to go to.
class ZelMediaSourceDiskCacheLive : public ZelMediaSourceDiskCache {
 protected:
  ZelMediaSourceDiskCacheLive() : ZelMediaSourceDiskCache(true) {}
};

TEST_F(ZelMediaSourceDiskCacheLive, AFailedReadIsRenderedByTheNode) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Asynchronous, client);
  Keep(mDisk, render->mClientFrameHash);
  ImmutableString item, sub;
  ZelMedia::Cache::CreateVideoCacheItemKey(render->mClientFrameHash,
                                           P::RenderVideoQuality(4, 32, kW, kH), item, sub);
  Kw::SetDataCacheReadFailureForTesting(item, true);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // The failure shows only once the read runs, so the load itself still reports a pending read.
  EXPECT_EQ(mSource->LoadVideoFrameFromDiskCache(mChain, render->mClientFrameHash,
                                                 render->mClientFrameHash, render, frame),
            Kw::kDataCacheReadPending);
  ASSERT_TRUE(client->WaitForCalls(1));
  auto calls = client->Calls();
  EXPECT_EQ(calls[0].kind, Kind::Completed);
  ASSERT_TRUE(calls[0].frame);
  // The label tells where a frame came from: a frame read from the cache would say "Cached".
  EXPECT_EQ(calls[0].frame->GetFrameLabel(), "Remote(127.0.0.1)");
  EXPECT_EQ(calls[0].frame->GetBounds().Width(), kW);
  // Place doesn't send the render, so the flag shows that the retry after the failed read did.
  EXPECT_TRUE(render->mSent);
}

}  // namespace
}  // namespace zeltest
