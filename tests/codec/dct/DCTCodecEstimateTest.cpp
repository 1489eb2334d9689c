/*
 * Quality and picture size are estimated from ratio tables for a wanted number of bytes, and coded
 * streams are measured by walking their segments. EstimateQuality works from the tables alone or,
 * when given the coded size of each component, calibrates itself on the picture. Component arrays
 * run alpha, luma, chroma. Many expected values sit one byte either side of a limit, so a change
 * to a table or to rounding will move them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/dct/DCTCodec.h"
#include "codec/dct/DCTRatioTables.h"
#include "moxcore/debug/Assert.h"

namespace DCTCodec {
namespace {
using namespace RatioTables;

TEST(DCTCodecEstimate, TableOnly) {
  int q = 50;
  EXPECT_EQ(0, Codec::EstimateQuality(153711, 1920, 1080, kFormatYUV420, &q));
  EXPECT_EQ(50, q);  // 153,710 bytes at quality 50 fits below 153,711
  q = 50;
  EXPECT_EQ(0, Codec::EstimateQuality(153710, 1920, 1080, kFormatYUV420, &q));
  EXPECT_EQ(49, q);
  struct Case {
    int in, target, out;
  };
  // The incoming quality is a ceiling brought into 1 to 100. From 100 or 2 an impossible target of
  // 1 byte stops at 2; 1 comes out only when the input was 1 or less.
  const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {150, 1 << 30, 100}, {100, 1, 2}};
  for (const Case& c : cases) {
    q = c.in;
    EXPECT_EQ(0, Codec::EstimateQuality(c.target, 1920, 1080, kFormatYUV4420, &q));
    EXPECT_EQ(c.out, q) << c.in;
  }
  EXPECT_EQ(Olm::kResultFailure, Codec::EstimateQuality(1000, 64, 64, 4, &q));
}

TEST(DCTCodecEstimate, ZeroSizesAssertOnce) {
  std::vector<std::string> seen;
  moxcore::debug::SetAssertionHandler([&](const moxcore::debug::AssertionReport& r) {
    seen.push_back(r.message + "|" + r.function + "|" + r.file);
  });
  int q = 50, w = 0, h = 100;
  int coded[3] = {0, 1, 1}, qs[3] = {50, 50, 50};
  // Each call has one zero: the width, then the target size, then the width again. Three reports
  // in total mean one per call.
  EXPECT_EQ(Olm::kResultFailure, Codec::EstimateQuality(100, 0, 100, 0, &q));
  EXPECT_EQ(Olm::kResultFailure, Codec::EstimateQuality(0, 100, 100, 0, coded, qs));
  EXPECT_EQ(Olm::kResultFailure, Codec::EstimateResolution(100, &w, &h, 0, 50));
  // Removed before the ASSERT, which can leave the function while the handler still refers to
  // seen.
  moxcore::debug::SetAssertionHandler({});
  ASSERT_EQ(3u, seen.size());
  EXPECT_NE(std::string::npos,
            seen[0].find("API usage error: zero size|DCTCodec::Codec::EstimateQuality|"));
  EXPECT_NE(std::string::npos, seen[0].find("DCTCodecStatistic"));
  EXPECT_NE(std::string::npos, seen[2].find("DCTCodec::Codec::EstimateResolution"));
}

// 512 x 512: raw luma bits are 2^21 and raw 4:2:0 chroma bits 2^20, so coded
// bytes of 4 x entry (luma) and 2 x entry (chroma) measure the entry exactly.
TEST(DCTCodecEstimate, CalibratedOnAnEntryUsesThatRow) {
  const int lumaCoded = 4 * kLuma[3][49], chromaCoded = 2 * kChroma[3][49];
  // The first pass estimates quality 50's entries: 3897 x 32 + 1922 x 16 bits.
  const int bytes = (3897 * 32 + 1922 * 16) / 8;
  struct Case {
    int format, alphaCoded, target, expected;
  };
  const Case cases[] = {
      {kFormatYUV420, 0, bytes, 49},
      {kFormatYUV420, 0, bytes - 1, 48},
      // No alpha bytes: the smallest alpha row, weight 0: 32 bits, 4 bytes more.
      {kFormatYUV4420, 0, bytes + 4, 49},
      {kFormatYUV4420, 0, bytes + 3, 48},
  };
  for (const Case& c : cases) {
    int coded[3] = {c.alphaCoded, lumaCoded, chromaCoded}, q[3] = {50, 50, 50};
    EXPECT_EQ(0, Codec::EstimateQuality(c.target, 512, 512, c.format, coded, q));
    EXPECT_EQ(c.expected, q[1]) << c.format << " " << c.target;
    EXPECT_EQ(c.expected, q[2]);
    // Without an alpha plane its quality is left alone.
    EXPECT_EQ(c.format == kFormatYUV4420 ? c.expected : 50, q[0]);
  }
}

TEST(DCTCodecEstimate, CalibratedNeverBelowOne) {
  int coded[3] = {0, 1 << 20, 1 << 20}, q[3] = {0, 3, 150};
  EXPECT_EQ(0, Codec::EstimateQuality(1, 1920, 1080, kFormatYUV420, coded, q));
  // Brought up from 0 into the valid range, though 4:2:0 has no alpha. Unlike the table-only
  // search, the calibrated one goes down to 1.
  EXPECT_EQ(1, q[0]);
  EXPECT_EQ(1, q[1]);
  EXPECT_EQ(1, q[2]);
}

TEST(DCTCodecEstimate, LargePicturesDoNotOverflow) {
  // 16 bpp chroma at 65535 x 65535: the raw bits need 64 bits.
  int q = 100;
  EXPECT_EQ(0, Codec::EstimateQuality(1 << 30, 65535, 65535, kFormatYUV444, &q));
  // 65535 x 65535 x 16 is about 6.9 x 10^10 bits. A wrapped product would tend to leave the
  // quality at 100 or drop it to the floor of 2, so both ends are excluded.
  EXPECT_LT(q, 100);
  EXPECT_GT(q, 2);
  int coded[3] = {0, 1 << 30, 1 << 30}, qs[3] = {80, 80, 80};
  EXPECT_EQ(0, Codec::EstimateQuality(1 << 30, 65535, 65535, kFormatYUV444, coded, qs));
  EXPECT_GE(qs[1], 1);
}

TEST(DCTCodecEstimate, Resolution) {
  int w = 1920, h = 1080;
  // Quality 50 estimates 153,710 bytes; a quarter of that halves both sides.
  EXPECT_EQ(0, Codec::EstimateResolution(153710 / 4, &w, &h, kFormatYUV420, 50));
  EXPECT_NEAR(960, w, 2);
  EXPECT_NEAR(540, h, 2);
}

// Builds a stream header followed by one segment per entry: its header, the field map if mbaff is
// set, then the three components. The number of segments is not tied to the height, so a caller
// can make a stream that is too short.
std::vector<uint8_t> Stream(int width, int height, bool mbaff, int interlaced,
                            const std::vector<std::array<uint16_t, 3>>& segments) {
  StreamHeader h{};
  h.marker = kStreamMarker;
  h.version = kStreamVersion;
  h.width = uint16_t(width);
  h.height = uint16_t(height);
  h.quality[0] = 5;
  h.quality[1] = 60;
  h.quality[2] = 70;
  h.mbaff = mbaff;
  h.interlaced = uint8_t(interlaced);
  h.format = kFormatYUV4420;
  std::vector<uint8_t> s(sizeof h);
  int map = mbaff ? FieldMapBytes(MacroblocksPerRow(width)) : 0;
  uint16_t row = 0;
  for (const auto& sizes : segments) {
    SegmentHeader seg{row++, {sizes[0], sizes[1], sizes[2]}};
    size_t at = s.size();
    s.resize(at + sizeof seg + size_t(map) + sizes[0] + sizes[1] + sizes[2], 0xAB);
    std::memcpy(s.data() + at, &seg, sizeof seg);
  }
  // The total is known only after the last segment, so the header is copied in at the end over the
  // space kept for it.
  h.totalSize = uint32_t(s.size());
  std::memcpy(s.data(), &h, sizeof h);
  return s;
}

TEST(DCTCodecEstimatePayloadStatistics, WalksSegments) {
  for (bool mbaff : {false, true}) {
    // 100 x 40, frame coded: 3 rows; 7 macroblocks: a 4-byte map with MBAFF.
    auto s = Stream(100, 40, mbaff, mbaff ? 1 : 0, {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}});
    PayloadStatistics st{};
    ASSERT_EQ(0, Codec::GetPayloadStatistics(&st, s.data(), int(s.size())));
    EXPECT_EQ(5, st.component[0].quality);
    EXPECT_EQ(111, st.component[0].codedBytes);
    EXPECT_EQ(222, st.component[1].codedBytes);
    EXPECT_EQ(333, st.component[2].codedBytes);
    EXPECT_EQ(4000, st.component[0].rawSamples);
    EXPECT_EQ(4000, st.component[1].rawSamples);
    EXPECT_EQ(2 * 50 * 20, st.component[2].rawSamples);
    // The cuts fall one byte before the end, just before the last segment's 600 component bytes,
    // three bytes after the first segment header (inside the map with MBAFF), and within that
    // header.
    for (int cut : {int(s.size()) - 1, int(s.size()) - 600, 24 + 8 + 3, 30})
      EXPECT_EQ(kResultInvalidSize, Codec::GetPayloadStatistics(&st, s.data(), cut)) << cut;
  }
  // Field coding of 100 x 40: 2 x ceil(20 / 16) = 4 rows; a stream listing 3 is short.
  auto s = Stream(100, 40, false, 1, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  PayloadStatistics st{};
  EXPECT_EQ(kResultInvalidSize, Codec::GetPayloadStatistics(&st, s.data(), int(s.size())));
  // One byte less than the 24-byte stream header.
  EXPECT_EQ(kResultInvalidSize, Codec::GetPayloadStatistics(&st, s.data(), 23));
}

}  // namespace
}  // namespace DCTCodec
