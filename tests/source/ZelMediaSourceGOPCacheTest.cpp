// GOPs end to end: a node renders them once into the disk cache, and a second
// process with the same documents folder finds them there, also when the
// read is slow or fails.
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "cluster/ZelMediaCache.h"
#include "kw/DataCache.h"
#include "moxcore/serialization/Serialization.h"
#include "support/MovingPattern.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;
using FrameRef = Olm::InterfaceRef<Kw::IVideoFrame>;
namespace ser = moxcore::serialization;

// The catalog's default asset: 320 x 180 at 30 frames per second, GOPs of 15.
constexpr int32_t kW = 320, kH = 180;
constexpr int64_t kFps = 30, kGOP = 15;
constexpr const char* kDocumentsVariable = "ZEL_GOP_CACHE_DOCUMENTS";

std::string Text(const ser::VariantPtr& o, const char* key) {
  auto v = o ? ser::GetVariantInObject(o, key) : nullptr;
  return v && v->type() == typeid(std::string) ? boost::any_cast<std::string>(*v) : std::string();
}
int64_t Number(const ser::VariantPtr& o, const char* key) {
  auto v = o ? ser::GetVariantInObject(o, key) : nullptr;
  return v ? ser::GetInt64(*v) : -1;
}

class Switches {
 public:
  Switches() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
    ZelMediaSource::ReReadSwitchesForTesting();
  }
  ~Switches() {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMediaSource.IsGOPEnabled");
    ZelMediaSource::ReReadSwitchesForTesting();
    Kw::ResetDataCacheHooksForTesting();
  }
};

// One process's side: a simulator, a cluster keeping its caches in the
// documents folder, and an online source of the default asset.
class GOPProcess {
 public:
  explicit GOPProcess(const std::filesystem::path& documents) : mFixture(LiveCluster{documents}) {}

  ::testing::AssertionResult Start() {
    if (!mFixture.Failure().empty()) return ::testing::AssertionFailure() << mFixture.Failure();
    mSource = mFixture.MakeSource(AssetID(), {}, VideoAt(kW, kH, kFps), Seconds(10));
    if (!mSource) return ::testing::AssertionFailure() << "no source";
    mSource->SetMediaOnlineStatus(100, false);
    return ::testing::AssertionSuccess();
  }

  // The first request of quality 4 also asks for the asset's GOP index.
  ::testing::AssertionResult GetIndex() {
    FrameRef frame;
    const Kw::BinaryData prefs;
    if (mSource->GetVideoFrame(FrameTime(1, kFps), Format(kW, kH, 4), prefs, false, frame) != 0)
      return ::testing::AssertionFailure() << "the first frame did not come";
    return WaitUntil([&] { return bool(Index()); });
  }
  ZelMedia::Utils::GOPIndexPtr Index() const {
    return ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID());
  }

  // An asynchronous request whose render context chooses GOPs. A GOP found on
  // disk answers with the disk read's code.
  Olm::Result RenderAsync(int64_t frame, const Olm::InterfaceRef<RecordingFrameClient>& client) {
    FrameRef out;
    uint32_t hostID = 0;
    return mSource->RenderVideo(
        AssetID(), FrameTime(frame, kFps), Format(kW, kH, 4), pkRenderContext{3, 1.0, 0.0},
        Olm::InterfaceRef<Ry::IRenderFrameClient>(client.Get()), frame, out, &hostID);
  }
  // A synchronous request of render quality 2, which also takes GOPs.
  FrameRef RenderSync(int64_t frame) {
    FrameRef out;
    const Kw::BinaryData prefs;
    EXPECT_EQ(mSource->GetVideoFrame(FrameTime(frame, kFps), Format(kW, kH, 2), prefs, false, out),
              0);
    return out;
  }

  // Every frame of GOP k is in the shared frame cache under its own client
  // hash, shows its own number, and carries the label.
  void ExpectGOPFrames(int64_t k, uint32_t quality, const std::string& label) {
    const Kw::BinaryData prefs;
    for (int64_t n = k * kGOP; n < (k + 1) * kGOP; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      const Guid hash = mSource->GetIdentifierForSourceVideo(AssetID(), FrameTime(n, kFps),
                                                             Format(kW, kH, quality), prefs);
      FrameRef f = Jd::SharedVideoFrameCache::RetrieveFromCache(hash);
      ASSERT_TRUE(f);
      EXPECT_EQ(ReadPatternNumber(f), n);
      EXPECT_EQ(f->GetFrameLabel(), label);
    }
  }

  size_t Calls(const std::string& name) {
    size_t n = 0;
    for (const auto& a : mFixture.Node()->Answers()) n += Text(a, "name") == name;
    return n;
  }
  ser::VariantPtr LastCall(const std::string& name) {
    ser::VariantPtr last;
    for (const auto& a : mFixture.Node()->Answers())
      if (Text(a, "name") == name) last = a;
    return last;
  }

  // The disk item of GOP k, as the cluster stored it.
  moxcore::utility::ImmutableString GOPItem(int64_t k) const {
    moxcore::utility::ImmutableString item, sub;
    ZelMedia::Cache::CreateVideoCacheItemKey((*Index())[size_t(k)].mIdentifier,
                                             P::RenderVideoQuality(2, 32, kW, kH), item, sub);
    return item;
  }

  SourceFixture mFixture;
  Olm::InterfaceRef<ZelMediaSource> mSource;
};

TEST(ZelMediaSourceGOPCache, AGOPRenderedOnceIsFoundOnDiskByASecondProcess) {
  if (std::getenv(kDocumentsVariable)) GTEST_SKIP() << "this is the second process";
  TempDir documents;
  Switches switches;
  {
    GOPProcess first(documents.Path());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.GetIndex());
    EXPECT_EQ(first.Calls("GetGOPIndex"), 1u);

    // Asynchronous, in the middle of GOP 3: one GOP render from its start.
    auto client = RecordingFrameClient::Create();
    EXPECT_EQ(first.RenderAsync(3 * kGOP + 7, client), 0);
    ASSERT_TRUE(client->WaitForCalls(1));
    ASSERT_EQ(first.Calls("RenderVideoEx"), 1u);
    const auto gop3 = (*first.Index())[3];
    auto ex = first.LastCall("RenderVideoEx");
    EXPECT_EQ(Number(ex, "time"), gop3.start.GetTicks());
    EXPECT_EQ(Number(ex, "timeEnd"), gop3.end.GetTicks());
    EXPECT_EQ(Text(ex, "frameID"), gop3.mIdentifier.AsUTF8String());
    auto call = client->Calls()[0];
    EXPECT_EQ(call.kind, Kind::Completed);
    ASSERT_TRUE(call.frame);
    EXPECT_EQ(ReadPatternNumber(call.frame), 3 * kGOP + 7);
    first.ExpectGOPFrames(3, 4, "Remote(127.0.0.1)");

    // Synchronous, GOPs 2 and 4, for the second process to find.
    for (int64_t frame : {2 * kGOP + 5, 4 * kGOP + 1}) {
      FrameRef f = first.RenderSync(frame);
      ASSERT_TRUE(f);
      EXPECT_EQ(ReadPatternNumber(f), frame);
    }
    EXPECT_EQ(first.Calls("RenderVideoEx"), 3u);
  }

  EXPECT_TRUE(RunSecondProcess(kDocumentsVariable, documents.Path(),
                               "ZelMediaSourceGOPCacheSecondProcess.*"));
}

// Run by the test above, in a process of its own; disabled in every other run.
TEST(ZelMediaSourceGOPCacheSecondProcess, DISABLED_FindsTheGOPsOnDisk) {
  const char* documents = std::getenv(kDocumentsVariable);
  if (!documents) GTEST_SKIP() << "run by ZelMediaSourceGOPCache in a second process";
  Switches switches;
  GOPProcess second{std::filesystem::path(documents)};
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.GetIndex());
  EXPECT_EQ(second.Calls("GetGOPIndex"), 1u);

  // GOP 3 comes from the disk cache, on the IO pool, without the node.
  const uint64_t pendingReads = Kw::GetDataCachePendingReadCountForTesting();
  auto client = RecordingFrameClient::Create();
  EXPECT_EQ(second.RenderAsync(3 * kGOP + 7, client), Kw::kDataCacheReadPending);
  ASSERT_TRUE(client->WaitForCalls(1));
  auto call = client->Calls()[0];
  ASSERT_TRUE(call.frame);
  EXPECT_EQ(ReadPatternNumber(call.frame), 3 * kGOP + 7);
  EXPECT_EQ(call.frame->GetFrameLabel(), "Cached");
  second.ExpectGOPFrames(3, 4, "Cached");
  EXPECT_EQ(second.Calls("RenderVideoEx"), 0u);
  EXPECT_GT(Kw::GetDataCachePendingReadCountForTesting(), pendingReads);

  // A synchronous caller gets its frame from disk, also when the read takes 3 s.
  Kw::SetDataCacheReadDelayForTesting(second.GOPItem(2), std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  FrameRef slow = second.RenderSync(2 * kGOP + 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
  ASSERT_TRUE(slow);
  EXPECT_EQ(ReadPatternNumber(slow), 2 * kGOP + 5);
  EXPECT_EQ(slow->GetFrameLabel(), "Cached");
  EXPECT_EQ(second.Calls("RenderVideoEx"), 0u);

  // A read that fails sends the render to the node, which answers it.
  Kw::SetDataCacheReadFailureForTesting(second.GOPItem(4), true);
  FrameRef again = second.RenderSync(4 * kGOP + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadPatternNumber(again), 4 * kGOP + 1);
  EXPECT_EQ(again->GetFrameLabel(), "Remote(127.0.0.1)");
  EXPECT_EQ(second.Calls("RenderVideoEx"), 1u);
}

}  // namespace
