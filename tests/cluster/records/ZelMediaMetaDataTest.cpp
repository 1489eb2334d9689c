/*
 * Checks the constructors of ZelMediaMetaData and how GetZelMediaMetaDataInObject reads a record
 * out of a parsed JSON object under a given key. A missing record, an empty record and a record
 * with a value of the wrong kind lead to three different results: the default record, per-field
 * absent values, or an exception.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>

#include "RecordTestSupport.h"
#include "cluster/ZelMediaMetaData.h"

using namespace ZelMediaProtocol;
using moxmediatypes::TickTime;
using RecordTest::Parse;

TEST(ZelMediaMetaData, Constructors) {
  ZelMediaMetaData d;
  EXPECT_EQ(d.origTime, moxmediatypes::kTime_Zero);
  EXPECT_EQ(d.altTime, moxmediatypes::kTime_Zero);
  EXPECT_EQ(d.mediaOnlineStatus, 0u);
  ZelMediaMetaData f(TickTime::TicksToTime(5), TickTime::TicksToTime(6), u"c", u"r", u"ar", true,
                     true, 102);
  EXPECT_EQ(f.origTime.GetTicks(), 5);
  EXPECT_EQ(f.altReel, u"ar");
  EXPECT_TRUE(f.useAlternateStart && f.isDropFrame);
  EXPECT_TRUE(f.analysis.empty() && f.pixelFormats.empty());
}

TEST(ZelMediaMetaData, ReadsEveryKeyPlainly) {
  auto full = GetZelMediaMetaDataInObject(Parse(R"({"value":{
      "origTime":{"ticks":254016000000},"altTime":{"ticks":-1},
      "logComment":"Gr\u00fc\u00dfe","origReel":"A001","altReel":"B002",
      "useAlternateStart":true,"isDropFrame":true,"mediaOnlineStatus":100,
      "analysis":["one","two"],
      "pixelFormats":[{"fourcc":1},{"fourcc":1498831189,"properties":0},{}]}})"),
                                          "value");
  EXPECT_EQ(full.origTime.GetTicks(), 254016000000);
  EXPECT_EQ(full.altTime.GetTicks(), -1);
  EXPECT_EQ(full.logComment, u"Gr\u00fc\u00dfe");
  EXPECT_EQ(full.origReel, u"A001");
  EXPECT_EQ(full.altReel, u"B002");
  EXPECT_TRUE(full.useAlternateStart);
  EXPECT_TRUE(full.isDropFrame);
  EXPECT_EQ(full.mediaOnlineStatus, 100u);
  EXPECT_EQ(full.analysis, (std::vector<std::u16string>{u"one", u"two"}));
  // A format without "properties" gets 0x3C000, while an explicit 0 is kept. The empty third
  // object therefore reads as fourcc 0 with 0x3C000.
  EXPECT_EQ(full.pixelFormats,
            (std::vector<moxmediatypes::PixelFormat>{{1, 0x3C000}, {1498831189, 0}, {0, 0x3C000}}));

  // A present but empty record reads the absent values: default-constructed
  // times, which differ from the constructor's zero times.
  auto empty = GetZelMediaMetaDataInObject(Parse(R"({"value":{"analysis":[]}})"), "value");
  EXPECT_EQ(empty.origTime, TickTime());
  EXPECT_EQ(empty.altTime, TickTime());
  EXPECT_NE(empty.origTime, moxmediatypes::kTime_Zero);
  EXPECT_TRUE(empty.analysis.empty() && empty.pixelFormats.empty());
  EXPECT_TRUE(empty.logComment.empty());
  EXPECT_FALSE(empty.useAlternateStart);

  // With no "value" key the result is a default-constructed record, so its times are kTime_Zero
  // and not the TickTime() that an empty record gives.
  auto absent = GetZelMediaMetaDataInObject(Parse("{}"), "value");
  EXPECT_EQ(absent, ZelMediaMetaData());
  EXPECT_EQ(absent.origTime, moxmediatypes::kTime_Zero);
}

TEST(ZelMediaMetaData, WrongKindsRaise) {
  // Values are not converted between kinds: 1 is no boolean, "5" is no tick count and -0.5 is no
  // status. The same holds for elements inside arrays and for the record itself, which must be an
  // object.
  for (const char* text :
       {R"({"value":{"useAlternateStart":1}})", R"({"value":{"origTime":5}})",
        R"({"value":{"origTime":{"ticks":"5"}}})", R"({"value":{"analysis":"x"}})",
        R"({"value":{"analysis":[1]}})", R"({"value":{"pixelFormats":[{"fourcc":"a"}]}})",
        R"({"value":{"mediaOnlineStatus":-0.5}})", R"({"value":[]})", R"({"value":"x"})"})
    EXPECT_THROW(GetZelMediaMetaDataInObject(Parse(text), "value"), boost::bad_any_cast) << text;
}
