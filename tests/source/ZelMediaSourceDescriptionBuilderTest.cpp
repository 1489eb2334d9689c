/*
 * Checks how host objects are turned into a ZelMediaSourceDescription, and how a master clip is
 * judged online. Fakes stand in for the host's media, sequences, tracks and clips; they return
 * prepared answers and count the calls made to them. Most tests are tables whose rows name a case,
 * build its host object and give the expected result, record and assertion. The output record
 * starts out filled with a caller's data, so both leftovers after a success and changes after a
 * failure show up in the comparison. The last test replaces the fake sources with real ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/ClusterTestPeers.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "olm/Station.h"
#include "peers/support/AssetCatalog.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaSourceDescriptionBuilder.h"
#include "support/HostFakes.h"
#include "support/TestSupport.h"

using namespace ZelMedia;
using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;
using zeltest::FakeAudioSource;
using zeltest::FakeHostMediaInfo;
using zeltest::FakeMasterClip;
using zeltest::FakeMedia;
using zeltest::FakeOpaqueSource;
using zeltest::FakeSequence;
using zeltest::FakeStreamTable;
using zeltest::FakeTrackGroup;
using zeltest::FakeTrackItem;
using zeltest::FakeVideoSource;

namespace {

constexpr uint64_t kNone = kStreamIndex_None;

TickTime Seconds(int64_t s) { return TickTime::TicksToTime(s * TickTime::kTicksPerSecond); }

// A record a failed call must leave exactly as it was.
ZelMediaSourceDescription CallersRecord() {
  ZelMediaSourceDescription d;
  // These values match none of the expected descriptions, and each stream list already has an
  // entry, so a builder that appended to the record instead of replacing it would be noticed.
  d.mStreamGroups.push_back({u"caller's", 9, 8});
  d.mVideoStreams.emplace_back();
  d.mVideoStreams.back().mCodecType = 77;
  d.mAudioStreams.emplace_back();
  d.mMediaFilePath = u"/caller/path.mov";
  d.mDuration = Seconds(99);
  return d;
}

// Every field the builder reads set apart from its default.
VideoStreamDescription DistinctVideo() {
  // mIsStill is not set here, because the builder derives it from the still value that the video
  // source reports; tests set it on the expected record.
  VideoStreamDescription v;
  v.mVideoFrameRect = {-2, 3, 1918, 1083};
  v.mFieldType = 1;
  v.mPixelAspectRatio = {10, 11};
  // The rate is given as ticks per frame: 1001/30000 of a second, which is about 29.97 frames per
  // second.
  v.mVideoFrameRate = FrameRate::Create(TickTime::kTicksPerSecond * 1001 / 30000);
  v.mFrameAlphaType = 3;
  v.mIsFrameAlphaInverted = true;
  v.mIsFrameAlphaIgnored = true;
  v.mPulldownCadence = -5;
  v.mCanRemovePulldown = true;
  v.mIsContinuousTime = true;
  v.mIsNumberedStills = true;
  v.mCodecType = 0xFEEDu;
  v.mPARUncertain = true;
  v.mAlphaInfoUncertain = true;
  v.mOriginalAlphaMatteColor = {10, 20, 30, 0};
  v.mFieldTypeUncertain = true;
  v.mHasFields = true;
  return v;
}

AudioStreamDescription Audio(int32_t sampleType,
                             std::vector<moxmediatypes::AudioChannelDescription> layout) {
  AudioStreamDescription a;
  a.mAudioFrameRate = FrameRate::Create(TickTime::kTicksPerSecond / 48000);
  a.mAudioChannelLayout = std::move(layout);
  a.mAudioSampleType = sampleType;
  return a;
}

// The still value is passed beside the description because the host reports it as a number, while
// the description holds only a flag.
Olm::InterfaceRef<Kw::ISource> Video(const VideoStreamDescription& d, TickTime duration,
                                     uint32_t still = 0) {
  return FakeVideoSource::Create(d, duration, still);
}
Olm::InterfaceRef<Kw::ISource> AudioSource(const AudioStreamDescription& d, TickTime duration) {
  return FakeAudioSource::Create(d, duration);
}

// Builds a media with the given host answers. Without a table it has no streams to describe, which
// is enough for the online tests. The offline flag is the host's own answer; zelOnline counts once
// the interfaces argument makes the media info one of ours. The display name set here is the one
// expected in failure messages.
Olm::InterfaceRef<FakeMedia> MediaOver(std::optional<FakeStreamTable> table, bool offline = false,
                                       unsigned interfaces = 0, bool zelOnline = true) {
  zeltest::FakeHostAnswers answers;
  answers.interfaces = interfaces;
  answers.streams = std::move(table);
  answers.offline = offline;
  answers.zelOnline = zelOnline;
  auto media = FakeMedia::Create(FakeHostMediaInfo::Create(std::move(answers)));
  media->SetDisplayName(u"clip.mov");
  return media;
}

// Each row is described into a filled record. Success must replace that record completely, while
// failure must return false and leave it as it was, with one assertion if a stream's source could
// not be had.
TEST(SourceDescriptionBuilder, DescribesAHostMedia) {
  const AudioStreamDescription stereo = Audio(3, moxmediatypes::CreateStereoChannelLayout());
  const AudioStreamDescription mono = Audio(1, moxmediatypes::CreateMonoChannelLayout());
  VideoStreamDescription still2 = DistinctVideo();

  VideoStreamDescription stillVideo = DistinctVideo();
  stillVideo.mIsStill = true;

  ZelMediaSourceDescription twoGroups;
  twoGroups.mStreamGroups = {{u"main", 0, 0}, {u"commentary", 1, kNone}};
  twoGroups.mVideoStreams = {DistinctVideo()};
  twoGroups.mAudioStreams = {stereo, mono};
  // The longest of the three stream durations of 10, 11 and 12 seconds, here that of the second
  // audio stream.
  twoGroups.mDuration = Seconds(12);

  ZelMediaSourceDescription stillDescription;
  stillDescription.mStreamGroups = {{u"", kNone, 0}};
  stillDescription.mVideoStreams = {stillVideo};
  stillDescription.mDuration = Seconds(4);

  // The duration keeps its default, since no stream is read that could supply one.
  ZelMediaSourceDescription groupsOnly;
  groupsOnly.mStreamGroups = {{u"listed", kNone, 0}};

  ZelMediaSourceDescription notStill = stillDescription;
  notStill.mVideoStreams[0].mIsStill = false;

  struct Row {
    const char* what;
    std::function<Olm::InterfaceRef<Tn::IMedia>()> media;
    bool result;
    // The caller's record afterwards; none: untouched.
    std::optional<ZelMediaSourceDescription> described;
    std::string assertionCondition;
    std::string assertionMessage;
  };
  const Row rows[] = {
      {"a placeholder media describes nothing, whatever the caller held",
       [] {
         // The table lists a group, so a builder that looked past the placeholder flag would show
         // it in the result. The expected record is empty instead, and the call still succeeds.
         auto m = MediaOver(FakeStreamTable{{{0, 0, u"never read"}}, {}, {}});
         m->SetNullMedia(true);
         return m;
       },
       true, ZelMediaSourceDescription(), "", ""},
      {"two groups: streams in group order, indices as given, the longest duration",
       [&] {
         // A table entry gives the audio index, the video index and then the title, whereas a
         // described group has the title first. The streams follow the groups as a video list and
         // then an audio list.
         return MediaOver(
             FakeStreamTable{{{0, 0, u"main"}, {1, kNone, u"commentary"}},
                             {Video(DistinctVideo(), Seconds(10))},
                             {AudioSource(stereo, Seconds(11)), AudioSource(mono, Seconds(12))}});
       },
       true, twoGroups, "", ""},
      {"a listed video index while the media info reports no video streams",
       [&] {
         FakeStreamTable t{{{kNone, 0, u"listed"}}, {Video(DistinctVideo(), Seconds(3))}, {}};
         // Overrides the count while the table still holds a video source. The group keeps its
         // index 0, but no stream may be fetched for it.
         t.videoCount = 0;
         return MediaOver(t);
       },
       true, groupsOnly, "", ""},
      {"still value 1 is a still",
       [&] {
         return MediaOver(FakeStreamTable{{{kNone, 0, u""}}, {Video(still2, Seconds(4), 1)}, {}});
       },
       true, stillDescription, "", ""},
      {"still value 2 is not",
       [&] {
         return MediaOver(FakeStreamTable{{{kNone, 0, u""}}, {Video(still2, Seconds(4), 2)}, {}});
       },
       true, notStill, "", ""},
      {"a video source the host cannot hand out",
       [&] {
         // Group "a" has no streams and passes; the failure comes with group "b", whose source is
         // empty. The caller's record must be untouched even though one group was already handled.
         return MediaOver(FakeStreamTable{{{kNone, kNone, u"a"}, {kNone, 0, u"b"}}, {{}}, {}});
       },
       false, std::nullopt, "videoSource",
       "Failed to get video source with stream index 0 from media clip.mov"},
      {"a video stream whose source is no video source",
       [&] {
         // The source exists but does not offer the video interface, which must be reported just
         // like a missing one.
         return MediaOver(FakeStreamTable{
             {{kNone, 0, u""}}, {Olm::InterfaceRef<Kw::ISource>(FakeOpaqueSource::Create())}, {}});
       },
       false, std::nullopt, "videoSource",
       "Failed to get video source with stream index 0 from media clip.mov"},
      {"an audio index past the host's audio sources",
       [&] {
         // The first group can be read in full before index 3 of the second fails, as there is one
         // audio source. Nothing of the first group may appear in the caller's record.
         return MediaOver(FakeStreamTable{{{0, 0, u"main"}, {3, kNone, u"more"}},
                                          {Video(DistinctVideo(), Seconds(10))},
                                          {AudioSource(stereo, Seconds(11))}});
       },
       false, std::nullopt, "audioSource",
       "Failed to get audio source with stream index 3 from media clip.mov"},
      {"an empty media", [] { return Olm::InterfaceRef<Tn::IMedia>(); }, false, std::nullopt, "",
       ""},
      {"a media without a media info",
       [] { return FakeMedia::Create(Olm::InterfaceRef<Tn::IMediaInfo>()); }, false, std::nullopt,
       "", ""},
  };
  for (const Row& row : rows) {
    // Created before the media, so that it catches whatever is raised from here to the end of the
    // row.
    zeltest::AssertionCapture assertions;
    Olm::InterfaceRef<Tn::IMedia> media = row.media();
    ZelMediaSourceDescription out = CallersRecord();
    EXPECT_EQ(Utils::CreateZelMediaSourceDescription(media, out), row.result) << row.what;
    // A row without a description stands for an untouched record, so the comparison falls back to
    // a fresh copy of the caller's.
    EXPECT_EQ(out, row.described.value_or(CallersRecord())) << row.what;
    if (row.assertionCondition.empty()) {
      EXPECT_EQ(assertions.Count(), 0u) << row.what;
    } else {
      EXPECT_EQ(assertions.Count(), 1u) << row.what;
      EXPECT_EQ(assertions.Last().condition, row.assertionCondition) << row.what;
      EXPECT_EQ(assertions.Last().message, row.assertionMessage) << row.what;
    }
  }
}

// Some values are left out of the description on purpose. The fields must stay at their defaults,
// and the call counts show that the source was never asked for them.
TEST(SourceDescriptionBuilder, ReadsNeitherCodecDescriptionNorPosterTimeNorStreamsOfAPlaceholder) {
  VideoStreamDescription v = DistinctVideo();
  v.mVideoCodecDescription = u"codec";
  v.mPosterFrameTime = Seconds(2);
  auto source = FakeVideoSource::Create(v, Seconds(5), 0);
  auto media = MediaOver(FakeStreamTable{{{kNone, 0, u""}}, {source}, {}});
  ZelMediaSourceDescription out;
  ASSERT_TRUE(Utils::CreateZelMediaSourceDescription(media, out));
  ASSERT_EQ(out.mVideoStreams.size(), 1u);
  EXPECT_TRUE(out.mVideoStreams[0].mVideoCodecDescription.empty());
  EXPECT_EQ(out.mVideoStreams[0].mPosterFrameTime, moxmediatypes::kTime_Zero);
  EXPECT_EQ(source->Count("GetVideoCodecDescription"), 0);
  EXPECT_EQ(source->Count("GetPosterFrameTime"), 0);
  EXPECT_EQ(media->Count("GetDisplayName"), 0) << "the name is only for failure messages";

  media->SetNullMedia(true);
  ASSERT_TRUE(Utils::CreateZelMediaSourceDescription(media, out));
  // The count of 1 comes from the first call above; describing the media as a placeholder must not
  // add a second.
  EXPECT_EQ(media->Count("GetMediaInfo"), 1) << "a placeholder's media info is not asked for";
}

// The codes 0 to 3 stand for mono, stereo, 5.1 and 32 channels. Codes on either side of that
// range, -1, 4 and 100 here, give an empty layout rather than an error.
TEST(SourceDescriptionBuilder, ChannelLayoutOfEachCode) {
  const struct {
    int32_t code;
    std::vector<moxmediatypes::AudioChannelDescription> layout;
  } rows[] = {
      {-1, {}},
      {0, moxmediatypes::CreateMonoChannelLayout()},
      {1, moxmediatypes::CreateStereoChannelLayout()},
      {2, moxmediatypes::CreateLegacy51ChannelLayout()},
      {3, moxmediatypes::CreateMultichannelLayout(32)},
      {4, {}},
      {100, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(CreateChannelLayout(row.code), row.layout) << row.code;
  EXPECT_EQ(CreateChannelLayout(3).size(), 32u);
}

// A sequence is described as one group with one video and one audio stream, both at index 0, under
// the sequence's name. Rows change one answer at a time, so the expected records differ only in
// the audio stream.
TEST(SourceDescriptionBuilder, DescribesASequence) {
  zeltest::FakeSequenceAnswers base;
  base.duration = Seconds(30);
  base.name = u"Edit 1";
  base.frameRect = {0, 0, 3840, 2160};
  base.fieldType = 2;
  base.pixelAspectRatio = {4, 3};
  base.videoFrameRate = FrameRate::Create(TickTime::kTicksPerSecond / 25);
  base.audioFrameRate = FrameRate::Create(TickTime::kTicksPerSecond / 48000);
  base.channelCode = 2;
  base.video = FakeTrackGroup::Holding({});
  // The second argument gives this track group a sample type. Without it, as for the video group,
  // the group lacks the interface that reports one.
  base.audio = FakeTrackGroup::Holding({}, 5);

  // Builds the expected record from the same base answers. Video fields not set here, such as the
  // codec and alpha settings, must keep their defaults, since a sequence doesn't supply them.
  auto expect = [&](int32_t sampleType,
                    std::vector<moxmediatypes::AudioChannelDescription> layout) {
    ZelMediaSourceDescription d;
    d.mDuration = base.duration;
    d.mStreamGroups = {{u"Edit 1", 0, 0}};
    VideoStreamDescription v;
    v.mVideoFrameRect = {0, 0, 3840, 2160};
    v.mFieldType = 2;
    v.mPixelAspectRatio = {4, 3};
    v.mVideoFrameRate = base.videoFrameRate;
    d.mVideoStreams = {v};
    AudioStreamDescription a;
    a.mAudioFrameRate = base.audioFrameRate;
    a.mAudioChannelLayout = std::move(layout);
    a.mAudioSampleType = sampleType;
    d.mAudioStreams = {a};
    return d;
  };
  struct Row {
    const char* what;
    std::function<void(zeltest::FakeSequenceAnswers&)> change;
    ZelMediaSourceDescription described;
  };
  // Where the sample-type interface is missing, the expected value 4294967295 becomes -1 as a
  // signed 32-bit number. A channel code without a layout still gives an audio stream, only with
  // an empty layout.
  const Row rows[] = {
      {"an audio track group with its sample type", [](auto&) {},
       expect(5, moxmediatypes::CreateLegacy51ChannelLayout())},
      {"an audio track group without the sample-type interface",
       [](auto& a) { a.audio = FakeTrackGroup::Holding({}); },
       expect(static_cast<int32_t>(4294967295u), moxmediatypes::CreateLegacy51ChannelLayout())},
      {"a channel code without a layout", [](auto& a) { a.channelCode = 4; }, expect(5, {})},
      {"32 channels", [](auto& a) { a.channelCode = 3; },
       expect(5, moxmediatypes::CreateMultichannelLayout(32))},
  };
  for (const Row& row : rows) {
    // Each row changes its own copy, so a change made for one row does not carry over to the next.
    zeltest::FakeSequenceAnswers answers = base;
    row.change(answers);
    auto sequence = FakeSequence::Create(answers);
    ZelMediaSourceDescription out = CallersRecord();
    EXPECT_TRUE(Utils::CreateZelMediaSourceDescription(
        Olm::InterfaceRef<Tn::ISequence>(sequence.Get()), out))
        << row.what;
    EXPECT_EQ(out, row.described) << row.what;
  }

  ZelMediaSourceDescription out = CallersRecord();
  // An empty sequence reference throws, while an empty media reference makes the call return
  // false. The caller's record is unchanged in both cases.
  EXPECT_THROW(Utils::CreateZelMediaSourceDescription(Olm::InterfaceRef<Tn::ISequence>(), out),
               Olm::NullInterfaceException);
  EXPECT_EQ(out, CallersRecord());
}

TEST(SourceDescriptionBuilder, DescribesAMasterClipByItsMediaThenItsSequence) {
  auto media =
      MediaOver(FakeStreamTable{{{kNone, 0, u"v"}}, {Video(DistinctVideo(), Seconds(6))}, {}});
  // The expected records come from describing the media and the sequence directly. The test then
  // needs to show only that a clip gives the same result as what it holds.
  ZelMediaSourceDescription ofMedia;
  ASSERT_TRUE(
      Utils::CreateZelMediaSourceDescription(Olm::InterfaceRef<Tn::IMedia>(media.Get()), ofMedia));
  zeltest::FakeSequenceAnswers seq;
  seq.name = u"nested";
  seq.video = FakeTrackGroup::Holding({});
  seq.audio = FakeTrackGroup::Holding({}, 2);
  auto sequence = FakeSequence::Create(seq);
  ZelMediaSourceDescription ofSequence;
  ASSERT_TRUE(Utils::CreateZelMediaSourceDescription(
      Olm::InterfaceRef<Tn::ISequence>(sequence.Get()), ofSequence));
  // Lists video index 0 but has an empty source there, so describing it fails and the clip has to
  // pass that failure on.
  auto badMedia = MediaOver(FakeStreamTable{{{kNone, 0, u"v"}}, {{}}, {}});

  struct Row {
    const char* what;
    Olm::InterfaceRef<FakeMasterClip> clip;
    bool result;
    std::optional<ZelMediaSourceDescription> described;
  };
  // The last row has content type 7 and does hold a usable sequence. It must fail all the same, so
  // the content type decides whether the sequence is used, not its presence.
  const Row rows[] = {
      {"a clip of a media", FakeMasterClip::OfMedia(media), true, ofMedia},
      {"a clip of a media that cannot be described", FakeMasterClip::OfMedia(badMedia), false,
       std::nullopt},
      {"a clip of a sequence", FakeMasterClip::OfSequence(sequence), true, ofSequence},
      {"a media clip without its media", FakeMasterClip::OfMedia({}), false, std::nullopt},
      {"a clip of neither",
       FakeMasterClip::Create(7, Olm::InterfaceRef<Tn::IMedia>(),
                              Olm::InterfaceRef<Tn::ISequence>(sequence.Get())),
       false, std::nullopt},
  };
  for (const Row& row : rows) {
    zeltest::AssertionCapture assertions;
    ZelMediaSourceDescription out = CallersRecord();
    EXPECT_EQ(Utils::CreateZelMediaSourceDescription(
                  Olm::InterfaceRef<Tn::IMasterClip>(row.clip.Get()), out),
              row.result)
        << row.what;
    EXPECT_EQ(out, row.described.value_or(CallersRecord())) << row.what;
    // This holds for sequence clips too: the media is asked for first, exactly once, before the
    // sequence is considered.
    EXPECT_EQ(row.clip->Count("GetMedia(0)"), 1) << row.what;
  }
}

// Sequences built from clips, for the online walk.
struct Timeline {
  static Olm::InterfaceRef<FakeMasterClip> MediaClip(bool offline) {
    // No stream table is needed, as the online test looks at the state of the media info and not
    // at its streams.
    return FakeMasterClip::OfMedia(MediaOver(std::nullopt, offline));
  }
  static Olm::InterfaceRef<Olm::OlmUnknown> Item(const Olm::InterfaceRef<FakeMasterClip>& clip) {
    return FakeTrackItem::Showing(Olm::InterfaceRef<Tn::IMasterClip>(clip.Get()));
  }
  // Items are held as plain unknown objects, so a track can mix clips with items that are no clips
  // at all.
  static Olm::InterfaceRef<FakeSequence> Sequence(
      std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> videoItems,
      std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> audioItems = {}) {
    zeltest::FakeSequenceAnswers a;
    a.video = FakeTrackGroup::Holding(std::move(videoItems));
    a.audio = FakeTrackGroup::Holding(std::move(audioItems));
    return FakeSequence::Create(a);
  }
  static Olm::InterfaceRef<FakeMasterClip> SequenceClip(const Olm::InterfaceRef<FakeSequence>& s) {
    return FakeMasterClip::OfSequence(Olm::InterfaceRef<Tn::ISequence>(s.Get()));
  }
};

// A media clip is online if its media info says so; a sequence clip is online unless a clip found
// in its video or audio tracks, at any depth, is offline. Items that lead to no master clip don't
// count against it.
TEST(SourceDescriptionBuilder, MasterClipOnlineLooksThroughSequences) {
  using T = Timeline;
  // These are functions rather than values, so each use in a row gets objects of its own.
  auto online = [] { return T::MediaClip(false); };
  auto offline = [] { return T::MediaClip(true); };
  // The three helpers break the path from item to master clip at different points: the item is no
  // clip, the clip item has no child clip, or the child clip has no master clip. Only the middle
  // one is expected to raise an assertion.
  auto notAClip = [] { return Olm::InterfaceRef<Olm::OlmUnknown>(FakeTrackItem::Create(false)); };
  auto noChild = [] { return Olm::InterfaceRef<Olm::OlmUnknown>(FakeTrackItem::Create(true)); };
  auto noMaster = [] {
    return Olm::InterfaceRef<Olm::OlmUnknown>(
        FakeTrackItem::Showing(Olm::InterfaceRef<Tn::IMasterClip>()));
  };
  const int kOurs = zeltest::kFakeZelMediaInfo;

  struct Row {
    const char* what;
    std::function<Olm::InterfaceRef<FakeMasterClip>()> clip;
    bool online;
    std::string assertion;  // condition of the one assertion, or none
  };
  // The first two rows give the host's answer and our own media info's answer opposite values, so
  // the result shows which one counts: ours, whenever the media info is ours.
  const Row rows[] = {
      {"our media info online, whatever the host's offline test says",
       [&] { return FakeMasterClip::OfMedia(MediaOver(std::nullopt, true, kOurs, true)); }, true,
       ""},
      {"our media info offline",
       [&] { return FakeMasterClip::OfMedia(MediaOver(std::nullopt, false, kOurs, false)); }, false,
       ""},
      {"a foreign media info online", online, true, ""},
      {"a foreign media info offline", offline, false, ""},
      {"a media clip without media", [] { return FakeMasterClip::OfMedia({}); }, false, "media"},
      {"a media without a media info",
       [] {
         return FakeMasterClip::OfMedia(FakeMedia::Create(Olm::InterfaceRef<Tn::IMediaInfo>()));
       },
       false, ""},
      {"a sequence clip without its sequence", [] { return FakeMasterClip::OfSequence({}); }, false,
       "sequence"},
      {"a clip of another content type",
       [] {
         return FakeMasterClip::Create(3, Olm::InterfaceRef<Tn::IMedia>(),
                                       Olm::InterfaceRef<Tn::ISequence>());
       },
       false, ""},
      {"an empty sequence is online", [] { return T::SequenceClip(T::Sequence({})); }, true, ""},
      {"items without a clip, clips without a master clip",
       [&] {
         // Both broken items are passed over in silence, and the online clip in the audio tracks
         // leaves the result true.
         return T::SequenceClip(T::Sequence({notAClip(), noMaster()}, {T::Item(online())}));
       },
       true, ""},
      {"an item without a child clip is skipped",
       [&] {
         // The item without a child clip comes first, so the result also shows that the walk goes
         // on after its assertion.
         return T::SequenceClip(T::Sequence({noChild(), T::Item(online())}));
       },
       true, "childClip != NULL"},
      {"an offline clip in the audio tracks",
       [&] { return T::SequenceClip(T::Sequence({T::Item(online())}, {T::Item(offline())})); },
       false, ""},
      {"two levels of nesting, online",
       [&] {
         auto inner = T::SequenceClip(T::Sequence({T::Item(online())}, {T::Item(online())}));
         return T::SequenceClip(T::Sequence({T::Item(online()), T::Item(inner)}));
       },
       true, ""},
      {"two levels of nesting, offline inside",
       [&] {
         // The one offline clip is in the audio tracks of a sequence that is itself an item in the
         // outer audio tracks, so both levels must be walked through to the audio to find it.
         auto inner = T::SequenceClip(T::Sequence({T::Item(online())}, {T::Item(offline())}));
         return T::SequenceClip(T::Sequence({T::Item(online())}, {T::Item(inner)}));
       },
       false, ""},
  };
  for (const Row& row : rows) {
    zeltest::AssertionCapture assertions;
    auto clip = row.clip();
    EXPECT_EQ(Utils::IsMasterClipOnline(Olm::InterfaceRef<Tn::IMasterClip>(clip.Get())), row.online)
        << row.what;
    if (row.assertion.empty()) {
      EXPECT_EQ(assertions.Count(), 0u) << row.what;
    } else {
      EXPECT_EQ(assertions.Count(), 1u) << row.what;
      EXPECT_EQ(assertions.Last().condition, row.assertion) << row.what;
    }
  }
  // The table compares conditions only; the message texts are checked here, each right after the
  // call that raises it.
  zeltest::AssertionCapture assertions;
  Utils::IsMasterClipOnline(FakeMasterClip::OfMedia({}));
  EXPECT_EQ(assertions.Last().message, "ZelMedia:Utils:IsMasterClipOnline: No Media found.");
  Utils::IsMasterClipOnline(FakeMasterClip::OfSequence({}));
  EXPECT_EQ(assertions.Last().message, "ZelMedia:Utils::IsMasterClipOnline: No sequence found.");
  Utils::IsMasterClipOnline(T::SequenceClip(T::Sequence({noChild()})));
  // This assertion has a condition but no text. Reading an empty message here also shows that it
  // is a new assertion and not the one before.
  EXPECT_EQ(assertions.Last().message, "");
}

TEST(SourceDescriptionBuilder, AnOfflineVideoClipEndsTheWalkBeforeTheAudioTracks) {
  using T = Timeline;
  // Kept in a variable so that its calls can be counted after the walk.
  auto later = T::MediaClip(false);
  zeltest::FakeSequenceAnswers a;
  a.video = FakeTrackGroup::Holding({T::Item(T::MediaClip(true)), T::Item(later)});
  a.audio = FakeTrackGroup::Holding({T::Item(T::MediaClip(false))});
  auto sequence = FakeSequence::Create(a);
  EXPECT_FALSE(Utils::IsMasterClipOnline(T::SequenceClip(sequence)));
  EXPECT_EQ(sequence->Count("GetTrackGroup(audio)"), 0);
  EXPECT_EQ(a.audio->Count("GetTracks"), 0);
  EXPECT_EQ(later->Count("GetMedia(0)"), 0) << "the first offline clip ends the walk";

  // Items are asked for with the host's argument 1.
  auto track = zeltest::FakeTrack::Create(std::vector<Olm::InterfaceRef<Olm::OlmUnknown>>{});
  // Replaces the offline items with one empty track that the test can count calls on. With nothing
  // offline left, the walk also goes on to the audio and returns true.
  a.video = FakeTrackGroup::Create(std::vector<Olm::InterfaceRef<Tn::ITrack>>{track}, std::nullopt);
  EXPECT_TRUE(Utils::IsMasterClipOnline(T::SequenceClip(FakeSequence::Create(a))));
  EXPECT_EQ(track->Count("GetTrackItems(1)"), 1);

  // An empty video track passes, but a sequence without an audio track group can't be walked, so
  // the call throws instead of returning an answer.
  a.audio = {};
  EXPECT_THROW(Utils::IsMasterClipOnline(T::SequenceClip(FakeSequence::Create(a))),
               Olm::NullInterfaceException);
}

// Host data can nest sequences in a cycle; the walk answers and each clip of
// the cycle is looked through once per path.
TEST(SourceDescriptionBuilder, SequencesNestedInACycleAnswer) {
  using T = Timeline;
  // Both answers are needed: with an online clip, meeting a clip again must not make the result
  // false, and with an offline one the cycle must not hide it.
  for (bool offlineInside : {false, true}) {
    // The clips are created without sequences because each sequence refers to clips that must
    // already exist; the links are closed afterwards.
    auto first = FakeMasterClip::OfSequence({});
    auto second = FakeMasterClip::OfSequence({});
    auto selfNested = FakeMasterClip::OfSequence({});
    first->SetSequence(T::Sequence({T::Item(second)}));
    // The way back to the first clip and a clip that contains itself both come before the media
    // clip in the audio tracks, so the walk has to leave two cycles before it reaches the clip
    // that decides the answer.
    second->SetSequence(
        T::Sequence({T::Item(first), T::Item(selfNested)}, {T::Item(T::MediaClip(offlineInside))}));
    selfNested->SetSequence(T::Sequence({T::Item(selfNested)}));

    EXPECT_EQ(Utils::IsMasterClipOnline(first), !offlineInside);
    // One request for each sequence shows that the walk stopped on meeting a clip again, instead
    // of going round until some depth limit.
    EXPECT_EQ(first->Count("GetSequence"), 1);
    EXPECT_EQ(second->Count("GetSequence"), 1);
    EXPECT_EQ(selfNested->Count("GetSequence"), 1);
    // The fakes hold each other; the test lets them go.
    for (auto* clip : {first.Get(), second.Get(), selfNested.Get()}) clip->SetSequence({});
  }
}

class SourceDescriptionRoundTrip : public zeltest::NodeClusterTest {};

// Real sources made from a catalogued description describe it back.
TEST_F(SourceDescriptionRoundTrip, RealSourcesGiveBackTheirDescription) {
  ASSERT_TRUE(Start({}));
  const zeltest::AssetCatalog catalog = zeltest::AssetCatalog::FromFile(zeltest::CatalogPath());
  const zeltest::CatalogAsset& asset = catalog.Named("surround-mp3");
  ZelMediaSourceDescription description = asset.SourceDescription();
  VideoStreamDescription second = DistinctVideo();
  // Set so that the comparison below covers a real source that has a codec description, which the
  // result must still leave out.
  second.mVideoCodecDescription = u"not read";
  description.mVideoStreams.push_back(second);
  description.mAudioStreams.push_back(Audio(2, moxmediatypes::CreateMonoChannelLayout()));
  // Each stream belongs to one group, and the groups name the streams of each kind in rising
  // order. The loop below appends sources group by group, so their positions in the table match
  // these indices.
  description.mStreamGroups = {
      {u"picture and surround", 0, 0}, {u"second picture", kNone, 1}, {u"mono", 1, kNone}};

  Olm::StationUtils::ManagedStation station;
  const auto guid = moxcore::utility::Guid::CreateUnique();
  FakeStreamTable table;
  std::vector<Olm::InterfaceRef<ZelMediaSource>> sources;
  for (size_t g = 0; g < description.mStreamGroups.size(); ++g) {
    const auto& group = description.mStreamGroups[g];
    const bool video = group.mVideoIndex != kNone, audio = group.mAudioIndex != kNone;
    Olm::InterfaceRef<ZelMediaSource> source;
    // One source is made per group and stands for both of its streams. A kind the group doesn't
    // have gets a default description, and g tells the sources of the same asset apart.
    ZelMediaSource::Create(
        source, asset.Identifier(),
        audio ? description.mAudioStreams[group.mAudioIndex] : AudioStreamDescription(),
        video ? description.mVideoStreams[group.mVideoIndex] : VideoStreamDescription(),
        description.mDuration, station.GetStationID(), uint32_t(g), guid);
    ASSERT_TRUE(source);
    table.groups.push_back({group.mAudioIndex, group.mVideoIndex, group.mTitle});
    // For the first group the same source goes into both lists, so the builder has to get its
    // video and its audio side from one object.
    Olm::InterfaceRef<Kw::ISource> common = Olm::InterfaceRef<Kw::ISource>::QueryFrom(source);
    if (video) table.video.push_back(common);
    if (audio) table.audio.push_back(common);
    sources.push_back(source);
  }
  auto media = MediaOver(table);

  ZelMediaSourceDescription out;
  ASSERT_TRUE(
      Utils::CreateZelMediaSourceDescription(Olm::InterfaceRef<Tn::IMedia>(media.Get()), out));
  // The expected record is the original one without the codec description and poster time, which
  // the builder doesn't read. Everything else has to survive the way through the real sources.
  ZelMediaSourceDescription expected = description;
  for (auto& v : expected.mVideoStreams) {
    v.mVideoCodecDescription.clear();
    v.mPosterFrameTime = moxmediatypes::kTime_Zero;
  }
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(out.mMediaFilePath.empty());
}

}  // namespace
