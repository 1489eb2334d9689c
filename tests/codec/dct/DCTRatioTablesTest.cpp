/*
 * Pins the three ratio tables to sampled values, with a constant first row and four columns of row
 * 3 and of the last row, then checks that no entry is below 514 and that no row decreases from
 * left to right.
 */
#include <gtest/gtest.h>

#include "codec/dct/DCTRatioTables.h"

namespace DCTCodec {
namespace {
using namespace RatioTables;

TEST(DCTRatioTables, FixedEntriesOrderAndRange) {
  const uint16_t* rows[3] = {&kAlpha[0][0], &kLuma[0][0], &kChroma[0][0]};
  const int n[3] = {kAlphaRows, kLumaRows, kChromaRows};
  const int row0[3] = {775, 775, 514};
  const int mid[3][4] = {
      {849, 2631, 4575, 8492}, {812, 3896, 9944, 29134}, {515, 1921, 6030, 18942}};
  const int last[3][4] = {
      {853, 6013, 15038, 36044}, {772, 21432, 42279, 65535}, {514, 10858, 31159, 65535}};
  const int idx[4] = {0, 49, 89, 99};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(n[c], kRowCount[c]);
    // Indexing runs on from the first entry, so it relies on rows of 100 values lying back to
    // back.
    auto at = [&](int r, int i) { return int(rows[c][100 * r + i]); };
    for (int i = 0; i < 100; ++i) ASSERT_EQ(row0[c], at(0, i));
    for (int a = 0; a < 4; ++a) {
      EXPECT_EQ(mid[c][a], at(3, idx[a])) << c;
      EXPECT_EQ(last[c][a], at(n[c] - 1, idx[a])) << c;
    }
    for (int r = 0; r < n[c]; ++r)
      for (int i = 0; i < 100; ++i) {
        ASSERT_GE(at(r, i), 514);
        if (i) {
          ASSERT_GE(at(r, i), at(r, i - 1)) << c << " row " << r << " at " << i;
        }
      }
  }
}

}  // namespace
}  // namespace DCTCodec
