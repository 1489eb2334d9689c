/*
 * Checks how media infos come into being and what they hand out. They are made from a described
 * remote asset, from a local file or by wrapping another media info, and the tests compare the
 * resulting sources, identity and error reports. Some go through the public creation calls; others
 * build the object directly to look at states that a failed creation would hide. The audio source
 * pool is shared between tests, so the fixture empties it on both sides of each one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ZelRenderNodeConfiguration.h"
#include "cluster/ClusterTestPeers.h"
#include "olm/Station.h"
#include "ry/AudioSourcePool.h"
#include "ry/ImportedAudioSource.h"
#include "source/ZelMediaUtils.h"
#include "support/HostFakes.h"
#include "zelurl/ZelURL.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using zeltest::FakeHostMediaInfo;

namespace {

using Access = MediaInfoTestAccess;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;

class MediaInfoCreationTest : public zeltest::NodeClusterTest {
 protected:
  // The base class comes first because the cluster is started on top of it. The wait for the node
  // means each test begins with a cluster that can serve it.
  void SetUp() override {
    NodeClusterTest::SetUp();
    Ry::AudioSourcePool::Create()->ClearForTesting();
    ASSERT_TRUE(mSim.Ok());
    mCluster = Start({mSim.Node()});
    ASSERT_TRUE(zeltest::WaitAvailable(mCluster, mSim.Uid()));
  }
  // The pool is emptied while the cluster still exists, so audio sources left by a test do not
  // outlast what they were made with.
  void TearDown() override {
    Ry::AudioSourcePool::Create()->ClearForTesting();
    NodeClusterTest::TearDown();
  }
  zeltest::SimNode mSim;
  ZelMedia::ZelCluster::Ptr mCluster;
};

// Video sources come first, then audio. A source that serves both is listed twice, which does no
// harm when the caller only asks whether each is gone. The strong references used on the way end
// with this function.
std::vector<Olm::WeakReference> WeakSources(const InfoRef& info) {
  std::vector<Olm::WeakReference> out;
  for (const auto& s : Access::VideoSources(info))
    out.push_back(Access::Concrete(s).GetWeakReference());
  for (const auto& s : Access::AudioSources(info))
    out.push_back(Access::Concrete(s).GetWeakReference());
  return out;
}

// Each row is one creation with the result it must give. Rows that fail also name the single
// assertion they raise; rows that succeed list how many sources appear and which stream group each
// carries.
TEST_F(MediaInfoCreationTest, RemoteCreationByDescription) {
  ZelMediaSourceDescription badVideo = zeltest::TwoGroupDescription();
  // The third group has no audio and points to video stream 3, which the description does not
  // have.
  badVideo.mStreamGroups.push_back({u"bad", kStreamIndex_None, 3});
  // Names an asset and carries a media locator id as well; the two forms exclude each other.
  const ZelMediaProtocol::RenderableSourceIdentifier both(
      "p", "v", "a", "LOC-1", Kw::BinaryData(std::vector<uint8_t>{1}), 0);
  struct Row {
    const char* what;
    DescribedSourceIdentifier identifier;
    bool withCluster;
    Olm::Result result;
    const char* assertion;  // message of the one assertion, or none
    size_t video, audio;
    // For the locator asset {0, 0, 1} means video of group 0, then audio of groups 0 and 1. The
    // asset-name row was made with group 5, and there each source keeps that number.
    std::vector<uint32_t> groups;  // stream group each source carries, in vector order
  };
  const Row rows[] = {
      {"two groups, media-locator identifier",
       zeltest::Described(zeltest::LocatorIdentifier()),
       true,
       0,
       nullptr,
       1,
       2,
       {0, 0, 1}},
      {"two groups, asset-name identifier",
       zeltest::Described(zeltest::AssetIdentifier(5)),
       true,
       0,
       nullptr,
       1,
       2,
       {5, 5, 5}},
      {"no stream groups",
       zeltest::Described(zeltest::LocatorIdentifier(), {}),
       true,
       0,
       nullptr,
       0,
       0,
       {}},
      {"no cluster",
       zeltest::Described(zeltest::LocatorIdentifier()),
       false,
       Olm::kResultFailure,
       "ZelMediaInfo::Create: Failed to get ZelCluster!",
       0,
       0,
       {}},
      {"empty description text",
       {zeltest::LocatorIdentifier(), ImmutableString()},
       true,
       Olm::kResultFailure,
       "Failed to initialize ZelMediaInfo!",
       0,
       0,
       {}},
      {"identifier with both forms",
       zeltest::Described(both),
       true,
       Olm::kResultFailure,
       "Failed to initialize ZelMediaInfo!",
       0,
       0,
       {}},
      {"a video index out of range",
       zeltest::Described(zeltest::LocatorIdentifier(), badVideo),
       true,
       Olm::kResultFailure,
       "Failed to initialize ZelMediaInfo!",
       0,
       0,
       {}},
  };
  for (const Row& row : rows) {
    // Takes the cluster away for this row only; it is started again before the loop moves on.
    if (!row.withCluster) TerminateZelCluster();
    zeltest::PostedMessages messages;
    zeltest::AssertionCapture assertions;
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(row.identifier, info), row.result)
        << row.what;
    if (row.assertion) {
      EXPECT_EQ(assertions.Count(), 1u) << row.what;
      EXPECT_EQ(assertions.Last().message, row.assertion) << row.what;
      EXPECT_EQ(assertions.Last().function, "ZelMedia::ZelMediaInfo::CreateFromSourceIdentifier");
      // The missing cluster is caught by a check of its own, while the other failures are reported
      // after the fact with a plain false.
      EXPECT_EQ(assertions.Last().condition, row.withCluster ? "false" : "zelCluster != NULL");
      EXPECT_FALSE(info) << row.what;
      if (!row.withCluster) mCluster = Start({mSim.Node()});
      // A failed creation hands out nothing, so the checks below have no object to look at.
      continue;
    }
    EXPECT_EQ(assertions.Count(), 0u) << row.what;
    ASSERT_TRUE(info) << row.what;
    auto video = Access::VideoSources(info);
    auto audio = Access::AudioSources(info);
    ASSERT_EQ(video.size(), row.video) << row.what;
    ASSERT_EQ(audio.size(), row.audio) << row.what;
    std::vector<uint32_t> groups;
    for (const auto& s : video)
      groups.push_back(Access::Concrete(s).GetRenderableSourceIdentifier().GetStreamGroup());
    for (const auto& s : audio)
      groups.push_back(Access::Concrete(s).GetRenderableSourceIdentifier().GetStreamGroup());
    EXPECT_EQ(groups, row.groups) << row.what;
    for (size_t i = 0; i < audio.size(); ++i)
      EXPECT_EQ(Access::Concrete(audio[i]).GetStreamGroupIndex(), i) << row.what;
    if (!video.empty()) {
      // Group 0 has both video and audio, and one source object serves both lists.
      EXPECT_EQ(video[0], audio[0]) << row.what;
    }
    // A description without groups succeeds but must not claim to have sources.
    EXPECT_EQ(Access::HasSources(info), row.video + row.audio > 0) << row.what;
    auto posted = messages.Take();
    ASSERT_EQ(posted.size(), 1u) << row.what;
    EXPECT_EQ(posted[0].message.id, Tn::MediaInfoChangedMessage::MessageID());
    EXPECT_EQ(posted[0].from, Access::Station(info));
    EXPECT_FALSE(posted[0].flag);
  }
}

// Sources are built group by group, so a bad group leaves those before it in the lists. The retry
// has to throw these away first.
TEST_F(MediaInfoCreationTest, AFailedGroupLeavesTheEarlierGroupsUntilARetryStartsAfresh) {
  ZelMediaSourceDescription bad = zeltest::TwoGroupDescription();
  // Group 0 stays good and group 1 asks for audio stream 7, which does not exist, so the failure
  // comes halfway.
  bad.mStreamGroups[1].mAudioIndex = 7;
  InfoRef info =
      Access::MakeRemote(zeltest::Described(zeltest::LocatorIdentifier(), bad), mCluster);
  EXPECT_EQ(Access::VideoSources(info).size(), 1u) << "group 0 stays";
  EXPECT_EQ(Access::AudioSources(info).size(), 1u);
  // The flag is set only by a complete creation, which is why the lists can hold something while
  // it is still false.
  EXPECT_FALSE(Access::HasSources(info));
  auto leftovers = WeakSources(info);

  Access::SetDescription(info, zeltest::TwoGroupDescription());
  // Had the leftovers been kept, the lists would now hold 2 video and 3 audio sources instead of 1
  // and 2.
  ASSERT_EQ(info->CreateRemoteSources({}), 0);
  auto video = Access::VideoSources(info);
  auto audio = Access::AudioSources(info);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 2u);
  for (size_t i = 0; i < audio.size(); ++i)
    EXPECT_EQ(Access::Concrete(audio[i]).GetStreamGroupIndex(), i);
  for (const auto& w : leftovers) EXPECT_FALSE(w.Resolve()) << "the leftovers are gone";

  // After a success, and while another creation runs, nothing changes.
  EXPECT_EQ(info->CreateRemoteSources({}), Olm::kResultFailure);
  InfoRef fresh =
      Access::MakeRemote(zeltest::Described(zeltest::LocatorIdentifier(), bad), mCluster);
  Access::SetDescription(fresh, zeltest::TwoGroupDescription());
  // Pretends that another thread is in the middle of creating. The description is good by now, so
  // only this flag can cause the refusal.
  Access::SetCreatingSources(fresh, true);
  EXPECT_EQ(fresh->CreateRemoteSources({}), Olm::kResultFailure);
  // Still the one source from the failed attempt: the refusal comes before the lists are cleared.
  EXPECT_EQ(Access::AudioSources(fresh).size(), 1u);
  EXPECT_EQ(Access::AudioSources(info), audio);
}

TEST_F(MediaInfoCreationTest, DescriptionsPastTheLimitsMakeNoSource) {
  ZelMediaSourceDescription groups;
  groups.mVideoStreams.resize(1);
  // One group more than the limit, 1024 + 1 = 1025. They all point to the existing video stream 0,
  // so nothing but their number can be refused.
  groups.mStreamGroups.assign(ZelMediaInfo::kMaxStreamGroups + 1, {u"", kStreamIndex_None, 0});
  ZelMediaSourceDescription channels = zeltest::TwoGroupDescription();
  // 256 + 1 = 257 channels on the second audio stream. The first group is within the limits, so a
  // check made only while building would leave its source behind.
  channels.mAudioStreams[1].mAudioChannelLayout.assign(ZelMediaInfo::kMaxAudioChannels + 1, {1});
  struct Row {
    const char* what;
    ZelMediaSourceDescription description;
    const char* trace;
  } rows[] = {
      {"1025 groups", groups, "exceed the limit of 1024"},
      {"257 channels", channels, "exceeds the limit of 256"},
  };
  for (const Row& row : rows) {
    zeltest::TraceCapture traces("ZelMediaInfo=5");
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(
                  zeltest::Described(zeltest::LocatorIdentifier(), row.description), info),
              Olm::kResultFailure)
        << row.what;
    EXPECT_EQ(traces.Count(row.trace, "ZelMediaInfo", 5), 1u) << row.what;
    // Built directly because the failed creation returned no object. Empty lists show that the
    // limits are checked before the first source is made.
    InfoRef built = Access::MakeRemote(
        zeltest::Described(zeltest::LocatorIdentifier(), row.description), mCluster);
    EXPECT_TRUE(Access::VideoSources(built).empty() && Access::AudioSources(built).empty())
        << row.what;
  }
}

// The local file's identity: a real file in a temporary folder.
TEST_F(MediaInfoCreationTest, LocalMediaCarriesTheFilesLocatorIdentity) {
  // Declared first so that the folder outlives the media infos made from the file in it.
  zeltest::TempDir dir;
  const auto file = dir.Path() / "clip.mov";
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // identity is computed.
  std::ofstream(file) << "first";
  const std::u16string path = moxcore::utility::UTF8to16(file.string());
  const ImmutableString desc(ToSerializerWrappedJSON(zeltest::TwoGroupDescription()));
  const Kw::BinaryData hostData(std::vector<uint8_t>{7, 7});

  // Makes a host media for the same file, differing only in the interfaces it offers, and wraps
  // it. The fake is returned too, so that its recorded calls can be read.
  auto make = [&](unsigned interfaces) {
    zeltest::FakeHostAnswers answers;
    answers.interfaces = interfaces;
    answers.mediaPath = path;
    auto fake = FakeHostMediaInfo::Create(answers);
    InfoRef info;
    EXPECT_EQ(ZelMediaInfo::CreateFromLocalMedia(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()),
                                                 hostData, desc, info),
              0);
    return std::make_pair(fake, info);
  };
  auto [fake, info] = make(zeltest::kFakeMetaData);
  ASSERT_TRUE(info);
  // The 2 is the size of the host data, which shows that the bytes were passed on to the host
  // media.
  EXPECT_EQ(fake->Calls().front(), "GetMediaInfoForData(2)");
  LocalMediaLocatorContext context;
  ASSERT_TRUE(info->GetMediaLocatorContext(context));
  const std::string uri = context.mZelMediaURI.UTF8();
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(uri.rfind("zelmedia://" + ::ZelCluster::GetLocalHostMountPointLabel().UTF8() + "/", 0),
            0u)
      << uri;
  EXPECT_EQ(uri.rfind("zelmedia://localhost-", 0), 0u);
  zelurl::URI parsed;
  zelurl::zelmedia::URL url;
  ASSERT_TRUE(zelurl::Create(context.mZelMediaURI.ToString(), parsed));
  ASSERT_TRUE(zelurl::zelmedia::Create(parsed, url));
  // The round trip: putting nothing in place of the mount point must give back the path the file
  // was created with.
  EXPECT_EQ(zelurl::zelmedia::SubstituteMountPointAndReturnPath(url, u""), path);

  Guid doc, state;
  // Computed separately from the file itself, which also fills in the two ids compared next.
  EXPECT_EQ(context.mMediaLocatorID, Utils::GetMediaLocatorIDForFilePath(path, doc, state));
  EXPECT_EQ(context.mDocumentID, doc);
  EXPECT_EQ(context.mContentState, state);
  EXPECT_EQ(info->GetSourceIdentifier().GetMediaLocatorID(), context.mMediaLocatorID);
  EXPECT_EQ(info->GetSourceIdentifier().GetLocatorData(), hostData);
  EXPECT_TRUE(Access::HasMetaData(info));
  // A local media starts without sources of its own; they are made by a later call.
  EXPECT_TRUE(Access::VideoSources(info).empty() && Access::AudioSources(info).empty());
  fake->ClearCalls();
  Olm::InterfaceRef<Kw::ISource> source;
  // With no source of its own to give, the media info passes the question to the host media, and
  // the recorded call proves it.
  info->GetSource(source, Kw::kMediaType_Video, 0);
  EXPECT_EQ(fake->LastCall(), "GetSource(" + Kw::kMediaType_Video.AsUTF8String() + ",0)");

  auto [fake2, again] = make(0);
  LocalMediaLocatorContext second;
  ASSERT_TRUE(again->GetMediaLocatorContext(second));
  // The file has not changed, so a second media info must arrive at the same locator id.
  EXPECT_EQ(second.mMediaLocatorID, context.mMediaLocatorID);
  EXPECT_FALSE(Access::HasMetaData(again)) << "the host media offers no metadata";

  // The file grows from 5 to 17 bytes, so it differs in size as well as in content, and its
  // identity has to change.
  std::ofstream(file) << "rewritten, longer";
  auto [fake3, rewritten] = make(0);
  LocalMediaLocatorContext third;
  ASSERT_TRUE(rewritten->GetMediaLocatorContext(third));
  EXPECT_NE(third.mMediaLocatorID, context.mMediaLocatorID);
}

// Each row is a host media that cannot be wrapped. A failure code from the host is handed on
// unchanged, and the media info stays empty in each case.
TEST_F(MediaInfoCreationTest, LocalCreationRefusesWhatItCannotWrap) {
  const ImmutableString desc(ToSerializerWrappedJSON(zeltest::TwoGroupDescription()));
  struct Row {
    const char* what;
    zeltest::FakeForData forData;
    std::u16string path;
    Olm::Result result;
    // The path row expects two messages, since the URL step reports first and the creation around
    // it reports again.
    std::vector<std::string> assertions;
  } rows[] = {
      {"no media info for the data",
       zeltest::FakeForData::NoMediaInfo,
       u"/a/b.mov",
       Olm::kResultFailure,
       {"Failed to initialize ZelMediaInfo!"}},
      {"the host's failure",
       zeltest::FakeForData::Failure,
       u"/a/b.mov",
       Olm::kResultNotFound,
       {"Failed to initialize ZelMediaInfo!"}},
      {"a path with a '..' segment",
       zeltest::FakeForData::Itself,
       u"/a/../b.mov",
       Olm::kResultFailure,
       {"Failed to create zelmedia URL!", "Failed to initialize ZelMediaInfo!"}},
  };
  for (const Row& row : rows) {
    zeltest::FakeHostAnswers answers;
    answers.forData = row.forData;
    answers.mediaPath = row.path;
    auto fake = FakeHostMediaInfo::Create(answers);
    zeltest::AssertionCapture assertions;
    InfoRef info;
    // Starts as success so that a call which threw before returning a result would also fail the
    // comparison below.
    Olm::Result r = Olm::kSuccess;
    EXPECT_NO_THROW(r = ZelMediaInfo::CreateFromLocalMedia(
                        Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), {}, desc, info))
        << row.what;
    EXPECT_EQ(r, row.result) << row.what;
    EXPECT_FALSE(info) << row.what;
    EXPECT_EQ(assertions.Count(), row.assertions.size()) << row.what;
    // Each message is looked up by its text, so the order in which they were raised does not
    // matter.
    for (const auto& m : row.assertions) EXPECT_EQ(assertions.CountMessage(m), 1u) << row.what;
  }
  InfoRef info;
  EXPECT_EQ(ZelMediaInfo::CreateFromLocalMedia({}, {}, desc, info), Olm::kResultFailure);
}

// A wrapper takes identifier, description and cluster from the media it wraps, and adds the
// production. It keeps the wrapped media for later questions.
TEST_F(MediaInfoCreationTest, WrappingCopiesTheWrappedIdentityAndHoldsTheProduction) {
  InfoRef remote;
  ASSERT_EQ(ZelMediaInfo::CreateFromSourceIdentifier(
                zeltest::Described(zeltest::LocatorIdentifier()), remote),
            0);
  auto production = ZelCL::Testing::CreateProduction("P1", false);
  auto wrapped = WrapZelMediaAroundRemoteMedia(
      Olm::InterfaceRef<IZelMediaInfo>(static_cast<IZelMediaInfo*>(remote.Get())), production);
  ASSERT_TRUE(wrapped);
  // Goes from the interface back to the concrete class, which the checks of the inner state need.
  InfoRef wrapper = ZelMediaInfo::FromUnknown(wrapped.Get());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->GetSourceIdentifier(), remote->GetSourceIdentifier());
  EXPECT_EQ(Access::Description(wrapper), Access::Description(remote));
  EXPECT_EQ(Access::Cluster(wrapper), Access::Cluster(remote));
  EXPECT_EQ(wrapper->GetProduction(), production);
  EXPECT_EQ(Access::Wrapped(wrapper).Get(), static_cast<Tn::IMediaInfo*>(remote.Get()));
  // Holding another media info does not make it local: the wrapped one is remote.
  EXPECT_FALSE(wrapper->IsLocalMedia());

  EXPECT_FALSE(WrapZelMediaAroundRemoteMedia({}, production)) << "an empty media wraps nothing";
}

// The answer depends on three things: whether there is a production, whether something is wrapped,
// and whether the media is local.
TEST_F(MediaInfoCreationTest, MediaInfoForData) {
  InfoRef remote = Access::MakeRemote(zeltest::Described(zeltest::LocatorIdentifier()), mCluster);
  Olm::InterfaceRef<Tn::IMediaInfo> out;
  ASSERT_EQ(remote->GetMediaInfoForData(out, {}), 0);
  EXPECT_EQ(out.Get(), static_cast<Tn::IMediaInfo*>(remote.Get())) << "no production: itself";

  // With a production the remote media has nothing wrapped to ask.
  auto production = ZelCL::Testing::CreateProduction("P2", false);
  remote->SetProduction(production);
  EXPECT_EQ(remote->GetMediaInfoForData(out, {}), Olm::kResultFailure);
  // Taken away again because the wrapper below asks this object, and with a production it would
  // fail as it just did.
  remote->SetProduction(nullptr);

  // A wrapper asks the wrapped media and wraps its answer.
  InfoRef wrapper = Access::MakeWrapper(remote, production);
  // It still holds the remote media from the first call, so it is emptied to make sure the next
  // result is new.
  out.Reset();
  ASSERT_EQ(wrapper->GetMediaInfoForData(out, Kw::BinaryData(std::vector<uint8_t>{1})), 0);
  InfoRef derived = ZelMediaInfo::FromUnknown(out.Get());
  ASSERT_TRUE(derived);
  // The answer is a second wrapper around what the wrapped media gave, with the same identity and
  // the same production.
  EXPECT_NE(derived.Get(), wrapper.Get());
  EXPECT_EQ(derived->GetSourceIdentifier(), remote->GetSourceIdentifier());
  EXPECT_EQ(derived->GetProduction(), production);

  auto fake = FakeHostMediaInfo::Create();
  LocalMediaLocatorContext context{"L", Guid::CreateUnique(), Guid::CreateUnique(),
                                   "zelmedia://x/y"};
  InfoRef local =
      Access::MakeLocal(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), context, "{}", mCluster);
  // The same setting made the remote media fail above; a local one is not affected by it.
  local->SetProduction(production);
  ASSERT_EQ(local->GetMediaInfoForData(out, {}), 0);
  EXPECT_EQ(out.Get(), static_cast<Tn::IMediaInfo*>(local.Get())) << "a local media gives itself";
}

// Video requests get the source itself, while audio requests go through the shared pool. The steps
// build on each other: an empty pool, then a pool filled by the first request, then one filled by
// hand.
TEST_F(MediaInfoCreationTest, CreateSourceHandsOutTheSourceOrAPooledAudioSource) {
  InfoRef info = Access::MakeRemote(zeltest::Described(zeltest::LocatorIdentifier()), mCluster);
  const Kw::BinaryData prefs(std::vector<uint8_t>{5});
  Olm::InterfaceRef<Kw::ISource> out, viaGetSource;

  // Video: the source itself.
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Video, 0, prefs, {}, u"", out), 0);
  // Both roads must lead to the same object, not to two sources for one stream.
  info->GetSource(viaGetSource, Kw::kMediaType_Video, 0);
  EXPECT_EQ(out, viaGetSource);

  // Audio without a pooled source: a new imported source with the Part's arguments.
  out.Reset();
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Audio, 1, prefs, {}, u"", out), 0);
  auto imported = Olm::InterfaceRef<Pk::IAudioSource>::QueryFrom(out);
  ASSERT_TRUE(imported);
  void* raw = nullptr;
  // Asking for the class id gives the concrete object without adding a reference, so the pointer
  // is valid only while the source is held elsewhere.
  ASSERT_EQ(out->QueryInterfaceNoAddRef(Ry::ImportedAudioSource::kClassID, &raw), 0);
  // The void pointer stands for the interface, so it is turned back into that first and then into
  // the class. Casting straight to the class would skip any pointer adjustment between the two.
  auto* made = static_cast<Ry::ImportedAudioSource*>(static_cast<Kw::ISource*>(raw));
  const auto& a = made->GetArguments();
  // These two ids are compared with the arguments here and serve again below as part of the pool
  // key.
  Guid doc, state;
  info->GetDocumentID(doc);
  info->GetContentState(state);
  ImmutableString station;
  info->GetStationID(station);
  EXPECT_EQ(a.streamTitle, u"Commentary");
  EXPECT_EQ(a.documentID, doc);
  EXPECT_EQ(a.contentState, state);
  EXPECT_EQ(a.hashText, zeltest::LocatorIdentifier().GetHash().AsUTF8String());
  EXPECT_EQ(a.stationText, station.UTF8());
  // The index is that of the requested audio stream, 1, which also explains the title and frame
  // rate taken from that stream.
  EXPECT_EQ(a.streamIndex, 1u);
  EXPECT_EQ(a.importerPrefs, prefs);
  EXPECT_FALSE(a.text.has_value());
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.audioFrameRate, zeltest::TwoGroupDescription().mAudioStreams[1].mAudioFrameRate);

  // A second request finds it in the pool.
  Olm::InterfaceRef<Kw::ISource> again;
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Audio, 1, prefs, {}, u"", again), 0);
  // Same document, stream and preferences, so the pool answers with the very object made before.
  EXPECT_EQ(again, out);

  // A pre-filled pool gives its source and nothing is made.
  Ry::AudioSourcePool::Create()->ClearForTesting();
  // A different asset, so the source placed in the pool cannot be one that the tested media info
  // made itself.
  InfoRef other = Access::MakeRemote(zeltest::Described(zeltest::AssetIdentifier()), mCluster);
  Olm::InterfaceRef<Pk::IAudioSource> pooled(
      static_cast<Pk::IAudioSource*>(&Access::Concrete(Access::AudioSources(other)[1])));
  const auto audio = zeltest::TwoGroupDescription().mAudioStreams[0];
  // The entry must agree with what the request for stream 0 looks up: document, index, frame rate,
  // duration, content state, preferences and channel layout. If one differed, a new source would
  // be made instead.
  Ry::AudioSourcePool::Create()->AddAudioSource(doc, 0, audio.mAudioFrameRate,
                                                zeltest::TwoGroupDescription().mDuration, state,
                                                prefs, audio.mAudioChannelLayout, pooled);
  out.Reset();
  ASSERT_EQ(info->CreateSource(Kw::kMediaType_Audio, 0, prefs, {}, u"", out), 0);
  EXPECT_EQ(Olm::InterfaceRef<Pk::IAudioSource>::QueryFrom(out), pooled);
  // Still only the entry added by hand, so the request created nothing beside it.
  EXPECT_EQ(Ry::AudioSourcePool::Create()->LiveCountForTesting(), 1u);

  // Out of range: nothing to hand out.
  EXPECT_EQ(info->CreateSource(Kw::kMediaType_Video, 1, prefs, {}, u"", out), Olm::kResultFailure);
}

}  // namespace
