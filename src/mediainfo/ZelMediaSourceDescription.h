#pragma once
// The description of an asset's streams: what the side that knows the asset
// hands to the side that plays it, as a record and as JSON text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Export.h"
#include "cluster/WireEncoding.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelMedia {

// A stream-group index that names no stream.
inline constexpr uint64_t kStreamIndex_None = ~uint64_t(0);

struct StreamGroupDescription {
  std::u16string mTitle;
  uint64_t mAudioIndex = 0;
  uint64_t mVideoIndex = 0;
  friend bool operator==(const StreamGroupDescription&, const StreamGroupDescription&) = default;
};

struct VideoFrameRect {
  int32_t mLeft = 0;
  int32_t mTop = 0;
  int32_t mRight = 0;
  int32_t mBottom = 0;
  friend bool operator==(const VideoFrameRect&, const VideoFrameRect&) = default;
};

// The fourth byte is never written, so it reads back as 0.
struct AlphaMatteColor {
  uint8_t mRed = 0;
  uint8_t mGreen = 0;
  uint8_t mBlue = 0;
  uint8_t mReserved = 0;
  friend bool operator==(const AlphaMatteColor&, const AlphaMatteColor&) = default;
};

struct VideoStreamDescription {
  VideoFrameRect mVideoFrameRect;
  int32_t mFieldType = 4;
  moxmediatypes::PixelAspectRatio mPixelAspectRatio;
  moxmediatypes::FrameRate mVideoFrameRate;
  uint32_t mFrameAlphaType = 0;
  bool mIsFrameAlphaInverted = false;
  bool mIsFrameAlphaIgnored = false;
  int32_t mPulldownCadence = 0;
  bool mCanRemovePulldown = false;
  bool mIsStill = false;
  bool mIsContinuousTime = false;
  bool mIsNumberedStills = false;
  uint32_t mCodecType = 0;
  bool mPARUncertain = false;
  bool mAlphaInfoUncertain = false;
  AlphaMatteColor mOriginalAlphaMatteColor;
  bool mFieldTypeUncertain = false;
  bool mHasFields = false;
  std::u16string mVideoCodecDescription;
  moxmediatypes::TickTime mPosterFrameTime = moxmediatypes::kTime_Zero;
  friend bool operator==(const VideoStreamDescription&, const VideoStreamDescription&) = default;
};

struct AudioStreamDescription {
  moxmediatypes::FrameRate mAudioFrameRate;
  std::vector<moxmediatypes::AudioChannelDescription> mAudioChannelLayout;
  int32_t mAudioSampleType = 0;
  friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

struct ZelMediaSourceDescription {
  std::vector<StreamGroupDescription> mStreamGroups;
  std::vector<VideoStreamDescription> mVideoStreams;
  std::vector<AudioStreamDescription> mAudioStreams;
  std::u16string mMediaFilePath;
  moxmediatypes::TickTime mDuration = moxmediatypes::kTime_Zero;
  friend bool operator==(const ZelMediaSourceDescription&,
                         const ZelMediaSourceDescription&) = default;
};

ZELMEDIA_EXPORT moxcore::serialization::VariantPtr SerializeZelMediaSourceDescription(
    const ZelMediaSourceDescription& description);
// Raises boost::bad_any_cast when the value or any member has the wrong kind.
ZELMEDIA_EXPORT ZelMediaSourceDescription
DeserializeZelMediaSourceDescription(const moxcore::serialization::Variant& object);

// The text a stored project holds. Never raises: a text that does not parse
// or holds a wrong kind anywhere gives the default description, never part of
// a record.
ZELMEDIA_EXPORT ZelMediaSourceDescription ReadZelMediaSourceDescriptionJSON(std::string_view utf8);

}  // namespace ZelMedia

namespace ZelMediaProtocol {

// Lets the text-form templates serve the description:
// ToSerializerWrappedJSON(description) and FromSerializerWrappedJSON(text, out),
// which raise only the parse error and boost::bad_any_cast.
template <>
struct VariantTraits<ZelMedia::StreamGroupDescription> {
  static VariantPtr ToVariant(const ZelMedia::StreamGroupDescription& v);
  static void FromVariant(const Variant& v, ZelMedia::StreamGroupDescription& out);
};
template <>
struct VariantTraits<ZelMedia::VideoStreamDescription> {
  static VariantPtr ToVariant(const ZelMedia::VideoStreamDescription& v);
  static void FromVariant(const Variant& v, ZelMedia::VideoStreamDescription& out);
};
template <>
struct VariantTraits<ZelMedia::AudioStreamDescription> {
  static VariantPtr ToVariant(const ZelMedia::AudioStreamDescription& v);
  static void FromVariant(const Variant& v, ZelMedia::AudioStreamDescription& out);
};
template <>
struct VariantTraits<ZelMedia::ZelMediaSourceDescription> {
  static VariantPtr ToVariant(const ZelMedia::ZelMediaSourceDescription& v) {
    return ZelMedia::SerializeZelMediaSourceDescription(v);
  }
  static void FromVariant(const Variant& v, ZelMedia::ZelMediaSourceDescription& out) {
    out = ZelMedia::DeserializeZelMediaSourceDescription(v);
  }
};

}  // namespace ZelMediaProtocol

namespace ZelMedia {
using ZelMediaProtocol::FromSerializerWrappedJSON;
using ZelMediaProtocol::ToSerializerWrappedJSON;
}  // namespace ZelMedia
