/*
 * Checks how a media source description is written to JSON and read back, through two readers that
 * differ in how they fail. The strict one lets its exceptions through, while the other turns a
 * failure into an empty description. Hand-made descriptions pin the written text as well as the
 * round trip, and broken variants of one complete text show which error each mistake raises.
 * Random descriptions then cover combinations of extreme values.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>

#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/utility/UTF.h"

using namespace ZelMedia;
using moxmediatypes::AudioChannelDescription;
using moxmediatypes::FrameRate;
using moxmediatypes::PixelAspectRatio;
using moxmediatypes::TickTime;

namespace {

// Lets the reader's exceptions reach the test, which is how the malformed cases tell a parse error
// from a wrong type.
ZelMediaSourceDescription ReadStrict(const std::string& text) {
  ZelMediaSourceDescription d;
  FromSerializerWrappedJSON(std::string_view(text), d);
  return d;
}

// Leaves mFieldType at its default of 4. An absent field type reads as 0, so a writer that dropped
// the member would fail the comparison.
VideoStreamDescription Video(int32_t left = 0, int32_t top = 0, int32_t right = 1920,
                             int32_t bottom = 1080) {
  VideoStreamDescription v;
  v.mVideoFrameRect = {left, top, right, bottom};
  v.mPixelAspectRatio = PixelAspectRatio(10, 11);
  v.mVideoFrameRate = FrameRate::Create(400400);
  v.mFrameAlphaType = 2;
  v.mIsFrameAlphaInverted = true;
  v.mCodecType = 0x61766331;
  v.mHasFields = true;
  v.mVideoCodecDescription = u"H.264";
  v.mPosterFrameTime = TickTime::TicksToTime(12345);
  return v;
}

// Labels count up from 100, so Audio(6) has 100 to 105 and a lost or reordered channel makes the
// descriptions unequal.
AudioStreamDescription Audio(int channels = 2) {
  AudioStreamDescription a;
  a.mAudioFrameRate = FrameRate::Create(5292);
  for (int i = 0; i < channels; ++i) a.mAudioChannelLayout.push_back({100 + i});
  a.mAudioSampleType = 3;
  return a;
}

// A description whose every part is set, for texts that break one member.
const char* const kComplete = R"({
  "mStreamGroups": [{"mTitle": "Main", "mVideoIndex": 0, "mAudioIndex": 0}],
  "mVideoStreams": [{"mFieldType": 1, "mIsStill": false, "mCodecType": 7,
                     "mVideoFrameRect": {"mLeft": 0, "mTop": 0, "mRight": 8, "mBottom": 8}}],
  "mAudioStreams": [{"mAudioSampleType": 1, "mAudioChannelLayout": [{"channellabel": 1}]}],
  "mDuration": {"ticks": 900},
  "mMediaFilePath": "/media/a.mov"})";

// Changes the first match only, and `from` must repeat the spacing of the text exactly. A missing
// match is recorded as a failure and the text comes back unchanged. EXPECT is used because a fatal
// assertion cannot stand in a function that returns a value.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Equality after a round trip would also hold if writer and reader shared the same mistake, so
// each case names a piece of text that the output must contain. Members appear in alphabetical
// order, for example mBottom, mLeft, mRight, mTop, and the longer pieces depend on it.
TEST(ZelMediaSourceDescription, WrittenDescriptionsReadBackEqual) {
  ZelMediaSourceDescription audioOnly;
  // A group lists its title, then the audio index, then the video index. Here audio stream 0 is
  // used and the video index is "none", which is written as the largest unsigned 64-bit number,
  // 18446744073709551615.
  audioOnly.mStreamGroups = {{u"Audio only", 0, kStreamIndex_None}};
  audioOnly.mAudioStreams = {Audio()};

  ZelMediaSourceDescription offset;
  offset.mVideoStreams = {Video(-10, -20, 1910, 1060)};
  offset.mStreamGroups = {{u"", kStreamIndex_None, 0}};

  ZelMediaSourceDescription pulldown;
  pulldown.mVideoStreams = {Video()};
  // Negative codes are widened to 64 bits and written unsigned: -5 becomes 2^64 - 5, which is
  // 18446744073709551611.
  pulldown.mVideoStreams[0].mPulldownCadence = -5;

  ZelMediaSourceDescription international;
  international.mVideoStreams = {Video()};
  // Mixes characters that take two, three and four bytes in UTF-8. The last one is a surrogate
  // pair in UTF-16.
  international.mVideoStreams[0].mVideoCodecDescription = u"Kodek \u00e9\u65e5\u672c \U0001F3AC";
  international.mStreamGroups = {{u"T\u00edtulo \u6587", kStreamIndex_None, 0}};
  international.mMediaFilePath = u"/m\u00e9dia/\u6587.mov";
  international.mDuration = TickTime::TicksToTime(-1);

  ZelMediaSourceDescription threeStreams;
  threeStreams.mVideoStreams = {Video(), Video(0, 0, 720, 576)};
  threeStreams.mAudioStreams = {Audio(6)};
  // Both groups share audio stream 0 and differ in their video stream, 0 and 1.
  threeStreams.mStreamGroups = {{u"A", 0, 0}, {u"B", 0, 1}};
  threeStreams.mDuration = TickTime::TicksToTime(std::numeric_limits<int64_t>::max());

  struct Case {
    const char* what;
    ZelMediaSourceDescription description;
    const char* textHolds;
  } cases[] = {
      {"empty",
       {},
       R"({"mAudioStreams":[],"mDuration":{"ticks":0},"mMediaFilePath":"","mStreamGroups":[],)"
       R"("mVideoStreams":[]})"},
      {"group without video", audioOnly, R"("mVideoIndex":18446744073709551615)"},
      {"negative rectangle", offset,
       R"("mVideoFrameRect":{"mBottom":1060,"mLeft":-10,"mRight":1910,"mTop":-20})"},
      {"negative pulldown code", pulldown, R"("mPulldownCadence":18446744073709551611)"},
      {"non-ASCII texts", international, "\"mTitle\":\"T\xC3\xADtulo \xE6\x96\x87\""},
      {"two groups over three streams", threeStreams, R"("mTitle":"B")"},
  };
  for (const auto& c : cases) {
    const std::string text = ToSerializerWrappedJSON(c.description);
    EXPECT_NE(text.find(c.textHolds), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(ReadStrict(text), c.description) << c.what << ": " << text;
    // The forgiving reader has to agree with the strict one on valid text. If it failed silently
    // it would return the empty description, which the non-empty cases would catch.
    EXPECT_EQ(ReadZelMediaSourceDescriptionJSON(text), c.description) << c.what;
  }
}

TEST(ZelMediaSourceDescription, MatteColourLosesOnlyItsFourthByte) {
  ZelMediaSourceDescription d;
  d.mVideoStreams = {Video()};
  // Red, green, blue and a fourth byte that is never written. The 99 is there to show up as a
  // difference after reading back.
  d.mVideoStreams[0].mOriginalAlphaMatteColor = {1, 2, 255, 99};
  const std::string text = ToSerializerWrappedJSON(d);
  EXPECT_NE(text.find(R"("mOriginalAlphaMatteColor":{"mBlue":255,"mGreen":2,"mRed":1})"),
            std::string::npos)
      << text;
  ZelMediaSourceDescription back = ReadStrict(text);
  EXPECT_NE(back, d) << "the fourth byte takes part in ==";
  // With the fourth byte set to 0, as it reads back, the two are equal, so nothing else was lost.
  d.mVideoStreams[0].mOriginalAlphaMatteColor.mReserved = 0;
  EXPECT_EQ(back, d);
}

// Fixes what the reader makes of wrapped, sparse and out-of-range input that is still valid.
// Absent members take a value instead of raising an error, and integers too large for their field
// are cut down to its width.
TEST(ZelMediaSourceDescription, ReadingRules) {
  const ZelMediaSourceDescription complete = ReadStrict(kComplete);
  ASSERT_EQ(complete.mStreamGroups.size(), 1u);
  EXPECT_EQ(complete.mMediaFilePath, u"/media/a.mov");

  EXPECT_EQ(ReadStrict(std::string(R"({"SerializerWrappedObject":)") + kComplete + "}"), complete);

  // Written by another writer: no field type, no rates, no poster time.
  const auto sparse = ReadStrict(R"({"mVideoStreams": [{"mIsStill": true}],
                                     "mAudioStreams": [{}]})");
  ASSERT_EQ(sparse.mVideoStreams.size(), 1u);
  const auto& v = sparse.mVideoStreams[0];
  EXPECT_EQ(v.mFieldType, 0) << "an absent field type reads 0, not the default 4";
  EXPECT_TRUE(v.mIsStill);
  EXPECT_EQ(v.mPixelAspectRatio, PixelAspectRatio());
  EXPECT_EQ(v.mVideoFrameRate, FrameRate());
  EXPECT_EQ(v.mVideoFrameRect, VideoFrameRect());
  EXPECT_EQ(v.mPosterFrameTime, TickTime());
  EXPECT_EQ(sparse.mAudioStreams.at(0).mAudioFrameRate, FrameRate());
  EXPECT_TRUE(sparse.mStreamGroups.empty());
  EXPECT_EQ(sparse.mDuration, TickTime());

  // The removed text includes the trailing comma, so what remains is valid JSON. Losing one member
  // must leave the others as they were.
  const auto noGroups = ReadStrict(
      Replace(kComplete,
              R"("mStreamGroups": [{"mTitle": "Main", "mVideoIndex": 0, "mAudioIndex": 0}],)", ""));
  EXPECT_TRUE(noGroups.mStreamGroups.empty());
  EXPECT_EQ(noGroups.mVideoStreams, complete.mVideoStreams);
  EXPECT_EQ(noGroups.mAudioStreams, complete.mAudioStreams);
  EXPECT_EQ(noGroups.mDuration, TickTime::TicksToTime(900));

  const auto red =
      ReadStrict(R"({"mVideoStreams": [{"mOriginalAlphaMatteColor": {"mRed": 300}}]})");
  // A colour part keeps its low eight bits: 300 - 256 = 44. The absent green and blue read as 0.
  EXPECT_EQ(red.mVideoStreams.at(0).mOriginalAlphaMatteColor, (AlphaMatteColor{44, 0, 0, 0}));

  // Either integer kind: the signed -1 is the "none" index; 32-bit fields keep their low bits.
  const auto kinds = ReadStrict(R"({"mStreamGroups": [{"mVideoIndex": -1}],
      "mVideoStreams": [{"mPulldownCadence": -3, "mCodecType": 4294967297, "mFieldType": 4294967295,
                         "mPixelAspectRatio": {"numerator": 4294967306}}],
      "mAudioStreams": [{"mAudioChannelLayout": [{"channellabel": 18446744073709551615}]}]})");
  EXPECT_EQ(kinds.mStreamGroups.at(0).mVideoIndex, kStreamIndex_None);
  EXPECT_EQ(kinds.mStreamGroups.at(0).mAudioIndex, 0u) << "an absent index is the first stream";
  EXPECT_EQ(kinds.mVideoStreams.at(0).mPulldownCadence, -3);
  // 4294967297 is 2^32 + 1, so the low 32 bits leave 1. In the same way 4294967295 has 32 one bits
  // and reads as -1 in the signed field type, and the numerator 4294967306 is 2^32 + 10 and leaves
  // 10.
  EXPECT_EQ(kinds.mVideoStreams.at(0).mCodecType, 1u);
  EXPECT_EQ(kinds.mVideoStreams.at(0).mFieldType, -1);
  // The ratio object is present but has no denominator, which reads as 0. Where the ratio is
  // absent altogether, as in the sparse text above, the result is the default ratio.
  EXPECT_EQ(kinds.mVideoStreams.at(0).mPixelAspectRatio, PixelAspectRatio(10, 0));
  EXPECT_EQ(kinds.mAudioStreams.at(0).mAudioChannelLayout,
            std::vector<AudioChannelDescription>{{-1}});
}

TEST(ZelMediaSourceDescription, MalformedTextsGiveTheEmptyDescription) {
  // Well-formed JSON with 100 nested arrays, so nothing but the depth can be the reason for
  // rejecting it. The valid file path in front must not survive into the result either.
  std::string deep = "{\"mMediaFilePath\":\"x\",\"n\":";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  // kParse stands for text that the parser rejects, kCast for valid JSON whose value has the wrong
  // type for its member.
  enum Error { kParse, kCast };
  // Rows built with Replace damage a single spot of the complete text, so the error can be traced
  // to that spot. The types are strict: 3.0 is refused for an integer although it has no fraction,
  // and 1 is refused for a boolean.
  struct Case {
    const char* what;
    std::string text;
    Error error;
  } cases[] = {
      {"boolean as integer", Replace(kComplete, R"("mIsStill": false)", R"("mIsStill": 1)"), kCast},
      {"title as integer", Replace(kComplete, R"("mTitle": "Main")", R"("mTitle": 5)"), kCast},
      {"groups as object",
       Replace(kComplete, R"([{"mTitle": "Main", "mVideoIndex": 0, "mAudioIndex": 0}])", "{}"),
       kCast},
      {"real for integer", Replace(kComplete, R"("mCodecType": 7)", R"("mCodecType": 3.0)"), kCast},
      {"null for object",
       Replace(kComplete, R"({"mLeft": 0, "mTop": 0, "mRight": 8, "mBottom": 8})", "null"), kCast},
      {"array element not an object",
       Replace(kComplete, R"([{"channellabel": 1}])", R"([{"channellabel": 1}, 2])"), kCast},
      {"duration as text", Replace(kComplete, R"({"ticks": 900})", R"("900")"), kCast},
      {"not JSON", "mStreamGroups", kParse},
      {"empty text", "", kParse},
      {"array root", "[]", kCast},
      {"invalid UTF-8", Replace(kComplete, "/media/a.mov", "/media/\xC3\x28.mov"), kParse},
      {"nesting beyond the limit", deep, kParse},
  };
  for (const auto& c : cases) {
    // One wrong member discards the whole description, including the members that were readable.
    EXPECT_EQ(ReadZelMediaSourceDescriptionJSON(c.text), ZelMediaSourceDescription()) << c.what;
    // Both error types are caught separately and compared with the expected one. An exception of
    // another type leaves the test body and fails the test.
    try {
      ReadStrict(c.text);
      ADD_FAILURE() << c.what << ": read without an error";
    } catch (const moxcore::serialization::ParseError&) {
      EXPECT_EQ(c.error, kParse) << c.what;
    } catch (const boost::bad_any_cast&) {
      EXPECT_EQ(c.error, kCast) << c.what;
    }
  }
}

// The fixed seed repeats the same draws on each run, so the round number printed on failure leads
// back to the same description.
TEST(ZelMediaSourceDescription, RandomDescriptionsSurviveWriteAndRead) {
  std::mt19937_64 rng(0x5EED2101);
  auto pick = [&](std::initializer_list<uint64_t> extremes) {
    // Half the draws from the edges of the range, half anywhere in it.
    if (rng() % 2) return *(extremes.begin() + rng() % extremes.size());
    return uint64_t(rng());
  };
  // Values on both sides of the signed and unsigned 32-bit limits and of the signed 64-bit limit,
  // plus the two ends of the unsigned range.
  const std::initializer_list<uint64_t> edges = {0,
                                                 1,
                                                 0x7FFFFFFFull,
                                                 0x80000000ull,
                                                 0xFFFFFFFFull,
                                                 0x7FFFFFFFFFFFFFFFull,
                                                 0x8000000000000000ull,
                                                 ~0ull};
  // The casts keep the low bits, so one list serves all widths: 0x80000000 turns into the smallest
  // int32_t, and 0xFFFFFFFF into -1.
  auto i32 = [&] { return static_cast<int32_t>(pick(edges)); };
  auto u32 = [&] { return static_cast<uint32_t>(pick(edges)); };
  auto i64 = [&] { return static_cast<int64_t>(pick(edges)); };
  auto flag = [&] { return rng() % 2 == 1; };
  // Builds up to five random code points and encodes them as UTF-16 by hand; the result may be
  // empty.
  auto text = [&] {
    std::u32string code;
    for (size_t n = rng() % 6; n > 0; --n) {
      char32_t c = static_cast<char32_t>(rng() % 0x110000);
      // A lone surrogate is not a character and has no valid UTF-8 form, so it could not survive
      // the round trip. The quote put in its place gives the JSON escaping some work.
      if (c >= 0xD800 && c <= 0xDFFF) c = u'"';
      code.push_back(c);
    }
    std::u16string out;
    for (char32_t c : code) {
      if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
      } else {
        // Splits the 20 bits above 0x10000 into two halves. For U+1F3AC the rest is 0xF3AC: its
        // upper ten bits, 0x3C, give 0xD83C and its lower ten, 0x3AC, give 0xDFAC.
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      }
    }
    return out;
  };

  for (int round = 0; round < 300; ++round) {
    ZelMediaSourceDescription d;
    // Between zero and three groups. Their indices are drawn without regard to the streams added
    // below, so reading must accept an index that points at no stream.
    for (size_t n = rng() % 4; n > 0; --n)
      d.mStreamGroups.push_back({text(), pick(edges), pick(edges)});
    for (size_t n = rng() % 4; n > 0; --n) {
      VideoStreamDescription v;
      v.mVideoFrameRect = {i32(), i32(), i32(), i32()};
      v.mFieldType = i32();
      v.mPixelAspectRatio = PixelAspectRatio(u32(), u32());
      v.mVideoFrameRate = FrameRate::Create(i64());
      v.mFrameAlphaType = u32();
      v.mIsFrameAlphaInverted = flag();
      v.mIsFrameAlphaIgnored = flag();
      v.mPulldownCadence = i32();
      v.mCanRemovePulldown = flag();
      v.mIsStill = flag();
      v.mIsContinuousTime = flag();
      v.mIsNumberedStills = flag();
      v.mCodecType = u32();
      v.mPARUncertain = flag();
      v.mAlphaInfoUncertain = flag();
      // The fourth byte stays 0 because it is not written; a random one would make the comparison
      // fail.
      v.mOriginalAlphaMatteColor = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
      v.mFieldTypeUncertain = flag();
      v.mHasFields = flag();
      v.mVideoCodecDescription = text();
      v.mPosterFrameTime = TickTime::TicksToTime(i64());
      d.mVideoStreams.push_back(v);
    }
    for (size_t n = rng() % 4; n > 0; --n) {
      AudioStreamDescription a;
      a.mAudioFrameRate = FrameRate::Create(i64());
      // Between zero and eight channels, so an empty layout is covered too.
      for (size_t c = rng() % 9; c > 0; --c) a.mAudioChannelLayout.push_back({i32()});
      a.mAudioSampleType = i32();
      d.mAudioStreams.push_back(a);
    }
    d.mMediaFilePath = text();
    d.mDuration = TickTime::TicksToTime(i64());

    const std::string written = ToSerializerWrappedJSON(d);
    // Stops at the first failing round, whose text is printed in full. A read error would show up
    // here as an empty description that differs from `d`.
    ASSERT_EQ(ReadZelMediaSourceDescriptionJSON(written), d)
        << "round " << round << ": " << written;
  }
}
