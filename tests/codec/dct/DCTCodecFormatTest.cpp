/*
 * Checks the parts of the DCT stream format that can be tested without coding a picture: header
 * validation, row geometry, the packed field map, block tables, quantizer tables and the overlay
 * text. Tests mostly walk small tables of inputs and expected values, so a changed rule shows up
 * as one failing row. The header test combines Header(), which builds a valid header by default,
 * with TraceCapture, which collects the codec's trace lines while it is in scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/dct/DCTCodec.h"
#include "moxcore/trace/Trace.h"

namespace DCTCodec {
namespace {

// The sink lambda holds a pointer to this object, so a capture has to stay where it was
// constructed until its destructor runs. Lines of other categories or levels are dropped.
struct TraceCapture {
  std::vector<std::string> lines;
  TraceCapture() {
    moxcore::trace::Configure("DCTCodec=0");
    moxcore::trace::SetSink([this](const std::string& cat, int level, const std::string& line) {
      if (cat == "DCTCodec" && level == 0) lines.push_back(line);
    });
  }
  ~TraceCapture() {
    // The sink is replaced before the lines vector is destroyed, because it would otherwise write
    // through a dangling pointer.
    moxcore::trace::SetSink({});
    moxcore::trace::Configure("");
  }
};

// The zero initialization leaves the total size at 0, and the success case below relies on that
// value being accepted.
std::vector<uint8_t> Header(uint32_t marker = kStreamMarker, uint32_t version = kStreamVersion) {
  StreamHeader h{};
  h.marker = marker;
  h.version = version;
  h.width = 1920;
  h.height = 1080;
  h.quality[0] = 10;
  h.quality[1] = 80;
  h.quality[2] = 70;
  h.interlaced = 1;
  h.format = kFormatYUV422;
  std::vector<uint8_t> b(sizeof h);
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

TEST(DCTCodecFormatHeader, ValidationInOrder) {
  struct Case {
    std::vector<uint8_t> bytes;
    int size;
    Olm::Result result;
    const char* text;
  };
  std::vector<uint8_t> badMarker = Header(0x12345678);
  // The first row has both a short size and a wrong marker and expects the size error, which pins
  // the size check ahead of the marker check. The next two rows spoil one field each; 0x12345678
  // is traced in decimal as 305419896.
  const Case cases[] = {
      {Header(0), 23, kResultInvalidSize, "Codec::ValidateHeader() Bit stream size is invalid 23"},
      {badMarker, 24, kResultInvalidMarker, "Codec::ValidateHeader() Marker is invalid 305419896"},
      {Header(kStreamMarker, 0x00050000), 24, kResultUnsupportedVersion,
       "Codec::ValidateHeader() version is unsupported 327680"},
      {Header(), 24, Olm::kSuccess, nullptr},
  };
  for (const Case& c : cases) {
    TraceCapture traces;
    EXPECT_EQ(c.result, Codec::ValidateHeader(c.bytes.data(), c.size));
    HeaderInfo info{};
    EXPECT_EQ(c.result, Codec::GetHeaderInfo(&info, c.bytes.data(), c.size));
    if (c.text) {
      // Both calls refuse the same bytes, which makes two traced lines in total. The ASSERT also
      // keeps the access to the first line in range.
      ASSERT_EQ(2u, traces.lines.size());
      EXPECT_NE(std::string::npos, traces.lines[0].find(c.text)) << traces.lines[0];
    } else {
      EXPECT_TRUE(traces.lines.empty());
      EXPECT_EQ(0, info.totalSize);  // total 0 passes
      EXPECT_EQ(int32_t(kStreamVersion), info.version);
      EXPECT_EQ(10, info.quality0);
      EXPECT_EQ(80, info.quality1);
      EXPECT_EQ(70, info.quality2);
      EXPECT_EQ(kFormatYUV422, info.format);
      EXPECT_EQ(1, info.interlaced);
    }
  }
}

TEST(DCTCodecFormatGeometry, SegmentRows) {
  struct Case {
    int height;
    bool field;
    int rows;
  };
  // In field mode the two fields are rounded up to 16-line rows separately. A height of 1080 gives
  // 540 lines per field, so 34 rows each and 68 together; a height of 31 gives fields of 16 and 15
  // lines, one row each.
  const Case cases[] = {{1080, true, 68}, {1080, false, 68}, {1088, false, 68},
                        {720, false, 45}, {31, true, 2},     {16, false, 1}};
  for (const Case& c : cases) EXPECT_EQ(c.rows, SegmentRows(c.height, c.field)) << c.height;
  EXPECT_TRUE(IsFieldMode(1, 0));
  EXPECT_FALSE(IsFieldMode(1, 1));
  EXPECT_FALSE(IsFieldMode(0, 0));
  // 1000 pixels need 62.5 macroblocks, rounded up to 63. At four flag bits per macroblock that is
  // 252 bits, or 32 bytes.
  EXPECT_EQ(63, MacroblocksPerRow(1000));
  EXPECT_EQ(32, FieldMapBytes(63));
  EXPECT_EQ(8, OverhangColumns(1000));  // the last macroblock codes 984..999
}

TEST(DCTCodecFormatGeometry, RowRanges) {
  struct Case {
    int row, height;
    bool field;
    bool coded;
    int first, end, offset, factor, shift;
  };
  const Case cases[] = {
      {0, 100, false, true, 0, 16, 0, 1, 0},
      {6, 100, false, true, 96, 100, 0, 1, 12},  // a short last row moves up
      {7, 100, false, false, 112, 112, 0, 1, 0},
      {0, 101, true, true, 0, 16, 0, 2, 0},
      {6, 101, true, true, 48, 51, 0, 2, 13},  // top field: 51 lines
      {7, 101, true, true, 48, 50, 1, 2, 14},  // bottom field: 50 lines
  };
  for (const Case& c : cases) {
    RowRange r;
    EXPECT_EQ(c.coded, Codec::GetRowRange(c.row, c.height, c.field, &r)) << c.row;
    if (!c.coded) continue;
    EXPECT_EQ(c.first, r.firstLine) << c.row;
    EXPECT_EQ(c.end, r.endLine) << c.row;
    EXPECT_EQ(c.offset, r.fieldOffset) << c.row;
    EXPECT_EQ(c.factor, r.pitchFactor) << c.row;
    EXPECT_EQ(c.shift, r.shiftUp) << c.row;
  }
  // The planes of bottom-field row 7 of a 101-line picture, pitch 100 / 50.
  std::vector<uint8_t> y(100 * 101), u(50 * 51), v(50 * 51);
  uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  int32_t pitches[3] = {100, 50, 50};
  RowRange r;
  Codec::GetRowRange(7, 101, true, &r);
  Codec::ApplyRowRange(r, true, planes, pitches);
  EXPECT_EQ(y.data() + 100 + (48 - 14) * 200, planes[0]);
  EXPECT_EQ(u.data() + 50 + (24 - 7) * 100, planes[1]);
  EXPECT_EQ(200, pitches[0]);
  EXPECT_EQ(100, pitches[2]);
}

TEST(DCTCodecFormatFieldMap, PacksInBitOrder) {
  // Macroblock 0: TL and BR; macroblock 1: BL; macroblock 2: all.
  const uint8_t flags[12] = {0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t map[2];
  Codec::PackFieldMap(flags, 3, map);
  // The flags go in as TL, BL, TR, BR with the first in the top bit, so macroblocks 0 and 1 give
  // 1001 and 0100, which is 0x94.
  EXPECT_EQ(0x94, map[0]);
  EXPECT_EQ(0xF0, map[1]);  // padded with zero bits
  uint8_t back[12];
  Codec::UnpackFieldMap(map, 3, back);
  EXPECT_EQ(0, std::memcmp(flags, back, sizeof flags));
}

TEST(DCTCodecFormatBlocks, TablesAndFieldRule) {
  int n = 0;
  const BlockEntry* t = BlockTable(kFormatYUV444, &n);
  ASSERT_EQ(12, n);
  // Entry 5 names block 6, so a table position must not be used as a block number.
  EXPECT_EQ(6, t[5].block);
  EXPECT_EQ(2, t[5].predictor);
  EXPECT_EQ(nullptr, BlockTable(4, &n));
  BlockTable(kFormatYUV4420, &n);
  EXPECT_EQ(10, n);
  struct Case {
    int format;
    unsigned bits;  // TL BL TR BR, most significant first
    uint32_t blocks;
  };
  // Bit n of the result stands for block n. In 4:2:0 a single flagged quadrant also selects both
  // chroma blocks, 4 and 5. In YUV4420 blocks 8 and 9 join when the flags agree across each half;
  // 0b1110 leaves them out because BL and BR differ.
  const Case cases[] = {
      {kFormatYUV420, 0b0000, 0},
      {kFormatYUV420, 0b1000, 0b110001},
      {kFormatYUV420, 0b0001, 0b111000},
      {kFormatYUV422, 0b0010, 0b1010100},   // TR: Cb top and Cr top
      {kFormatYUV422, 0b0100, 0b10100010},  // BL: Cb bottom and Cr bottom
      {kFormatYUV444, 0b1001, 0x1 | 0x8 | 0x10 | 0x80 | 0x100 | 0x800},
      {kFormatYUV4420, 0b1010, 0x5 | 0x50 | 0x300},  // both top: chroma too
      {kFormatYUV4420, 0b1000, 0x1 | 0x10},          // one top only: no chroma
      {kFormatYUV4420, 0b1111, 0x3FF},
      {kFormatYUV4420, 0b1110, 0x7 | 0x70},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.blocks, FieldCodedBlocks(c.format, c.bits)) << c.format << " " << c.bits;
}

TEST(DCTCodecFormatQuantTables, Anchors) {
  uint16_t t[64];
  MakeDecoderQuantTable(50, t);
  EXPECT_EQ(0, std::memcmp(t, kBaseQuantTable, sizeof t));
  for (uint8_t q : {uint8_t(100), uint8_t(101), uint8_t(127)}) {
    MakeDecoderQuantTable(q, t);
    for (uint16_t v : t) ASSERT_EQ(1, v) << int(q);
  }
  for (uint8_t q : {uint8_t(0), uint8_t(150), uint8_t(255)}) {  // below 1 read as signed
    MakeDecoderQuantTable(q, t);
    // This works out to 800, so the entries are not limited to eight bits.
    EXPECT_EQ((16 * 5000 + 50) / 100, t[0]) << int(q);
    EXPECT_EQ((kBaseQuantTable[54] * 5000 + 50) / 100, t[54]);
  }
  uint16_t r[64], r100[64];
  MakeEncoderQuantTable(100, r100);
  for (uint16_t v : r100) ASSERT_EQ(32767, v);
  // The encoder treats 150 like 100, whereas the decoder above treats the same byte as the lowest
  // quality.
  MakeEncoderQuantTable(150, r);
  EXPECT_EQ(0, std::memcmp(r, r100, sizeof r));
  MakeEncoderQuantTable(50, r);
  // Encoder entries are reciprocals scaled by 32767 and truncated, so a divisor of 16 becomes
  // 2047.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(32767 / kBaseQuantTable[i], r[i]);
  MakeEncoderQuantTable(0, r);
  EXPECT_EQ(32767 / 800, r[0]);
}

TEST(DCTCodecFormatOverlay, TextAndMode) {
  StreamHeader h{};
  h.width = 1920;
  h.height = 1080;
  h.quality[1] = 80;
  h.totalSize = 123456;
  h.format = kFormatYUV420;
  char lines[2][64];
  FormatOverlayText(h, lines);
  // 123456 bytes divided by 1024 is 120.56, and the fraction is cut off.
  EXPECT_STREQ("DCT5.1 YUV420 Q80 120Kb", lines[0]);
  EXPECT_STREQ("1920x1080p mbaff off", lines[1]);
  h.interlaced = 2;
  h.mbaff = 1;
  h.format = kFormatYUV4420;
  FormatOverlayText(h, lines);
  EXPECT_STREQ("DCT5.1 YUV4420 Q80 120Kb", lines[0]);
  EXPECT_STREQ("1920x1080i mbaff on", lines[1]);
  // Widths under 160 get no text, 160 to 720 get mode 2 and wider pictures mode 1. A disabled
  // overlay gives 0 at any width.
  EXPECT_EQ(0, OverlayMode(true, 159));
  EXPECT_EQ(2, OverlayMode(true, 160));
  EXPECT_EQ(2, OverlayMode(true, 720));
  EXPECT_EQ(1, OverlayMode(true, 721));
  EXPECT_EQ(0, OverlayMode(false, 1920));
}

}  // namespace
}  // namespace DCTCodec
