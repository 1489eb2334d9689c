// Render, GOP-index and audio requests sent through a node's RPC client to the
// simulator process, answered on its binary sessions with real codec payloads
// of the catalogued asset.
#include <gtest/gtest.h>

#include <future>

#include "ClusterTestMessages.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/ZelMediaCache.h"
#include "olm/DirectoryRegistry.h"
#include "peers/support/RenderAnswers.h"
#include "support/AudioSignal.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
using ZelMedia::ZelCluster;

// Sends a call and tells whether the node replied with a result within ten seconds. The promise is
// shared with both callbacks, so a reply after the timeout still has something valid to set. True
// means the call was accepted; the rendered data travels separately on a binary session.
bool Ask(const std::shared_ptr<moxmarshal::RPCClient>& rpc, const ser::VariantPtr& call) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  rpc->SendRequest(
      call, [promise](const ser::VariantPtr&, int64_t) { promise->set_value(true); },
      [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(false); });
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
}

// The catalog is a function static, so the returned reference stays valid for the rest of the run.
const CatalogAsset& Asset() {
  static const AssetCatalog catalog = AssetCatalog::FromFile(CatalogPath());
  return catalog.Find(AssetId());
}

// Asks for a frame by number, turned into the time at which the asset shows it. Two ids are
// created: the first identifies the request, the second is the frame id that the cache later uses
// as its key.
P::ZelMediaRenderVideoFrameRequest Request(int32_t w, int32_t h, int64_t frame = 0) {
  return P::ZelMediaRenderVideoFrameRequest(
      Guid::CreateUnique(), AssetId(), 0, Asset().FrameTime(frame),
      moxmediatypes::kPixelFormat_YUV420P_V12_8u, moxmediatypes::kPixelAspectRatio_Square, 0,
      P::RenderVideoQuality(4, 32, w, h), Guid::CreateUnique(), 0, pkRenderContext());
}

std::vector<uint8_t> Bytes(const RecycledMemory::Ptr& m) {
  return std::vector<uint8_t>(m->GetData(), m->GetData() + m->GetSize());
}

// The payload after the message's header.
std::vector<uint8_t> VideoPayload(const RecycledMemory::Ptr& m,
                                  P::ZelMediaVideoBinaryTransferResponseHeader& h) {
  // The reader moves the offset past the length prefix and header, so what is returned starts at
  // the codec data. It is a copy, which matters because decoding may write into its input.
  uint64_t offset = 0;
  EXPECT_TRUE(
      ::ZelCluster::ReadVideoBinaryTransferResponseHeader(m->GetData(), m->GetSize(), offset, h));
  return std::vector<uint8_t>(m->GetData() + offset, m->GetData() + m->GetSize());
}

// What a disk cache opened now on the folder holds under the keys.
std::vector<uint8_t> OnDisk(const std::filesystem::path& folder, const std::string& key,
                            const std::string& sub) {
  // A second cache is opened on the same folder, so a hit proves the bytes are in the filesystem
  // and not just in the running cluster. A miss comes back as an empty vector, which fails any
  // comparison with a real message.
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  auto cache = Kw::CreateDataCacheInFilesystemAndManageDirectory(folder, managed, false);
  RecycledMemory::Ptr out;
  if (!cache ||
      cache->Read(ImmutableString(key), ImmutableString(sub), out) != Kw::kDataCacheReadCompleted)
    return {};
  return Bytes(out);
}

TEST(ZelClusterRenderAnswers, EachRequestArrivesOnceWholeDecodedAndCached) {
  TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  ZelCL::Initialize();
  {
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    ZelMedia::InitializeZelCluster({sim.Node()});
    auto cluster = ZelCluster::GetInstance();
    ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
    auto info = RecordingMediaInfo::Create(cluster, AssetId());
    ZelCluster::RPCClientPtr node;
    // Registration gives null until the node is ready for this asset, so it is repeated until a
    // client comes back.
    ASSERT_TRUE(WaitUntil([&] { return (node = info->Register(cluster)) != nullptr; }));
    auto rpc = node->GetRPCClient();
    auto source = RecordingSource::Create(AssetId());
    auto weak = source->GetWeakReference();
    auto setParts = [&](int64_t n) {
      auto p = ser::MakeArray();
      ser::AppendToArray(p, ser::MakeValue(n));
      return static_cast<bool>(sim.Call("sim.SetVideoParts", p));
    };

    // Two different frame numbers, 3 and 7, let the decoded picture show which request it answers.
    auto single = Request(128, 72, 3), split = Request(128, 72, 7);
    for (auto* r : {&single, &split}) {
      // The part count is a setting of the simulator, not of the request, so it has to be in place
      // before the call goes out.
      ASSERT_TRUE(setParts(r == &split ? 3 : 1));
      // The source is registered before the call. The answer comes on another connection and could
      // otherwise arrive while its id is still unknown, to be treated as cancelled.
      cluster->AddRequest(weak, r->id);
      ASSERT_TRUE(
          Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_RenderVideo, &P::RenderVideo, *r)));
    }
    P::ZelMediaRenderVideoFrameRequestEx gop(Request(160, 96), 0);
    cluster->AddRequest(weak, gop.request.id);
    ASSERT_TRUE(
        Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_RenderVideoEx, &P::RenderVideoEx, gop)));
    Guid index;
    // The cluster picks this id and hands it back; the call below must carry the same one for the
    // answer to be matched.
    cluster->AddOutstandingGOPIndexRequest(index, AssetId(), weak);
    ASSERT_TRUE(Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_GetGOPIndex, &P::GetGOPIndex,
                                      AssetId(), index)));
    P::ZelMediaPrefetchAudioRequest audio;
    audio.source = AssetId();
    audio.channelLayout.resize(2);
    // This counts samples over both channels: 131072 here becomes the 65536 per channel checked on
    // the answer.
    audio.samplesPerBuffer = 65536 * 2;
    audio.id = Guid::CreateUnique();
    // The map's key is the block number in the asset, the value carries the id the client wants
    // the block cached under. Starting at 3 shows that the number is honoured and blocks are not
    // simply numbered from zero.
    audio.blockMap[3] = P::ZelMediaAudioBlock(moxmediatypes::kTime_Zero, Guid::CreateUnique());
    audio.blockMap[4] = P::ZelMediaAudioBlock(moxmediatypes::kTime_Zero, Guid::CreateUnique());
    cluster->AddRequest(weak, audio.id);
    ASSERT_TRUE(
        Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_PrefetchAudio, &P::PrefetchAudio, audio)));

    // Takes the three counts under one lock, so they belong to the same moment.
    auto sizes = [&] {
      std::lock_guard<std::mutex> lock(source->mMutex);
      return std::make_tuple(source->video.size(), source->gopIndex.size(), source->audio.size());
    };
    ASSERT_TRUE(WaitUntil([&] { return sizes() == std::make_tuple(3u, 1u, 1u); },
                          std::chrono::seconds(60)));
    // Answers go out in order on each session, so a second copy would be here by now.
    // The node marks an answer sent once its last byte left, which may be after
    // the client read it.
    EXPECT_TRUE(WaitUntil([&] {
      auto answers = sim.Call("sim.Answers");
      // Five calls were made: two frames, one GOP, one index and one audio request. A different
      // number of records means an answer was lost or doubled on the node's side.
      if (!answers || !ser::IsArray(*answers) || ser::AsArray(*answers).size() != 5u) return false;
      for (const auto& a : ser::AsArray(*answers))
        if (!boost::any_cast<bool>(*ser::GetVariantInObject(a, "sent"))) return false;
      return true;
    })) << "five answers, each sent once";
    // Counted again after the node has finished sending, which is when a second copy would show.
    EXPECT_EQ(sizes(), std::make_tuple(size_t(3), size_t(1), size_t(1)));
    EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
    EXPECT_FALSE(cluster->HasOutstandingGOPIndexRequest(AssetId()));
    EXPECT_EQ(cluster->GetPartialMessageCount(), 0u);

    // Keyed by request id because nothing promises the order of arrival. Three keys from three
    // deliveries also show that no request was answered twice in place of another.
    std::map<Guid, RecycledMemory::Ptr> video;
    for (const auto& d : source->video) video[d.request] = d.bytes;
    ASSERT_EQ(video.size(), 3u);
    for (auto* r : {&single, &split}) {
      SCOPED_TRACE(r == &split ? "three parts" : "one part");
      ASSERT_TRUE(video.count(r->id));
      P::ZelMediaVideoBinaryTransferResponseHeader h;
      auto payload = VideoPayload(video[r->id], h);
      // The assembled message keeps the part count of the original, so 3 remains readable after
      // the pieces are joined.
      EXPECT_EQ(h.mBinaryTransferResponseHeader.parts, r == &split ? 3u : 1u);
      auto codec = ZelCodec::CreateVideoFrameCodec(payload.data(), int(payload.size()));
      ASSERT_TRUE(codec);
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      ASSERT_EQ(
          codec->DecompressVideoFrame(&frame, payload.data(), uint32_t(payload.size()), false),
          Olm::kSuccess);
      EXPECT_EQ(frame->GetBounds().Width(), 128);
      EXPECT_EQ(frame->GetBounds().Height(), 72);
      const int64_t number = r == &split ? 7 : 3;
      EXPECT_EQ(ReadPatternNumber(frame), number);
      // The codec loses detail, so the picture is held to a minimum similarity rather than to
      // equality. The number read from the pattern is what identifies the frame exactly.
      EXPECT_GT(PatternPsnr(frame, number), 30.0);
      // The disk entry must equal the delivered message byte for byte, header included. For the
      // split answer that means the joined message was stored and not one of its parts.
      EXPECT_EQ(
          OnDisk(ZelMedia::Cache::GetVideoFrameFolder(), r->frameID.AsUTF8String(), "128x72-4-32"),
          Bytes(video[r->id]));
    }
    {
      SCOPED_TRACE("GOP");
      ASSERT_TRUE(video.count(gop.request.id));
      P::ZelMediaVideoBinaryTransferResponseHeader h;
      auto payload = VideoPayload(video[gop.request.id], h);
      const size_t gopSize = size_t(Asset().gopSize);
      EXPECT_EQ(h.mRenderVideoResponseHeader.frames.size(), gopSize);
      // The frame id sent with a GOP request comes back as the GOP's identifier and is its cache
      // key as well.
      EXPECT_EQ(h.mRenderVideoResponseHeader.mGOPIdentifier, gop.request.frameID);
      auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
      // The GOP codec is stateful: start reports size and frame count, each further call yields
      // the next frame, and finish closes the run. Frames therefore have to be taken in sequence.
      uint32_t w = 0, hgt = 0, n = 0;
      ASSERT_EQ(codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &hgt, &n),
                Olm::kSuccess);
      EXPECT_EQ(std::make_tuple(w, hgt, size_t(n)), std::make_tuple(160u, 96u, gopSize));
      for (uint32_t i = 0; i < n; ++i) {
        Olm::InterfaceRef<Kw::IVideoFrame> f;
        ASSERT_EQ(codec->DecompressFrame(&f), Olm::kSuccess);
        // The request started at frame 0, so the position in the GOP equals the frame number.
        EXPECT_EQ(ReadPatternNumber(f), i) << "frame " << i;
        EXPECT_GT(PatternPsnr(f, i), 25.0) << "frame " << i;
      }
      codec->DecompressFinish();
      EXPECT_EQ(OnDisk(ZelMedia::Cache::GetVideoGOPFolder(), gop.request.frameID.AsUTF8String(),
                       "160x96-4-32"),
                Bytes(video[gop.request.id]));
    }
    {
      SCOPED_TRACE("GOP index");
      EXPECT_EQ(source->gopIndex[0].request, index);
      P::VideoGOPInfoList gops;
      // The cluster strips the header from an index, so parsing starts at the first byte.
      P::FromBinary(source->gopIndex[0].bytes->GetData(), source->gopIndex[0].bytes->GetSize(),
                    gops);
      EXPECT_EQ(gops, AssetGOPs(Asset(), AssetId()));
      EXPECT_EQ(int64_t(gops.size()), Asset().GOPCount());
    }
    {
      SCOPED_TRACE("audio");
      auto message = source->audio[0].bytes;
      P::ZelMediaAudioBinaryTransferResponseHeader h;
      uint64_t offset = 0;
      // Audio keeps its header, and the offset found here is the base for the block offsets below.
      ASSERT_TRUE(::ZelCluster::ReadAudioBinaryTransferResponseHeader(
          message->GetData(), message->GetSize(), offset, h));
      const auto& a = h.mPrefetchAudioResponseHeader;
      ASSERT_EQ(a.mAudioBlocks.size(), 2u);
      EXPECT_EQ(std::make_pair(a.channels, a.size), std::make_pair(2u, 65536u));
      for (const auto& b : a.mAudioBlocks) {
        // The 64-bit offset comes first in the sum, so the 32-bit block fields are added without
        // wrapping. This has to hold before a pointer into the message is formed.
        ASSERT_LE(offset + b.offset + b.size, message->GetSize());
        // A block number that was not asked for makes the map insert an empty entry, whose id then
        // fails to match.
        EXPECT_EQ(b.id, audio.blockMap[b.block].id);
        const uint8_t* p = message->GetData() + offset + b.offset;
        auto codec = ZelCodec::CreateAudioBlockCodec(const_cast<uint8_t*>(p), int(b.size));
        ASSERT_TRUE(codec);
        // One buffer of 65536 samples per channel, compared with the generated signal for exact
        // equality; a single differing sample fails the test.
        std::vector<std::vector<float>> got(2, std::vector<float>(65536));
        float* out[2] = {got[0].data(), got[1].data()};
        ASSERT_EQ(codec->DecompressAudioBlock(p, b.size, out, 65536, 2), Olm::kSuccess);
        EXPECT_EQ(got,
                  AudioSignalBlock(Asset().audioSampleRate, 2, Asset().AudioSamples(), b.block))
            << "block " << b.block;  // lossless
      }
      // Both blocks came in one message, which is filed whole under the id of the first, block 3.
      EXPECT_EQ(OnDisk(ZelMedia::Cache::GetAudioFolder(), audio.blockMap[3].id.AsUTF8String(), "0"),
                Bytes(message));
    }
    // References to the cluster are dropped before it is terminated, while the simulator still
    // runs until the scope ends.
    info.Reset();
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  ZelCL::Shutdown();
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
}

// The simulator connected to a cluster without caches, with a recording
// source registered for every request a test makes.
class SimulatedAnswers : public NodeClusterTest {
 protected:
  // The simulator is a member and has been started by the time this runs. The RPC client is
  // fetched once here, after polling until the node accepts the registration; the tests then send
  // their calls through it.
  void SetUp() override {
    NodeClusterTest::SetUp();
    ASSERT_TRUE(sim.Ok());
    cluster = Start({sim.Node()});
    ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
    info = RecordingMediaInfo::Create(cluster, AssetId());
    ZelCluster::RPCClientPtr node;
    ASSERT_TRUE(WaitUntil([&] { return (node = info->Register(cluster)) != nullptr; }));
    rpc = node->GetRPCClient();
    source = RecordingSource::Create(AssetId());
  }
  // Undoes SetUp in reverse, with the base class last. The simulator is destroyed later with the
  // fixture, so it outlives the cluster connected to it.
  void TearDown() override {
    info.Reset();
    cluster.reset();
    NodeClusterTest::TearDown();
  }

  // The RPC result's "value", or empty after an RPC error (its code in *error).
  ser::VariantPtr Send(const ser::VariantPtr& call, int32_t* error = nullptr) {
    // Shared with the callbacks, so that a reply after the timeout does not touch a promise that
    // is gone.
    auto promise = std::make_shared<std::promise<std::pair<ser::VariantPtr, int32_t>>>();
    auto future = promise->get_future();
    rpc->SendRequest(
        call,
        [promise](const ser::VariantPtr& r, int64_t) {
          // A result without a value becomes a null variant, not a null pointer. The caller can
          // therefore test the pointer: it is set on success and null after an RPC error or a
          // timeout.
          auto v = r && ser::IsObject(*r) ? ser::GetVariantInObject(r, "value") : nullptr;
          promise->set_value({v ? v : ser::MakeNull(), 0});
        },
        [promise](int32_t code, const std::u16string&, int64_t) {
          promise->set_value({nullptr, code});
        });
    // On a timeout the error argument is left as it was, so a caller that reads it should set it
    // first.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    auto [value, code] = future.get();
    if (error) *error = code;
    return value;
  }
  // Registers the source before sending, as the answer may overtake the RPC reply. What is
  // returned is that reply; the frame itself is fetched with WaitDelivered and Delivered.
  ser::VariantPtr Render(const P::ZelMediaRenderVideoFrameRequest& r, int32_t* error = nullptr) {
    cluster->AddRequest(source->GetWeakReference(), r.id);
    return Send(P::BuildCall(P::kZelMediaMarshalRequest_RenderVideo, &P::RenderVideo, r), error);
  }
  ser::VariantPtr RenderGOP(const P::ZelMediaRenderVideoFrameRequestEx& r) {
    cluster->AddRequest(source->GetWeakReference(), r.request.id);
    return Send(P::BuildCall(P::kZelMediaMarshalRequest_RenderVideoEx, &P::RenderVideoEx, r));
  }
  // Returns the id even when the node refuses the call, since the fault scripts need it to look up
  // what happened.
  Guid AskIndex(const P::RenderableSourceIdentifier& id) {
    Guid request;
    cluster->AddOutstandingGOPIndexRequest(request, id, source->GetWeakReference());
    Send(P::BuildCall(P::kZelMediaMarshalRequest_GetGOPIndex, &P::GetGOPIndex, id, request));
    return request;
  }
  // What reached the source for the request, on any road.
  std::vector<RecycledMemory::Ptr> Delivered(const Guid& request) {
    // Searches the three lists, so an answer delivered as the wrong kind is still found. The
    // references are copied under the lock and stay usable after it is released.
    std::lock_guard<std::mutex> lock(source->mMutex);
    std::vector<RecycledMemory::Ptr> out;
    for (auto* list : {&source->video, &source->gopIndex, &source->audio})
      for (const auto& d : *list)
        if (d.request == request) out.push_back(d.bytes);
    return out;
  }
  ::testing::AssertionResult WaitDelivered(const Guid& request) {
    auto r = WaitUntil([&] { return !Delivered(request).empty(); }, std::chrono::seconds(60));
    if (!r) r << " (waiting for the answer to " << request.AsUTF8String() << ")";
    return r;
  }
  // Asks the simulator for its call records afresh and gives the first one for this request, or
  // null. The record is a snapshot, so it should be read once the answer has arrived.
  ser::VariantPtr RecordOf(const Guid& request) {
    for (const auto& a : sim.Answers())
      if (boost::any_cast<std::string>(*ser::GetVariantInObject(a, "request")) ==
          request.AsUTF8String())
        return a;
    return nullptr;
  }
  // The payload the node kept for a call (hex over the control port); empty
  // when it kept none.
  std::vector<uint8_t> KeptPayload(int64_t sequence) {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(sequence));
    auto v = sim.Call("sim.Payload", p);
    if (!v || v->type() != typeid(std::string)) return {};
    const auto& hex = boost::any_cast<const std::string&>(*v);
    // Two hex digits make a byte: "0aff" gives 0x0a and 0xff.
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
  }
  static P::ZelMediaVideoBinaryTransferResponseHeader Header(const RecycledMemory::Ptr& m,
                                                             std::vector<uint8_t>* payload) {
    P::ZelMediaVideoBinaryTransferResponseHeader h;
    *payload = VideoPayload(m, h);
    return h;
  }

  // The test's own reading of the catalog, used to work out expected values. Giving the simulator
  // another catalog does not change it.
  const AssetCatalog catalog = AssetCatalog::FromFile(CatalogPath());
  SimNode sim;
  ZelCluster::Ptr cluster;
  Olm::InterfaceRef<RecordingMediaInfo> info;
  std::shared_ptr<moxmarshal::RPCClient> rpc;
  Olm::InterfaceRef<RecordingSource> source;
};

// The priority of 10000 and the context values are deliberate marks: the simulator records what it
// received, and the first test compares those fields with them.
P::ZelMediaRenderVideoFrameRequest FrameRequest(const CatalogAsset& asset,
                                                moxmediatypes::TickTime t,
                                                moxmediatypes::PixelFormat format, int32_t w,
                                                int32_t h) {
  return P::ZelMediaRenderVideoFrameRequest(
      Guid::CreateUnique(), asset.Identifier(), 0, t, format,
      moxmediatypes::kPixelAspectRatio_Square, 0, P::RenderVideoQuality(4, 32, w, h),
      Guid::CreateUnique(), 10000, pkRenderContext{3, 0.5, 1.0});
}

// The member is dereferenced without a check, so use this for keys the object is sure to have.
int64_t Int(const ser::VariantPtr& o, const char* key) {
  return ser::GetInt64(*ser::GetVariantInObject(o, key));
}

TEST_F(SimulatedAnswers, FramesOfTheCataloguedAssetCarryTheirNumberAndStableRemoteHashes) {
  struct Row {
    const char* name;
    const char* asset;
    moxmediatypes::PixelFormat format;
    int32_t w, h;
    // In the uncompressed row the time is that of frame 5 plus 1000 ticks, and frame 5 is still
    // expected. In the last row 1499 is the final frame, as the demo asset has 100 GOPs of 15
    // frames counted from zero.
    int64_t frame, extraTicks;  // a time between two frames shows the earlier one
    int64_t parts;
    // The lowest similarity accepted between decoded picture and pattern: 30 for compressed rows,
    // 60 for the uncompressed one, where almost nothing may be lost.
    double floor;
  } rows[] = {
      {"DCT 1920x1080 BGRA", "demo", Kw::kPixelFormat_BGRA_4444_8u, 1920, 1080, 37, 0, 1, 30},
      {"DCT 1280x720 VUYA in three parts", "demo", moxmediatypes::kPixelFormat_VUYA_4444_8u, 1280,
       720, 38, 0, 3, 30},
      {"uncompressed 64x36, between two frames", "raw", Kw::kPixelFormat_BGRA_4444_8u, 64, 36, 5,
       1000, 1, 60},
      {"any format is drawn in BGRA", "demo", moxmediatypes::kPixelFormat_Any, 320, 180, 1499, 0, 1,
       30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto& asset = catalog.Named(r.asset);
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(r.parts));
    ASSERT_TRUE(sim.Call("sim.SetVideoParts", p));
    const auto t =
        moxmediatypes::TickTime::TicksToTime(asset.FrameTime(r.frame).GetTicks() + r.extraTicks);
    auto req = FrameRequest(asset, t, r.format, r.w, r.h);
    auto reply = Render(req);
    ASSERT_TRUE(reply && ser::IsObject(*reply));
    P::ZelMediaQualityOfService report;
    // The RPC reply is a status report that names the request. It is separate from the frame,
    // which arrives on the binary session.
    P::FromVariant(*reply, report);
    EXPECT_EQ(std::make_tuple(report.status, report.onlineStatus, report.type, report.requestID),
              std::make_tuple(100u, 100u, 1u, req.id));
    ASSERT_TRUE(WaitDelivered(req.id));
    std::vector<uint8_t> payload;
    auto h = Header(Delivered(req.id)[0], &payload);
    EXPECT_EQ(h.mBinaryTransferResponseHeader.parts, uint32_t(r.parts));
    EXPECT_EQ(h.mRenderVideoResponseHeader.quality, P::RenderVideoQuality(4, 32, r.w, r.h));
    // Worked out from the asset, frame number and quality alone. Neither the request id nor the
    // client's frame id goes into it, which is what makes it the same for another client.
    const Guid remote = RemoteHash(asset.Identifier(), r.frame, req.quality);
    ASSERT_EQ(h.mRenderVideoResponseHeader.frames, (P::FrameHashPairList{{req.frameID, remote}}));
    auto codec = ZelCodec::CreateVideoFrameCodec(payload.data(), int(payload.size()));
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    ASSERT_EQ(codec->DecompressVideoFrame(&frame, payload.data(), uint32_t(payload.size()), false),
              Olm::kSuccess);
    EXPECT_EQ(std::make_pair(frame->GetBounds().Width(), frame->GetBounds().Height()),
              std::make_pair(r.w, r.h));
    EXPECT_EQ(ReadPatternNumber(frame), r.frame);
    EXPECT_GT(PatternPsnr(frame, r.frame), r.floor);

    auto rec = RecordOf(req.id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "name")), "RenderVideo");
    EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "asset")), r.asset);
    // The record keeps the time exactly as asked, extra ticks included, while its frame field
    // further down holds the frame that time was resolved to.
    EXPECT_EQ(Int(rec, "time"), t.GetTicks());
    EXPECT_EQ(Int(rec, "priority"), 10000);
    EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "frameID")),
              req.frameID.AsUTF8String());
    EXPECT_EQ(P::DeserializeRenderVideoQuality(*ser::GetVariantInObject(rec, "quality")),
              req.quality);
    auto context = ser::GetVariantInObject(rec, "context");
    EXPECT_EQ(Int(context, "intent"), 3);
    EXPECT_EQ(boost::any_cast<double>(*ser::GetVariantInObject(context, "ratio")), 0.5);
    EXPECT_TRUE(boost::any_cast<bool>(*ser::GetVariantInObject(rec, "answered")));
    // What the harness's references read: the frame, the time making the
    // payload took, and the very bytes that went out.
    EXPECT_EQ(Int(rec, "frame"), r.frame);
    EXPECT_GT(boost::any_cast<double>(*ser::GetVariantInObject(rec, "payloadMs")), 0.0);
    std::vector<uint8_t> sent;  // decoding wrote its pixel format into payload
    // Read afresh from the delivered message, since the earlier copy went through the decoder and
    // no longer holds the bytes that were sent.
    Header(Delivered(req.id)[0], &sent);
    EXPECT_EQ(KeptPayload(Int(rec, "sequence")), sent);

    // Another client's request for the same frame: the node's frame is the same one.
    auto again = FrameRequest(asset, t, r.format, r.w, r.h);
    Render(again);
    ASSERT_TRUE(WaitDelivered(again.id));
    auto h2 = Header(Delivered(again.id)[0], &payload);
    ASSERT_EQ(h2.mRenderVideoResponseHeader.frames.size(), 1u);
    EXPECT_EQ(h2.mRenderVideoResponseHeader.frames[0].second, remote);
  }
}

TEST_F(SimulatedAnswers, GOPThreeOfTheDemoAssetAndItsIndex) {
  const auto& demo = catalog.Named("demo");
  const auto id = demo.Identifier();
  // The index comes first because the GOP request is built from its entry: start, end and
  // identifier are taken from there and not calculated.
  auto index = AskIndex(id);
  ASSERT_TRUE(WaitDelivered(index));
  const auto bytes = Delivered(index)[0];
  P::VideoGOPInfoList gops;
  P::FromBinary(bytes->GetData(), bytes->GetSize(), gops);
  ASSERT_EQ(gops, AssetGOPs(demo, id));
  ASSERT_EQ(gops.size(), 100u);

  // Entry 3 begins at frame 3 * 15 = 45 and covers frames 45 to 59, the numbers expected below.
  P::ZelMediaRenderVideoFrameRequestEx gop(
      FrameRequest(demo, gops[3].start, moxmediatypes::kPixelFormat_YUV420P_V12_8u, 320, 180), 0,
      gops[3].end);
  gop.request.frameID = gops[3].mIdentifier;
  ASSERT_TRUE(RenderGOP(gop));
  ASSERT_TRUE(WaitDelivered(gop.request.id));
  std::vector<uint8_t> payload;
  auto h = Header(Delivered(gop.request.id)[0], &payload);
  EXPECT_EQ(h.mRenderVideoResponseHeader.mGOPIdentifier, gop.request.frameID);
  ASSERT_EQ(h.mRenderVideoResponseHeader.frames.size(), 15u);
  // The 15 pairs share one client id, that of the GOP, while the second half is a hash of each
  // single frame number.
  for (int64_t i = 0; i < 15; ++i)
    EXPECT_EQ(h.mRenderVideoResponseHeader.frames[i],
              P::FrameHashPair(gop.request.frameID, RemoteHash(id, 45 + i, gop.request.quality)));
  auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
  uint32_t w = 0, hgt = 0, n = 0;
  ASSERT_EQ(codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &hgt, &n),
            Olm::kSuccess);
  ASSERT_EQ(n, 15u);
  for (uint32_t i = 0; i < n; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    ASSERT_EQ(codec->DecompressFrame(&f), Olm::kSuccess);
    // The pattern carries the number within the asset and not the position in the GOP, so decoding
    // starts at 45.
    EXPECT_EQ(ReadPatternNumber(f), 45 + i) << "frame " << i;
  }
  codec->DecompressFinish();
  auto rec = RecordOf(gop.request.id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Int(rec, "timeEnd"), gops[3].end.GetTicks());
  EXPECT_EQ(std::make_pair(Int(rec, "frame"), Int(rec, "gop")),
            std::make_pair(int64_t(45), int64_t(3)));
  EXPECT_GT(boost::any_cast<double>(*ser::GetVariantInObject(rec, "payloadMs")), 0.0);
  // The payload has been through the decoder here. The comparison works because the GOP codec
  // leaves its input unchanged, unlike the frame codec in the test above.
  EXPECT_EQ(KeptPayload(Int(rec, "sequence")), payload);
  // Only the last few payloads are kept: the GOP index answer has none, and
  // no call was made under a sequence number this large.
  EXPECT_TRUE(KeptPayload(Int(RecordOf(index), "sequence")).empty());
  EXPECT_TRUE(KeptPayload(1 << 30).empty());
}

// Each script applies to the one call it is made for; an unscripted frame
// asked after it arrives after whatever the scripted call was answered with,
// since answers go out in order, so a missing answer is seen missing.
TEST_F(SimulatedAnswers, ScriptedFaultsReachTheClientAsScripted) {
  const auto& asset = catalog.Default();
  using Check =
      std::function<void(const std::vector<RecycledMemory::Ptr>&, const ser::VariantPtr&)>;
  // Returns a default header when nothing was delivered, so the failure is reported by the
  // expectation and the row does not read a missing element.
  auto header = [](const std::vector<RecycledMemory::Ptr>& got, std::vector<uint8_t>* payload) {
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? P::ZelMediaVideoBinaryTransferResponseHeader() : Header(got[0], payload);
  };
  // The cluster hands over an index's payload only.
  auto index = [](const std::vector<RecycledMemory::Ptr>& got) {
    P::VideoGOPInfoList gops;
    if (got.size() == 1) P::FromBinary(got[0]->GetData(), got[0]->GetSize(), gops);
    return gops;
  };
  // Nothing delivered has two causes, told apart by the node's record: false when it sent no
  // answer, true when it sent one that the cluster dropped.
  auto nothing = [](bool answered) -> Check {
    return [answered](const auto& got, const auto& rec) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(boost::any_cast<bool>(*ser::GetVariantInObject(rec, "answered")), answered);
    };
  };
  // The script goes to the simulator as JSON, the method chooses which kind of request is made,
  // and the check gets the deliveries for that request along with the node's record of it.
  struct Row {
    const char* name;
    const char* script;
    const char* method;
    Check check;
  };
  std::vector<Row> rows = {
      {"an RPC error and no answer", R"({"fault": "error", "errorCode": -77})", "RenderVideo",
       [](const auto& got, const auto& rec) {
         EXPECT_TRUE(got.empty());
         EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "reply")), "error");
       }},
      {"withheld answer", R"({"fault": "withhold"})", "RenderVideo", nothing(false)},
      {"unreadable header, dropped by the cluster", R"({"fault": "badheader"})", "RenderVideo",
       nothing(true)},
      {"empty frame list", R"({"fault": "noframes"})", "RenderVideo",
       [&](const auto& got, const auto&) {
         std::vector<uint8_t> payload;
         // An answer without frames is still delivered; it is left to the source to deal with the
         // empty list.
         EXPECT_TRUE(header(got, &payload).mRenderVideoResponseHeader.frames.empty());
       }},
      {"type 10 in place of 12: routed as a GOP index", R"({"fault": "type10"})", "RenderVideo",
       [&](const auto& got, const auto& rec) {
         EXPECT_EQ(got.size(), 1u);
         std::lock_guard<std::mutex> lock(source->mMutex);
         // The source is shared by the rows and its lists keep growing, so this count of one holds
         // just as long as the row stays ahead of the index rows.
         ASSERT_EQ(source->gopIndex.size(), 1u);
         EXPECT_EQ(source->gopIndex[0].request.AsUTF8String(),
                   boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "request")));
       }},
      {"undecodable payload", R"({"fault": "badpayload"})", "RenderVideo",
       [&](const auto& got, const auto&) {
         std::vector<uint8_t> payload;
         // Called for the payload it fills in; the header itself is intact in this row.
         header(got, &payload);
         auto codec = ZelCodec::CreateVideoFrameCodec(payload.data(), int(payload.size()));
         Olm::InterfaceRef<Kw::IVideoFrame> f;
         EXPECT_NE(codec->DecompressVideoFrame(&f, payload.data(), uint32_t(payload.size()), false),
                   Olm::kSuccess);
       }},
      {"four parts", R"({"parts": 4})", "RenderVideo",
       [&](const auto& got, const auto&) {
         std::vector<uint8_t> payload;
         EXPECT_EQ(header(got, &payload).mBinaryTransferResponseHeader.parts, 4u);
       }},
      {"a script for another asset does not apply", R"({"asset": "demo", "fault": "withhold"})",
       "RenderVideo", [&](const auto& got, const auto&) { EXPECT_EQ(got.size(), 1u); }},
      {"a chance of 0 never applies", R"({"chance": 0, "fault": "withhold"})", "RenderVideo",
       [&](const auto& got, const auto&) { EXPECT_EQ(got.size(), 1u); }},
      {"GOP under another id", R"({"fault": "gopid"})", "RenderVideoEx",
       [&](const auto& got, const auto& rec) {
         std::vector<uint8_t> payload;
         EXPECT_NE(header(got, &payload).mRenderVideoResponseHeader.mGOPIdentifier.AsUTF8String(),
                   boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "frameID")));
       }},
      {"GOP one frame short", R"({"fault": "gopcount"})", "RenderVideoEx",
       [&](const auto& got, const auto&) {
         std::vector<uint8_t> payload;
         // The header lists one frame fewer than the asset's GOP size, so a client that trusts the
         // size would look for a frame that is not listed.
         EXPECT_EQ(header(got, &payload).mRenderVideoResponseHeader.frames.size(),
                   size_t(asset.gopSize - 1));
       }},
      {"unsorted index", R"({"fault": "unsorted"})", "GetGOPIndex",
       [&](const auto& got, const auto&) {
         auto gops = index(got);
         ASSERT_GT(gops.size(), 1u);
         // The second entry ends before the first one starts, so the two are truly swapped and not
         // merely overlapping.
         EXPECT_LT(gops[1].end, gops[0].start);
       }},
      {"index with start after end", R"({"fault": "startafterend"})", "GetGOPIndex",
       [&](const auto& got, const auto&) {
         auto gops = index(got);
         ASSERT_FALSE(gops.empty());
         EXPECT_GT(gops[0].start, gops[0].end);
       }},
      {"index with a 5000-frame GOP", R"({"fault": "longgop"})", "GetGOPIndex",
       [&](const auto& got, const auto&) {
         auto gops = index(got);
         ASSERT_FALSE(gops.empty());
         // An entry's end is the time of its last frame, not of the one after it. Frames 0 to 4999
         // make 5000.
         EXPECT_EQ(gops[0].end, asset.FrameTime(4999));
       }},
      {"GetGOPIndex refused", R"({"fault": "error"})", "GetGOPIndex", nothing(false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing first keeps a script from an earlier row, for instance after a failed assertion,
    // from acting on this call.
    ASSERT_TRUE(sim.ClearScripts());
    ASSERT_TRUE(sim.Script(ser::JSONParse(row.script)));
    Guid request;
    const std::string method = row.method;
    if (method == "GetGOPIndex") {
      request = AskIndex(AssetId());
    } else if (method == "RenderVideoEx") {
      P::ZelMediaRenderVideoFrameRequestEx gop(
          FrameRequest(asset, asset.FrameTime(0), moxmediatypes::kPixelFormat_YUV420P_V12_8u, 64,
                       36),
          0, asset.FrameTime(asset.gopSize - 1));
      gop.request.source = AssetId();
      request = gop.request.id;
      RenderGOP(gop);
    } else {
      auto r = FrameRequest(asset, asset.FrameTime(2), Kw::kPixelFormat_BGRA_4444_8u, 64, 36);
      r.source = AssetId();
      request = r.id;
      Render(r);
    }
    // Cleared again before the sentinel is asked for, since a script without a count applies to
    // later calls as well and could withhold the sentinel too.
    ASSERT_TRUE(sim.ClearScripts());
    auto sentinel = FrameRequest(asset, asset.FrameTime(1), Kw::kPixelFormat_BGRA_4444_8u, 64, 36);
    sentinel.source = AssetId();
    Render(sentinel);
    ASSERT_TRUE(WaitDelivered(sentinel.id));
    // Looked up after the sentinel has arrived, when the scripted call's outcome is settled.
    auto rec = RecordOf(request);
    ASSERT_TRUE(rec);
    EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(rec, "name")), row.method);
    row.check(Delivered(request), rec);
  }
}

TEST_F(SimulatedAnswers, ScriptedDelaysAndCountsApplyPerCall) {
  const auto& asset = catalog.Default();
  auto frame = [&] {
    auto r = FrameRequest(asset, asset.FrameTime(0), Kw::kPixelFormat_BGRA_4444_8u, 64, 36);
    r.source = AssetId();
    return r;
  };
  // The script applies to one call and holds its answer back for 1.5 seconds.
  ASSERT_TRUE(sim.Script(ser::JSONParse(R"({"count": 1, "delayMs": 1500})")));
  auto late = frame(), prompt = frame();
  // Taken before the first call goes out, so the measured time cannot come out shorter than the
  // delay.
  const auto sent = std::chrono::steady_clock::now();
  Render(late);
  Render(prompt);
  // The second call is past the script's count: answered at once, ahead of the first.
  ASSERT_TRUE(WaitDelivered(prompt.id));
  // This also needs the RPC reply to the first call not to wait for the delayed answer. Otherwise
  // the second call would be made after the delay, and the late frame would already be here.
  EXPECT_TRUE(Delivered(late.id).empty());
  ASSERT_TRUE(WaitDelivered(late.id));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  int32_t error = 0;
  ASSERT_TRUE(sim.Script(ser::JSONParse(R"({"method": "RenderVideo", "fault": "error",
                                              "errorCode": -77})")));
  // An RPC error gives a null reply and puts the scripted code in the argument.
  EXPECT_FALSE(Render(frame(), &error));
  EXPECT_EQ(error, -77);
  EXPECT_FALSE(Render(frame(), &error));  // no count: every call
  ASSERT_TRUE(sim.ClearScripts());
  EXPECT_TRUE(Render(frame()));
  // A script has to be an object; the simulator must refuse a plain string.
  EXPECT_FALSE(sim.Call("sim.Script", [] {
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue("not an object"));
    return p;
  }()));
}

TEST_F(SimulatedAnswers, ACatalogSetOverTheControlPortTakesEffect) {
  auto p = ser::MakeArray();
  // The catalog is passed as JSON text inside a string, not as an object. Ten frames per second
  // for 3 seconds make 30 frames, and with 10 frames to a GOP the index must have 3 entries.
  ser::AppendToArray(p, ser::MakeValue(std::string(
                            R"({"default": {"video": {"frameRate": 10, "duration": 3,
                                                      "gopSize": 10}}})")));
  ASSERT_TRUE(sim.Call("sim.SetCatalog", p));
  auto request = AskIndex(AssetId());
  ASSERT_TRUE(WaitDelivered(request));
  const auto bytes = Delivered(request)[0];
  P::VideoGOPInfoList gops;
  P::FromBinary(bytes->GetData(), bytes->GetSize(), gops);
  EXPECT_EQ(gops.size(), 3u);
  auto bad = ser::MakeArray();
  ser::AppendToArray(bad, ser::MakeValue(std::string("{not json")));
  // Text that does not parse must make the call fail.
  EXPECT_FALSE(sim.Call("sim.SetCatalog", bad));
}

}  // namespace
