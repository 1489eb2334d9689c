/*
 * Converts the stream description records to variant objects and back, member by member, under the
 * names of the record fields. The description's own functions handle whole vectors, whose elements
 * pass through the VariantTraits defined here, and the video stream adds nested objects for its
 * rectangle and matte colour. Errors of kind travel up as exceptions through all of these until
 * ReadZelMediaSourceDescriptionJSON, which turns them into a default description. A new record
 * field needs a line in both directions, or it is lost on the round trip.
 */
#include "mediainfo/ZelMediaSourceDescription.h"

#include <utility>

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;
using ZelMedia::AlphaMatteColor;
using ZelMedia::AudioStreamDescription;
using ZelMedia::StreamGroupDescription;
using ZelMedia::VideoFrameRect;
using ZelMedia::VideoStreamDescription;

namespace {

VariantPtr RectToVariant(const VideoFrameRect& r) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "mLeft", r.mLeft);
  AddToObject(o, "mTop", r.mTop);
  AddToObject(o, "mRight", r.mRight);
  AddToObject(o, "mBottom", r.mBottom);
  return o;
}

// An absent rectangle reads as all zeros, not as the record's default.
VideoFrameRect GetRectInObject(ObjectRef object, const std::string& key) {
  VideoFrameRect r;
  VariantPtr member = ms::GetVariantInObject(object.Get(), key);
  // Absence is no error here, but a member that is present with the wrong kind still throws from
  // the reads below.
  if (!member) return r;
  ObjectRef o(member);
  GetInObject(o, "mLeft", r.mLeft);
  GetInObject(o, "mTop", r.mTop);
  GetInObject(o, "mRight", r.mRight);
  GetInObject(o, "mBottom", r.mBottom);
  return r;
}

// The channels are widened to uint64_t because GetMatteInObject reads them back as that type.
// mReserved takes part in the record's comparison, so a colour with a nonzero mReserved does not
// compare equal to its copy after a round trip.
VariantPtr MatteToVariant(const AlphaMatteColor& c) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "mRed", uint64_t(c.mRed));
  AddToObject(o, "mGreen", uint64_t(c.mGreen));
  AddToObject(o, "mBlue", uint64_t(c.mBlue));
  return o;
}

AlphaMatteColor GetMatteInObject(ObjectRef object, const std::string& key) {
  AlphaMatteColor c;
  VariantPtr member = ms::GetVariantInObject(object.Get(), key);
  if (!member) return c;
  ObjectRef o(member);
  // The cast keeps the low eight bits of the stored number: 255 stays 255, while 256 reads as 0
  // and 300 as 44.
  c.mRed = static_cast<uint8_t>(GetUInt64InObject(o, "mRed"));
  c.mGreen = static_cast<uint8_t>(GetUInt64InObject(o, "mGreen"));
  c.mBlue = static_cast<uint8_t>(GetUInt64InObject(o, "mBlue"));
  return c;
}

}  // namespace

VariantPtr VariantTraits<StreamGroupDescription>::ToVariant(const StreamGroupDescription& v) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "mTitle", v.mTitle);
  // kStreamIndex_None gets no special case. It goes out as the number 18446744073709551615, so
  // both directions have to keep the full unsigned 64-bit range.
  AddToObject(o, "mVideoIndex", v.mVideoIndex);
  AddToObject(o, "mAudioIndex", v.mAudioIndex);
  return o;
}

void VariantTraits<StreamGroupDescription>::FromVariant(const Variant& v,
                                                        StreamGroupDescription& out) {
  ObjectRef o(v);
  // Starting from a fresh record means that nothing out held before survives, and that a throw on
  // a later member leaves out as it was. The video and audio readers below keep to the same
  // pattern.
  StreamGroupDescription g;
  GetInObject(o, "mTitle", g.mTitle);
  GetInObject(o, "mVideoIndex", g.mVideoIndex);
  GetInObject(o, "mAudioIndex", g.mAudioIndex);
  out = std::move(g);
}

VariantPtr VariantTraits<VideoStreamDescription>::ToVariant(const VideoStreamDescription& v) {
  VariantPtr o = ms::MakeObject();
  // RectToVariant already returns a variant, so ms::AddToObject stores it directly, while the
  // unqualified AddToObject takes a typed value and converts it. The matte colour below follows
  // the same route.
  ms::AddToObject(o, "mVideoFrameRect", RectToVariant(v.mVideoFrameRect));
  AddToObject(o, "mFieldType", v.mFieldType);
  AddToObject(o, "mPixelAspectRatio", v.mPixelAspectRatio);
  AddToObject(o, "mVideoFrameRate", v.mVideoFrameRate);
  AddToObject(o, "mFrameAlphaType", v.mFrameAlphaType);
  AddToObject(o, "mIsFrameAlphaInverted", v.mIsFrameAlphaInverted);
  AddToObject(o, "mIsFrameAlphaIgnored", v.mIsFrameAlphaIgnored);
  // The cadence is an int32_t in the record like mFieldType, but it is written through the enum
  // form. FromVariant reads both with the plain GetInObject, so the enum form must stay readable
  // as an integer.
  AddEnumToObject(o, "mPulldownCadence", v.mPulldownCadence);
  AddToObject(o, "mCanRemovePulldown", v.mCanRemovePulldown);
  AddToObject(o, "mIsStill", v.mIsStill);
  AddToObject(o, "mIsContinuousTime", v.mIsContinuousTime);
  AddToObject(o, "mIsNumberedStills", v.mIsNumberedStills);
  AddToObject(o, "mCodecType", v.mCodecType);
  AddToObject(o, "mPARUncertain", v.mPARUncertain);
  AddToObject(o, "mAlphaInfoUncertain", v.mAlphaInfoUncertain);
  ms::AddToObject(o, "mOriginalAlphaMatteColor", MatteToVariant(v.mOriginalAlphaMatteColor));
  AddToObject(o, "mFieldTypeUncertain", v.mFieldTypeUncertain);
  AddToObject(o, "mHasFields", v.mHasFields);
  AddToObject(o, "mVideoCodecDescription", v.mVideoCodecDescription);
  AddToObject(o, "mPosterFrameTime", v.mPosterFrameTime);
  return o;
}

void VariantTraits<VideoStreamDescription>::FromVariant(const Variant& v,
                                                        VideoStreamDescription& out) {
  ObjectRef o(v);
  VideoStreamDescription s;
  s.mVideoFrameRect = GetRectInObject(o, "mVideoFrameRect");
  // Unconditional: a stream written without it reads 0, not the default 4.
  GetInObject(o, "mFieldType", s.mFieldType);
  // The ratio and the rate use the optional reader, unlike the members around them, whose
  // unconditional read replaces the record's default even when the member is absent.
  GetOptionalInObject(o, "mPixelAspectRatio", s.mPixelAspectRatio);
  GetOptionalInObject(o, "mVideoFrameRate", s.mVideoFrameRate);
  GetInObject(o, "mFrameAlphaType", s.mFrameAlphaType);
  GetInObject(o, "mIsFrameAlphaInverted", s.mIsFrameAlphaInverted);
  GetInObject(o, "mIsFrameAlphaIgnored", s.mIsFrameAlphaIgnored);
  GetInObject(o, "mPulldownCadence", s.mPulldownCadence);
  GetInObject(o, "mCanRemovePulldown", s.mCanRemovePulldown);
  GetInObject(o, "mIsStill", s.mIsStill);
  GetInObject(o, "mIsContinuousTime", s.mIsContinuousTime);
  GetInObject(o, "mIsNumberedStills", s.mIsNumberedStills);
  GetInObject(o, "mCodecType", s.mCodecType);
  GetInObject(o, "mPARUncertain", s.mPARUncertain);
  GetInObject(o, "mAlphaInfoUncertain", s.mAlphaInfoUncertain);
  s.mOriginalAlphaMatteColor = GetMatteInObject(o, "mOriginalAlphaMatteColor");
  GetInObject(o, "mFieldTypeUncertain", s.mFieldTypeUncertain);
  GetInObject(o, "mHasFields", s.mHasFields);
  GetInObject(o, "mVideoCodecDescription", s.mVideoCodecDescription);
  GetInObject(o, "mPosterFrameTime", s.mPosterFrameTime);
  out = std::move(s);
}

VariantPtr VariantTraits<AudioStreamDescription>::ToVariant(const AudioStreamDescription& v) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "mAudioFrameRate", v.mAudioFrameRate);
  AddToObject(o, "mAudioChannelLayout", v.mAudioChannelLayout);
  AddToObject(o, "mAudioSampleType", v.mAudioSampleType);
  return o;
}

void VariantTraits<AudioStreamDescription>::FromVariant(const Variant& v,
                                                        AudioStreamDescription& out) {
  ObjectRef o(v);
  AudioStreamDescription s;
  // Optional like the frame rate of a video stream; the layout and the sample type are read
  // unconditionally.
  GetOptionalInObject(o, "mAudioFrameRate", s.mAudioFrameRate);
  GetInObject(o, "mAudioChannelLayout", s.mAudioChannelLayout);
  GetInObject(o, "mAudioSampleType", s.mAudioSampleType);
  out = std::move(s);
}

}  // namespace ZelMediaProtocol

namespace ZelMedia {

namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;

// The indexes in the stream groups are written as they stand and are not compared with the stream
// lists. Code that drops or reorders streams therefore has to adjust mVideoIndex and mAudioIndex
// before it calls this.
ms::VariantPtr SerializeZelMediaSourceDescription(const ZelMediaSourceDescription& description) {
  ms::VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "mStreamGroups", description.mStreamGroups);
  zp::AddToObject(o, "mVideoStreams", description.mVideoStreams);
  zp::AddToObject(o, "mAudioStreams", description.mAudioStreams);
  zp::AddToObject(o, "mDuration", description.mDuration);
  zp::AddToObject(o, "mMediaFilePath", description.mMediaFilePath);
  return o;
}

ZelMediaSourceDescription DeserializeZelMediaSourceDescription(const ms::Variant& object) {
  zp::ObjectRef o(object);
  ZelMediaSourceDescription d;
  // Vector elements are converted one by one through the traits above, so a single bad element
  // fails the whole call. If the last audio stream holds text for mAudioSampleType, the groups and
  // video streams already read into d are discarded with it.
  zp::GetInObject(o, "mStreamGroups", d.mStreamGroups);
  zp::GetInObject(o, "mVideoStreams", d.mVideoStreams);
  zp::GetInObject(o, "mAudioStreams", d.mAudioStreams);
  zp::GetInObject(o, "mDuration", d.mDuration);
  zp::GetInObject(o, "mMediaFilePath", d.mMediaFilePath);
  return d;
}

ZelMediaSourceDescription ReadZelMediaSourceDescriptionJSON(std::string_view utf8) {
  ZelMediaSourceDescription result;
  try {
    // Parsing goes into a second record because FromSerializerWrappedJSON can throw. result is
    // assigned only after a complete read, so after a failure it still has empty vectors, an empty
    // path and a zero duration.
    ZelMediaSourceDescription read;
    zp::FromSerializerWrappedJSON(utf8, read);
    result = std::move(read);
  } catch (...) {
    // A stored project's text: whatever is wrong with it, the asset has no streams.
  }
  return result;
}

}  // namespace ZelMedia
