// What the source relies on of the cluster and the codecs, exercised the way
// the source calls them, one row per operation.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "SourceTestSupport.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/NetworkUtils.h"
#include "cluster/VideoGOPInfo.h"
#include "cluster/ZelMediaCache.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoFrameCodec_Uncompressed.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

struct Row {
  const char* name;
  std::function<void(ZelMedia::ZelCluster&, ZelMedia::ZelMediaSource&)> check;
};

const Row kRows[] = {
    {"AddRequest over an existing id, RemoveRequest of an unknown one",
     [](auto& cluster, auto& source) {
       const Guid id = Guid::CreateUnique();
       const size_t before = cluster.GetRequestCount();
       cluster.AddRequest(source.GetWeakReference(), id);
       cluster.AddRequest(source.GetWeakReference(), id);
       EXPECT_EQ(cluster.GetRequestCount(), before + 1);
       EXPECT_EQ(cluster.FindSource(id).Get(), static_cast<ZelMedia::IZelMediaSource*>(&source));
       cluster.RemoveRequest(Guid::CreateUnique());
       EXPECT_EQ(cluster.GetRequestCount(), before + 1);
       cluster.RemoveRequest(id);
       EXPECT_EQ(cluster.GetRequestCount(), before);
     }},
    {"outstanding GOP-index requests",
     [](auto& cluster, auto& source) {
       Guid a, b;
       cluster.AddOutstandingGOPIndexRequest(a, AssetID(), source.GetWeakReference());
       cluster.AddOutstandingGOPIndexRequest(b, AssetID("v9"), source.GetWeakReference());
       EXPECT_FALSE(a.IsNull());
       EXPECT_NE(a, b);
       EXPECT_TRUE(cluster.HasOutstandingGOPIndexRequest(AssetID()));
       cluster.RemoveOutstandingGOPIndexRequest(AssetID(), a);
       EXPECT_FALSE(cluster.HasOutstandingGOPIndexRequest(AssetID()));
       cluster.RemoveOutstandingGOPIndexRequest(AssetID("v9"), b);
     }},
    {"RPC client of an unregistered Guid",
     [](auto& cluster, auto& source) {
       EXPECT_FALSE(cluster.GetRPCClient(source.GetClusterSourceID()));
     }},
    {"cache getters are empty with caching off",
     [](auto& cluster, auto&) {
       EXPECT_FALSE(cluster.GetVideoFrameCache());
       EXPECT_FALSE(cluster.GetVideoGOPCache());
       EXPECT_FALSE(cluster.GetAudioCache());
       EXPECT_FALSE(cluster.GetAudioBufferCache());
     }},
    {"cache keys",
     [](auto&, auto&) {
       const Guid g = Guid::CreateUnique();
       ImmutableString key, sub;
       P::RenderVideoQuality q;
       q.render = 2;
       q.w = 1920;
       q.h = 1080;
       ZelMedia::Cache::CreateVideoCacheItemKey(g, q, key, sub);
       EXPECT_EQ(key, ImmutableString(g.AsUTF8String()));
       EXPECT_EQ(sub, ImmutableString("1920x1080-2-32"));
       ZelMedia::Cache::CreateAudioCacheItemKey(g, key, sub);
       EXPECT_EQ(sub, ImmutableString("0"));
       ZelMedia::Cache::CreatePeakCacheItemKey(g, key, sub);
       EXPECT_EQ(sub, ImmutableString("pek"));
     }},
    {"FromBinary of a short buffer",
     [](auto&, auto&) {
       const uint8_t bytes[12] = {1};
       P::VideoGOPInfoList list;
       try {
         P::FromBinary(bytes, 4, list);
         ADD_FAILURE() << "no exception";
       } catch (const std::length_error& e) {
         EXPECT_STREQ(e.what(), "buffer too short");
       }
       EXPECT_THROW(P::FromBinary(bytes, sizeof bytes, list), std::length_error);
     }},
    {"header readers give a payload offset of 4 + N",
     [](auto&, auto&) {
       const std::string json = R"({"type":12})";
       std::vector<uint8_t> message(4 + json.size() + 3);
       const uint32_t n = static_cast<uint32_t>(json.size());
       for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(n >> (8 * i));
       std::copy(json.begin(), json.end(), message.begin() + 4);
       uint64_t offset = 0;
       P::ZelMediaVideoBinaryTransferResponseHeader out;
       ASSERT_TRUE(ZelCluster::ReadVideoBinaryTransferResponseHeader(message.data(), message.size(),
                                                                     offset, out));
       EXPECT_EQ(offset, 4 + json.size());
     }},
    {"network utilities",
     [](auto&, auto&) {
       const Guid g = Guid::CreateUnique();
       EXPECT_EQ(ZelMedia::MakeGuidSpecificName("name", g), "name" + g.AsUTF8String());
       auto bytes = ZelMedia::ToUint8VectorPtr(std::u16string(u"é"));
       EXPECT_EQ(*bytes, (std::vector<uint8_t>{0xC3, 0xA9}));
       EXPECT_EQ(ZelMedia::ToUTF16String(bytes), u"é");
     }},
    {"PostTask runs once on an IO pool thread",
     [](auto& cluster, auto&) {
       std::atomic<int> runs{0};
       std::atomic<bool> otherThread{false};
       const auto poster = std::this_thread::get_id();
       cluster.PostTask([&] {
         otherThread = std::this_thread::get_id() != poster;
         ++runs;
       });
       ASSERT_TRUE(WaitUntil([&] { return runs.load() > 0; })) << "the posted task";
       ASSERT_TRUE(cluster.GetIOExecutor()->WaitForIdle(5000));
       EXPECT_EQ(runs.load(), 1);
       EXPECT_TRUE(otherThread.load());
     }},
    {"codec factories by size and tag",
     [](auto&, auto&) {
       std::vector<uint8_t> bytes(100, 0);
       auto video = ZelCodec::CreateVideoFrameCodec(bytes.data(), 100);
       ASSERT_TRUE(video);
       void* raw = nullptr;
       EXPECT_EQ(video->QueryInterfaceNoAddRef(ZelCodec::ZelVideoFrameCodec_Uncompressed::ClassID(),
                                               &raw),
                 Olm::kSuccess);
       EXPECT_FALSE(ZelCodec::CreateAudioBlockCodec(bytes.data(), 4));
     }},
};

TEST(SourceContracts, EveryOperationTheSourceCalls) {
  SourceFixture f;
  auto source = f.MakeSource();
  ASSERT_TRUE(source);
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    row.check(*cluster, *source);
  }
}

TEST(SourceContracts, PostTaskAfterShutdownIsDropped) {
  auto cluster = ZelMedia::ZelCluster::Create({});
  auto executor = cluster->GetIOExecutor();
  executor->Shutdown();
  bool ran = false;
  cluster->PostTask([&] { ran = true; });
  EXPECT_TRUE(executor->WaitForIdle(5000));
  EXPECT_FALSE(ran);
}

}  // namespace
