// What the source relies on of the cluster and the codecs, exercised the way
// the source calls them, one row per operation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "SourceTestSupport.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/NetworkUtils.h"
#include "cluster/VideoGOPInfo.h"
#include "cluster/ZelMediaCache.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoFrameCodec_Uncompressed.h"
#include "jd/Jd.h"
#include "moxmarshal/RPCClient.h"
#include "support/TestFrames.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
namespace mt = moxmediatypes;

// Makes a frame filled with the gradient for the given seed. A failed creation is recorded without
// ending the test, as EXPECT does not return, so the fill is guarded and callers may get an empty
// reference.
Olm::InterfaceRef<Kw::IVideoFrame> PatternFrame(mt::PixelFormat format, int32_t w, int32_t h,
                                                uint32_t seed) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  EXPECT_EQ(Jd::CreateVideoFrame(&frame, format, w, h, {1, 1}, false, false), 0);
  if (frame) FillPattern(frame, Pattern::Gradient, seed);
  return frame;
}

// The name labels the failures of a row. The check gets the one cluster and source that all rows
// share, so a row counts from what it finds and takes back the requests it adds.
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
       // A second add under the same id leaves one entry, so the count rises by 1 and the single
       // removal below brings it back to where it began.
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
    {"RPC client of the media info's Guid, and its node's address",
     [](auto& cluster, auto& source) {
       // The client is looked up by the Guid under which the source's media info is registered.
       // The source's own getter has to give the same object, and an unknown Guid an empty
       // reference.
       auto client = cluster.GetRPCClient(source.GetClusterSourceID());
       ASSERT_TRUE(client);
       EXPECT_EQ(client->GetIPAddress(), "127.0.0.1");
       ASSERT_TRUE(client->GetRPCClient());
       EXPECT_EQ(source.GetRPCClient(), client);
       EXPECT_FALSE(cluster.GetRPCClient(Guid::CreateUnique()));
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
       // Width and height come first, then the render value: 1920, 1080 and 2 give 1920x1080-2-32.
       // The key is the Guid alone, so renders of other sizes lie beside each other under one key.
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
         // The try block lets the message be compared as well as the type. ADD_FAILURE is reached
         // only if the call returns, which would mean 4 bytes were accepted.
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
       // The length goes first as four bytes, lowest byte first. The JSON is 11 characters, so
       // they are 11, 0, 0, 0, the payload starts at 4 + 11 = 15 and the 3 spare bytes make the
       // message 18 long.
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
         // The flag is stored before the counter is raised, so once the wait below sees a run the
         // flag is already set.
         otherThread = std::this_thread::get_id() != poster;
         ++runs;
       });
       ASSERT_TRUE(WaitUntil([&] { return runs.load() > 0; })) << "the posted task";
       // The first wait ends as soon as one run is seen. Waiting until the pool is idle gives a
       // second run the time to show, without which a count of 1 would prove little.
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
       // Asking for the class id shows which codec the factory chose. No reference is added for
       // raw, so it must not be released.
       EXPECT_EQ(video->QueryInterfaceNoAddRef(ZelCodec::ZelVideoFrameCodec_Uncompressed::ClassID(),
                                               &raw),
                 Olm::kSuccess);
       EXPECT_FALSE(ZelCodec::CreateAudioBlockCodec(bytes.data(), 4));
     }},
    {"a DCT payload of the compressing half decodes whole",
     [](auto&, auto&) {
       auto frame = PatternFrame(mt::kPixelFormat_UYVY_422_8u, 96, 54, 7);
       ASSERT_TRUE(frame);
       ZelCodec::VideoFrameCompressionSettings settings{1, 90, 0, 96, 54};
       std::vector<uint8_t> payload(96 * 54 * 8 + 4096);
       // Goes in as the capacity of the buffer and comes back as the bytes written, to which the
       // payload is then cut.
       uint32_t size = static_cast<uint32_t>(payload.size());
       ASSERT_EQ(ZelCodec::CreateVideoFrameCodec_DCT()->CompressVideoFrame(frame, payload.data(),
                                                                           &size, &settings),
                 Olm::kSuccess);
       payload.resize(size);
       auto codec = ZelCodec::CreateVideoFrameCodec(payload.data(), static_cast<int>(size));
       ASSERT_TRUE(codec);
       Olm::InterfaceRef<Kw::IVideoFrame> out;
       ASSERT_EQ(codec->DecompressVideoFrame(&out, payload.data(), size, false), Olm::kSuccess);
       ASSERT_TRUE(out);
       // The height of 54 is no multiple of 8, so equal bounds also show that it is not rounded up
       // to whole 8-line blocks.
       EXPECT_EQ(out->GetBounds().Width(), 96);
       EXPECT_EQ(out->GetBounds().Height(), 54);
     }},
    {"a GOP of the choosing factory decodes through the H.264 engine frame by frame",
     [](auto&, auto&) {
       ZelCodec::GOPSettings s{};
       s.frameRate = 30;
       s.gopSize = 15;
       s.bitRate = 4000000;
       s.quality = 80;
       s.width = 176;
       s.height = 144;
       s.pixelFormat = mt::kPixelFormat_YUV420P_V12_8u;
       s.pixelAspectRatio = mt::kPixelAspectRatio_Square;
       // As a render node does, so that without a device the choice falls on the engine.
       ZelCodec::StartServiceW();
       // Ends the service on every way out of the row, a failing ASSERT included. It is declared
       // before the codecs, so it is destroyed after them and the service outlives their use.
       struct StopService {
         ~StopService() { ZelCodec::ShutdownService(); }
       } stop;
       auto encoder = ZelCodec::CreateVideoGOPCodec(&s);
       ASSERT_TRUE(encoder);
       std::vector<uint8_t> payload(4u << 20);
       uint32_t device = 0;
       ASSERT_EQ(encoder->CompressStart(payload.data(), static_cast<uint32_t>(payload.size()), &s,
                                        &device),
                 Olm::kSuccess);
       constexpr int kFrames = 15;
       for (int i = 0; i < kFrames; ++i)
         ASSERT_EQ(encoder->CompressFrame(PatternFrame(s.pixelFormat, 176, 144, i + 1)),
                   Olm::kSuccess)
             << "frame " << i;
       uint32_t size = 0;
       ASSERT_EQ(encoder->CompressFinish(&size), Olm::kSuccess);
       ASSERT_GT(size, 0u);
       // The H.264 decoder is named outright rather than chosen from the payload, so this fails if
       // the encoder picked above writes another format.
       auto decoder = ZelCodec::CreateVideoGOPCodec_mcH264();
       ASSERT_EQ(decoder->DecompressStart(payload.data(), size, nullptr, nullptr, nullptr),
                 Olm::kSuccess);
       for (int i = 0; i < kFrames; ++i) {
         Olm::InterfaceRef<Kw::IVideoFrame> out;
         ASSERT_EQ(decoder->DecompressFrame(&out), Olm::kSuccess) << "frame " << i;
         ASSERT_TRUE(out);
         EXPECT_EQ(out->GetBounds().Width(), 176);
         EXPECT_EQ(out->GetBounds().Height(), 144);
       }
       EXPECT_EQ(decoder->DecompressFinish(), Olm::kSuccess);
     }},
    {"a PCMx block gives fewer channels and samples than it holds",
     [](auto&, auto&) {
       constexpr uint32_t kHeld = 10000, kChannels = 3, kAsked = 5000;
       std::vector<std::vector<float>> in(kChannels, std::vector<float>(kHeld));
       std::vector<const float*> inPtrs;
       // Values run from -30000 to 29999 before the division, so all lie within 1 of zero. The
       // channels start 1000 apart (-30000, -29000, -28000), so a swapped channel would not
       // compare equal. The cast comes before the subtraction because the sum is unsigned and
       // would wrap.
       for (uint32_t c = 0; c < kChannels; ++c) {
         // Exact on the 16-bit grid, so what comes back compares equal.
         for (uint32_t i = 0; i < kHeld; ++i)
           in[c][i] =
               static_cast<float>(static_cast<int32_t>((i * 37 + c * 1000) % 60000) - 30000) /
               32768.0f;
         inPtrs.push_back(in[c].data());
       }
       // The integer division gives 2 and the 1 added covers the started third block of 4096, so
       // the capacity is 3 * 3 * 8264 + 10000 = 84376 bytes, against 60000 bytes of 16-bit
       // samples.
       std::vector<uint8_t> payload(kChannels * (kHeld / 4096 + 1) * 8264 + 10000);
       uint32_t size = static_cast<uint32_t>(payload.size());
       ASSERT_EQ(ZelCodec::CreateAudioBlockCodec_PCM()->CompressAudioBlock(
                     payload.data(), &size, inPtrs.data(), 48000, kHeld, kChannels, nullptr),
                 Olm::kSuccess);
       ASSERT_EQ(std::memcmp(payload.data(), "PCMx", 4), 0);
       auto codec = ZelCodec::CreateAudioBlockCodec(payload.data(), static_cast<int>(size));
       ASSERT_TRUE(codec);
       constexpr float kCanary = 4321.0f;
       // Eight spare samples follow the request in each channel. Decoded values lie within 1 of
       // zero, so 4321 cannot be taken for one and a changed value means an overrun.
       std::vector<std::vector<float>> out(2, std::vector<float>(kAsked + 8, kCanary));
       float* outPtrs[] = {out[0].data(), out[1].data()};
       ASSERT_EQ(codec->DecompressAudioBlock(payload.data(), size, outPtrs, kAsked, 2),
                 Olm::kSuccess);
       for (uint32_t c = 0; c < 2; ++c) {
         EXPECT_TRUE(std::equal(out[c].begin(), out[c].begin() + kAsked, in[c].begin()))
             << "channel " << c;
         EXPECT_EQ(out[c][kAsked], kCanary) << "channel " << c << " written past the request";
       }
     }},
};

TEST(SourceContracts, EveryOperationTheSourceCalls) {
  SourceFixture f{LiveCluster()};
  ASSERT_EQ(f.Failure(), "");
  auto source = f.MakeSource();
  ASSERT_TRUE(source);
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // An ASSERT inside a row returns from that row's lambda alone, so the rows after it still run
    // and one pass can report several broken operations.
    row.check(*cluster, *source);
  }
}

TEST(SourceContracts, PostTaskAfterShutdownIsDropped) {
  auto cluster = ZelMedia::ZelCluster::Create({});
  auto executor = cluster->GetIOExecutor();
  executor->Shutdown();
  bool ran = false;
  // The executor is already shut down, so the call has to return without running the task, neither
  // on a pool thread nor in place. The wait gives a task that slipped through the time to set the
  // flag before it is read.
  cluster->PostTask([&] { ran = true; });
  EXPECT_TRUE(executor->WaitForIdle(5000));
  EXPECT_FALSE(ran);
}

}  // namespace
