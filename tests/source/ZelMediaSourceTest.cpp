/*
 * Drives a media source through its public calls and checks what a host would observe. The source
 * tests get their objects from SourceFixture, with a live cluster where a node has to answer, then
 * query interfaces, change state or ask for hashes and compare the results. Later tests bypass
 * source objects: they put frames into the shared frame cache under a client or remote hash and
 * look them up through static calls. The debug switches, the frame cache, the remembered remote
 * hashes and the test clock outlive a single object, so tests that alter them put them back for
 * the tests that follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <set>

#include "SourceTestSupport.h"
#include "jd/Jd.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCErrors.h"
#include "source/IdleTimeGOPRequestor.h"
#include "source/ZelMediaUtils.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using moxcore::utility::HighPrecisionTime;
using moxcore::utility::ImmutableString;
using ZelMedia::ZelMediaSource;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;

// What QueryInterface gave for an interface id, seen through that interface's
// own base, so that every further call goes through the host's view of it.
Olm::OlmUnknown* AsAsked(const Olm::InterfaceID& iid, void* p) {
  // The pointer arrives as void*, so the cast has to name the type it was handed out as: with
  // several bases, each base can sit at its own address and casting to another one would call
  // through the wrong slots. IZelMediaSource, kClassID and OlmUnknown itself take the last line,
  // which relies on their pointers being usable as OlmUnknown directly.
  if (iid == Kw::ISource::IID()) return static_cast<Kw::ISource*>(p);
  if (iid == Tn::IVideoSource::IID()) return static_cast<Tn::IVideoSource*>(p);
  if (iid == Tn::IAsyncVideoSource::IID()) return static_cast<Tn::IAsyncVideoSource*>(p);
  if (iid == Pk::IAudioSource::IID()) return static_cast<Pk::IAudioSource*>(p);
  if (iid == Pk::IAsyncAudioSource::IID()) return static_cast<Pk::IAsyncAudioSource*>(p);
  if (iid == Pk::IPeakAudioSource::IID()) return static_cast<Pk::IPeakAudioSource*>(p);
  if (iid == Olm::IWeakReferenceCapable::IID()) return static_cast<Olm::IWeakReferenceCapable*>(p);
  return static_cast<Olm::OlmUnknown*>(p);
}

TEST(ZelMediaSourceCreation, AudioBlocksAndChannelsWithAndWithoutACluster) {
  auto oneTickPerSample = StereoAt48k();
  // One tick per sample makes the sample count equal the tick count: 10^7 s times 141,120,000
  // ticks is about 1.4 * 10^15 samples. At the block size implied by the 10 s row that is more
  // blocks than 32 bits can count, so the last row expects the count to clamp at 0xFFFFFFFF
  // instead of wrapping.
  oneTickPerSample.mAudioFrameRate = moxmediatypes::FrameRate::Create(1);
  struct Row {
    const char* name;
    ZelMedia::AudioStreamDescription audio;
    TickTime duration;
    // Zero, negative and invalid durations still expect one block when there is audio. Zero blocks
    // are expected just for the row without audio.
    uint32_t blocks, channels;
  } rows[] = {
      {"no audio", {}, Seconds(10), 0, 0},
      {"stereo 48 kHz, 10 s", StereoAt48k(), Seconds(10), 8, 2},
      {"duration 0", StereoAt48k(), Seconds(0), 1, 2},
      {"invalid duration", StereoAt48k(), moxmediatypes::kTime_Invalid, 1, 2},
      {"negative duration", StereoAt48k(), Seconds(-5), 1, 2},
      {"10^7 s saturates", oneTickPerSample, Seconds(10000000), 0xFFFFFFFFu, 2},
  };
  // The pass without a cluster builds no fixture, so Create runs with no cluster to find. The
  // optional is declared inside the loop, so whatever the fixture holds is gone again when its
  // pass ends.
  for (bool withCluster : {false, true}) {
    TraceCapture traces("ZelMediaSource=5");
    std::optional<SourceFixture> fixture;
    if (withCluster) {
      fixture.emplace(LiveCluster());
      ASSERT_EQ(fixture->Failure(), "");
    }
    const Guid mediaInfo = withCluster ? fixture->MediaInfoGuid() : Guid::CreateUnique();
    for (const Row& r : rows) {
      SourceRef s;
      ZelMediaSource::Create(s, AssetID(), r.audio, Video(), r.duration, ImmutableString("station"),
                             3, mediaInfo);
      // Create reports failure by leaving the reference empty, so the getters below must not be
      // reached on this pass.
      if (!withCluster) {
        EXPECT_FALSE(s) << r.name;
        continue;
      }
      ASSERT_TRUE(s) << r.name;
      EXPECT_EQ(s->GetAudioBlockCount(), r.blocks) << r.name;
      EXPECT_EQ(s->GetAudioChannelCount(), r.channels) << r.name;
      EXPECT_EQ(s->GetStreamGroupIndex(), 3u);
      EXPECT_EQ(s->GetConnectionState(), 1u);
      EXPECT_EQ(s->GetDuration(), r.duration);
      EXPECT_EQ(s->GetCluster(), ZelMedia::ZelCluster::GetInstance());
      // Reached through the media info's registration with the simulator's node.
      auto client = s->GetRPCClient();
      ASSERT_TRUE(client) << r.name;
      EXPECT_EQ(client->GetIPAddress(), "127.0.0.1");
    }
    // Each refused creation traces exactly once, so six rows give six traces without a cluster and
    // none with one.
    EXPECT_EQ(traces.Count("ZelCluster does not exist!", "ZelMediaSource", 5),
              withCluster ? 0u : std::size(rows));
  }
}

TEST(ZelMediaSourceObject, EveryInterfaceReachesOneObjectAndOneCount) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  const Olm::InterfaceID ids[] = {
      ZelMedia::IZelMediaSource::IID(), Kw::ISource::IID(),
      Tn::IVideoSource::IID(),          Tn::IAsyncVideoSource::IID(),
      Pk::IAudioSource::IID(),          Pk::IAsyncAudioSource::IID(),
      Pk::IPeakAudioSource::IID(),      Olm::IWeakReferenceCapable::IID(),
      ZelMediaSource::kClassID,         Olm::OlmUnknown::IID()};
  ZelMediaSource* self = s.Get();
  // The kClassID query hands out the address of the ClusterMediaSource base, not of the full
  // object. The cast therefore goes to that base first and then down to ZelMediaSource, so that
  // the compiler can adjust the address before it is compared.
  auto identity = [](Olm::OlmUnknown* u) {
    void* p = nullptr;
    EXPECT_EQ(u->QueryInterfaceNoAddRef(ZelMediaSource::kClassID, &p), Olm::kSuccess);
    return static_cast<ZelMediaSource*>(static_cast<ZelMedia::internal::ClusterMediaSource*>(p));
  };
  // Ten ids are asked through each of ten interfaces, which covers all 100 pairs. An override
  // missing in one base's slots would show up here even if the same query on the object itself
  // works.
  for (const Olm::InterfaceID& via : ids) {
    void* base = nullptr;
    ASSERT_EQ(self->QueryInterfaceNoAddRef(via, &base), Olm::kSuccess) << via;
    // Every base is asked through its own slots.
    Olm::OlmUnknown* asked = AsAsked(via, base);
    for (const Olm::InterfaceID& target : ids) {
      void* raw = nullptr;
      ASSERT_EQ(asked->QueryInterfaceNoAddRef(target, &raw), Olm::kSuccess);
      ASSERT_NE(raw, nullptr);
    }
    EXPECT_EQ(identity(asked), self) << via;
    // AddRef returns the count after adding, so subtracting one gives the count before. Release
    // returns the count that remains, which must be that same number.
    const int32_t before = asked->AddRef() - 1;
    EXPECT_EQ(asked->Release(), before);
    void* counted = nullptr;
    ASSERT_EQ(asked->QueryInterface(via, &counted), Olm::kSuccess);
    // The query through one interface added one reference and this AddRef on the object adds a
    // second, hence before + 2. Both are given back through self, which works because the
    // interfaces share one count.
    EXPECT_EQ(self->AddRef(), before + 2) << "QueryInterface adds one reference";
    self->Release();
    self->Release();
  }
  // Starts as a non-null value so that the check below proves a refused query writes null to the
  // output.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(self->QueryInterface(Guid::CreateUnique(), &none), Olm::kResultNoInterface);
  EXPECT_EQ(none, nullptr);
  // With s as sole holder the count is 1, so AddRef must give 2. A higher number would mean that
  // the loop above leaked a reference.
  EXPECT_EQ(s->AddRef(), 2);
  s->Release();
  EXPECT_EQ(s->GetInterfaceRef().Get(), self);
}

// The sources of an asset's stream groups, made against a cluster connected to
// a node: the host reaches each through every interface it asks for, and each
// reaches the node through the client the cluster keeps for its media info.
TEST(ZelMediaSourceLiveCluster, StreamGroupsThroughEveryInterfaceAndToTheirNode) {
  SourceFixture f{LiveCluster()};
  ASSERT_EQ(f.Failure(), "");
  auto cluster = ZelMedia::ZelCluster::GetInstance();
  auto nodeClient = cluster->GetRPCClient(f.MediaInfoGuid());
  ASSERT_TRUE(nodeClient);
  const Olm::InterfaceID ids[] = {
      ZelMedia::IZelMediaSource::IID(), Kw::ISource::IID(),
      Tn::IVideoSource::IID(),          Tn::IAsyncVideoSource::IID(),
      Pk::IAudioSource::IID(),          Pk::IAsyncAudioSource::IID(),
      Pk::IPeakAudioSource::IID(),      Olm::IWeakReferenceCapable::IID(),
      ZelMediaSource::kClassID,         Olm::OlmUnknown::IID()};
  std::vector<SourceRef> sources;
  for (uint32_t group = 0; group < 3; ++group) {
    SCOPED_TRACE(testing::Message() << "stream group " << group);
    // The group index goes both into the asset identifier and into the source, which lets the
    // sources differ while they share one media info and so one client.
    SourceRef s = f.MakeSource(AssetID("v1", group), StereoAt48k(), Video(), Seconds(10), group);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetStreamGroupIndex(), group);
    for (const Olm::InterfaceID& iid : ids) {
      void* raw = nullptr;
      ASSERT_EQ(s->QueryInterface(iid, &raw), Olm::kSuccess) << iid;
      ASSERT_NE(raw, nullptr);
      // Back to the one object from what the host was given.
      Olm::OlmUnknown* asked = AsAsked(iid, raw);
      void* self = nullptr;
      ASSERT_EQ(asked->QueryInterfaceNoAddRef(ZelMediaSource::kClassID, &self), Olm::kSuccess);
      EXPECT_EQ(
          static_cast<ZelMediaSource*>(static_cast<ZelMedia::internal::ClusterMediaSource*>(self)),
          s.Get())
          << iid;
      // Unlike the queries without a reference, QueryInterface took one, so it is returned here
      // through the same interface that received it.
      asked->Release();
    }
    EXPECT_EQ(s->AddRef(), 2) << "every reference the host took was given back";
    s->Release();
    EXPECT_EQ(s->GetRPCClient(), nodeClient);
    // The cluster routes a request's answers back to the source that made it.
    const Guid request = Guid::CreateUnique();
    // The cluster is given a weak reference, so a pending request is registered without the test
    // passing it a strong one.
    cluster->AddRequest(s->GetWeakReference(), request);
    // FindSource answers with the IZelMediaSource view, so the source is converted to that base
    // before the addresses are compared.
    EXPECT_EQ(cluster->FindSource(request).Get(), static_cast<ZelMedia::IZelMediaSource*>(s.Get()));
    cluster->RemoveRequest(request);
    // Holding on to the sources keeps the earlier groups alive while the later ones are made and
    // queried.
    sources.push_back(s);
  }

  // A call on that client is answered by the simulator's own server: it knows
  // no such method, which only the node can say.
  auto answer = std::make_shared<std::promise<int32_t>>();
  auto answered = answer->get_future();
  nodeClient->GetRPCClient()->SendRequest(
      moxcore::serialization::BuildCall("zeltest.NoSuchMethod",
                                        moxcore::serialization::MakeArray()),
      [answer](const moxcore::serialization::VariantPtr&, int64_t) { answer->set_value(0); },
      [answer](int32_t error, const std::u16string&, int64_t) { answer->set_value(error); });
  // Has to be an ASSERT: get() on a future that is not ready would block without limit.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the node's answer to a call on the source's client";
  EXPECT_EQ(answered.get(), moxmarshal::kRPCError_UnknownMethod);
}

TEST(ZelMediaSourceObject, WeakReferencesAndTrampolinesAfterTheLastRelease) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  Olm::WeakReference weak = s->GetWeakReference();
  // Captures the weak reference by reference and holds nothing strong itself, so running it cannot
  // prolong the source's life. It returns whether the target was still there to be called.
  auto call = [&] {
    return ZelMediaSource::WeakRefToStrongRefCall<&ZelMediaSource::SetConnectionState>(
        "ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_SetConnectionState", weak, 3u);
  };
  EXPECT_TRUE(call());
  EXPECT_EQ(s->GetConnectionState(), 3u);
  EXPECT_TRUE(weak.Resolve());
  s.Reset();
  EXPECT_FALSE(weak.Resolve());
  // Capture starts after the successful call and the release, so the single trace counted below
  // belongs to the failed call. Checking Size as well as Count shows that nothing else was traced.
  TraceCapture traces("ZelMediaSource=5");
  EXPECT_FALSE(call());
  EXPECT_EQ(traces.Size(), 1u);
  EXPECT_EQ(traces.Count("ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_SetConnectionState "
                         "called after strong reference destroyed.",
                         "ZelMediaSource", 5),
            1u);
}

TEST(ZelMediaSourceObject, SwitchesAreBoolsInWords) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  const char* keys[] = {"ZelMediaSource.IsPerformanceMeasurementEnabled",
                        "ZelMediaSource.IsCodeStampingEnabled", "ZelMediaSource.IsGOPEnabled",
                        "ZelMediaSource.IsAudioSpringEnabled"};
  // The switches keep the values they last read, so a changed database entry shows only after the
  // explicit re-read.
  auto read = [] {
    ZelMediaSource::ReReadSwitchesForTesting();
    return std::vector<bool>{
        ZelMediaSource::IsPerformanceMeasurementEnabled(), ZelMediaSource::IsCodeStampingEnabled(),
        ZelMediaSource::IsGOPEnabled(), ZelMediaSource::IsAudioSpringEnabled()};
  };
  // Asked before any source exists.
  EXPECT_FALSE(ZelMediaSource::IsGOPEnabled());
  struct Row {
    const char* text;
    std::vector<bool> expected;
  } rows[] = {
      {nullptr, {false, false, false, true}},  {"true", {true, true, true, true}},
      {"false", {false, false, false, false}}, {"TRUE", {false, false, false, false}},
      {"1", {false, false, false, false}},     {"true ", {true, true, true, true}},
      {"truex", {false, false, false, false}},
  };
  for (const Row& r : rows) {
    for (const char* k : keys) r.text ? db->SetEntry(k, r.text) : db->RemoveEntry(k);
    EXPECT_EQ(read(), r.expected) << (r.text ? r.text : "absent");
  }
  // The requestor follows the sources' reading, not its own.
  db->SetEntry("ZelMediaSource.IsGOPEnabled", "1");
  ZelMediaSource::ReReadSwitchesForTesting();
  auto& requestor = ZelMedia::IdleTimeGOPRequestor::GetInstance();
  requestor.Start();
  EXPECT_FALSE(requestor.HasWorker());
  db->SetEntry("ZelMediaSource.IsGOPEnabled", "true");
  ZelMediaSource::ReReadSwitchesForTesting();
  requestor.Start();
  EXPECT_TRUE(requestor.HasWorker());
  // The worker is stopped before the entries are removed, so it does not run on into other tests.
  // The final re-read then brings the kept switch values back to the defaults.
  requestor.Stop();
  for (const char* k : keys) db->RemoveEntry(k);
  ZelMediaSource::ReReadSwitchesForTesting();
}

TEST(ZelMediaSourceStatus, OnlineStatusTraceAndMessage) {
  SourceFixture f;
  PostedMessages posted;
  // Throws away messages posted earlier, so that each step counts only its own.
  posted.Drain();
  TraceCapture traces("ZelMediaSource=6");
  SourceRef s = f.MakeSource();
  struct Step {
    uint32_t status;
    bool post;
    size_t traces, messages;
    bool online;
  } steps[] = {
      {0, true, 0, 0, false},   {101, true, 0, 0, false}, {102, true, 0, 0, false},
      {100, true, 1, 1, true},  {100, true, 0, 0, true},  {101, true, 0, 0, false},
      {100, false, 1, 0, true},
  };
  for (const Step& st : steps) {
    traces.Clear();
    s->SetMediaOnlineStatus(st.status, st.post);
    auto messages = posted.Drain();
    EXPECT_EQ(traces.Count("Media is online: ", "ZelMediaSource", 6), st.traces) << st.status;
    ASSERT_EQ(messages.size(), st.messages) << st.status;
    for (const auto& m : messages) {
      EXPECT_EQ(m.from, f.Station());
      EXPECT_FALSE(m.flag);
      EXPECT_EQ(m.message.typeName, Tn::MediaInfoChangedMessage::TypeName());
      EXPECT_EQ(m.message.id, Tn::MediaInfoChangedMessage::MessageID());
    }
    EXPECT_EQ(s->IsOnline(), st.online);
    // Offline is the plain opposite of online, so status 0, before any report, already counts as
    // offline.
    EXPECT_EQ(s->IsOffline(), !st.online);
  }
}

TEST(ZelMediaSourceStatus, ReadinessNeedsStatus320AndAValidVersion) {
  SourceFixture f;
  P::RenderableSourceIdentifier noVersion("prod", "", "asset");
  for (const auto& [id, status, ready] :
       std::vector<std::tuple<P::RenderableSourceIdentifier, uint32_t, bool>>{
           {AssetID(), 0, false},
           {AssetID(), 100, false},
           {AssetID(), 320, true},
           {noVersion, 320, false}}) {
    SourceRef s = f.MakeSource(id);
    // Rows with status 0 skip the report and show the source as it was created.
    if (status) s->UpdateQualityOfService(P::ZelMediaQualityOfService(id, status, 101, 1), true);
    EXPECT_EQ(s->IsSourceReady(), ready) << status;
  }
  // A report that is not offline brings a source that is not online to its status.
  SourceRef s = f.MakeSource();
  s->UpdateQualityOfService(P::ZelMediaQualityOfService(AssetID(), 220, 100, 1), false);
  EXPECT_TRUE(s->IsOnline());
  // The source is already online from the report before, so a reported 101 does not take it down.
  // Calling SetMediaOnlineStatus with 101 directly would.
  s->UpdateQualityOfService(P::ZelMediaQualityOfService(AssetID(), 220, 101, 1), false);
  EXPECT_TRUE(s->IsOnline()) << "an online source stays online";
  SourceRef t = f.MakeSource();
  t->UpdateQualityOfService(P::ZelMediaQualityOfService(AssetID(), 220, 102, 1), false);
  EXPECT_FALSE(t->IsOnline());
  // The depth must be back at 0, which shows that the calls above gave back each source lock they
  // took.
  EXPECT_EQ(ZelMediaSource::GetSourceLockDepthForTesting(), 0);
}

TEST(ZelMediaSourceContract, StubsGiveWhatTheClusterExpects) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  auto bytes = moxcore::utility::RecycledMemory::Create(8);
  EXPECT_EQ(s->OnReceiveVideoMessageBuffer(bytes, Guid::CreateUnique()), Olm::kResultFailure);
  EXPECT_EQ(s->OnReceiveAudioMessageBuffer(bytes, Guid::CreateUnique()), Olm::kResultFailure);
  s->CancelAllRequests();
  EXPECT_EQ(s->GetRenderableSourceIdentifier(), AssetID());
  // The qualified name switches off virtual dispatch, so this runs the base class's own
  // implementation, which must agree with the source's answer above.
  EXPECT_EQ(static_cast<ZelMedia::internal::ClusterMediaSource*>(s.Get())
                ->ClusterMediaSource::GetRenderableSourceIdentifier(),
            AssetID());
}

// ---------------------------------------------------------------------------
// Time and identity

TEST(TickUnit, WholeTicksPerFrameAndPerSample) {
  EXPECT_EQ(TickTime::kTicksPerSecond, 141120000);
  const std::pair<int64_t, int64_t> rates[] = {
      {24, 1},    {30, 1},    {60, 1},    {24000, 1001}, {30000, 1001}, {60000, 1001}, {32000, 1},
      {44100, 1}, {48000, 1}, {88200, 1}, {96000, 1},    {176400, 1},   {192000, 1}};
  // Multiplying by the denominator first keeps the check in whole numbers. For 30000/1001 a frame
  // lasts 141,120,000 * 1001 / 30000 = 4,708,704 ticks, and a 48 kHz sample lasts 2,940. A
  // remainder would make frame times drift as they add up.
  for (auto [num, den] : rates) EXPECT_EQ(TickTime::kTicksPerSecond * den % num, 0) << num;
}

// One constant format for the hash tests, so that a difference between two hashes comes from the
// argument the test varies.
Tn::FrameFormat Format1080() {
  Tn::FrameFormat f;
  f.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
  f.frameRect = {0, 0, 1920, 1080};
  f.renderQuality = 4;
  return f;
}

TEST(FrameIdentity, StillAndMovingHashesFollowTheTime) {
  SourceFixture f;
  // Video(true) marks a still, whose frame at 0 s and at 99 s must share one hash. The default
  // video moves, so its hash has to follow the time.
  SourceRef still = f.MakeSource(AssetID(), {}, Video(true));
  SourceRef moving = f.MakeSource();
  Kw::BinaryData prefs;
  const Guid s0 = still->GetIdentifierForSourceVideo(AssetID(), Seconds(0), Format1080(), prefs);
  EXPECT_EQ(still->GetIdentifierForSourceVideo(AssetID(), Seconds(99), Format1080(), prefs), s0);
  std::set<Guid> seen;
  for (int64_t ticks : {int64_t{0}, int64_t{1} << 24, -(int64_t{1} << 24), int64_t{1} << 56}) {
    Guid g = moving->GetIdentifierForSourceVideo(AssetID(), TickTime::TicksToTime(ticks),
                                                 Format1080(), prefs);
    uint8_t b[16];
    g.GuidToBytes(b);
    // Bytes 12 to 15 hold bits 24 to 55 of the time, lowest byte first. The four times give 0, 1,
    // 0xFFFFFFFF and again 0, because 2^56 >> 24 is 2^32 and loses its only bit in 32 bits. The
    // set's size of 4 shows that the first and last still hash apart.
    const uint32_t high = static_cast<uint32_t>(ticks >> 24);
    // The top byte is cast before shifting because a uint8_t promotes to int, and a value of 0x80
    // or more shifted by 24 would run into the sign bit.
    EXPECT_EQ(b[12] | b[13] << 8 | b[14] << 16 | uint32_t(b[15]) << 24, high) << ticks;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(FrameIdentity, StateAndPrefsChangeTheHash) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  const auto frame = [&](const Kw::BinaryData& prefs) {
    return s->GetIdentifierForSourceVideo(AssetID(), Seconds(1), Format1080(), prefs);
  };
  const Kw::BinaryData none;
  const Guid base = frame(none), content = s->GetContentState();
  const Guid audio = s->GetIdentifierForSourceAudio(Seconds(0), StereoAt48k().mAudioFrameRate, 0);
  s->SetConnectionState(3);
  EXPECT_NE(frame(none), base);
  EXPECT_NE(s->GetContentState(), content);
  EXPECT_NE(s->GetIdentifierForSourceAudio(Seconds(0), StereoAt48k().mAudioFrameRate, 0), audio);
  // The source started in state 1 and is now in 2, yet the hash is back at base: states other than
  // 3 hash alike.
  s->SetConnectionState(2);
  EXPECT_EQ(frame(none), base) << "only entering or leaving 3 counts";
  s->SetMediaOnlineStatus(100, false);
  const Guid online = frame(none);
  EXPECT_NE(online, base);
  // Statuses 101 and 102 both return to base, so the hash takes in whether the source is online
  // and not the number itself.
  s->SetMediaOnlineStatus(101, false);
  EXPECT_EQ(frame(none), base);
  s->SetMediaOnlineStatus(102, false);
  EXPECT_EQ(frame(none), base);

  const uint8_t bytes[] = {1, 2, 3};
  Kw::BinaryData a(bytes, 3), b(bytes, 3);
  Kw::BinaryData copy = a;
  EXPECT_EQ(a, b);
  // The hash follows the blob's identity, not its bytes: a and b compare equal but were built
  // separately, while copy shares a's identity. Blobs without content are the exception and hash
  // alike however they were made.
  EXPECT_NE(frame(a), frame(b)) << "equal contents, distinct blobs";
  EXPECT_EQ(frame(a), frame(copy));
  EXPECT_EQ(frame(Kw::BinaryData()), frame(Kw::BinaryData(bytes, 0)));
  EXPECT_NE(frame(a), base);
}

// A source keeps what its hashes would otherwise recompute; asked in turn for
// other identifiers, it must give what a source that never saw them gives.
TEST(FrameIdentity, IdentifiersAskedInTurnHashAsOnAFreshSource) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  const P::RenderableSourceIdentifier ids[] = {
      AssetID("v1"), AssetID("v2"), P::RenderableSourceIdentifier("prod", "v1", "other"),
      P::RenderableSourceIdentifier(ImmutableString("locator"), Kw::BinaryData()),
      // Equal text in buffers of its own.
      P::RenderableSourceIdentifier(ImmutableString(std::string_view("prod")),
                                    ImmutableString(std::string_view("v1")),
                                    ImmutableString(std::string_view("asset")), 0)};
  // Time, format and preferences stay the same, so the identifier alone decides the hash.
  const auto hash = [](ZelMediaSource& source, const P::RenderableSourceIdentifier& id) {
    return source.GetIdentifierForSourceVideo(id, Seconds(2), Format1080(), Kw::BinaryData());
  };
  std::vector<Guid> fresh;
  for (const auto& id : ids) {
    SourceRef other = f.MakeSource();
    // Each identifier is hashed on a source of its own, which has nothing kept from another
    // identifier. This also needs hashes to be the same from one source object to the next.
    fresh.push_back(hash(*other, id));
  }
  EXPECT_NE(fresh[0], fresh[1]);
  EXPECT_NE(fresh[0], fresh[2]);
  // Entry 4 repeats the text of entry 0 in separate buffers, so what counts is the text and not
  // where it is stored.
  EXPECT_EQ(fresh[0], fresh[4]);
  // The second round comes back to identifiers the source has since moved away from, so a kept
  // value that was not replaced on a change would give the wrong hash.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < std::size(ids); ++i)
      EXPECT_EQ(hash(*s, ids[i]), fresh[i]) << "round " << round << ", identifier " << i;
}

TEST(FrameIdentity, FreedBlobsNeverGiveAnEarlierHash) {
  SourceFixture f;
  SourceRef s = f.MakeSource();
  std::set<Guid> seen;
  const uint8_t byte = 7;
  for (int i = 0; i < 10000; ++i) {
    // The blob dies at the end of each pass, so the allocator is free to hand the same address to
    // the next one. The bytes are the same too, so a hash built from address or content would
    // repeat and fail the insert.
    Kw::BinaryData prefs(&byte, 1);
    ASSERT_TRUE(
        seen.insert(s->GetIdentifierForSourceVideo(AssetID(), Seconds(1), Format1080(), prefs))
            .second)
        << i;
  }
}

// ---------------------------------------------------------------------------
// Memory lookup

Olm::InterfaceRef<Kw::IVideoFrame> MakeFrame(uint32_t w = 16, uint32_t h = 16) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, w, h,
                                 moxmediatypes::kPixelAspectRatio_Square, false, false),
            0);
  return frame;
}

// The frame cache and the remembered hashes are static, so they are emptied both before and after
// each test. Teardown also removes the test clock, which would otherwise stay frozen for later
// tests.
class MemoryLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    Jd::SharedVideoFrameCache::ClearForTesting();
    ZelMediaSource::ClearRemoteFrameHashesForTesting();
  }
  void TearDown() override {
    HighPrecisionTime::ClearTestClockForTesting();
    Jd::SharedVideoFrameCache::ClearForTesting();
    ZelMediaSource::ClearRemoteFrameHashesForTesting();
  }
  // The test framework builds a new fixture object for each test, so these ids are new each time
  // and cannot hit an entry from another test.
  Guid c = Guid::CreateUnique(), r = Guid::CreateUnique();
};

TEST_F(MemoryLookup, ClientHashThenRemoteHash) {
  TraceCapture traces("ZelMediaSource=6");
  auto frame = MakeFrame();
  Jd::SharedVideoFrameCache::InsertIntoCache(frame, c);
  Guid remote;
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  EXPECT_EQ(ZelMediaSource::RetrieveFrameFromVFMemoryCache(c, ZelMedia::Asynchronous, remote, out),
            0);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(traces.Count("RetrieveVideoFrameFromCache, Frame found in memory cache with client "
                         "frame hash:" +
                         c.AsUTF8String()),
            1u);

  Guid c2 = Guid::CreateUnique();
  // The frame is filed under r and nothing is filed under c2, so the lookup has to miss on the
  // client hash, turn c2 into r through the remembered pair and then find the frame.
  Jd::SharedVideoFrameCache::InsertIntoCache(frame, r);
  ZelMediaSource::RememberRemoteFrameHashes({{c2, r}}, "test");
  // Without this the frame from the first lookup would still be in out and could hide a miss.
  out.Reset();
  EXPECT_EQ(ZelMediaSource::RetrieveFrameFromVFMemoryCache(c2, ZelMedia::Synchronous, remote, out),
            0);
  EXPECT_EQ(remote, r);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(traces.Count("Frame found in memory cache with remote frame hash:" + r.AsUTF8String()),
            1u);

  // A total miss gives its own result when the caller asked for the memory cache alone, and
  // another shared one for requests that may go further.
  for (auto [type, expected] : {std::pair{ZelMedia::MemoryCacheOnly, 0xA00F0003u},
                                {ZelMedia::Synchronous, 0xA00F0001u},
                                {ZelMedia::Prefetch, 0xA00F0001u}}) {
    out.Reset();
    EXPECT_EQ(
        ZelMediaSource::RetrieveFrameFromVFMemoryCache(Guid::CreateUnique(), type, remote, out),
        Olm::MakeResult(expected));
    // The variable still held r from the lookup above, so this also shows that a miss clears the
    // remote hash.
    EXPECT_TRUE(remote.IsNull());
    EXPECT_FALSE(out);
  }
}

TEST_F(MemoryLookup, RemoteHashesLapseAfter120IdleSeconds) {
  const uint64_t s = HighPrecisionTime::kTicksPerSecond;
  // The clock is set by hand, so idle times are exact. Both pairs are remembered at second 1000.
  HighPrecisionTime::SetTestClockForTesting(1000 * s);
  Jd::SharedVideoFrameCache::InsertIntoCache(MakeFrame(), r);
  Guid lapsing = Guid::CreateUnique(), kept = Guid::CreateUnique();
  ZelMediaSource::RememberRemoteFrameHashes({{lapsing, r}, {kept, r}}, "test");
  auto find = [&](const Guid& client) {
    Guid remote;
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    return ZelMediaSource::RetrieveFrameFromVFMemoryCache(client, ZelMedia::Asynchronous, remote,
                                                          out) == 0;
  };
  HighPrecisionTime::AdvanceTestClockForTesting(119 * s);
  // At second 1119 the find succeeds and restarts the idle time of kept. The other pair is left
  // alone and keeps counting from 1000.
  EXPECT_TRUE(find(kept));
  HighPrecisionTime::AdvanceTestClockForTesting(2 * s);  // lapsing idle 121 s
  EXPECT_FALSE(find(lapsing));
  // Now at second 1238, which is 238 s after kept was remembered but 119 s after its last use. It
  // is found because the limit counts idle time, not age.
  HighPrecisionTime::AdvanceTestClockForTesting(117 * s);  // kept idle 119 s
  EXPECT_TRUE(find(kept));
  // A remembered pair keeps its remote hash when named again.
  Guid other = Guid::CreateUnique();
  // No frame is filed under the new hash, so the find below would miss if naming the pair again
  // had replaced r.
  ZelMediaSource::RememberRemoteFrameHashes({{kept, other}}, "test");
  EXPECT_TRUE(find(kept));
}

TEST(SharedVideoFrameCache, EvictsLeastRecentlyUsedByBytesAndEntries) {
  Jd::SharedVideoFrameCache::ClearForTesting();
  const uint64_t frameBytes = 16 * 16 * 4;
  // A 16 by 16 frame at 4 bytes a pixel takes 1,024 bytes, so 3,072 bytes hold exactly three. The
  // limit of 100 entries is out of reach, which leaves bytes as the one cause of eviction.
  Jd::SharedVideoFrameCache::SetLimitsForTesting(3 * frameBytes, 100);
  Guid k[4] = {Guid::CreateUnique(), Guid::CreateUnique(), Guid::CreateUnique(),
               Guid::CreateUnique()};
  for (int i = 0; i < 3; ++i) Jd::SharedVideoFrameCache::InsertIntoCache(MakeFrame(), k[i]);
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetByteCountForTesting(), 3 * frameBytes);
  EXPECT_TRUE(Jd::SharedVideoFrameCache::RetrieveFromCache(k[0]));  // k[1] is now the oldest
  // The fourth frame would bring the total to 4,096 bytes, so one has to go: k[1], since the
  // retrieval above moved k[0] ahead of it.
  Jd::SharedVideoFrameCache::InsertIntoCache(MakeFrame(), k[3]);
  EXPECT_FALSE(Jd::SharedVideoFrameCache::RetrieveFromCache(k[1]));
  EXPECT_TRUE(Jd::SharedVideoFrameCache::RetrieveFromCache(k[0]));
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 3u);

  auto replacement = MakeFrame(8, 8);
  // Inserting under a key in use swaps the frame and adds no entry, so the count stays at three.
  Jd::SharedVideoFrameCache::InsertIntoCache(replacement, k[0]);
  EXPECT_EQ(Jd::SharedVideoFrameCache::RetrieveFromCache(k[0]), replacement);
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 3u);

  // The roles are reversed: with 2^30 bytes allowed, the limit of two entries decides. Three
  // entries are present and one more follows, leaving the new frame and k[0], which was retrieved
  // last.
  Jd::SharedVideoFrameCache::SetLimitsForTesting(1ull << 30, 2);
  Jd::SharedVideoFrameCache::InsertIntoCache(MakeFrame(), Guid::CreateUnique());
  EXPECT_EQ(Jd::SharedVideoFrameCache::GetEntryCountForTesting(), 2u);
  EXPECT_TRUE(Jd::SharedVideoFrameCache::RetrieveFromCache(k[0])) << "used most recently";
  // The limits are static and the clear is a separate call, so the defaults are set again here.
  // The checks above are EXPECTs, so these lines run even after one fails.
  Jd::SharedVideoFrameCache::SetLimitsForTesting(Jd::SharedVideoFrameCache::kDefaultMaxBytes,
                                                 Jd::SharedVideoFrameCache::kDefaultMaxEntries);
  Jd::SharedVideoFrameCache::ClearForTesting();
}

}  // namespace
