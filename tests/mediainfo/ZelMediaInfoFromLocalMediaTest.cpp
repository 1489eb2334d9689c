/*
 * Builds a fake host media over a real temporary file and turns it into a media info with
 * CreateZelMediaInfoFromLocalMedia. The fixture starts a cluster with no nodes and writes the file
 * whose UTF-16 path the fake host reports, so SetUp has to run before Media is called. One test
 * compares the result with what the description builder gives for the same media. The other feeds
 * in medias that must end in an empty reference with no exception let out.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "MediaInfoTestSupport.h"
#include "cluster/ClusterTestPeers.h"
#include "moxcore/utility/UTF.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "source/ZelMediaSourceDescriptionBuilder.h"
#include "support/HostFakes.h"
#include "support/TestSupport.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using zeltest::FakeHostMediaInfo;
using zeltest::FakeMedia;

namespace {

class MediaInfoFromLocalMediaTest : public zeltest::NodeClusterTest {
 protected:
  void SetUp() override {
    NodeClusterTest::SetUp();
    ASSERT_TRUE(Start({}));
    const auto file = mDir.Path() / "local.mov";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(file) << "local media";
    mPath = moxcore::utility::UTF8to16(file.string());
  }

  // A host media of one video and one audio stream in two groups.
  Olm::InterfaceRef<FakeMedia> Media(zeltest::FakeForData forData = zeltest::FakeForData::Itself) {
    VideoStreamDescription video;
    video.mVideoFrameRect = {0, 0, 640, 360};
    video.mFieldType = 0;
    video.mCodecType = 9;
    AudioStreamDescription audio;
    audio.mAudioChannelLayout = moxmediatypes::CreateStereoChannelLayout();
    audio.mAudioSampleType = 1;
    const auto second =
        moxmediatypes::TickTime::TicksToTime(moxmediatypes::TickTime::kTicksPerSecond);
    zeltest::FakeStreamTable table;
    // Each group gives an audio index, a video index and a name, so "picture" points at video 0
    // and "sound" at audio 0.
    table.groups = {{kStreamIndex_None, 0, u"picture"}, {0, kStreamIndex_None, u"sound"}};
    table.video = {zeltest::FakeVideoSource::Create(video, second, 0)};
    table.audio = {zeltest::FakeAudioSource::Create(audio, second)};
    zeltest::FakeHostAnswers answers;
    answers.streams = table;
    answers.mediaPath = mPath;
    answers.forData = forData;
    return FakeMedia::Create(FakeHostMediaInfo::Create(answers), {},
                             Kw::BinaryData(std::vector<uint8_t>{4, 2}));
  }

  zeltest::TempDir mDir;
  std::u16string mPath;
};

TEST_F(MediaInfoFromLocalMediaTest, HoldsWhatTheBuilderDescribed) {
  auto media = Media();
  ZelMediaSourceDescription described;
  // The builder runs on the same media first, which gives the expected description without going
  // through the media info.
  ASSERT_TRUE(Utils::CreateZelMediaSourceDescription(Olm::InterfaceRef<Tn::IMedia>(media.Get()),
                                                     described));
  Olm::InterfaceRef<IZelMediaInfo> info =
      CreateZelMediaInfoFromLocalMedia(Olm::InterfaceRef<Tn::IMedia>(media.Get()));
  ASSERT_TRUE(info);
  // The stored description is reached through the concrete class, so the interface has to be
  // turned back into it first.
  auto concrete = ZelMediaInfo::FromUnknown(info.Get());
  ASSERT_TRUE(concrete);
  EXPECT_EQ(MediaInfoTestAccess::Description(concrete), described);
  EXPECT_TRUE(info->IsLocalMedia());
  EXPECT_EQ(info->GetSourceIdentifier().GetLocatorData(),
            Kw::BinaryData(std::vector<uint8_t>{4, 2}))
      << "the media's host data becomes the locator data";
}

TEST_F(MediaInfoFromLocalMediaTest, AnyFailureGivesNothingAndRaisesNothing) {
  struct Row {
    const char* what;
    // A function rather than a ready media, so that each one is made inside the loop, under that
    // row's own assertion capture.
    std::function<Olm::InterfaceRef<Tn::IMedia>()> media;
  };
  const Row rows[] = {
      {"an empty media", [] { return Olm::InterfaceRef<Tn::IMedia>(); }},
      {"a media without a media info",
       [] { return FakeMedia::Create(Olm::InterfaceRef<Tn::IMediaInfo>()); }},
      {"a media the builder cannot describe",
       [&] {
         zeltest::FakeHostAnswers answers;
         answers.mediaPath = mPath;
         zeltest::FakeStreamTable table;
         table.groups = {{kStreamIndex_None, 0, u""}};
         // The group points at video 0, and that entry is empty, so the builder has no stream to
         // describe.
         table.video = {{}};
         answers.streams = table;
         return FakeMedia::Create(FakeHostMediaInfo::Create(answers));
       }},
      {"a host that succeeds without a media info for the data",
       [&] { return Media(zeltest::FakeForData::NoMediaInfo); }},
      {"a host that fails for the data", [&] { return Media(zeltest::FakeForData::Failure); }},
  };
  for (const Row& row : rows) {
    zeltest::AssertionCapture assertions;
    Olm::InterfaceRef<IZelMediaInfo> info;
    // The assignment sits inside the macro so that info outlives it and can be checked for being
    // empty.
    EXPECT_NO_THROW(info = CreateZelMediaInfoFromLocalMedia(row.media())) << row.what;
    EXPECT_FALSE(info) << row.what;
  }
}

}  // namespace
