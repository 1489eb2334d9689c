// Render, GOP-index and audio requests sent through a node's RPC client to the
// simulator process, answered on its binary sessions with real codec payloads
// of the catalogued asset.
#include <gtest/gtest.h>

#include <future>

#include "../../peers/support/RenderAnswers.h"
#include "ClusterTestMessages.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/ZelMediaCache.h"
#include "olm/DirectoryRegistry.h"
#include "zelcl/ZelCL.h"

namespace {

using namespace zeltest;
using ZelMedia::ZelCluster;

// Sends the call and blocks until it is answered; true means the success callback ran, while an
// error or ten seconds of silence gives false. The callbacks share ownership of the promise
// because they may still run after the wait has given up.
bool Ask(const std::shared_ptr<moxmarshal::RPCClient>& rpc, const ser::VariantPtr& call) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  rpc->SendRequest(
      call, [promise](const ser::VariantPtr&, int64_t) { promise->set_value(true); },
      [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(false); });
  // get() is reached only when the future is ready, since otherwise it would block without limit.
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
}

// The catalog is read on first use and kept until the process ends, so the returned reference
// stays valid.
const CatalogAsset& Asset() {
  static const AssetCatalog catalog = AssetCatalog::FromFile(CatalogPath());
  return catalog.Find(AssetId());
}

// Two new guids per call keep requests from sharing a request id or a cache key. The quality
// values 4 and 32 and the size return later in the disk cache's second key, as in "128x72-4-32".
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
  // The read moves offset past the header, so it then marks the first payload byte; h is filled
  // for the caller's own checks.
  uint64_t offset = 0;
  EXPECT_TRUE(
      ::ZelCluster::ReadVideoBinaryTransferResponseHeader(m->GetData(), m->GetSize(), offset, h));
  return std::vector<uint8_t>(m->GetData() + offset, m->GetData() + m->GetSize());
}

// What a disk cache opened now on the folder holds under the keys.
std::vector<uint8_t> OnDisk(const std::filesystem::path& folder, const std::string& key,
                            const std::string& sub) {
  // A separate cache is opened for each call, so the result comes from the folder and not from the
  // running cluster's cache object.
  Kw::DiskCacheManager::ManagedDirectory::Ptr managed;
  auto cache = Kw::CreateDataCacheInFilesystemAndManageDirectory(folder, managed, false);
  RecycledMemory::Ptr out;
  // A cache that fails to open and a key that is not found both give an empty vector, which then
  // fails the caller's comparison with the message.
  if (!cache ||
      cache->Read(ImmutableString(key), ImmutableString(sub), out) != Kw::kDataCacheReadCompleted)
    return {};
  return Bytes(out);
}

TEST(ClusterRenderAnswers, EachRequestArrivesOnceWholeDecodedAndCached) {
  TempDir docs;
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", docs.Path());
  ZelCL::Initialize();
  {
    // This block closes before ZelCL::Shutdown, so the frames and codecs created in it are
    // released while the library is still up.
    SimNode sim;
    ASSERT_TRUE(sim.Ok());
    ZelMedia::InitializeZelCluster({sim.Node()});
    auto cluster = ZelCluster::GetInstance();
    ASSERT_TRUE(WaitAvailable(cluster, sim.Uid()));
    auto info = RecordingMediaInfo::Create(cluster, AssetId());
    ZelCluster::RPCClientPtr node;
    // Register gives null until the node can be used, so it is polled, and the condition keeps the
    // client it finally returns.
    ASSERT_TRUE(WaitUntil([&] { return (node = info->Register(cluster)) != nullptr; }));
    auto rpc = node->GetRPCClient();
    auto source = RecordingSource::Create(AssetId());
    // The cluster is given only this weak reference; source itself has to live until the
    // deliveries have been checked.
    auto weak = source->GetWeakReference();
    auto setParts = [&](int64_t n) {
      auto p = ser::MakeArray();
      ser::AppendToArray(p, ser::MakeValue(n));
      return static_cast<bool>(sim.Call("sim.SetVideoParts", p));
    };

    auto single = Request(128, 72, 3), split = Request(128, 72, 7);
    // Each request is registered before it is sent, because its answer travels on another session
    // and may arrive before Ask returns. The part count is set first: 1 for single, 3 for split,
    // and 3 is still in force for the GOP request that follows.
    for (auto* r : {&single, &split}) {
      ASSERT_TRUE(setParts(r == &split ? 3 : 1));
      cluster->AddRequest(weak, r->id);
      ASSERT_TRUE(
          Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_RenderVideo, &P::RenderVideo, *r)));
    }
    P::ZelMediaRenderVideoFrameRequestEx gop(Request(160, 96), 0);
    cluster->AddRequest(weak, gop.request.id);
    ASSERT_TRUE(
        Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_RenderVideoEx, &P::RenderVideoEx, gop)));
    Guid index;
    // The guid is passed to the cluster before it goes into the call, and the same variable is
    // matched with the delivery later, so these two steps must keep their order.
    cluster->AddOutstandingGOPIndexRequest(index, AssetId(), weak);
    ASSERT_TRUE(Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_GetGOPIndex, &P::GetGOPIndex,
                                      AssetId(), index)));
    P::ZelMediaPrefetchAudioRequest audio;
    audio.source = AssetId();
    audio.channelLayout.resize(2);
    audio.samplesPerBuffer = 1000;
    audio.id = Guid::CreateUnique();
    // Both blocks travel under the one request id, so they count as a single request and a single
    // delivery.
    audio.blockMap[3] = P::ZelMediaAudioBlock(moxmediatypes::kTime_Zero, Guid::CreateUnique());
    audio.blockMap[4] = P::ZelMediaAudioBlock(moxmediatypes::kTime_Zero, Guid::CreateUnique());
    cluster->AddRequest(weak, audio.id);
    ASSERT_TRUE(
        Ask(rpc, P::BuildCall(P::kZelMediaMarshalRequest_PrefetchAudio, &P::PrefetchAudio, audio)));

    // The counts are taken together under the source's lock, as deliveries may be arriving
    // meanwhile.
    auto sizes = [&] {
      std::lock_guard<std::mutex> lock(source->mMutex);
      return std::make_tuple(source->video.size(), source->gopIndex.size(), source->audio.size());
    };
    // Ask only shows that a call was accepted; the payloads come later. Three video deliveries are
    // due: single, split and the GOP.
    ASSERT_TRUE(WaitUntil([&] { return sizes() == std::make_tuple(3u, 1u, 1u); },
                          std::chrono::seconds(60)));
    // Answers go out in order on each session, so a second copy would be here by now.
    auto answers = sim.Call("sim.Answers");
    ASSERT_TRUE(answers && ser::IsArray(*answers));
    EXPECT_EQ(ser::AsArray(*answers).size(), 5u);
    for (const auto& a : ser::AsArray(*answers))
      EXPECT_TRUE(boost::any_cast<bool>(*ser::GetVariantInObject(a, "sent")));
    EXPECT_EQ(sizes(), std::make_tuple(size_t(3), size_t(1), size_t(1)));
    // The bookkeeping may settle slightly after the delivery, so it is waited for. No partial
    // message may remain once the three parts have been joined.
    EXPECT_TRUE(WaitUntil([&] { return cluster->GetRequestCount() == 0; }));
    EXPECT_FALSE(cluster->HasOutstandingGOPIndexRequest(AssetId()));
    EXPECT_EQ(cluster->GetPartialMessageCount(), 0u);

    // Deliveries are looked up by request id, so the order of arrival does not matter. A size of 3
    // also shows that no id came twice.
    std::map<Guid, RecycledMemory::Ptr> video;
    for (const auto& d : source->video) video[d.request] = d.bytes;
    ASSERT_EQ(video.size(), 3u);
    for (auto* r : {&single, &split}) {
      SCOPED_TRACE(r == &split ? "three parts" : "one part");
      // Checked first, because operator[] would insert a null entry for a missing id.
      ASSERT_TRUE(video.count(r->id));
      P::ZelMediaVideoBinaryTransferResponseHeader h;
      auto payload = VideoPayload(video[r->id], h);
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
      // The number read from the picture shows that the right frame was rendered, and the PSNR
      // bound leaves room for coding loss.
      EXPECT_EQ(ReadPatternNumber(frame), number);
      EXPECT_GT(PatternPsnr(frame, number), 30.0);
      // The disk copy is compared with the whole message, header included, so joined parts must be
      // stored as one.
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
      EXPECT_EQ(h.mRenderVideoResponseHeader.mGOPIdentifier, gop.request.frameID);
      auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
      uint32_t w = 0, hgt = 0, n = 0;
      // DecompressStart reports the picture size and frame count; each DecompressFrame call then
      // yields the next frame, so frame i must show pattern number i.
      ASSERT_EQ(codec->DecompressStart(payload.data(), uint32_t(payload.size()), &w, &hgt, &n),
                Olm::kSuccess);
      EXPECT_EQ(std::make_tuple(w, hgt, size_t(n)), std::make_tuple(160u, 96u, gopSize));
      for (uint32_t i = 0; i < n; ++i) {
        Olm::InterfaceRef<Kw::IVideoFrame> f;
        ASSERT_EQ(codec->DecompressFrame(&f), Olm::kSuccess);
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
      P::FromBinary(source->gopIndex[0].bytes->GetData(), source->gopIndex[0].bytes->GetSize(),
                    gops);
      // The list is compared with one derived from the catalogued asset, and its length with the
      // asset's own count.
      EXPECT_EQ(gops, AssetGOPs(Asset(), AssetId()));
      EXPECT_EQ(int64_t(gops.size()), Asset().GOPCount());
    }
    {
      SCOPED_TRACE("audio");
      auto message = source->audio[0].bytes;
      P::ZelMediaAudioBinaryTransferResponseHeader h;
      uint64_t offset = 0;
      ASSERT_TRUE(::ZelCluster::ReadAudioBinaryTransferResponseHeader(
          message->GetData(), message->GetSize(), offset, h));
      const auto& a = h.mPrefetchAudioResponseHeader;
      ASSERT_EQ(a.mAudioBlocks.size(), 2u);
      EXPECT_EQ(std::make_pair(a.channels, a.size), std::make_pair(2u, 1000u));
      for (const auto& b : a.mAudioBlocks) {
        // Block offsets count from the end of the header, so both offsets are added. The end is
        // checked before a pointer into the message is formed.
        ASSERT_LE(offset + b.offset + b.size, message->GetSize());
        EXPECT_EQ(b.id, audio.blockMap[b.block].id);
        const uint8_t* p = message->GetData() + offset + b.offset;
        auto codec = ZelCodec::CreateAudioBlockCodec(const_cast<uint8_t*>(p), int(b.size));
        ASSERT_TRUE(codec);
        // One buffer of 1000 samples per channel; the codec writes through the two pointers below.
        std::vector<std::vector<float>> got(2, std::vector<float>(1000));
        float* out[2] = {got[0].data(), got[1].data()};
        ASSERT_EQ(codec->DecompressAudioBlock(p, b.size, out, 1000, 2), Olm::kSuccess);
        EXPECT_EQ(got, BlockSamples(b.block, 2, 1000)) << "block " << b.block;  // lossless
      }
      // The whole message, with both blocks, is found under the id of block 3.
      EXPECT_EQ(OnDisk(ZelMedia::Cache::GetAudioFolder(), audio.blockMap[3].id.AsUTF8String(), "0"),
                Bytes(message));
    }
    // The test lets go of its own references first, so they do not keep the cluster alive past
    // TerminateZelCluster.
    info.Reset();
    cluster.reset();
    ZelMedia::TerminateZelCluster();
  }
  ZelCL::Shutdown();
  Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", {});
}

}  // namespace
