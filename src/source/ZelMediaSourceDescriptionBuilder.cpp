/*
 * Turns a host media, sequence or master clip into a ZelMediaSourceDescription, and separately
 * decides whether everything a master clip shows is online. The overload for a master clip picks
 * its media or sequence and hands over to the matching overload. Each description is built in a
 * local object and moved to the caller only when complete, so a failure halfway leaves the
 * caller's object as it was. The online check is recursive: a clip leads to a sequence, its track
 * groups and their clips, with a shared path of enclosing clips that stops cycles. No state is
 * kept between calls.
 */
#include "source/ZelMediaSourceDescriptionBuilder.h"

#include <algorithm>
#include <string>

#include "cluster/ClusterContracts.h"
#include "kw/Source.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/utility/UTF.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "pk/AudioSource.h"
#include "tn/Tn.h"

namespace ZelMedia {

namespace {

constexpr const char* kDescribeFunction = "ZelMedia::Utils::CreateZelMediaSourceDescription";
constexpr const char* kOnlineFunction = "ZelMedia::Utils::IsMasterClipOnline";
// What a sequence reports when its audio track group has no sample type.
constexpr uint32_t kUnknownSampleType = 0xFFFFFFFFu;

// Reports the condition with the caller's line and function. Each caller still deals with the
// failure itself, by returning false or moving on to the next item.
void Assert(const char* condition, const std::string& message, int line, const char* function) {
  moxcore::debug::ReportAssertion({condition, message, __FILE__, line, function});
}

std::string DisplayName(Tn::IMedia& media) {
  std::u16string name;
  media.GetDisplayName(name);
  return moxcore::utility::UTF16to8(name);
}

// Raises duration to that of the source if it is longer and never lowers it, so streams of 10 and
// 12 seconds give a media of 12. The local value starts at zero, so a source that writes nothing
// changes nothing.
void TakeLongerDuration(Kw::ISource& source, moxmediatypes::TickTime& duration) {
  moxmediatypes::TickTime sourceDuration = moxmediatypes::kTime_Zero;
  source.GetDuration(sourceDuration);
  if (sourceDuration > duration) duration = sourceDuration;
}

// Both arguments are interfaces of one stream: the still flag comes from Kw::ISource, the rest
// from Tn::IVideoSource.
VideoStreamDescription DescribeVideo(Tn::IVideoSource& video, Kw::ISource& source) {
  VideoStreamDescription d;
  const Kw::Rect rect = video.GetVideoFrameRect();
  d.mVideoFrameRect = {rect.left, rect.top, rect.right, rect.bottom};
  d.mFieldType = static_cast<int32_t>(video.GetFieldType());
  d.mHasFields = video.GetHasFields();
  d.mPixelAspectRatio = video.GetPixelAspectRatio();
  d.mVideoFrameRate = video.GetVideoFrameRate();
  d.mFrameAlphaType = video.GetFrameAlphaType();
  d.mIsFrameAlphaInverted = video.GetIsFrameAlphaInverted();
  d.mIsFrameAlphaIgnored = video.GetIsFrameAlphaIgnored();
  d.mPulldownCadence = static_cast<int32_t>(video.GetPulldownCadence());
  d.mCanRemovePulldown = video.GetCanRemovePulldown();
  uint32_t still = 0;
  source.IsStillImage(still);
  // Only the exact value 1 counts as a still; zero, also the preset, means moving video.
  d.mIsStill = still == 1;
  d.mIsContinuousTime = video.GetIsContinuousTime();
  d.mIsNumberedStills = video.GetIsNumberedStills();
  d.mCodecType = video.GetCodecType();
  d.mPARUncertain = video.GetPARUncertain();
  d.mAlphaInfoUncertain = video.GetAlphaInfoUncertain();
  uint32_t matte = 0;
  video.GetOriginalAlphaMatteColor(matte);
  // Split from the lowest byte upwards: 0x04030201 becomes 1, 2, 3, 4.
  // ZelMediaSource::GetOriginalAlphaMatteColor packs the bytes in the same order.
  d.mOriginalAlphaMatteColor = {static_cast<uint8_t>(matte), static_cast<uint8_t>(matte >> 8),
                                static_cast<uint8_t>(matte >> 16),
                                static_cast<uint8_t>(matte >> 24)};
  d.mFieldTypeUncertain = video.GetFieldTypeUncertain();
  return d;
}

AudioStreamDescription DescribeAudio(Pk::IAudioSource& audio) {
  AudioStreamDescription d;
  d.mAudioFrameRate = audio.GetAudioFrameRate();
  audio.GetAudioChannelDescriptions(d.mAudioChannelLayout);
  d.mAudioSampleType = static_cast<int32_t>(audio.GetAudioSampleType());
  return d;
}

// Fills description from the media info's groups; false after reporting a
// listed source that cannot be had.
bool DescribeStreamGroups(Tn::IMedia& media, Tn::IMediaInfo& info,
                          ZelMediaSourceDescription& description) {
  const uint64_t groupCount = info.GetStreamGroupCount();
  // Each group is listed, even one with neither audio nor video, and its streams are appended as
  // it is reached. On failure the description is left partly filled, which is harmless because the
  // caller discards it.
  for (uint64_t g = 0; g < groupCount; ++g) {
    // Preset to none, so an index the call leaves unwritten counts as a missing stream.
    uint64_t audioIndex = kStreamIndex_None;
    uint64_t videoIndex = kStreamIndex_None;
    info.GetStreamGroup(g, audioIndex, videoIndex);
    StreamGroupDescription group;
    info.GetStreamGroupTitle(group.mTitle, g);
    group.mAudioIndex = audioIndex;
    group.mVideoIndex = videoIndex;
    description.mStreamGroups.push_back(std::move(group));

    // Needs both a video index in the group and at least one video stream in the media. If either
    // is lacking, the group is kept without a video description and this is no failure.
    if (videoIndex != kStreamIndex_None && info.GetStreamCount(Kw::kMediaType_Video) != 0) {
      Olm::InterfaceRef<Kw::ISource> source;
      info.GetSource(source, Kw::kMediaType_Video, videoIndex);
      auto video = Olm::InterfaceRef<Tn::IVideoSource>::QueryFrom(source);
      if (!video) {
        Assert("videoSource",
               "Failed to get video source with stream index " + std::to_string(videoIndex) +
                   " from media " + DisplayName(media),
               __LINE__, kDescribeFunction);
        return false;
      }
      // Audio and video share one duration, so the longest stream of all groups decides the length
      // of the media.
      TakeLongerDuration(*source, description.mDuration);
      description.mVideoStreams.push_back(DescribeVideo(*video, *source));
    }

    if (audioIndex != kStreamIndex_None && info.GetStreamCount(Kw::kMediaType_Audio) != 0) {
      Olm::InterfaceRef<Kw::ISource> source;
      info.GetSource(source, Kw::kMediaType_Audio, audioIndex);
      auto audio = Olm::InterfaceRef<Pk::IAudioSource>::QueryFrom(source);
      if (!audio) {
        Assert("audioSource",
               "Failed to get audio source with stream index " + std::to_string(audioIndex) +
                   " from media " + DisplayName(media),
               __LINE__, kDescribeFunction);
        return false;
      }
      TakeLongerDuration(*source, description.mDuration);
      description.mAudioStreams.push_back(DescribeAudio(*audio));
    }
  }
  return true;
}

// Identity of a host object across its interfaces.
const void* Identity(Olm::OlmUnknown* object) {
  // One object may have a different address for each interface, so pointers are compared through
  // OlmUnknown. The query adds no reference, and therefore nothing is released here.
  void* unknown = nullptr;
  if (object && object->QueryInterfaceNoAddRef(Olm::OlmUnknown::IID(), &unknown) == Olm::kSuccess &&
      unknown)
    return unknown;
  // Falls back to the pointer passed in when the query fails, which gives null for a null object.
  return object;
}

// The master clips being looked through, outermost first: host data can nest
// a sequence inside itself, and such a clip is skipped rather than followed
// until the stack runs out.
using ClipPath = std::vector<const void*>;

// Declared ahead because clips and track groups call each other.
bool IsClipOnline(const Olm::InterfaceRef<Tn::IMasterClip>& clip, ClipPath& path);

// Stops at the first offline clip. A group without tracks or clips counts as online, since nothing
// in it is offline.
bool IsTrackGroupOnline(const Olm::InterfaceRef<Tn::ITrackGroup>& group, ClipPath& path) {
  std::vector<Olm::InterfaceRef<Tn::ITrack>> tracks;
  group->GetTracks(tracks);
  for (const auto& track : tracks) {
    if (!track) continue;
    std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> items;
    track->GetTrackItems(1, items);
    for (const auto& item : items) {
      auto clipItem = Olm::InterfaceRef<Tn::IClipTrackItem>::QueryFrom(item);
      if (!clipItem) continue;
      Olm::InterfaceRef<Tn::IClip> childClip = clipItem->GetChildClip();
      // A track item without a child clip is reported but does not make the sequence offline.
      if (!childClip) {
        Assert("childClip != NULL", "", __LINE__, kOnlineFunction);
        continue;
      }
      Olm::InterfaceRef<Tn::IMasterClip> master = childClip->GetMasterClip();
      if (!master) continue;
      // The path holds only the clips that enclose this one, not every clip visited. If A contains
      // A, the inner one is skipped; if A contains B twice side by side, B is checked both times.
      if (std::find(path.begin(), path.end(), Identity(master.Get())) != path.end()) continue;
      if (!IsClipOnline(master, path)) return false;
    }
  }
  return true;
}

// A media info of this library answers through IsOnline, any other through the negated IsOffline.
// A media without an info counts as offline.
bool IsMediaOnline(const Olm::InterfaceRef<Tn::IMedia>& media) {
  Olm::InterfaceRef<Tn::IMediaInfo> info = media->GetMediaInfo();
  if (!info) return false;
  if (auto ours = Olm::InterfaceRef<IZelMediaInfo>::QueryFrom(info)) return ours->IsOnline();
  return !info->IsOffline();
}

bool IsClipOnline(const Olm::InterfaceRef<Tn::IMasterClip>& clip, ClipPath& path) {
  switch (Tn::MasterClipUtils::GetContentType(clip)) {
    case Tn::kMasterClipContent_Media: {
      Olm::InterfaceRef<Tn::IMedia> media = Tn::MasterClipUtils::GetMedia(clip, 0);
      if (!media) {
        Assert("media", "ZelMedia:Utils:IsMasterClipOnline: No Media found.", __LINE__,
               kOnlineFunction);
        return false;
      }
      return IsMediaOnline(media);
    }
    case Tn::kMasterClipContent_Sequence: {
      Olm::InterfaceRef<Tn::ISequence> sequence = Tn::MasterClipUtils::GetSequence(clip);
      if (!sequence) {
        Assert("sequence", "ZelMedia:Utils::IsMasterClipOnline: No sequence found.", __LINE__,
               kOnlineFunction);
        return false;
      }
      // The clip must be on the path before its tracks are walked, or a sequence nested in itself
      // would recurse without end.
      path.push_back(Identity(clip.Get()));
      // The audio tracks are looked at only if all the video clips are online.
      const bool online = IsTrackGroupOnline(sequence->GetTrackGroup(Kw::kMediaType_Video), path) &&
                          IsTrackGroupOnline(sequence->GetTrackGroup(Kw::kMediaType_Audio), path);
      // Removed for either result, so that a neighbouring use of the same clip is not mistaken for
      // a cycle.
      path.pop_back();
      return online;
    }
    // A clip that is neither media nor sequence counts as offline.
    default:
      return false;
  }
}

}  // namespace

std::vector<moxmediatypes::AudioChannelDescription> CreateChannelLayout(int32_t channelCode) {
  switch (channelCode) {
    case 0:
      return moxmediatypes::CreateMonoChannelLayout();
    case 1:
      return moxmediatypes::CreateStereoChannelLayout();
    case 2:
      return moxmediatypes::CreateLegacy51ChannelLayout();
    case 3:
      // Code 3 always asks for 32 channels, as the code carries no channel count of its own.
      return moxmediatypes::CreateMultichannelLayout(32);
    default:
      return {};
  }
}

namespace Utils {

bool CreateZelMediaSourceDescription(const Olm::InterfaceRef<Tn::IMedia>& media,
                                     ZelMediaSourceDescription& out) {
  if (!media) return false;
  // Tested before the media info is fetched, so a placeholder succeeds whether or not it has one.
  if (media->IsNullMedia()) {
    out = ZelMediaSourceDescription();
    return true;
  }
  Olm::InterfaceRef<Tn::IMediaInfo> info = media->GetMediaInfo();
  if (!info) return false;
  // Filled locally, so out changes only after every listed stream has been described.
  ZelMediaSourceDescription description;
  if (!DescribeStreamGroups(*media, *info, description)) return false;
  out = std::move(description);
  return true;
}

// Presents the sequence as one group with one video and one audio stream, both at index 0,
// whatever tracks it holds. Fields not set here keep their defaults.
bool CreateZelMediaSourceDescription(const Olm::InterfaceRef<Tn::ISequence>& sequence,
                                     ZelMediaSourceDescription& out) {
  ZelMediaSourceDescription description;
  description.mDuration = sequence->GetDuration();

  StreamGroupDescription group;
  sequence->GetName(group.mTitle);
  group.mAudioIndex = 0;
  group.mVideoIndex = 0;
  description.mStreamGroups.push_back(std::move(group));

  VideoStreamDescription video;
  const Kw::Rect rect = sequence->GetVideoFrameRect();
  video.mVideoFrameRect = {rect.left, rect.top, rect.right, rect.bottom};
  video.mFieldType = sequence->GetFieldType();
  video.mPixelAspectRatio = sequence->GetPixelAspectRatio();
  video.mVideoFrameRate = sequence->GetVideoFrameRate();
  description.mVideoStreams.push_back(std::move(video));

  AudioStreamDescription audio;
  audio.mAudioFrameRate = sequence->GetAudioFrameRate();
  audio.mAudioChannelLayout = CreateChannelLayout(sequence->GetAudioChannelCode());
  auto sampled = Olm::InterfaceRef<Tn::IAudioTrackGroup>::QueryFrom(
      sequence->GetTrackGroup(Kw::kMediaType_Audio));
  // The field is signed, so kUnknownSampleType is stored as -1. Casting it back to uint32_t gives
  // 0xFFFFFFFF again.
  audio.mAudioSampleType =
      static_cast<int32_t>(sampled ? sampled->GetAudioSampleType() : kUnknownSampleType);
  description.mAudioStreams.push_back(std::move(audio));

  out = std::move(description);
  return true;
}

bool CreateZelMediaSourceDescription(const Olm::InterfaceRef<Tn::IMasterClip>& clip,
                                     ZelMediaSourceDescription& out) {
  // Media wins over sequence. Once a media is found its result is final, and a failure there does
  // not fall through to the sequence.
  if (Olm::InterfaceRef<Tn::IMedia> media = Tn::MasterClipUtils::GetMedia(clip, 0))
    return CreateZelMediaSourceDescription(media, out);
  if (Tn::MasterClipUtils::GetContentType(clip) == Tn::kMasterClipContent_Sequence)
    return CreateZelMediaSourceDescription(Tn::MasterClipUtils::GetSequence(clip), out);
  return false;
}

// Every call starts with an empty path, and the recursion adds each sequence clip as it enters it.
bool IsMasterClipOnline(const Olm::InterfaceRef<Tn::IMasterClip>& clip) {
  ClipPath path;
  return IsClipOnline(clip, path);
}

}  // namespace Utils

}  // namespace ZelMedia
