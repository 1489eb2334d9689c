/*
 * Checks how a ZelMediaQualityOfService report is built, written to JSON, read back, printed as
 * trace text and delivered to a notification handler. The writer leaves out fields that hold their
 * absent value and the reader fills them in again, so the two must agree on those values. The
 * online status needs the most care: absent in JSON means 100, but a default-constructed report
 * holds 0.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <sstream>

#include "RecordTestSupport.h"
#include "cluster/ProtocolConstants.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxmarshal/FunctionHandlers.h"

using namespace ZelMediaProtocol;
using RecordTest::Json;
using RecordTest::kGuidA;
using RecordTest::kGuidB;
using RecordTest::Parse;

namespace {
std::string Trace(const ZelMediaQualityOfService& q) {
  std::ostringstream os;
  os << q;
  return os.str();
}
// The arguments are production, version and asset in that order, as the JSON expected below shows.
const RenderableSourceIdentifier kAsset("p", "v", "a");
}  // namespace

TEST(ZelMediaQualityOfService, ConstructorsAndTypeBits) {
  ZelMediaQualityOfService d;
  EXPECT_EQ(d.onlineStatus, 0u);
  EXPECT_TRUE(d.requestID.IsNull());
  // The numbers are request status, online status and type bits. Type 5 is binary 101: bit 1 marks
  // video and is set, bit 2 marks audio and is not.
  ZelMediaQualityOfService byId(kGuidA, 320, 100, 5);
  EXPECT_EQ(byId.requestID, kGuidA);
  EXPECT_EQ(byId.source, RenderableSourceIdentifier());
  EXPECT_TRUE(byId.IsVideo());
  EXPECT_FALSE(byId.IsAudio());
  ZelMediaQualityOfService byAsset(kAsset, 0, 102, 0);
  EXPECT_EQ(byAsset.source, kAsset);
  EXPECT_TRUE(byAsset.requestID.IsNull());
  // The setters add their bit and keep the other one: 0 becomes 2 for audio, then 3 with video,
  // until ResetType clears both.
  byAsset.SetIsAudio();
  EXPECT_EQ(byAsset.type, 2u);
  byAsset.SetIsVideo();
  EXPECT_EQ(byAsset.type, 3u);
  byAsset.ResetType();
  EXPECT_EQ(byAsset.type, 0u);
}

TEST(ZelMediaQualityOfService, WritesOnlyWhatDiffersAndReadsBack) {
  ZelMediaQualityOfService full(kAsset, 7, 101, 3);
  full.requestID = kGuidA;
  full.frames = {{kGuidA, kGuidB}};
  // The largest 32-bit values show how each field is widened to 64 bits. 0xFFFFFFFE taken as a
  // signed value is -2, which is written as 18446744073709551614, while the type stays 4294967295.
  ZelMediaQualityOfService negative(kGuidB, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu);
  // The request status and type are written even when they are 0. A null id, an empty source,
  // empty frames and an online status of 100 are left out, which is why the default record does
  // write its online status of 0.
  struct Case {
    const char* what;
    ZelMediaQualityOfService qos;
    std::string json;
  } cases[] = {
      {"online", {moxcore::utility::Guid(), 0, 100, 0}, R"({"requestStatus":0,"type":0})"},
      {"default record", {}, R"({"onlineStatus":0,"requestStatus":0,"type":0})"},
      {"everything", full,
       R"({"frames":[[")" + kGuidA.AsUTF8String() + R"(",")" + kGuidB.AsUTF8String() +
           R"("]],"id":")" + kGuidA.AsUTF8String() +
           R"(","onlineStatus":101,"requestStatus":7,"source":{"asset":{"asset":"a","production":"p","version":"v"}},"type":3})"},
      // Enumerations are sign-extended; the bit set is a plain u32.
      {"negative enumerations", negative,
       R"({"id":")" + kGuidB.AsUTF8String() +
           R"(","onlineStatus":18446744073709551614,"requestStatus":18446744073709551615,"type":4294967295})"},
  };
  for (const auto& c : cases) {
    // The same text is used in both directions, so a field omitted by the writer must be restored
    // by the reader to the value it had.
    EXPECT_EQ(Json(ToVariant(c.qos)), c.json) << c.what;
    EXPECT_EQ(DeserializeZelMediaQualityOfService(*Parse(c.json)), c.qos) << c.what;
  }
}

TEST(ZelMediaQualityOfService, ReadingDefaultsAndWrongKinds) {
  auto fromEmpty = DeserializeZelMediaQualityOfService(*Parse("{}"));
  // 100 is the value the writer omits, so the reader has to supply it here.
  EXPECT_EQ(fromEmpty.onlineStatus, 100u);
  EXPECT_EQ(fromEmpty.status, 0u);
  EXPECT_TRUE(fromEmpty.frames.empty());

  auto result = Parse(R"({"value":{"requestStatus":-2,"type":1}})");
  auto q = GetZelMediaQualityOfServiceInObject(result, "value");
  // A negative status in the JSON keeps its low 32 bits, so -2 becomes 0xFFFFFFFE.
  EXPECT_EQ(q.status, 0xFFFFFFFEu);
  EXPECT_EQ(q.onlineStatus, 100u);
  // No "value": the default record, whose online status is 0.
  EXPECT_EQ(GetZelMediaQualityOfServiceInObject(Parse("{}"), "value"), ZelMediaQualityOfService());

  // An element of "frames" must be an array holding a pair of Guids: an empty array, a single
  // string, numbers and null are refused. The last text, 7, is not an object at all.
  for (const char* text :
       {R"({"type":"1"})", R"({"requestStatus":1.0})", R"({"onlineStatus":true})", R"({"id":5})",
        R"({"source":[]})", R"({"frames":{}})", R"({"frames":[["a"]]})", R"({"frames":[[1,2]]})",
        R"({"frames":[[]]})", R"({"frames":[null]})", "7"})
    EXPECT_THROW(DeserializeZelMediaQualityOfService(*Parse(text)), boost::bad_any_cast) << text;
  EXPECT_THROW(GetZelMediaQualityOfServiceInObject(Parse(R"({"value":3})"), "value"),
               boost::bad_any_cast);
}

TEST(ZelMediaQualityOfService, TraceText) {
  const std::string asset = kAsset.AsUTF8String();
  // The words for video and audio follow the type bits, so type 4 prints neither. The request id
  // appears only when it is not null, and an online status without a name of its own, such as 150,
  // prints as Unknown.
  struct Case {
    ZelMediaQualityOfService qos;
    std::string text;
  } cases[] = {
      {{kGuidA, 100, 100, 1},
       "Quality of Service status:100 for video requestID:" + kGuidA.AsUTF8String() +
           ", media online status:Online, asset:"},
      {{kAsset, 4, 101, 3},
       "Quality of Service status:4 for video audio , media online status:Pending, asset:" + asset},
      {{kAsset, 0, 102, 0},
       "Quality of Service status:0 for , media online status:Offline, asset:" + asset},
      {{kAsset, 4294967295u, 200, 2},
       "Quality of Service status:4294967295 for audio , media online status:Sequence Has Pending "
       "Media, asset:" +
           asset},
      {{kAsset, 1, 150, 4},
       "Quality of Service status:1 for , media online status:Unknown, asset:" + asset},
  };
  for (const auto& c : cases) EXPECT_EQ(Trace(c.qos), c.text);
}

TEST(ZelMediaQualityOfService, ConvertsAsANotificationArgument) {
  std::vector<ZelMediaQualityOfService> received;
  moxmarshal::FunctionNotificationHandler<const ZelMediaQualityOfService&> handler(
      [&](const ZelMediaQualityOfService& q) { received.push_back(q); });
  const moxmarshal::CallContext context{nullptr, kZelMediaMarshalRequest_QualityOfService};
  ZelMediaQualityOfService report(kAsset, 100, 102, 3);
  report.frames = {{kGuidA, kGuidB}};
  // A notification carries its arguments as a JSON array, here with one element for the handler's
  // single parameter.
  auto params = [](const std::string& text) {
    return moxcore::serialization::AsArray(*Parse(text));
  };
  // The report is accepted both as a plain object and inside a SerializerWrappedObject, and both
  // forms must give an equal value.
  handler.HandleNotification(context, params("[" + Json(ToVariant(report)) + "]"));
  handler.HandleNotification(
      context, params(R"([{"SerializerWrappedObject":)" + Json(ToVariant(report)) + "}]"));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], report);
  EXPECT_EQ(received[1], report);
  // Unreadable reports never reach the handler.
  for (const char* bad : {"[]", "[5]", R"([{"type":"video"}])", R"([{"frames":[["a"]]}])",
                          R"([{"source":{"data":"#"}}])"})
    handler.HandleNotification(context, params(bad));
  // The count is still 2, and no conversion error has left HandleNotification.
  EXPECT_EQ(received.size(), 2u);
}
