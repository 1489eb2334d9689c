/*
 * Checks the texts made from result codes: the fixed hex form, and the per-space name functions
 * that use it when a code has no name. Each table is walked once for duplicate codes, names and
 * texts, and its name function must give back the row's own name.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "moxmarshal/RPCErrorNames.h"
#include "moxtransport/TransportErrorNames.h"
#include "olm/ResultNames.h"

namespace {

TEST(ResultNames, HexIsEightUpperCaseDigits) {
  EXPECT_EQ(Olm::ResultHex(0), "0x00000000");
  EXPECT_EQ(Olm::ResultHex(Olm::MakeResult(0xa0ea000au)), "0xA0EA000A");
  // Negative codes print as their 32-bit two's complement: 10004 is 0x2714, and 0x100000000 -
  // 0x2714 = 0xFFFFD8EC.
  EXPECT_EQ(Olm::ResultHex(-10004), "0xFFFFD8EC");
}

// The transport and RPC codes are small or negative numbers of their own, so
// each space has its own name function.
TEST(ResultNames, TransportAndRPCErrorsHaveUniqueNames) {
  struct Space {
    Olm::ResultTable table;
    std::string (*name)(int32_t);
    // Must be absent from the table, since it exercises the hex fallback.
    int32_t unknown;
  } spaces[] = {
      {moxtransport::TransportErrors(), moxtransport::TransportErrorName, 6},
      {moxmarshal::RPCErrors(), moxmarshal::RPCErrorName, -1},
  };
  for (const Space& space : spaces) {
    std::set<int32_t> codes;
    std::set<std::string> names, texts;
    for (const Olm::ResultInfo& row : space.table) {
      EXPECT_TRUE(codes.insert(row.code).second) << row.name;
      EXPECT_TRUE(names.insert(row.name).second) << row.name;
      EXPECT_TRUE(texts.insert(row.text).second) << row.text;
      EXPECT_EQ(space.name(row.code), row.name);
    }
    EXPECT_EQ(space.name(space.unknown), Olm::ResultHex(space.unknown));
  }
  EXPECT_EQ(moxtransport::TransportErrorName(moxtransport::kTransportError_SendQueueFull),
            "kTransportError_SendQueueFull");
}

}  // namespace
