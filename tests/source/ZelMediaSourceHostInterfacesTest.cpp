// The host-interface slots of a source: what each reports of the stream
// descriptions, the constants and forwarders, the unsupported slots, the
// format choice and pixel formats, and the class operations.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "source/ZelMediaSource.h"

namespace {

using namespace zeltest;
using moxcore::utility::Guid;
using ZelMedia::ZelMediaSource;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;
namespace mt = moxmediatypes;

// Counts the references a slot takes and gives back.
class CountedObject final : public Olm::OlmUnknown {
 public:
  // AddRef and Release return the count after the change. Release does not delete at zero, because
  // the test keeps the object on its stack and reads the count after the slot has let go.
  int32_t AddRef() override { return ++mCount; }
  int32_t Release() override { return --mCount; }
  // Clears the output and refuses each interface without touching the count, so a change in the
  // count comes from AddRef and Release alone.
  Olm::Result QueryInterface(const Olm::InterfaceID&, void** out) override {
    *out = nullptr;
    return Olm::kResultNoInterface;
  }
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    return QueryInterface(iid, out);
  }
  int32_t Count() const { return mCount; }

 private:
  // The count starts at one for the test's own hold. One InterfaceRef around the object makes it
  // two, and giving that reference back makes it one again.
  std::atomic<int32_t> mCount{1};
};

// Fills the fields that the slot table below reads back. The numbers mostly differ from one
// another, so a slot that reads the wrong field tends to show, while the flags are all true and
// their rows simply expect true.
ZelMedia::VideoStreamDescription Described() {
  ZelMedia::VideoStreamDescription v;
  // The origin is off zero on purpose: the edges give 640 by 360, and a slot that moved the
  // rectangle to 0, 0 would fail its row.
  v.mVideoFrameRect = {1, 2, 641, 362};
  v.mFieldType = 2;
  v.mPixelAspectRatio = mt::PixelAspectRatio(10, 11);
  // A frame rate is created from the ticks one frame lasts, so a twenty-fifth of a second gives 25
  // frames per second.
  v.mVideoFrameRate = mt::FrameRate::Create(TickTime::kTicksPerSecond / 25);
  v.mFrameAlphaType = 3;
  v.mIsFrameAlphaInverted = true;
  v.mIsFrameAlphaIgnored = true;
  v.mPulldownCadence = 5;
  v.mCanRemovePulldown = true;
  v.mIsContinuousTime = true;
  v.mIsNumberedStills = true;
  v.mCodecType = 0x61766331;
  v.mPARUncertain = true;
  v.mAlphaInfoUncertain = true;
  v.mOriginalAlphaMatteColor = {0x11, 0x22, 0x33, 0};
  v.mFieldTypeUncertain = true;
  v.mHasFields = true;
  v.mVideoCodecDescription = u"described codec";
  v.mPosterFrameTime = Seconds(3);
  return v;
}

// Starts from the 48k stereo description and replaces just the layout and the sample type. The
// frame rate therefore still equals that of StereoAt48k, which the audio frame rate row relies on.
ZelMedia::AudioStreamDescription Surround() {
  ZelMedia::AudioStreamDescription a = StereoAt48k();
  a.mAudioChannelLayout = mt::CreateLegacy51ChannelLayout();
  a.mAudioSampleType = 4;
  return a;
}

TEST(ZelMediaSourceHostInterfaces, EverySlotAnswersFromTheDescriptionsOrAsAConstant) {
  SourceFixture f;
  SourceRef s = f.MakeSource(AssetID(), Surround(), Described(), Seconds(90));
  ASSERT_TRUE(s);
  // The same object is addressed through its four interfaces, so each row calls the slot the way a
  // host does and not through the class.
  Tn::IVideoSource& video = *s;
  Tn::IAsyncVideoSource& async = *s;
  Pk::IAudioSource& audio = *s;
  Kw::ISource& source = *s;
  const Tn::FrameFormat format = Format(320, 180);
  const TickTime t = Seconds(2);
  struct Row {
    const char* slot;
    // The rows capture the locals above by reference and run in the loop after the table, so those
    // locals must stay alive and unchanged until then.
    std::function<bool()> holds;
  } rows[] = {
      {"GetDuration",
       [&] {
         TickTime d;
         return source.GetDuration(d) == 0 && d == Seconds(90);
       }},
      {"IsStillImage",
       [&] {
         // Starts at 7 so that a slot which returns 0 without writing its output fails; several
         // rows below seed their outputs for the same reason.
         uint32_t v = 7;
         return source.IsStillImage(v) == 0 && v == 0;
       }},
      {"GetVideoFrameRate",
       [&] { return video.GetVideoFrameRate() == Described().mVideoFrameRate; }},
      {"GetVideoFrameRect",
       [&] {
         return video.GetVideoFrameRect() == Kw::Rect{1, 2, 641, 362};
       }},
      {"QueryVideoAlwaysTrue", [&] { return video.QueryVideoAlwaysTrue(); }},
      {"GetVideoFrameRectAlias",
       [&] {
         return video.GetVideoFrameRectAlias() == Kw::Rect{1, 2, 641, 362};
       }},
      {"GetPixelAspectRatio",
       [&] { return video.GetPixelAspectRatio() == mt::PixelAspectRatio(10, 11); }},
      {"GetPARUncertain", [&] { return video.GetPARUncertain(); }},
      {"GetFieldType", [&] { return video.GetFieldType() == 2; }},
      {"GetFieldTypeAlias", [&] { return video.GetFieldTypeAlias() == 2; }},
      {"GetFieldTypeUncertain", [&] { return video.GetFieldTypeUncertain(); }},
      {"GetFrameAlphaType", [&] { return video.GetFrameAlphaType() == 3; }},
      {"GetIsFrameAlphaInverted", [&] { return video.GetIsFrameAlphaInverted(); }},
      {"GetIsFrameAlphaIgnored", [&] { return video.GetIsFrameAlphaIgnored(); }},
      {"GetOriginalAlphaMatteColor",
       [&] {
         uint32_t c = 0;
         // The colour is packed with its first byte lowest: 0x11, 0x22, 0x33, 0 becomes
         // 0x00332211.
         return video.GetOriginalAlphaMatteColor(c) == 0 && c == 0x00332211u;
       }},
      {"GetAlphaInfoUncertain", [&] { return video.GetAlphaInfoUncertain(); }},
      {"VideoNoOp",
       [&] {
         // These slots return nothing, so the row holds as soon as both calls come back.
         video.VideoNoOp();
         video.VideoNoOpB();
         return true;
       }},
      {"GetIsNumberedStills", [&] { return video.GetIsNumberedStills(); }},
      {"GetCodecType", [&] { return video.GetCodecType() == 0x61766331u; }},
      {"GetVideoCodecDescription",
       [&] {
         std::u16string d;
         return video.GetVideoCodecDescription(d) == 0 && d == u"described codec";
       }},
      {"GetIsContinuousTime", [&] { return video.GetIsContinuousTime(); }},
      {"QueryVideoAlwaysFalse",
       [&] {
         return !video.QueryVideoAlwaysFalse() && !video.QueryVideoAlwaysFalseB() &&
                !video.QueryVideoAlwaysFalseC();
       }},
      {"GetHasFields", [&] { return video.GetHasFields(); }},
      {"GetCanRemovePulldown", [&] { return video.GetCanRemovePulldown(); }},
      {"GetPulldownCadence", [&] { return video.GetPulldownCadence() == 5; }},
      {"GetPosterFrameTime", [&] { return video.GetPosterFrameTime() == Seconds(3); }},
      {"QueryVideoAlwaysTrueB", [&] { return video.QueryVideoAlwaysTrueB(); }},
      {"GetVideoFrameIdentifier and its forwarder",
       [&] {
         Guid a, b;
         // Both slots must give the identifier the source itself computes for the same asset,
         // time, format and empty preferences. The null check is needed because two Guids left
         // unwritten would also compare equal.
         return video.GetVideoFrameIdentifier(a, t, format, Kw::BinaryData()) == 0 &&
                video.GetVideoFrameIdentifierForwarded(b, t, format, Kw::BinaryData()) == 0 &&
                a == b && !a.IsNull() &&
                a == s->GetIdentifierForSourceVideo(AssetID(), t, format, Kw::BinaryData());
       }},
      {"GetNullVideoIdentifier",
       [&] {
         // Begins with a unique value, so the slot has to overwrite it with the null identifier.
         Guid g = Guid::CreateUnique();
         return video.GetNullVideoIdentifier(g) == 0 && g.IsNull();
       }},
      {"GetContentState", [&] { return video.GetContentState() == s->GetContentState(); }},
      {"GetEmptyVideoResult",
       [&] {
         Tn::IVideoSource::EmptyVideoResult out;
         // The buffer is filled with 0xAB and the flag set, so the row shows that the slot clears
         // both and also returns the same empty result by value.
         out.fill(0xAB);
         bool flag = true;
         auto r = video.GetEmptyVideoResult(out, 1, 2, flag);
         return !flag && r == Tn::IVideoSource::EmptyVideoResult{} && out == r;
       }},
      {"QueryAsyncAlwaysTrue", [&] { return async.QueryAsyncAlwaysTrue(); }},
      {"GetAudioFrameRate",
       [&] { return audio.GetAudioFrameRate() == StereoAt48k().mAudioFrameRate; }},
      {"GetAudioChannelLayout", [&] { return audio.GetAudioChannelLayout() == 2; }},
      {"GetNumAudioChannels", [&] { return audio.GetNumAudioChannels() == 6; }},
      {"GetAudioChannelDescriptions",
       [&] {
         std::vector<mt::AudioChannelDescription> d;
         return audio.GetAudioChannelDescriptions(d) == 0 && d == mt::CreateLegacy51ChannelLayout();
       }},
      {"GetAudioSampleType", [&] { return audio.GetAudioSampleType() == 4; }},
      {"GetEmptyAudioResult",
       [&] {
         uint64_t v = 9;
         return audio.GetEmptyAudioResult(v) == 0 && v == 0;
       }},
  };
  // EXPECT lets the remaining rows run after one has failed, and the slot's name tells which one
  // it was.
  for (const Row& row : rows) EXPECT_TRUE(row.holds()) << row.slot;

  // The unsupported slots hand back the reference they were given.
  CountedObject object;
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b ? "UnsupportedVideoRequestB" : "UnsupportedVideoRequestA");
    // Wrapping the object takes a second reference, which is then moved into the slot.
    Olm::InterfaceRef<Olm::OlmUnknown> ref(&object);
    ASSERT_EQ(object.Count(), 2);
    const Olm::Result r = b ? video.UnsupportedVideoRequestB(1, 2, 3, 4, std::move(ref))
                            : video.UnsupportedVideoRequestA(1, 2, 3, 4, std::move(ref));
    // The refusal is a fixed result code, the same for both slots.
    EXPECT_EQ(r, Olm::MakeResult(0xA00F000Cu));
    // Read while ref is still in scope, so the count of one means that the slot had released the
    // moved reference by the time it returned, even though it refused the request.
    EXPECT_EQ(object.Count(), 1);
  }
}

TEST(ZelMediaSourceHostInterfaces, StillImagesLastHalfADay) {
  SourceFixture f;
  // The source is made with a duration of one second, which a still image does not report.
  SourceRef s = f.MakeSource(AssetID(), {}, Video(true), Seconds(1));
  TickTime d;
  uint32_t still = 0;
  EXPECT_EQ(s->IsStillImage(still), 0);
  EXPECT_EQ(still, 1u);
  EXPECT_EQ(s->GetDuration(d), 0);
  // 43200 seconds are 12 hours of 3600 seconds, whatever duration was passed in.
  EXPECT_EQ(d, Seconds(43200));
}

TEST(ZelMediaSourceHostInterfaces, PixelFormatsAndTheFrameFormatFollowThePreflight) {
  SourceFixture f;
  ZelMedia::VideoStreamDescription v = VideoAt(3840, 2160, 25);
  v.mFieldType = 0;
  v.mPixelAspectRatio = mt::kPixelAspectRatio_Square;
  SourceRef s = f.MakeSource(AssetID(), {}, v);
  std::vector<mt::PixelFormat> offered;
  EXPECT_EQ(s->GetSupportedPixelTypes(offered), 0);
  // Until remote pixel types are set, the list holds the default format alone.
  EXPECT_EQ(offered, std::vector<mt::PixelFormat>{ZelMediaSource::GetDefaultPixelFormat()});
  Tn::FrameFormat asked = Format(1920, 1080, 4, mt::kPixelFormat_VUYA_4444_8u);
  // The rectangle is shifted by 5 in both directions. Its size is 1925 - 5 by 1085 - 5, so the
  // choice keeps 1920 by 1080 and moves the origin to 0, 0.
  asked.frameRect = {5, 5, 1925, 1085};
  EXPECT_EQ(s->SelectBestFrameFormat(0, asked), 0);
  EXPECT_EQ(asked.frameRect, (Kw::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(asked.pixelFormat, ZelMediaSource::GetDefaultPixelFormat()) << "before the preflight";

  // Sets the formats directly, as a finished preflight would, so the test needs no render node.
  s->SetRemotePixelTypes({Kw::kPixelFormat_BGRA_4444_8u, mt::kPixelFormat_VUYA_4444_8u});
  EXPECT_EQ(s->GetSupportedPixelTypes(offered), 0);
  // The vector still holds the entry of the first call. A slot that appended to it would leave
  // three entries, so two means the list was replaced.
  EXPECT_EQ(offered.size(), 2u);
  Tn::FrameFormat again = Format(7680, 4320, 4, mt::kPixelFormat_VUYA_4444_8u);
  EXPECT_EQ(s->SelectBestFrameFormat(0, again), 0);
  // The request is twice the source's 3840 by 2160 in each direction and is cut down to the
  // source's size, while the smaller request above kept its own.
  EXPECT_EQ(again.frameRect, (Kw::Rect{0, 0, 3840, 2160})) << "never scaled up";
  EXPECT_EQ(again.pixelFormat, mt::kPixelFormat_VUYA_4444_8u) << "the node offers it";
}

TEST(ZelMediaSourceHostInterfaces, ClassOperations) {
  SourceFixture f;
  SourceRef s = f.MakeSource(AssetID(), StereoAt48k(), VideoAt(64, 36, 25), Seconds(10));
  EXPECT_EQ(s->GetRenderNodeLabel(), "()") << "no node serves the asset";
  EXPECT_FALSE(s->GetRPCClient());
  EXPECT_EQ(s->GetPendingRenderCount(), 0u);

  const Tn::FrameFormat format = Format(64, 36);
  const Kw::BinaryData prefs(std::vector<uint8_t>{1, 2, 3});
  // The preferences must be set before the identifier is taken, since they travel in it as locator
  // data; the asset and version stay as they were.
  s->SetImporterPrefs(prefs);
  const auto id = s->GetRenderableSourceIdentifier();
  EXPECT_EQ(id.GetLocatorData(), prefs);
  EXPECT_EQ(id.GetAsset(), AssetID().GetAsset());
  EXPECT_EQ(id.GetVersion(), AssetID().GetVersion());
  Guid after;
  s->GetVideoFrameIdentifier(after, Seconds(1), format, Kw::BinaryData());
  // A render of the frame is waited for until it ends.
  const TickTime t = Seconds(1);
  // With no render pending for the frame there is nothing to wait for, so the answer is false at
  // once.
  EXPECT_FALSE(s->ContinueWaitingForPrefetch(t, format, 0, Kw::BinaryData()));
  auto render = std::make_shared<ZelMedia::PendingRender>(
      ZelMedia::RenderType(0), after, t, format, Kw::BinaryData(), pkRenderContext{}, 25, id);
  // The render goes straight into the source's table without being sent, so nothing but the cancel
  // below can end it and the checks in between do not depend on timing.
  s->InsertPendingRenderForTesting(render);
  EXPECT_TRUE(s->ContinueWaitingForPrefetch(t, format, 0, Kw::BinaryData()));
  EXPECT_EQ(s->GetPendingRenderCount(), 1u);
  s->CancelAllRenders();
  // Cancelling has to release a waiter too: the same question that was true above turns false.
  EXPECT_FALSE(s->ContinueWaitingForPrefetch(t, format, 0, Kw::BinaryData()));
}

TEST(ZelMediaSourceHostInterfaces, RenderNodeLabelNamesTheNodesAddress) {
  SourceFixture f{LiveCluster()};
  ASSERT_EQ(f.Failure(), "");
  SourceRef s = f.MakeSource();
  // The label is the node's address in parentheses, which is why a source without a node shows an
  // empty pair.
  EXPECT_EQ(s->GetRenderNodeLabel(), "(127.0.0.1)");
  EXPECT_TRUE(s->GetRPCClient());
}

}  // namespace
