/*
 * Pins the exact JSON of the calls sent to a render node, each an object with a method name and a
 * params array. BuildCall turns its typed arguments into params in order, either returning the
 * call or filling a variable that is passed in. Most expectations compare whole strings, so key
 * order, number formats and the presence of default values are all part of what is checked. The
 * last tests cover reading a quality back and context values that JSON cannot express.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <limits>

#include "RecordTestSupport.h"
#include "cluster/RenderRequests.h"

using namespace ZelMediaProtocol;
using moxcore::utility::Guid;
using moxmediatypes::TickTime;
using RecordTest::Json;
using RecordTest::kGuidA;
using RecordTest::kGuidB;
using RecordTest::Parse;

namespace {

// Built during static initialization from GUIDs whose definitions precede them through the
// include. kSampleRequestJson uses both strings in turn, so it must stay below them.
const std::string A = kGuidA.AsUTF8String();
const std::string B = kGuidB.AsUTF8String();
const RenderableSourceIdentifier kAsset("p", "v", "a");

// Keep these values in step with kSampleRequestJson, which spells out the same request. The
// context is given as intent, ratio and rate, whereas the JSON lists rate before ratio.
ZelMediaRenderVideoFrameRequest SampleRequest() {
  return ZelMediaRenderVideoFrameRequest(
      kGuidA, kAsset, 1, TickTime::TicksToTime(400000), moxmediatypes::PixelFormat(0x41524742, 7),
      moxmediatypes::PixelAspectRatio(10, 11), -1, RenderVideoQuality(5, -1, 1920, 1080), kGuidB,
      -1000, pkRenderContext{3, 0.5, 1.0});
}

// The quality's compression of -1 appears as 18446744073709551615, its 64-bit unsigned form, while
// fieldtype -1 and priority -1000 keep their sign. Code that reads these values has to treat the
// two groups differently.
const std::string kSampleRequestJson =
    R"({"context":{"intent":3,"rate":1E0,"ratio":5E-1},"fieldtype":-1,"frameID":")" + B +
    R"(","id":")" + A +
    R"(","par":{"denominator":11,"numerator":10},"pixelformat":{"fourcc":1095911234,"properties":7},"priority":-1000,"quality":{"compression":18446744073709551615,"h":1080,"render":5,"w":1920},"source":{"asset":{"asset":"a","production":"p","version":"v"}},"streamgroup":1,"time":{"ticks":400000}})";

}  // namespace

TEST(RenderRequests, RenderVideoCallCarriesTheWholeRequest) {
  VariantPtr call;
  BuildCall<ZelMediaRenderVideoFrameRequest>(call, kZelMediaMarshalRequest_RenderVideo,
                                             &RenderVideo, SampleRequest());
  EXPECT_EQ(Json(call), R"({"method":"com.corvane.velmora.RenderVideo","params":[)" +
                            kSampleRequestJson + "]}");
  // A default request still writes all eleven keys and all four quality keys.
  auto params = moxcore::serialization::AsArray(*moxcore::serialization::GetVariantInObject(
      BuildCall(kZelMediaMarshalRequest_RenderVideo, &RenderVideo,
                ZelMediaRenderVideoFrameRequest()),
      "params"));
  // Stops the test before params[0] is touched if the array is empty.
  ASSERT_EQ(params.size(), 1u);
  const auto& object = moxcore::serialization::AsObject(*params[0]);
  EXPECT_EQ(object.size(), 11u);
  EXPECT_EQ(Json(object.at("quality")), R"({"compression":32,"h":0,"render":4,"w":0})");
  // The default intent is -1 and is written in the unsigned 64-bit form too.
  EXPECT_EQ(Json(object.at("context")),
            R"({"intent":18446744073709551615,"rate":0E0,"ratio":1E0})");
}

TEST(RenderRequests, RenderVideoExWrapsTheRequest) {
  ZelMediaRenderVideoFrameRequestEx ex(SampleRequest(), 0, TickTime::TicksToTime(800000));
  EXPECT_EQ(Json(BuildCall(kZelMediaMarshalRequest_RenderVideoEx, &RenderVideoEx, ex)),
            R"({"method":"com.corvane.velmora.RenderVideoEx","params":[{"client":0,"request":)" +
                kSampleRequestJson + R"(,"timeEnd":{"ticks":800000}}]})");
  // Made from (request, client): the default end time; a negative client is an enumeration.
  ZelMediaRenderVideoFrameRequestEx shortForm(SampleRequest(), 0xFFFFFFFFu);
  EXPECT_EQ(shortForm.timeEnd, TickTime());
  EXPECT_EQ(Json(moxcore::serialization::GetVariantInObject(ToVariant(shortForm), "client")),
            "18446744073709551615");
}

TEST(RenderRequests, PrefetchAudioWritesTheBlockMapInIndexOrder) {
  ZelMediaPrefetchAudioRequest r;
  r.source = RenderableSourceIdentifier("L", Kw::BinaryData(), 2);
  r.rate = moxmediatypes::FrameRate::Create(208);
  // Index 3 goes in before index 1, so the order in the JSON must come from the map's sorting and
  // not from insertion.
  r.blockMap[3] = ZelMediaAudioBlock(TickTime::TicksToTime(300), kGuidB);
  r.blockMap[1] = ZelMediaAudioBlock(TickTime::TicksToTime(100), kGuidA);
  r.samplesPerBuffer = 48000;
  r.id = kGuidA;
  r.streamgroup = 2;
  r.priority = 5000;
  EXPECT_EQ(
      Json(BuildCall(kZelMediaMarshalRequest_PrefetchAudio, &PrefetchAudio, r)),
      R"({"method":"com.corvane.velmora.PrefetchAudio","params":[{"blockMap":[[1,{"id":")" + A +
          R"(","time":{"ticks":100}}],[3,{"id":")" + B +
          R"(","time":{"ticks":300}}]],"channelLayout":[],"id":")" + A +
          R"(","priority":5000,"rate":{"ticksperframe":208},"samplesPerBuffer":48000,"source":{"locator":"L","streamGroup":2},"streamgroup":2}]})");

  // An empty map is still written, as an empty array, and the key does not disappear.
  r.blockMap.clear();
  // Channel labels keep their sign, so -2 stays -2 and is not widened to an unsigned number as the
  // compression is.
  r.channelLayout = {{1}, {-2}};
  r.priority = -1000;
  auto o = ToVariant(r);
  EXPECT_EQ(Json(moxcore::serialization::GetVariantInObject(o, "blockMap")), "[]");
  EXPECT_EQ(Json(moxcore::serialization::GetVariantInObject(o, "channelLayout")),
            R"([{"channellabel":1},{"channellabel":-2}])");
  EXPECT_EQ(Json(moxcore::serialization::GetVariantInObject(o, "priority")), "-1000");
}

TEST(RenderRequests, IdentifierAndGuidCalls) {
  const Guid id = kGuidB;
  // An identifier with nothing set becomes an empty object and still takes the first place, so the
  // GUID stays the second parameter.
  EXPECT_EQ(Json(BuildCall(kZelMediaMarshalRequest_PreflightSource, &PreflightSource,
                           RenderableSourceIdentifier(), id)),
            R"({"method":"com.corvane.velmora.PreflightSource","params":[{},")" + B + R"("]})");
  VariantPtr call;
  BuildCall<RenderableSourceIdentifier, Guid>(call, kZelMediaMarshalRequest_GetGOPIndex,
                                              &GetGOPIndex, kAsset, id);
  EXPECT_EQ(
      Json(call),
      R"({"method":"com.corvane.velmora.GetGOPIndex","params":[{"asset":{"asset":"a","production":"p","version":"v"}},")" +
          B + R"("]})");
  // The variable still holds the previous call; the comparison shows that filling it replaces the
  // old content completely.
  BuildCall<Guid>(call, kZelMediaMarshalRequest_CancelRenderVideo, &CancelRenderVideo, id);
  EXPECT_EQ(Json(call),
            R"({"method":"com.corvane.velmora.CancelRenderVideo","params":[")" + B + R"("]})");
}

TEST(RenderRequests, QualityReadingAndEquality) {
  // A missing "q" gives the defaults 4 and 32, but a "q" that is present gives 0 for each key it
  // lacks. Reading 18446744073709551615 gives -1 again, which undoes the widening done on writing.
  struct Case {
    const char* json;
    RenderVideoQuality quality;
  } cases[] = {
      {R"({"q":{"render":5}})", {5, 0, 0, 0}},
      {R"({"q":{"w":1920,"h":1080}})", {0, 0, 1920, 1080}},
      {R"({"q":{}})", {0, 0, 0, 0}},
      {R"({})", {4, 32, 0, 0}},
      {R"({"q":{"render":4,"compression":18446744073709551615,"w":-5,"h":3}})", {4, -1, -5, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetRenderVideoQualityInObject(Parse(c.json), "q"), c.quality) << c.json;
  EXPECT_THROW(GetRenderVideoQualityInObject(Parse(R"({"q":{"w":"1"}})"), "q"),
               boost::bad_any_cast);
  EXPECT_THROW(GetRenderVideoQualityInObject(Parse(R"({"q":[]})"), "q"), boost::bad_any_cast);

  EXPECT_EQ(RenderVideoQuality(), RenderVideoQuality(4, 32, 0, 0));
  EXPECT_NE(RenderVideoQuality(4, 32, 10, 20), RenderVideoQuality(4, 32, 10, 21));
  // Tests operator== directly, since the line above goes through operator!=.
  EXPECT_FALSE(RenderVideoQuality(4, 32, 10, 20) == RenderVideoQuality(4, 32, 10, 21));
}

TEST(RenderRequests, NonFiniteContextValuesAreWrittenAsNull) {
  // NaN and infinity have no JSON number form, so both fields become null while their keys remain.
  pkRenderContext c{0, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity()};
  EXPECT_EQ(Json(SerializeRenderContext(c)), R"({"intent":0,"rate":null,"ratio":null})");
}
