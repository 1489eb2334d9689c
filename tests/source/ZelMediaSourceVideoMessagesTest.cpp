// Messages of a render node reaching the renders that wait for them: single
// frames, GOPs, the ways a message can be wrong, and GOP indexes.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "jd/SharedVideoFrameCache.h"
#include "source/VideoMessageTestSupport.h"
#include "source/ZelMediaUtils.h"

namespace zeltest {
namespace {

using ZelMedia::PendingRenderPtr;
using ZelMedia::ZelMediaSource;
using Kind = RecordingFrameClient::Kind;

// The render formats, message headers and payloads built from these two share one size, so a size
// mismatch is not what ends a render in the tests of broken messages.
constexpr int32_t kW = 160, kH = 96;

// FrameTime divides the ticks by 30 in the same way, so frame n lies exactly n frame lengths after
// zero and the source's frame rate agrees with the renders' times.
mt::FrameRate ThirtyFPS() { return mt::FrameRate::Create(TickTime::kTicksPerSecond / 30); }
TickTime FrameTime(int64_t n) {
  return TickTime::TicksToTime(n * (TickTime::kTicksPerSecond / 30));
}

class ZelMediaSourceVideoMessages : public ::testing::Test {
 protected:
  // The shared cache, the registries and the render counters are reached through static calls and
  // outlive a test. The first two are emptied here so that tests can expect zero entries. The
  // counters are only read, and TearDown compares against that reading.
  void SetUp() override {
    Jd::SharedVideoFrameCache::ClearForTesting();
    ZelMedia::Utils::ResetRegistriesForTesting();
    mBefore = ZelMediaSource::GetPendingRenderCountersForTesting();
    auto video = Video();
    video.mVideoFrameRate = ThirtyFPS();
    mSource = mFixture.MakeSource(AssetID(), {}, video);
    ASSERT_TRUE(mSource);
  }
  // Runs after each test and holds it to the same rule: no render may still be pending, and each
  // one made since SetUp must have ended. A test that places a render therefore has to see it
  // answered, or it fails here even if its own checks pass.
  void TearDown() override {
    EXPECT_TRUE(mSource->GetPendingRendersForTesting().empty());
    mSource.Reset();
    // Read after the fixture has dropped its source, so that whatever this release does to renders
    // is counted too.
    const auto after = ZelMediaSource::GetPendingRenderCountersForTesting();
    // Totals may already include renders of earlier tests, so differences are compared. The
    // counters below must not have moved at all: no render ended twice, no gate opened twice, no
    // completion repeated or called while the source's lock was held.
    EXPECT_EQ(after.made - mBefore.made, after.ended - mBefore.ended);
    EXPECT_EQ(after.endedTwice, mBefore.endedTwice);
    EXPECT_EQ(after.gateOpenedTwice, mBefore.gateOpenedTwice);
    EXPECT_EQ(after.completionCalledTwice, mBefore.completionCalledTwice);
    EXPECT_EQ(after.calledUnderSourceLock, mBefore.calledUnderSourceLock);
    Jd::SharedVideoFrameCache::ClearForTesting();
    ZelMedia::Utils::ResetRegistriesForTesting();
  }

  // Puts one render straight into the source's pending list, without sending a request. The 7 and
  // 70 are the context and host request ID that a client gets back with its completion. Without a
  // client the outcome can still be read from the returned render's gate and decoded frame.
  PendingRenderPtr Place(ZelMedia::RenderType type, const Guid& hash, int64_t frame = 0,
                         const Olm::InterfaceRef<RecordingFrameClient>& client = {}) {
    auto r = MakeRender(type, hash, FrameTime(frame), FormatOf(kW, kH), client, 7, 70);
    mSource->InsertPendingRenderForTesting(r);
    return r;
  }

  // A GOP render of frame `requested` and the renders of the GOP's other
  // frames, as the request road leaves them.
  struct GOPRenders {
    Guid gop = Guid::CreateUnique();
    std::vector<Guid> hashes;
    std::vector<PendingRenderPtr> renders;  // by frame; renders[requested] is the GOP's
  };
  // Builds n renders, of which renders[requested] alone carries the GOP info. That info ties the
  // group together: the local hashes in frame order, and the request IDs of the other renders.
  // With n = 8 and requested = 3 it lists eight hashes and seven other IDs, for frames 0 to 2 and
  // 4 to 7.
  GOPRenders PlaceGOP(int n, int requested, const Olm::InterfaceRef<RecordingFrameClient>& client) {
    GOPRenders g;
    for (int i = 0; i < n; ++i) g.hashes.push_back(Guid::CreateUnique());
    for (int i = 0; i < n; ++i) {
      auto r =
          MakeRender(ZelMedia::Asynchronous, g.hashes[i], FrameTime(i), FormatOf(kW, kH),
                     i == requested ? client : Olm::InterfaceRef<RecordingFrameClient>(), 7, 70);
      // The other frames have nobody to call back, so a whole GOP must give the client exactly one
      // call. Their own results are read from the renders.
      if (i != requested) r->mCompletions.clear();
      g.renders.push_back(r);
    }
    auto& head = g.renders[requested];
    head->mGOPInfo = std::make_unique<ZelMedia::PendingGOPInfo>();
    // The interval ends at the start of the last frame, not at its end: for n = 8 it runs from
    // frame 0 to frame 7.
    head->mGOPInfo->mInfo = P::VideoGOPInfo(FrameTime(0), FrameTime(n - 1), g.gop);
    head->mGOPInfo->mLocalIdentifiers = g.hashes;
    for (int i = 0; i < n; ++i)
      if (i != requested) head->mGOPInfo->mOtherFrameRequestIDs.push_back(g.renders[i]->mRequestID);
    // Insertion comes last, when the head already names its siblings, so the source does not hold
    // a half-built GOP.
    for (auto& r : g.renders) mSource->InsertPendingRenderForTesting(r);
    return g;
  }

  // Frame list for a GOP header. The second hash of each pair is fresh, and a decoded frame is
  // later looked up in the shared cache under it.
  static P::FrameHashPairList GOPFrames(const Guid& gop, int n) {
    P::FrameHashPairList frames;
    for (int i = 0; i < n; ++i) frames.emplace_back(gop, Guid::CreateUnique());
    return frames;
  }

  SourceFixture mFixture;
  Olm::InterfaceRef<ZelMediaSource> mSource;
  ZelMedia::PendingRenderCounters mBefore;
  // Both captures are members, so they exist before SetUp runs, and an assertion raised while the
  // source is made counts as well.
  TraceCapture mTraces;
  AssertionCapture mAssertions;
};

TEST_F(ZelMediaSourceVideoMessages, SingleFrameEndsItsRenderAndFillsTheSharedCache) {
  // Both roads must end the render in the same way. Nothing is cleared between the rounds; fresh
  // hashes and a fresh client keep them apart.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "from the disk cache" : "from the node");
    auto client = RecordingFrameClient::Create();
    const Guid hash = Guid::CreateUnique(), remote = Guid::CreateUnique();
    auto render = Place(ZelMedia::Asynchronous, hash, 3, client);
    render->mSent = true;
    // The header's client hash is deliberately not the render's own. The render can then be found
    // only by its request ID, and the cache lookups below can tell which hash served as a key.
    auto message =
        Message(VideoHeader(render->mRequestID, {{Guid::CreateUnique(), remote}}, kW, kH),
                DCTPayload(FlatFrame(kW, kH, 100)));
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    const Olm::Result r =
        cached ? mSource->DecodeCachedVideoMessage(message, hash, render->mRequestID, out)
               : mSource->OnReceiveVideoMessageBuffer(message, render->mRequestID);
    ASSERT_EQ(r, Olm::kSuccess);

    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_EQ(calls[0].context, 7u);
    EXPECT_EQ(calls[0].hostRequestID, 70u);
    ASSERT_TRUE(calls[0].frame);
    EXPECT_EQ(calls[0].frame->GetBounds().Width(), kW);
    EXPECT_EQ(calls[0].frame->GetBounds().Height(), kH);
    // The decoded luma is compared with a tolerance of 3, not for equality, because the DCT coding
    // is lossy.
    EXPECT_NEAR(MeanLuma(calls[0].frame.Get()), 100, 3);
    EXPECT_EQ(calls[0].frame->GetFrameLabel(), cached ? "Cached" : "Remote()");
    EXPECT_TRUE(render->mGate.IsOpen());
    // These compare pointers, not pictures: the client, the render and the cache must share one
    // frame object.
    EXPECT_EQ(render->mDecodedFrame, calls[0].frame);
    if (cached) EXPECT_EQ(out, calls[0].frame);
    // The node's own hash for the frame is a key too; from the node, the
    // client hash is the one it was sent, from the cache the one asked for.
    EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(remote), calls[0].frame);
    EXPECT_EQ(bool(Jd::SharedVideoFrameCache::RetrieveFromCache(hash)), cached);
    // After the reset this slot reads 0 x 0, so in the first round 160 x 96 shows that the decode
    // recorded its size.
    const auto quality = ZelMedia::Utils::GetMostRecentRenderedQuality(-1, mt::RenderQuality(4));
    EXPECT_EQ(quality.w, kW);
    EXPECT_EQ(quality.h, kH);
  }
  EXPECT_EQ(mAssertions.Count(), 0u);
}

// An answer to a cancelled request is normal, so the result is success and not a failure code. The
// payload would decode, which makes the empty cache the proof that no decode took place.
TEST_F(ZelMediaSourceVideoMessages, AMessageForNoPendingRenderIsNotDecoded) {
  const Guid gone = Guid::CreateUnique();
  auto message = Message(VideoHeader(gone, {{Guid::CreateUnique(), Guid::CreateUnique()}}, kW, kH),
                         DCTPayload(FlatFrame(kW, kH, 100)));
  EXPECT_EQ(mSource->OnReceiveVideoMessageBuffer(message, gone), Olm::kSuccess);
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 0u);
  EXPECT_EQ(mTraces.Count("No pending request found for request ID:" + gone.AsUTF8String() +
                          ". Request already canceled."),
            1u);
}

TEST_F(ZelMediaSourceVideoMessages, PrefetchesAndIdleGOPsAreOnlyEnded) {
  auto client = RecordingFrameClient::Create();
  auto prefetch = Place(ZelMedia::Prefetch, Guid::CreateUnique(), 0, client);
  // Header and payload are both good here, so the missing frame can come only from the render's
  // type.
  auto single = Message(VideoHeader(prefetch->mRequestID,
                                    {{prefetch->mClientFrameHash, Guid::CreateUnique()}}, kW, kH),
                        DCTPayload(FlatFrame(kW, kH, 100)));
  EXPECT_EQ(mSource->OnReceiveVideoMessageBuffer(single, prefetch->mRequestID), Olm::kSuccess);
  EXPECT_EQ(mTraces.Count("DecodeVideoMessage skipping decode for frame"), 1u);

  auto idle = Place(ZelMedia::IdleGOP, Guid::CreateUnique(), 0, client);
  // The local hash list stays empty although the header names 8 frames. The source's size check
  // lets that pass for a render type that needs no decoding, while the GOP's ID still has to
  // match.
  idle->mGOPInfo = std::make_unique<ZelMedia::PendingGOPInfo>();
  idle->mGOPInfo->mInfo = P::VideoGOPInfo(FrameTime(0), FrameTime(7), Guid::CreateUnique());
  // Three bytes cannot be a GOP. Success with no assertion shows that the payload was left alone.
  auto gop = Message(VideoHeader(idle->mRequestID, GOPFrames(idle->mGOPInfo->mInfo.mIdentifier, 8),
                                 kW, kH, idle->mGOPInfo->mInfo.mIdentifier),
                     {1, 2, 3});
  EXPECT_EQ(mSource->OnReceiveVideoMessageBuffer(gop, idle->mRequestID), Olm::kSuccess);

  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.kind, Kind::Completed);
    EXPECT_FALSE(c.frame);
  }
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 0u);
  EXPECT_EQ(mAssertions.Count(), 0u);
}

// A message that cannot give the render its frame still ends it, once.
TEST_F(ZelMediaSourceVideoMessages, BrokenMessagesEndTheirRenderWithoutAFrame) {
  // Each row breaks one thing and leaves the rest of the message valid, so the expected assertion
  // points to the step that must catch it.
  const std::vector<uint8_t> good = DCTPayload(FlatFrame(kW, kH, 100));
  struct Row {
    const char* name;
    std::function<RecycledMemory::Ptr(const Guid& id, const Guid& hash)> message;
    bool failure;                 // the result is a failure code
    // Text of the condition the source asserts, as written there. Rewording that expression in the
    // source means changing it here.
    const char* assertCondition;  // what the source reports
  };
  const std::vector<Row> rows = {
      {"a header that cannot be read",
       [](const Guid&, const Guid&) {
         return RecycledMemory::CreateFromVector(std::vector<uint8_t>{9, 0, 0, 0, '{', 'x'});
       },
       true, "hasReponseHeader"},
      {"the audio session's type",
       [&](const Guid& id, const Guid& hash) {
         auto h = VideoHeader(id, {{hash, Guid::CreateUnique()}}, kW, kH);
         // The type is the one field altered; frame list and payload would otherwise give a frame.
         h.mBinaryTransferResponseHeader.mType = P::kBinaryTransferSessionType_Audio;
         return Message(h, good);
       },
       true,
       "videoBinaryTransferResponseHeader.mBinaryTransferResponseHeader.mType == "
       "ZelMediaProtocol::kBinaryTransferSessionType_Video"},
      {"an empty frame list",
       [&](const Guid& id, const Guid&) { return Message(VideoHeader(id, {}, kW, kH), good); },
       true, "frameIdentifiers.size() > 0"},
      {"a payload that does not decode",
       [&](const Guid& id, const Guid& hash) {
         std::vector<uint8_t> broken = good;
         // A third of the payload is left under an intact header, so the fault shows only once the
         // decoder runs.
         broken.resize(broken.size() / 3);
         return Message(VideoHeader(id, {{hash, Guid::CreateUnique()}}, kW, kH), broken);
       },
       true, "Olm::ResultSucceeded(result)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mTraces.Clear();
    auto client = RecordingFrameClient::Create();
    auto render = Place(ZelMedia::Asynchronous, Guid::CreateUnique(), 4, client);
    // Traces are cleared for each row but assertions are not, so the count is taken before the
    // message and must have grown after it.
    const size_t assertions = mAssertions.CountCondition(row.assertCondition);
    const Olm::Result r = mSource->OnReceiveVideoMessageBuffer(
        row.message(render->mRequestID, render->mClientFrameHash), render->mRequestID);
    EXPECT_EQ(Olm::ResultFailed(r), row.failure);
    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_FALSE(calls[0].frame);
    EXPECT_TRUE(render->mGate.IsOpen());
    EXPECT_GT(mAssertions.CountCondition(row.assertCondition), assertions);
    // The 4 is the frame number given to Place, so the trace must report the render's own frame
    // time as a frame number.
    EXPECT_EQ(mTraces.Count("FinishVideoRender failed. RequestID:" +
                                render->mRequestID.AsUTF8String() + " frame identifier:4",
                            "ZelMediaSource", 5),
              1u);
    // TearDown checks this too, but here a leftover render is reported under the row that caused
    // it.
    EXPECT_TRUE(mSource->GetPendingRendersForTesting().empty());
  }
}

// The message answers the request for frame 3 alone, yet it must serve all eight renders. The GOP
// info on that render leads to the others, and a frame's place in the payload decides which render
// gets it.
TEST_F(ZelMediaSourceVideoMessages, AGOPEndsEveryRenderOfItsFramesInOrder) {
  constexpr int n = 8;
  const auto payload = GOPPayload(kW, kH, n);
  ASSERT_FALSE(payload.empty());
  auto client = RecordingFrameClient::Create();
  GOPRenders g = PlaceGOP(n, 3, client);
  auto frames = GOPFrames(g.gop, n);
  EXPECT_EQ(mSource->OnReceiveVideoMessageBuffer(
                Message(VideoHeader(g.renders[3]->mRequestID, frames, kW, kH, g.gop), payload),
                g.renders[3]->mRequestID),
            Olm::kSuccess);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& r = g.renders[i];
    EXPECT_TRUE(r->mGate.IsOpen());
    // Luma runs from 40 for frame 0 to 180 for frame 7. The tolerance of 6 is less than half the
    // step of 20, so a neighbour cannot pass: frame 3 must lie within 94 to 106, and frame 4 has
    // 120.
    ASSERT_TRUE(r->mDecodedFrame);
    // Each frame carries its own luma: a shifted or reordered GOP shows here.
    EXPECT_NEAR(MeanLuma(r->mDecodedFrame.Get()), 40 + 20 * i, 6);
    EXPECT_EQ(r->mDecodedFrame->GetFrameLabel(), "Remote()");
    // One frame is cached under two keys, the hash the request used and the hash the node gave it.
    EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(g.hashes[i]), r->mDecodedFrame);
    EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(frames[i].second), r->mDecodedFrame);
  }
  auto calls = client->Calls();
  // Only frame 3 has a client, so one call is expected for the eight frames, and it must carry
  // that frame and not the first one decoded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].frame, g.renders[3]->mDecodedFrame);
  EXPECT_EQ(mAssertions.Count(), 0u);
}

// Whatever keeps a GOP from its renders, none of them is left waiting.
TEST_F(ZelMediaSourceVideoMessages, AGOPThatDoesNotFitEndsAllItsRendersWithoutFrames) {
  constexpr int n = 6;
  const auto payload = GOPPayload(kW, kH, n);
  ASSERT_FALSE(payload.empty());
  struct Row {
    const char* name;
    bool otherGOP;
    int frameCount;
    bool brokenPayload;
  };
  // The first two rows are refused by comparing the header with the GOP info, before the payload
  // matters: a foreign ID, or 5 frames against 6 local hashes. The third passes that comparison
  // and fails in the decoder.
  for (const Row& row : {Row{"another GOP's id", true, n, false},
                         Row{"a frame count that differs", false, n - 1, false},
                         Row{"a payload that does not decode", false, n, true}}) {
    SCOPED_TRACE(row.name);
    auto client = RecordingFrameClient::Create();
    GOPRenders g = PlaceGOP(n, 1, client);
    const Guid gop = row.otherGOP ? Guid::CreateUnique() : g.gop;
    std::vector<uint8_t> bytes = payload;
    if (row.brokenPayload) bytes.assign(40, 0x5A);
    // Both header mismatches are caught by one condition, so they share its text. It has to match
    // the source's expression character for character, spacing included.
    const char* const reported =
        row.brokenPayload
            ? "Olm::ResultSucceeded(result)"
            : "inVideoBinaryTransferResponseHeader.mRenderVideoResponseHeader.mGOPIdentifier=="
              "gopInfo.mInfo.mIdentifier && (frameIdentifiers.size()==gopInfo.mLocalIdentifiers."
              "size() || !RequiresDecoding(inPendingRender->mRenderType))";
    const size_t before = mAssertions.CountCondition(reported);
    mSource->OnReceiveVideoMessageBuffer(
        Message(VideoHeader(g.renders[1]->mRequestID, GOPFrames(gop, row.frameCount), kW, kH, gop),
                bytes),
        g.renders[1]->mRequestID);
    for (const auto& r : g.renders) {
      EXPECT_TRUE(r->mGate.IsOpen());
      EXPECT_FALSE(r->mDecodedFrame);
    }
    // Six renders end, but the cause is reported once, not once for each render.
    EXPECT_EQ(mAssertions.CountCondition(reported), before + 1);
    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Completed);
    EXPECT_FALSE(calls[0].frame);
    EXPECT_TRUE(mSource->GetPendingRendersForTesting().empty());
  }
}

// Decodes one payload twice, with stamping off and then on. With equal input, a differing pixel
// can come only from the stamp.
TEST_F(ZelMediaSourceVideoMessages, CodeStampsChangeOnlyTheirCorner) {
  constexpr int32_t w = 512, h = 288;
  auto payload = DCTPayload(FlatFrame(w, h, 60));
  auto decode = [&] {
    uint64_t ds = 0, de = 0;
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    EXPECT_EQ(ZelMediaSource::DecompressIFrame(payload.data(), payload.size(), ds, de, f), 0);
    return f;
  };
  auto plain = decode();
  Olm::InterfaceRef<Kw::IVideoFrame> stamped;
  {
    // The inner braces limit the switch to the second decode.
    SourceSwitch on("ZelMediaSource.IsCodeStampingEnabled", "true");
    stamped = decode();
  }
  ASSERT_TRUE(plain && stamped);
  Jd::FrameMemory a, b;
  ASSERT_TRUE(Jd::GetFrameMemory(plain.Get(), &a) && Jd::GetFrameMemory(stamped.Get(), &b));
  // The two frames may have different strides, so each is walked with its own. Only the first
  // plane is compared.
  uint8_t *pa[3], *pb[3];
  int32_t sa[3], sb[3];
  ASSERT_EQ(Gx_GetPlanarBuffers(a.pixels, a.gxCode, w, h, pa, sa), 0);
  ASSERT_EQ(Gx_GetPlanarBuffers(b.pixels, b.gxCode, w, h, pb, sb), 0);
  // Digits 42 rows high, their tops at 1 - 2 x 42 / h of the height.
  const int32_t top = h - 2 * 42, bottom = top + 42;
  int32_t changed = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (pa[0][y * sa[0] + x] != pb[0][y * sb[0] + x]) {
        ++changed;
        ASSERT_TRUE(y >= top && y < bottom && x < w / 2) << "changed at " << x << ", " << y;
      }
  // Without this the test would pass when nothing is stamped. 42 pixels would be a single column
  // of a digit's height, so more than that must differ.
  EXPECT_GT(changed, 42);
}

TEST_F(ZelMediaSourceVideoMessages, PerformanceMeasurementTracesTheTiming) {
  SourceSwitch on("ZelMediaSource.IsPerformanceMeasurementEnabled", "true");
  // The sink may be called from another thread than the test's, so the list is guarded while it is
  // installed.
  std::mutex mutex;
  std::vector<std::string> timing;
  // Replaces the fixture's capture: the line's whole text is checked here.
  moxcore::trace::SetSink([&](const std::string& category, int level, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (category == "ZelMediaSource" && level == 5) timing.push_back(line);
  });
  auto render = Place(ZelMedia::Asynchronous, Guid::CreateUnique(), 5);
  // The traced duration needs a start time, so the render must have been given one when it was
  // made.
  ASSERT_NE(render->mStartTick, 0u);
  render->mSent = true;
  mSource->OnReceiveVideoMessageBuffer(
      Message(VideoHeader(render->mRequestID, {{render->mClientFrameHash, Guid::CreateUnique()}},
                          kW, kH),
              DCTPayload(FlatFrame(kW, kH, 100))),
      render->mRequestID);
  // The line reads Frame:0 although the render is at frame 5, so this number is not the render's
  // time. The last value may be negative, hence the optional minus sign.
  const std::regex line(".* Frame:0, ReqID:" + render->mRequestID.AsUTF8String() +
                        " Remote:1 Request start:[0-9.]+ms, end:[0-9.]+ms, duration:[0-9.]+ms, "
                        "decode:[0-9.]+ms, other:-?[0-9.]+");
  // The sink holds references to the local mutex and list. It has to go before they do, and before
  // the list is read without the lock.
  moxcore::trace::SetSink(nullptr);
  size_t matching = 0;
  for (const auto& l : timing) matching += std::regex_search(l, line);
  EXPECT_EQ(matching, 1u) << ::testing::PrintToString(timing);
}

// ---------------------------------------------------------------------------
// GOP indexes

RecycledMemory::Ptr IndexBytes(const P::VideoGOPInfoList& list) {
  // Serialises the list as an index message carries it. The vector's content is moved into the
  // returned memory.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  P::ToBinary(list, bytes);
  return RecycledMemory::CreateFromVector(std::move(*bytes));
}

// Lays GOPs end to end without overlap. Since a GOP ends at the start of its last frame, Grid(2,
// 8) gives 0 to 7 and 8 to 15, and no two GOPs share a time.
P::VideoGOPInfoList Grid(int gops, int frames) {
  P::VideoGOPInfoList list;
  for (int k = 0; k < gops; ++k)
    list.emplace_back(FrameTime(k * frames), FrameTime(k * frames + frames - 1),
                      Guid::CreateUnique());
  return list;
}

TEST_F(ZelMediaSourceVideoMessages, GOPIndexesAreRegisteredOnlyWhenSearchable) {
  const Guid request = Guid::CreateUnique();
  const std::string id = request.AsUTF8String();
  auto unsorted = Grid(4, 8);
  // The starts become frames 0, 16, 8, 24, which a binary search cannot use.
  std::swap(unsorted[1], unsorted[2]);
  auto inverted = Grid(4, 8);
  // The third GOP now runs from frame 23 back to frame 16.
  std::swap(inverted[2].start, inverted[2].end);
  auto touching = Grid(2, 8);
  // The second GOP now starts at frame 7, where the first one ends. Time 7 would belong to both,
  // so touching counts as overlap.
  touching[1].start = touching[0].end;
  auto truncated = IndexBytes(Grid(2, 8));
  // One missing byte is enough to make the list unreadable, which is traced differently from a
  // list that reads well but is refused.
  truncated->SetSize(truncated->GetSize() - 1);

  struct Row {
    const char* name;
    RecycledMemory::Ptr bytes;
    const char* trace;
    int level;
  };
  for (const Row& row :
       {Row{"out of order", IndexBytes(unsorted), "Rejected GOP Index for request:", 0},
        Row{"a GOP ending before it starts", IndexBytes(inverted),
            "Rejected GOP Index for request:", 0},
        Row{"GOPs sharing a time", IndexBytes(touching), "Rejected GOP Index for request:", 0},
        Row{"cut short", truncated, "Unable to unroll GOP Index for request:", 0},
        Row{"no bytes", nullptr, "Unable to unroll GOP Index for request:", 0}}) {
    SCOPED_TRACE(row.name);
    mTraces.Clear();
    mSource->OnReceiveGOPIndexMessageBuffer(request, row.bytes, {});
    // Each refusal must leave the asset without an index. Since the first registration stays, a
    // bad one let through here would also block the good one below.
    EXPECT_FALSE(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID()));
    EXPECT_EQ(mTraces.Count(row.trace + id, "ZelMediaSource", row.level), 1u);
  }

  const auto first = Grid(4, 8);
  mSource->OnReceiveGOPIndexMessageBuffer(request, IndexBytes(first), {});
  EXPECT_EQ(mTraces.Count("Got GOP Index with 4 entries for request:" + id, "ZelMediaSource", 7),
            1u);
  // A second valid index for the same asset is accepted without replacing the first, so the lookup
  // still returns the four GOPs.
  mSource->OnReceiveGOPIndexMessageBuffer(request, IndexBytes(Grid(2, 15)), {});
  auto registered = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID());
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, first);
}

// An index message that names a render answers none of the index requests:
// the render ends, and nothing is registered.
TEST_F(ZelMediaSourceVideoMessages, AnIndexMessageForARenderEndsTheRender) {
  auto client = RecordingFrameClient::Create();
  auto render = Place(ZelMedia::Synchronous, Guid::CreateUnique(), 0, client);
  // The bytes are a valid index that would be registered under another request ID. What stops it
  // is that this ID belongs to a pending render.
  mSource->OnReceiveGOPIndexMessageBuffer(render->mRequestID, IndexBytes(Grid(4, 8)), {});
  EXPECT_FALSE(ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(AssetID()));
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].frame);
  EXPECT_TRUE(render->mGate.IsOpen());
}

}  // namespace
}  // namespace zeltest
