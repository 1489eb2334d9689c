/*
 * Holds the result tables to their rules by walking every table that ZelMedia::ResultTables()
 * returns, then checks the lookups built on them with codes written out as numbers. ResultName and
 * ResultText must give back each row's own name and text, and must fall back to hex for a code
 * that no row has. The last test compares the table texts with those of the file sink.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ZelResults.h"
#include "cluster/ClusterResults.h"
#include "codec/ZelCodecResults.h"
#include "transfer/BinaryFileSink.h"

namespace {

TEST(ZelResults, EveryCodeHasOneNameAndOneText) {
  // These live outside the loops so that a duplicate is found across tables as well as within one.
  std::map<uint32_t, std::string> codes;
  std::set<std::string> names, texts;
  for (const Olm::ResultTable& table : ZelMedia::ResultTables()) {
    ASSERT_FALSE(table.empty());
    for (const Olm::ResultInfo& row : table) {
      const uint32_t bits = static_cast<uint32_t>(row.code);
      SCOPED_TRACE(row.name);
      // A failed emplace keeps the earlier entry, so codes[bits] names the row that had the code
      // first.
      EXPECT_TRUE(codes.emplace(bits, row.name).second) << "code also named " << codes[bits];
      EXPECT_TRUE(names.insert(row.name).second);
      EXPECT_NE(std::string(row.text), "");
      EXPECT_TRUE(texts.insert(row.text).second) << row.text;
      EXPECT_EQ(ZelMedia::ResultName(row.code), row.name);
      EXPECT_EQ(ZelMedia::ResultText(row.code), row.text);
    }
  }
}

// A table mixing facilities would hide a code typed with the wrong prefix.
TEST(ZelResults, EachComponentTableHoldsOneFacility) {
  for (const Olm::ResultTable& table : ZelMedia::ResultTables()) {
    // The generic table is recognised by its data pointer and left out, since it is not held to
    // one facility.
    if (table.data() == Olm::GenericResults().data()) continue;
    const uint32_t facility = Olm::ResultFacility(table.front().code);
    for (const Olm::ResultInfo& row : table) {
      EXPECT_EQ(Olm::ResultFacility(row.code), facility) << row.name;
      // A failure sets bit 31, a status only bit 29; both set bit 29.
      EXPECT_NE(static_cast<uint32_t>(row.code) & 0x20000000u, 0u) << row.name;
    }
  }
}

TEST(ZelResults, UnknownCodesPrintAsHex) {
  // The hex form is upper case and padded to eight digits, so 1 prints as 0x00000001.
  struct Case {
    uint32_t code;
    const char* hex;
  } cases[] = {
      {0xA0420004u, "0xA0420004"},  // a hole inside the JPEG range
      {0xA03C0008u, "0xA03C0008"},  // one past the DCT codes
      {0xA0EA00FFu, "0xA0EA00FF"}, {0x203C0004u, "0x203C0004"},
      {0x00000001u, "0x00000001"}, {0xFFFFFFFFu, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZelMedia::ResultName(Olm::MakeResult(c.code)), c.hex);
    EXPECT_EQ(ZelMedia::ResultText(Olm::MakeResult(c.code)),
              std::string("unknown result ") + c.hex);
  }
}

TEST(ZelResults, NamesFollowTheCodesMeaning) {
  // The numbers are spelled out instead of using the constants, so renumbering a constant or
  // swapping two names fails here.
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x00000000u, "kSuccess"},
      {0xA00F0001u, "kResultFailure"},
      {0xA03C0002u, "kDCTResult_InvalidSize"},
      {0x203C0003u, "kDCTStatus_IncompleteWaiting"},
      {0xA03D0005u, "kJXRResult_PlanarWithAlpha"},
      {0xA03E0003u, "kWrapperResult_NoDownscaleFactor"},
      {0xA03F0002u, "kPCMResult_InvalidTag"},
      {0xA040000Cu, "kH264Result_DeviceRequest"},
      {0xA0410003u, "kMP3Result_UnsupportedVersion"},
      {0xA0420006u, "kJPEGResult_UnsupportedResolution"},
      {0xA043001Au, "kNVENCResult_StartFailedBefore"},
      {0x20EA000Au, "kClusterStatus_PartStored"},
      {0xA0EA000Cu, "kClusterResult_MediaPending"},
      {0x20330002u, "kDataCacheReadPending"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZelMedia::ResultName(Olm::MakeResult(c.code)), c.name);
}

// Users see the sink's IO texts; the table must not tell a trace reader
// something else for the same code.
TEST(ZelResults, IOTextsAgreeWithTheFileSink) {
  // IOResultText is compared in its UTF-8 form because the table's texts are plain char strings.
  for (Olm::Result code : {Olm::kResultDiskFull, Olm::kResultNotFound, Olm::kResultPathNotFound,
                           Olm::kResultAccessDenied, Olm::kResultFileInUse, Olm::kResultFileExists})
    EXPECT_EQ(ZelMedia::ResultText(code), ZelMedia::IOResultText(code).UTF8()) << std::hex << code;
}

}  // namespace
