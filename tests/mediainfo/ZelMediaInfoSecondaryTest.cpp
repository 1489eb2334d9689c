// The media info's metadata, file, analysis, trim and circular-dependency
// answers, its XMP road through the production, and its diagnostics.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/cluster/ClusterTestPeers.h"
#include "support/HostFakes.h"
#include "support/TestSupport.h"
#include "support/XMPFixtures.h"
#include "tn/MediaMetaDataWriteCompleteMessage.h"
#include "zelcl/ZelCL.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using zeltest::FakeHostMediaInfo;

namespace {

using Access = MediaInfoTestAccess;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;
using V = Olm::HostValue;
constexpr Olm::Result kFail = Olm::kResultFailure;
constexpr Olm::Result kUnsupported = Olm::kResultUnsupported;

// The locator context handed to the local media infos that Local makes; its values differ from the
// LOC-1 asset they are described with.
LocalMediaLocatorContext SomeContext() {
  return {ImmutableString("LOCAL-ID"), Guid("0F0F0F0F-0000-4000-8000-0000000000D1"),
          Guid("0F0F0F0F-0000-4000-8000-0000000000C1"),
          ImmutableString("zelmedia://localhost-x/fake/media.mov")};
}

// Goes through the host's metadata interface, so calls use its signatures. The class also has a
// shorter WriteMetaDatum of its own, which one test calls directly. The reference is good only as
// long as the info is held.
Tn::IMediaMetaData& Meta(const InfoRef& info) { return *info.Get(); }

// Message type names of what the UI thread delivered, with their request ids.
std::vector<std::pair<std::string, std::set<int32_t>>> Decode(
    const std::vector<Olm::PostedMessage>& messages) {
  // The payload is cast only after the message id has been matched. A message of another type is
  // still listed, with no ids, so an unexpected one breaks the comparison in the calling test.
  std::vector<std::pair<std::string, std::set<int32_t>>> out;
  for (const auto& m : messages) {
    std::set<int32_t> ids;
    if (m.message.id == Tn::MediaMetaDataWriteCompleteMessage::MessageID())
      ids =
          static_cast<Tn::MediaMetaDataWriteCompleteMessage*>(m.message.payload.get())->requestIDs;
    else if (m.message.id == Tn::MediaMetaDataChangedMessage::MessageID())
      ids = static_cast<Tn::MediaMetaDataChangedMessage*>(m.message.payload.get())->requestIDs;
    out.emplace_back(m.message.typeName, ids);
  }
  return out;
}

class MediaInfoSecondaryTest : public zeltest::NodeClusterTest {
 protected:
  void SetUp() override {
    NodeClusterTest::SetUp();
    // Productions, their asset packets and scripted failures are set through static test hooks and
    // not held by the fixture, so they are reset both before and after each test.
    ZelCL::Testing::Reset();
    // There are no nodes, so nothing here is answered over a connection. Tests set the connection
    // state or complete the preflight by hand.
    mCluster = Start({});
  }
  void TearDown() override {
    ZelCL::Testing::Reset();
    NodeClusterTest::TearDown();
  }
  // The default identifier is the one whose packets the tests store under LOC-1.
  InfoRef Remote(
      const ZelMediaProtocol::RenderableSourceIdentifier& id = zeltest::LocatorIdentifier(),
      const ZelMediaSourceDescription& d = zeltest::TwoGroupDescription()) {
    return Access::MakeRemote(zeltest::Described(id, d), mCluster);
  }
  InfoRef Local(const Olm::InterfaceRef<FakeHostMediaInfo>& fake) {
    return Access::MakeLocal(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), SomeContext(),
                             zeltest::Described(zeltest::LocatorIdentifier()).desc.UTF8(),
                             mCluster);
  }
  ZelMedia::ZelCluster::Ptr mCluster;
};

TEST_F(MediaInfoSecondaryTest, ReadingThePacketFromTheProduction) {
  InfoRef info = Remote();
  // Eight bytes long, so the size check below can tell whether GetXMP touched it.
  Kw::BinaryData packet = zeltest::ToBlob("caller's");
  // Without a production there is nowhere to read from, and this is a failure. With one, a missing
  // packet is a success that changes nothing.
  EXPECT_EQ(info->GetXMP(packet), kFail);

  auto production = ZelCL::Testing::CreateProduction(ImmutableString("PROD-R"), true);
  info->SetProduction(production);
  EXPECT_EQ(info->GetXMP(packet), Olm::kSuccess);
  EXPECT_EQ(packet.GetSize(), 8u) << "no packet for the asset leaves the caller's";

  const std::string xmp = zeltest::ReadXMPFixture("saved-metadata.xmp");
  // The packet is found by production id and locator id together, so both must match the
  // production set above and the info's identifier.
  ZelCL::Testing::SetAssetXMP(ImmutableString("PROD-R"), ImmutableString("LOC-1"), xmp);
  Kw::BinaryData read;
  EXPECT_EQ(Meta(info).ReadMetaDatum({}, 0, V(), read), Olm::kSuccess);
  // The blob carries its own length and is not taken to end in a zero, so the text is built from
  // pointer and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.GetData()), read.GetSize()), xmp);
  // Only the packet is a datum here.
  zeltest::AssertionCapture assertions;
  // A refused datum type is a quiet failure, unlike a read that fails on both roads, which
  // asserts.
  EXPECT_EQ(Meta(info).ReadMetaDatum({}, 1, V(), read), kFail);
  EXPECT_EQ(assertions.Count(), 0u);
}

TEST_F(MediaInfoSecondaryTest, ReadingFallsBackToTheWrappedMetadataAndAssertsWhenBothFail) {
  InfoRef inner = Remote();
  // Marks the inner info as offering metadata, which is what gives the wrapper something to fall
  // back to.
  Access::SetHasMetaData(inner, true);
  InfoRef wrapper = Access::MakeWrapper(inner, nullptr);
  Kw::BinaryData out;
  {
    zeltest::AssertionCapture assertions;
    // Neither info has a production yet, so the wrapper's own read and the one it forwards both
    // fail, and that gives exactly one assertion.
    EXPECT_EQ(Meta(wrapper).ReadMetaDatum({}, 0, V(), out), kFail);
    EXPECT_EQ(assertions.CountMessage("Failed to call ReadMetaDatum from local media info!"), 1u);
    EXPECT_EQ(assertions.Last().condition, "Olm::ResultSucceeded(result)");
    EXPECT_EQ(assertions.Last().function, "ZelMedia::ZelMediaInfo::ReadMetaDatum");
  }
  const std::string xmp = zeltest::ReadXMPFixture("bare-rdf.xmp");
  // Only the inner info gets a production, so a successful read must have gone through it. It has
  // no writer, which reading does not need.
  inner->SetProduction(ZelCL::Testing::CreateProduction(ImmutableString("PROD-F"), false));
  ZelCL::Testing::SetAssetXMP(ImmutableString("PROD-F"), ImmutableString("LOC-1"), xmp);
  zeltest::AssertionCapture assertions;
  EXPECT_EQ(Meta(wrapper).ReadMetaDatum({}, 0, V(), out), Olm::kSuccess);
  EXPECT_EQ(out.GetSize(), xmp.size());
  EXPECT_EQ(assertions.Count(), 0u);
  // Without a production of its own the wrapper's hash is the wrapped one's.
  uint32_t a[4] = {}, b[4] = {};
  EXPECT_EQ(Meta(wrapper).GetMetaDataHash(a, ""), Olm::kSuccess);
  EXPECT_EQ(Meta(inner).GetMetaDataHash(b, "/metadata"), Olm::kSuccess);
  // Copied into vectors because plain arrays would be compared by address.
  EXPECT_EQ(std::vector<uint32_t>(a, a + 4), std::vector<uint32_t>(b, b + 4));
}

TEST_F(MediaInfoSecondaryTest, HostWriteOfALocatorAssetPostsBothMessagesAndMovesTheHash) {
  InfoRef info = Remote();
  auto production = ZelCL::Testing::CreateProduction(ImmutableString("PROD-W"), true);
  info->SetProduction(production);
  using zeltest::HistoryEvent;
  ZelCL::Testing::SetAssetXMP(
      ImmutableString("PROD-W"), ImmutableString("LOC-1"),
      zeltest::MakeHistoryPacket({{"saved", "xmp.iid:1", std::string("/metadata")}}));
  // The sevens show later whether a failed hash call wrote to the caller's array.
  uint32_t before[4] = {}, after[4] = {}, untouched[4] = {7, 7, 7, 7};
  ASSERT_EQ(Meta(info).GetMetaDataHash(before, ""), Olm::kSuccess);

  zeltest::PostedMessages posted;
  // Adds a second saved event with a new instance id. The hash is taken from the history, so this
  // is what must move it.
  const std::string next =
      zeltest::MakeHistoryPacket({{"saved", "xmp.iid:1", std::string("/metadata")},
                                  {"saved", "xmp.iid:2", std::string("/metadata")}});
  uint32_t id = 0;
  EXPECT_EQ(Meta(info).WriteMetaDatum(V(), 0, V(), zeltest::ToBlob(next), false, false, &id, V()),
            Olm::kSuccess);
  ASSERT_NE(id, 0u);
  // The write gives an unsigned id while the messages carry signed ones, hence the cast.
  const std::set<int32_t> ids{static_cast<int32_t>(id)};
  // The order counts: completion is posted first, then the change, both with the id that the write
  // returned.
  EXPECT_EQ(Decode(posted.Take()), (std::vector<std::pair<std::string, std::set<int32_t>>>{
                                       {"Tn::MediaMetaDataWriteCompleteMessage", ids},
                                       {"Tn::MediaMetaDataChangedMessage", ids}}));
  std::string held;
  production->GetAssetXMP(held, ImmutableString("LOC-1"));
  EXPECT_EQ(held, next);
  ASSERT_EQ(Meta(info).GetMetaDataHash(after, "/metadata"), Olm::kSuccess);
  EXPECT_NE(std::vector<uint32_t>(before, before + 4), std::vector<uint32_t>(after, after + 4));

  // Another datum type is refused and writes nothing.
  uint32_t kept = 0xBEEF;
  // The refused write must also leave the id alone, which 0xBEEF shows. Take emptied the list
  // before, so anything found now would come from this call.
  EXPECT_EQ(Meta(info).WriteMetaDatum(V(), 1, V(), zeltest::ToBlob("x"), false, false, &kept, V()),
            kFail);
  EXPECT_EQ(kept, 0xBEEFu);
  EXPECT_TRUE(posted.Take().empty());

  // A packet without history has no hash; the out hash stays as it was.
  ZelCL::Testing::SetAssetXMP(ImmutableString("PROD-W"), ImmutableString("LOC-1"),
                              zeltest::ReadXMPFixture("no-history.xmp"));
  EXPECT_EQ(Meta(info).GetMetaDataHash(untouched, ""), Olm::MakeResult(0xFFFFFFFFu));
  EXPECT_EQ(untouched[0], 7u);

  // A production that refuses the write: a failure, and nothing posted.
  ZelCL::Testing::Failures refuse;
  refuse.metadataWriteFails = true;
  ZelCL::Testing::SetFailures(refuse);
  // This is the class's own write, and it reports the production's refusal to its caller instead
  // of posting a completion.
  EXPECT_EQ(info->WriteMetaDatum(zeltest::ToBlob(next), false, &kept), kFail);
  EXPECT_TRUE(posted.Take().empty());
}

TEST_F(MediaInfoSecondaryTest, HostWriteOfAnAssetNameAssetGoesToTheWrappedMetadataOrFails) {
  // An asset known by name has no locator id to write under, so the production road is closed and
  // only wrapped metadata could take the packet. A remote info wraps none.
  InfoRef remote = Remote(zeltest::AssetIdentifier());
  uint32_t id = 5;
  EXPECT_EQ(Meta(remote).WriteMetaDatum(V(), 0, V(), zeltest::ToBlob("p"), false, false, &id, V()),
            kFail);
  // A wrapper of a local media that offers metadata: the fake's own answer, 0.
  auto fake = FakeHostMediaInfo::Create(zeltest::FakeAnswering(zeltest::kFakeMetaData));
  InfoRef local =
      Access::MakeLocal(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), LocalMediaLocatorContext{},
                        zeltest::Described(zeltest::AssetIdentifier()).desc.UTF8(), mCluster);
  // Datum type 3 is accepted here because the call is handed on as it stands. The locator road in
  // the test above takes only type 0.
  EXPECT_EQ(Meta(local).WriteMetaDatum(V(), 3, V(), zeltest::ToBlob("p"), false, false, &id, V()),
            Olm::kSuccess);
}

// A production decides alone, by whether it has a writer. Without one the wrapped metadata is
// asked, and if nothing offers metadata the answer is true.
TEST_F(MediaInfoSecondaryTest, CanWriteMetaDataTable) {
  struct Row {
    const char* name;
    int production;  // 0 none, 1 without writer, 2 with writer
    bool wrappedMetadata;
    bool expected;
  };
  const Row rows[] = {
      {"production with writer", 2, false, true},
      {"production without writer", 1, true, false},
      {"no production, wrapped metadata answers", 0, true, false},  // the fake says false
      {"no production, nothing wrapped offers metadata", 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = FakeHostMediaInfo::Create(
        zeltest::FakeAnswering(row.wrappedMetadata ? zeltest::kFakeMetaData : 0));
    InfoRef info = Local(fake);
    // Zero leaves the info with no production at all, which is a different case from a production
    // that cannot write.
    if (row.production)
      info->SetProduction(
          ZelCL::Testing::CreateProduction(ImmutableString("PROD-C"), row.production == 2));
    EXPECT_EQ(Meta(info).CanWriteMetaData(), row.expected);
  }
}

TEST_F(MediaInfoSecondaryTest, RemoteAnswersFromThePreflightRecordAndTheFirstSource) {
  ZelMediaSourceDescription d = zeltest::TwoGroupDescription();
  // Both values differ from the defaults for an info without sources, 4 for the field type and DV
  // NTSC for the aspect ratio, so they can only come from this stream.
  d.mVideoStreams[0].mPixelAspectRatio = {4, 3};
  d.mVideoStreams[0].mFieldType = 1;
  InfoRef info = Remote(zeltest::LocatorIdentifier(), d);
  // The 99 ticks and the "x" below must be overwritten, as an info without a preflight record
  // answers zero time and empty text.
  moxmediatypes::TickTime t = moxmediatypes::TickTime::TicksToTime(99);
  std::u16string text = u"x";
  Meta(info).GetOriginalTime(t);
  EXPECT_EQ(t, moxmediatypes::kTime_Zero);
  Meta(info).GetLogComment(text);
  EXPECT_EQ(text, u"");

  ZelMediaProtocol::ZelMediaMetaData record;
  record.origTime = moxmediatypes::TickTime::TicksToTime(1000);
  record.altTime = moxmediatypes::TickTime::TicksToTime(2000);
  record.logComment = u"comment";
  record.origReel = u"reel A";
  record.altReel = u"reel B";
  record.useAlternateStart = true;
  record.isDropFrame = true;
  // Delivers the record directly, as a finished preflight would, so no node is needed.
  info->PreflightSourceCompleted(record);

  Meta(info).GetOriginalTime(t);
  EXPECT_EQ(t, record.origTime);
  Meta(info).GetAlternateTime(t);
  EXPECT_EQ(t, record.altTime);
  Meta(info).GetLogComment(text);
  EXPECT_EQ(text, u"comment");
  Meta(info).GetOriginalReel(text);
  EXPECT_EQ(text, u"reel A");
  Meta(info).GetAlternateReel(text);
  EXPECT_EQ(text, u"reel B");
  EXPECT_TRUE(Meta(info).IsDropFrame());
  EXPECT_TRUE(Meta(info).UseAlternateStart());
  moxmediatypes::PixelAspectRatio par{};
  // The record sets neither the aspect ratio nor the field type; both come from the description's
  // first video stream.
  Meta(info).GetPixelAspectRatio(par);
  EXPECT_EQ(par, (moxmediatypes::PixelAspectRatio{4, 3}));
  EXPECT_EQ(Meta(info).GetFieldType(), 1u);

  // No sources: the host's defaults.
  InfoRef empty = Remote(zeltest::LocatorIdentifier("LOC-E"), ZelMediaSourceDescription{});
  // par still holds 4:3 from the check above, so the default must really be written.
  Meta(empty).GetPixelAspectRatio(par);
  EXPECT_EQ(par, moxmediatypes::kPixelAspectRatio_DVNTSC);
  EXPECT_EQ(Meta(empty).GetFieldType(), 4u);
}

// Each row: a call, and what a remote media info, a local one over a fake
// offering every companion, and one over a fake offering none give. "throws"
// is the null-interface exception.
TEST_F(MediaInfoSecondaryTest, ForwardingTable) {
  using Call = std::function<std::string(ZelMediaInfo&)>;
  // Results are printed as unsigned decimals, so a failure code reads as a large positive number
  // and success as "0".
  auto r = [](Olm::Result x) { return std::to_string(static_cast<uint32_t>(x)); };
  // One call with its expected text for three infos: remote, local over a fake with all
  // interfaces, and local over a fake with none.
  struct Row {
    const char* name;
    Call call;
    std::string remote, forwarded, lacking;
  };
  const std::string kU = r(kUnsupported), kF = r(kFail), k0 = "0";
  const std::vector<Row> rows = {
      {"file: ApplyValuePair", [&](ZelMediaInfo& i) { return r(i.ApplyValuePair(V(), V())); }, kF,
       k0, "throws"},
      {"file: QueryValueQuad",
       [](ZelMediaInfo& i) { return std::to_string(i.QueryValueQuad(V(), V(), V(), V())); }, "0",
       "0", "throws"},
      {"file: PassValuePair",
       [](ZelMediaInfo& i) { return i.PassValuePair(V(), V()), std::string("-"); }, "-", "-",
       "throws"},
      {"metadata: ApplyValueOctet",
       [&](ZelMediaInfo& i) {
         // A local info without wrapped metadata answers this group like a remote one and does not
         // throw, whereas the file, analysis, trim and circular groups need their interface.
         return r(i.ApplyValueOctet(V(), V(), V(), V(), V(), V(), V(), V()));
       },
       kU, k0, kU},
      {"metadata: ApplyFlag", [&](ZelMediaInfo& i) { return r(i.ApplyFlag(true)); }, kU, k0, kU},
      {"metadata: field type", [](ZelMediaInfo& i) { return std::to_string(i.GetFieldType()); },
       "4", "0", "4"},
      {"analysis: quad",
       [](ZelMediaInfo& i) { return std::to_string(i.QueryAnalysisQuad(V(), V(), V(), V())); },
       "2147483648", "0", "throws"},
      {"analysis: title",
       [](ZelMediaInfo& i) {
         // With the full fake the expected title is empty, so the question mark tells a written
         // empty title from one left alone.
         std::u16string t = u"?";
         i.GetImporterTestingTitle(t);
         return moxcore::utility::UTF16to8(t);
       },
       "ZelMediaInfo::GetImporterTestingInfo", "", "throws"},
      {"trim: slot 1", [&](ZelMediaInfo& i) { return r(i.TrimSlot1(V())); }, "throws", k0,
       "throws"},
      {"trim: slot 14", [](ZelMediaInfo& i) { return std::to_string(i.TrimSlot14()); }, "throws",
       "0", "throws"},
      {"circular", [](ZelMediaInfo& i) { return std::to_string(i.DependsOn(Guid())); }, "0", "0",
       "throws"},
  };
  // Described without streams, which is why its field type in the table is the default 4.
  InfoRef remote = Remote(zeltest::LocatorIdentifier("LOC-N"), ZelMediaSourceDescription{});
  // The three infos are shared by all rows, so a call added to the table must not leave state
  // behind that changes a later row.
  InfoRef full =
      Local(FakeHostMediaInfo::Create(zeltest::FakeAnswering(zeltest::kFakeAllInterfaces)));
  InfoRef none = Local(FakeHostMediaInfo::Create(zeltest::FakeAnswering(0)));
  auto run = [](const Call& c, ZelMediaInfo& i) {
    // Only the null-interface exception becomes a table value. Any other exception escapes and
    // fails the test.
    try {
      return c(i);
    } catch (const Olm::NullInterfaceException&) {
      return std::string("throws");
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.call, *remote.Get()), row.remote);
    EXPECT_EQ(run(row.call, *full.Get()), row.forwarded);
    EXPECT_EQ(run(row.call, *none.Get()), row.lacking);
  }
}

TEST_F(MediaInfoSecondaryTest, LocationText) {
  auto fake = FakeHostMediaInfo::Create();
  // Being local decides first: this info has no connection either, yet it does not read "Offline".
  EXPECT_EQ(Local(fake)->GetLocationText(), "Local");
  InfoRef info = Remote();
  EXPECT_EQ(info->GetLocationText(), "Offline");
  // State 2 still counts as offline. State 3 is where the text begins to depend on the cluster.
  Access::SetConnectionState(info, 2);
  EXPECT_EQ(info->GetLocationText(), "Offline");
  // Connected, but the cluster holds no connection for it.
  Access::SetConnectionState(info, 3);
  EXPECT_EQ(info->GetLocationText(), "Unknown");
  // Put back so that the info is not released while marked as connected to a cluster that has no
  // entry for it.
  Access::SetConnectionState(info, 1);
}

TEST_F(MediaInfoSecondaryTest, ImporterTestingLinesReplaceTheCallersAndFollowTheAnalysis) {
  InfoRef info = Remote();
  ZelMediaProtocol::ZelMediaMetaData record;
  // The two analysis lines must come first and in this order, followed by the address and the two
  // counts.
  record.analysis = {u"Codec : DCT", u"Frames : 250"};
  info->PreflightSourceCompleted(record);
  // This entry must not survive the call.
  std::vector<std::u16string> lines = {u"left over"};
  EXPECT_EQ(info->GetImporterTestingInfo(V(), V(), V(), V(), V(), V(), V(), V(), V(), lines),
            Olm::kSuccess);
  // With no sources both counts are 0 and nothing follows the last colon. The address line repeats
  // the location text, here "Offline".
  EXPECT_EQ(lines, (std::vector<std::u16string>{
                       u"Codec : DCT", u"Frames : 250", u"Render Node IP Address : Offline",
                       u"Pending Video Renders : 0 : ", u"Pending Audio Renders : 0 : "}));
  EXPECT_EQ(info->GetPendingVideoRenderCount(), 0u);
}

TEST_F(MediaInfoSecondaryTest, ConnectionDescriptionTrace) {
  InfoRef info = Remote();
  {
    // The line is written at level 5, so this capture sees it and the one at level 4 further down
    // does not. The block ends this capture before the other begins.
    zeltest::TraceCapture traces("ZelMediaInfo=5");
    // An empty address gives the local rendering text, and the ports are then left out.
    info->GetConnectionDescription(u"zelmedia://asset", "", 0, 0);
    // The first port is the video one and the second the audio one, so 7001 and 7002 must not
    // change places in the text.
    info->GetConnectionDescription(u"zelmedia://asset", "10.0.0.7", 7001, 7002);
    EXPECT_EQ(traces.Count("Media successfully connected: {\"Asset URL\" : \"zelmedia://asset\"},"
                           "{\"Render Node IP\" : \"Not set. Local rendering.\"}}",
                           "ZelMediaInfo", 5),
              1u);
    EXPECT_EQ(traces.Count("Media successfully connected: {\"Asset URL\" : \"zelmedia://asset\"},"
                           "{\"Render Node IP\" : \"Video Binary Transfer IP: 10.0.0.7:7001, "
                           "Audio Binary Transfer IP10.0.0.7:7002\"}}",
                           "ZelMediaInfo", 5),
              1u);
  }
  zeltest::TraceCapture quiet("ZelMediaInfo=4");
  info->GetConnectionDescription(u"zelmedia://asset", "", 0, 0);
  EXPECT_EQ(quiet.Count("Media successfully connected"), 0u);
}

TEST_F(MediaInfoSecondaryTest, CacheXMPPostsTheWriteCompleteMessageOnly) {
  const Kw::BinaryData packet = zeltest::ToBlob(zeltest::ReadXMPFixture("saved-metadata.xmp"));
  InfoRef info = Remote();
  zeltest::AssertionCapture assertions;
  zeltest::PostedMessages posted;
  // With no production the packet is turned down quietly, and so is an empty packet once there is
  // one.
  EXPECT_FALSE(info->CacheXMP(packet, 3));
  info->SetProduction(ZelCL::Testing::CreateProduction(ImmutableString("PROD-X"), true));
  EXPECT_FALSE(info->CacheXMP({}, 3));
  EXPECT_EQ(assertions.Count(), 0u);
  // Unlike a host write, caching posts no change message, only the completion with the id passed
  // in, here 3.
  EXPECT_TRUE(info->CacheXMP(packet, 3));
  EXPECT_EQ(Decode(posted.Take()), (std::vector<std::pair<std::string, std::set<int32_t>>>{
                                       {"Tn::MediaMetaDataWriteCompleteMessage", {3}}}));

  InfoRef named = Remote(zeltest::AssetIdentifier());
  named->SetProduction(ZelCL::Testing::CreateProduction(ImmutableString("PROD-Y"), true));
  // This info has a production and a real packet, but its asset has no locator id to store it
  // under. That case asserts, and it posts nothing.
  EXPECT_FALSE(named->CacheXMP(packet, 4));
  EXPECT_EQ(assertions.CountMessage("Failed to get media locator ID from asset!"), 1u);
  EXPECT_EQ(assertions.Last().function, "ZelMedia::ZelMediaInfo::CacheXMP");
  EXPECT_TRUE(posted.Take().empty());
}

}  // namespace
