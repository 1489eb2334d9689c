/*
 * Drives the codec with generated pictures and hand-edited streams, checking result codes, trace
 * text, stream bytes and pixels. Whole-picture cases pass a Picture through Encode and Decode from
 * the support code, then compare by Psnr, by segments or by guard bytes. Cases needing a partly
 * fed stream, a small buffer or a recode call Codec directly: initialise the half in use, start
 * it, then pull segments until none is left. Stream edits rely on a 24-byte header, with the total
 * size at byte 8, width at 12 and height at 14, followed by segments that each begin with their
 * row number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DCTEngineSupport.h"
#include "codec/dct/DCTCodec.h"
#include "codec/dct/DCTCodecEngine.h"
#include "ipp/IppCore.h"
#include "moxcore/trace/Trace.h"

namespace DCTCodec {
namespace {

using DCTTest::Decode;
using DCTTest::Encode;
using DCTTest::Picture;

// Collects level 0 lines of the DCTCodec category while it is in scope, so a test can check which
// reason was reported besides the result code.
struct TraceCapture {
  std::vector<std::string> lines;
  TraceCapture() {
    moxcore::trace::Configure("DCTCodec=0");
    // The sink keeps a pointer to this object, so it must be removed before the object goes away;
    // the destructor does that first, while lines still exists.
    moxcore::trace::SetSink([this](const std::string& cat, int level, const std::string& line) {
      if (cat == "DCTCodec" && level == 0) lines.push_back(line);
    });
  }
  ~TraceCapture() {
    moxcore::trace::SetSink({});
    moxcore::trace::Configure("");
  }
  // Matches a substring of any line gathered since construction. Lines are not cleared between
  // cases, so texts sought in one capture should carry their own numbers to stay distinct.
  bool Has(const std::string& text) const {
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Writes the low byte first, as the stream stores its 16-bit fields: 600 (0x0258) becomes 0x58,
// 0x02. The caller must ensure that at + 1 lies inside the stream.
void PutU16(std::vector<uint8_t>& s, size_t at, uint16_t v) {
  s[at] = uint8_t(v);
  s[at + 1] = uint8_t(v >> 8);
}

// The processor set-up is process-wide and kept once it succeeded, so each case
// runs in a fresh process: the child exits 0 when every step behaved.
TEST(DCTCodecEngineDeathTest, ProcessorSetUpDecidesWhetherTheEngineRuns) {
  // The threadsafe style runs the test binary again for each child instead of continuing from a
  // fork, so no set-up state is inherited from tests that ran earlier in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Success needs both halves to run and the pixels to be close to the source, so a codec that
  // returns success but computes wrong values still fails here.
  auto roundTrip = [] {
    Picture pic(0, 48, 32);
    pic.FillTexture(1);
    auto e = Encode(pic, kFormatYUV420, 80);
    Picture out(0, 48, 32);
    return e.result == Olm::kSuccess && Decode(e.stream, out) == Olm::kSuccess &&
           out.Psnr(pic) > 30;
  };
  // Every set-up fails: both halves refuse with "Ipp not available"; the next
  // construction tries again, and a processor type of 0 falls back to generic code.
  EXPECT_EXIT(
      {
        TraceCapture trace;
        ippTestSetInitMode(1);
        {
          Codec codec;
          int32_t threads = 1;
          if (codec.InitializeEncoder(&threads, nullptr) != kResultIppFailure) std::exit(1);
          if (codec.InitializeDecoder(&threads) != kResultIppFailure) std::exit(2);
          if (!trace.Has("Codec::InitializeEncoder() Ipp not available") ||
              !trace.Has("Codec::InitializeDecoder() Ipp not available"))
            std::exit(3);
        }
        if (IppStatusForTests() == 0) std::exit(4);
        ippTestSetInitMode(3);
        if (!roundTrip()) std::exit(5);
        if (IppStatusForTests() != 0) std::exit(6);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // A set-up that reports a processor of another maker counts as success.
  EXPECT_EXIT(
      {
        ippTestSetInitMode(2);
        if (!roundTrip()) std::exit(1);
        std::exit(IppStatusForTests() == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// Covers the format and layout pairs with sizes that are not multiples of 16, such as 37x35, so
// partly filled macroblocks at the right and bottom edges are coded too.
TEST(DCTCodecEngine, RoundTripsEveryFormatAndLayout) {
  struct Case {
    int format, srcLayout, dstLayout, width, height, interlaced, mbaff;
    bool comb;
    // Lower bound in dB that Psnr must exceed. It varies per case because the comb pattern and the
    // chroma handling cost different amounts of precision.
    double minPsnr;
  };
  const Case cases[] = {
      {kFormatYUV420, 0, 0, 1000, 100, 0, 0, false, 34},
      {kFormatYUV420, 0, 0, 37, 35, 0, 0, false, 30},
      {kFormatYUV420, 4, 4, 1000, 100, 0, 0, false, 30},
      {kFormatYUV422, 1, 1, 200, 70, 0, 0, false, 34},
      {kFormatYUV422, 1, 1, 99, 50, 0, 0, false, 34},
      {kFormatYUV444, 4, 4, 72, 40, 0, 0, false, 34},
      {kFormatYUV4420, 4, 4, 72, 40, 0, 0, false, 30},
      {kFormatYUV422, 1, 1, 40, 34, 1, 1, true, 30},
      {kFormatYUV422, 1, 1, 40, 40, 1, 0, true, 30},
      {kFormatYUV420, 4, 4, 40, 34, 1, 0, true, 24},
      {kFormatYUV444, 4, 4, 56, 48, 1, 1, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " " << c.width << "x" << c.height
                                    << " i" << c.interlaced << " mbaff " << c.mbaff);
    Picture src(c.srcLayout, c.width, c.height);
    src.FillTexture(7, c.comb);
    auto e = Encode(src, c.format, 90, c.interlaced, c.mbaff);
    ASSERT_EQ(Olm::kSuccess, e.result);
    Picture out(c.dstLayout, c.width, c.height);
    ASSERT_EQ(Olm::kSuccess, Decode(e.stream, out));
    // Checked for each case, whatever the layout, since a write past a row or plane would not show
    // up in the pixel comparison.
    EXPECT_TRUE(out.GuardsIntact());
    if (c.srcLayout == c.dstLayout) {
      // The fourth byte of VUYA output is alpha or 255; compare luma-bearing pictures only.
      if (c.dstLayout != 4 || c.format == kFormatYUV4420) {
        EXPECT_GT(out.Psnr(src), c.minPsnr);
      }
    }
  }
}

// Each refusal must come from EncodeStart itself, before anything is written to the destination.
TEST(DCTCodecEngine, EncodeStartRefusals) {
  TraceCapture trace;
  struct Case {
    int format, layout, width, height, interlaced, capacity;
    Olm::Result result;
    // Null where only the result code is checked.
    const char* text;
  };
  // Each case sits just past a limit or pairs things that do not fit: width 15 is under one
  // 16-pixel macroblock, 31 lines cannot give two fields of 16, and 23 bytes cannot hold the
  // 24-byte header. The last two ask for a chroma format that the source layout does not carry.
  const Case cases[] = {
      {kFormatYUV420, 0, 15, 16, 0, 1 << 16, kResultUnsupportedResolution,
       "Unsupported resolution 15 16"},
      {kFormatYUV422, 1, 720, 31, 1, 1 << 16, kResultUnsupportedResolution,
       "Unsupported field height 31"},
      {kFormatYUV420, 0, 32, 32, 0, 23, kResultInvalidSize, "Invalid destination buffer size 23"},
      {kFormatYUV422, 0, 32, 32, 0, 1 << 16, kResultUnsupportedFormat, nullptr},
      {kFormatYUV444, 1, 32, 32, 0, 1 << 16, kResultUnsupportedFormat, nullptr},
  };
  for (const Case& c : cases) {
    // The picture is allocated with at least 16x16 pixels even when a smaller size is declared, so
    // the planes passed in always point at real memory.
    Picture pic(c.layout, std::max(c.width, 16), std::max(c.height, 16));
    Codec codec;
    int32_t threads = 1;
    ASSERT_EQ(Olm::kSuccess, codec.InitializeEncoder(&threads, nullptr));
    codec.SetEncoderQuality(80, 80, 80);
    // The 0xEE fill makes a header written before the refusal visible in out[0].
    std::vector<uint8_t> out(size_t(c.capacity) + 8, 0xEE);
    uint8_t* planes[3];
    int32_t pitches[3];
    pic.Planes(planes, pitches);
    EXPECT_EQ(c.result, codec.EncodeStart(c.layout, planes, pitches, c.width, c.height, out.data(),
                                          c.capacity, c.format, c.interlaced, 0));
    if (c.text) {
      EXPECT_TRUE(trace.Has(c.text)) << c.text;
    }
    EXPECT_EQ(0xEE, out[0]);
  }
}

TEST(DCTCodecEngine, ThreadCountsAreClampedAndDoNotChangeTheSegments) {
  for (int32_t asked : {0, 40}) {
    Codec codec;
    // The count is read and written back by InitializeEncoder: both 0 and 40 must come back as 16.
    int32_t threads = asked;
    ASSERT_EQ(Olm::kSuccess, codec.InitializeEncoder(&threads, nullptr));
    EXPECT_EQ(16, threads);
  }
  // 100 lines make six full rows of 16 and one of 4, hence the 7 segments expected below and 8
  // callback pieces with the header.
  Picture pic(4, 1000, 100);
  pic.FillTexture(3);
  DCTTest::CollectingCallback callback;
  auto one = Encode(pic, kFormatYUV420, 80, 0, 0, 1, 0, &callback);
  ASSERT_EQ(Olm::kSuccess, one.result);
  auto rows = DCTTest::SegmentsByRow(one.stream);
  ASSERT_EQ(7u, rows.size());
  // Header first, then one piece per segment; together they are the stream.
  ASSERT_EQ(8u, callback.pieces.size());
  EXPECT_EQ(24u, callback.pieces[0].size());
  // The piece lengths must add up to the trimmed stream length, so nothing is delivered twice or
  // left out.
  size_t sum = 0;
  for (auto& p : callback.pieces) sum += p.size();
  EXPECT_EQ(one.stream.size(), sum);
  for (int workers : {2, 4, 16}) {
    DCTTest::CollectingCallback many;
    auto e = Encode(pic, kFormatYUV420, 80, 0, 0, workers, 0, &many);
    ASSERT_EQ(Olm::kSuccess, e.result);
    // Segments are compared by row number because workers may finish rows in any order, which
    // changes their place in the stream but not their bytes.
    EXPECT_EQ(rows, DCTTest::SegmentsByRow(e.stream)) << workers;
    EXPECT_EQ(8u, many.pieces.size());
  }
}

// Puts high-contrast marks into the bottom right corner, where the last macroblocks are only
// partly covered: 1000 = 62 * 16 + 8 columns and 100 = 6 * 16 + 4 lines. A shifted or wrongly
// padded edge moves the marks.
TEST(DCTCodecEngine, MarksInTheLastRowAndColumnStayInPlace) {
  Picture pic(4, 1000, 100);
  std::memset(pic.plane(0) - 0, 0, 0);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 1000; ++x) {
      uint8_t* p = pic.plane(0) + int64_t(y) * pic.pitch[0] + 4 * x;
      // Diagonal stripes 4 pixels wide: at y = 84, x = 984 the sum is 1068, whose bit 2 is set, so
      // the pixel is bright; four columns on, 1072 has it clear.
      bool mark = y >= 84 && x >= 984 && ((x + y) & 4);
      p[0] = p[1] = 128;
      p[2] = mark ? 235 : 16;
      p[3] = 255;
    }
  auto e = Encode(pic, kFormatYUV420, 95);
  ASSERT_EQ(Olm::kSuccess, e.result);
  Picture out(4, 1000, 100);
  ASSERT_EQ(Olm::kSuccess, Decode(e.stream, out));
  int wrong = 0;
  for (int y = 80; y < 100; ++y)
    for (int x = 970; x < 1000; ++x) {
      int a = pic.plane(0)[int64_t(y) * pic.pitch[0] + 4 * x + 2];
      int b = out.plane(0)[int64_t(y) * out.pitch[0] + 4 * x + 2];
      // Bright and dark differ by 235 - 16 = 219, so a tolerance of 40 absorbs coding loss but
      // catches a mark that is misplaced. The window starts a little before the marks to catch
      // ones that drift left or up.
      if (std::abs(a - b) > 40) ++wrong;
    }
  EXPECT_EQ(0, wrong);
}

// Three ways a stream can reach the decoder: growing while it is decoded, with its segments out of
// order, and with its last segment absent.
TEST(DCTCodecEngine, PartialFeedAndSegmentOrder) {
  Picture pic(0, 64, 64);
  pic.FillTexture(5);
  auto e = Encode(pic, kFormatYUV420, 80);
  ASSERT_EQ(Olm::kSuccess, e.result);
  auto offsets = DCTTest::SegmentOffsets(e.stream);
  ASSERT_EQ(4u, offsets.size());
  Picture whole(0, 64, 64);
  ASSERT_EQ(Olm::kSuccess, Decode(e.stream, whole));

  {
    // Total size 0, as while the stream is still produced.
    std::vector<uint8_t> buf = e.stream;
    std::memset(&buf[8], 0, 4);
    Codec codec;
    int32_t threads = 1;
    ASSERT_EQ(Olm::kSuccess, codec.InitializeDecoder(&threads));
    Picture out(0, 64, 64);
    uint8_t* planes[3];
    int32_t pitches[3];
    out.Planes(planes, pitches);
    // Only the header and the first segment are announced, so exactly one segment can be decoded
    // before the decoder has to wait.
    EXPECT_EQ(kStatusIncompleteReady,
              codec.DecodeStart(buf.data(), int32_t(offsets[1]), 0, planes, pitches, 64, 64, true));
    EXPECT_EQ(Olm::kSuccess, codec.DecodeSegment(0));
    EXPECT_EQ(kStatusNoSegmentLeft, codec.DecodeSegment(0));
    // Starts at -1 so that the 0 expected below proves the call stored a count. The size given is
    // one byte short of the end of segment 1, and a partial segment must not be counted.
    int32_t fresh = -1;
    EXPECT_EQ(kStatusIncompleteWaiting,
              codec.DecodeUpdateBitstream(int32_t(offsets[2] - 1), &fresh));
    EXPECT_EQ(0, fresh);
    EXPECT_EQ(Olm::kSuccess, codec.DecodeUpdateBitstream(int32_t(buf.size()), &fresh));
    // The count covers only segments that became complete in this call: 4 in all, less the one
    // already decoded.
    EXPECT_EQ(3, fresh);
    while (codec.DecodeSegment(0) == Olm::kSuccess) {
    }
    uint32_t total;
    // The header went in with a total of 0; once the last segment is in, the decoder is expected
    // to have stored the real size in the caller's buffer.
    std::memcpy(&total, &buf[8], 4);
    EXPECT_EQ(buf.size(), total);
    EXPECT_EQ(99.0, out.Psnr(whole));
  }
  {
    // Segments 3, 1, 0, 2.
    std::vector<uint8_t> shuffled(e.stream.begin(), e.stream.begin() + 24);
    // Copies segment i with its own header. The last one has no following offset, so it ends at
    // the end of the stream.
    auto seg = [&](size_t i) {
      size_t end = i + 1 < offsets.size() ? offsets[i + 1] : e.stream.size();
      shuffled.insert(shuffled.end(), e.stream.begin() + long(offsets[i]),
                      e.stream.begin() + long(end));
    };
    // Reordering keeps the total size valid, and each segment names its row, so the picture must
    // come out identical, here with two workers.
    for (size_t i : {3, 1, 0, 2}) seg(i);
    Picture out(0, 64, 64);
    ASSERT_EQ(Olm::kSuccess, Decode(shuffled, out, 2));
    EXPECT_EQ(99.0, out.Psnr(whole));
  }
  {
    TraceCapture trace;
    std::vector<uint8_t> missing(e.stream.begin(), e.stream.begin() + long(offsets[3]));
    // With the total cleared, the cut-off length does not contradict the header, so the refusal
    // has to come from the absent row.
    std::memset(&missing[8], 0, 4);
    Picture out(0, 64, 64);
    EXPECT_EQ(kResultMissingSegment, Decode(missing, out));
    EXPECT_TRUE(trace.Has("Missing segment"));
  }
}

// A 4:2:2 stream must not be decoded into planar layout 0, and an undefined format value in the
// header must be refused.
TEST(DCTCodecEngine, DecodeStartRefusesFormatsAndLayouts) {
  TraceCapture trace;
  Picture pic(1, 32, 32);
  pic.FillTexture(1);
  auto e = Encode(pic, kFormatYUV422, 80);
  ASSERT_EQ(Olm::kSuccess, e.result);
  Picture planar(0, 32, 32);
  EXPECT_EQ(kResultUnsupportedFormat, Decode(e.stream, planar));
  auto bad = e.stream;
  bad[21] = 4;
  // The planar target would be refused as well, so getting kResultInvalidMarker shows that the
  // format byte is judged before the layout.
  EXPECT_EQ(kResultInvalidMarker, Decode(bad, planar));
  EXPECT_TRUE(trace.Has("Undefined format"));
}

// Damages one valid three-segment stream in one place per case. Each must fail, and none may touch
// bytes outside the output picture.
TEST(DCTCodecEngine, HostileStreamsAreRefusedWithoutStrayWrites) {
  Picture pic(1, 48, 48);
  pic.FillTexture(9);
  auto good = Encode(pic, kFormatYUV422, 80);
  ASSERT_EQ(Olm::kSuccess, good.result);
  auto offsets = DCTTest::SegmentOffsets(good.stream);
  ASSERT_EQ(3u, offsets.size());
  Picture field(1, 48, 48);
  field.FillTexture(9);

  struct Case {
    const char* name;
    // Edits a fresh copy of the good stream in place, so the damage of one case does not carry
    // over into the next.
    std::function<void(std::vector<uint8_t>&)> damage;
    Olm::Result result;
  };
  // 48 lines give rows 0 to 2, so row 3 is the first one out of range, while 600 lies far beyond
  // any row of this picture. Offsets into a segment count from its 8-byte header: the row number,
  // then three 16-bit component sizes.
  const Case cases[] = {
      {"duplicate row", [&](auto& s) { PutU16(s, offsets[1], 0); }, kResultInvalidSize},
      {"row out of range", [&](auto& s) { PutU16(s, offsets[2], 3); }, kResultInvalidSize},
      {"row far out of range", [&](auto& s) { PutU16(s, offsets[0], 600); }, kResultInvalidSize},
      {"width differs", [&](auto& s) { PutU16(s, 12, 64); }, kResultInvalidSize},
      {"height differs", [&](auto& s) { PutU16(s, 14, 40); }, kResultInvalidSize},
      {"24-line field stream",
       [&](auto& s) {
         // The output picture stays at 48 lines, so the size mismatch is what gets reported here;
         // the test below uses a matching picture to reach the field height check.
         PutU16(s, 14, 24);
         s[20] = 1;
       },
       kResultInvalidSize},
      {"truncated component data",
       [&](auto& s) {
         // Luma of segment 0 claims 1 byte: the rest reads as the next component.
         PutU16(s, offsets[0] + 4, 1);
       },
       kResultInvalidSize},
      {"component sizes past the end", [&](auto& s) { PutU16(s, offsets[2] + 6, 60000); },
       kResultMissingSegment},
      {"total above the size",
       [&](auto& s) {
         // One byte more than was supplied is the smallest total that the buffer cannot satisfy.
         uint32_t t = uint32_t(s.size() + 1);
         std::memcpy(&s[8], &t, 4);
       },
       kResultInvalidSize},
      {"garbage data", [&](auto& s) { std::memset(&s[offsets[1] + 8], 0xFF, 6); },
       kResultInvalidSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = good.stream;
    c.damage(s);
    Picture out(1, 48, 48);
    Olm::Result r = Decode(s, out, 2);
    EXPECT_TRUE(Olm::ResultFailed(r));
    // Changing a size also moves the place where the next segment is looked for, so for this case
    // only the failure is required, not a particular code.
    if (std::string(c.name) != "truncated component data") {
      EXPECT_EQ(c.result, r);
    }
    EXPECT_TRUE(out.GuardsIntact());
  }
}

// Two fields need at least 16 lines each. With 24 lines a field has only 12, less than one
// macroblock row.
TEST(DCTCodecEngine, FieldStreamsShorterThanTwoRowsAreRefused) {
  TraceCapture trace;
  Picture pic(1, 48, 48);
  pic.FillTexture(2);
  auto e = Encode(pic, kFormatYUV422, 80, 1, 0);
  ASSERT_EQ(Olm::kSuccess, e.result);
  auto s = e.stream;
  PutU16(s, 14, 24);
  // The picture has the same 24 lines as the edited header, so the size comparison passes and the
  // field height is what gets refused.
  Picture out(1, 48, 24);
  EXPECT_EQ(kResultUnsupportedResolution, Decode(s, out));
  EXPECT_TRUE(trace.Has("Unsupported field height 24"));
  EXPECT_TRUE(out.GuardsIntact());
}

// Planar 4:2:0 at heights whose last row is short, by frames and by fields: the
// encoder reads only the picture (whatever follows it must not change the
// stream) and the decoder writes every line of all three planes.
TEST(DCTCodecEngine, ShortPlanarRowsStayInsideAndFillEveryLine) {
  struct Case {
    int height, interlaced;
  };
  // Heights that leave a short last row in the frame or in a field. For 35, the third row has 3
  // lines; odd heights also give the two fields different line counts.
  const Case cases[] = {{19, 0}, {35, 0}, {34, 1}, {37, 1}, {38, 1}, {41, 1}, {66, 2}};
  const int width = 40, cw = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " i" << c.interlaced);
    // Chroma lines round up: 19 luma lines need 10 chroma lines, so the three planes take 40 * 19
    // + 2 * 20 * 10 = 1160 bytes.
    const int ch = (c.height + 1) / 2;
    const size_t picture = size_t(width * c.height + 2 * cw * ch);
    // The planes lie back to back without padding, and only the 64 bytes behind them depend on the
    // argument. A read past the last plane would therefore alter the stream between the two calls.
    auto encode = [&](uint8_t after) {
      std::vector<uint8_t> mem(picture + 64, after);
      // Samples run from 60 to 190 and change from byte to byte, so a line taken from the wrong
      // place affects the coded data.
      for (size_t i = 0; i < picture; ++i) mem[i] = uint8_t(60 + (i * 7) % 131);
      uint8_t* planes[3] = {mem.data(), mem.data() + width * c.height,
                            mem.data() + width * c.height + cw * ch};
      const int32_t pitches[3] = {width, cw, cw};
      Codec codec;
      int32_t threads = 1;
      EXPECT_EQ(Olm::kSuccess, codec.InitializeEncoder(&threads, nullptr));
      codec.SetEncoderQuality(70, 70, 70);
      std::vector<uint8_t> out(picture * 4 + 1024);
      Olm::Result r = codec.EncodeStart(0, planes, pitches, width, c.height, out.data(),
                                        int32_t(out.size()), kFormatYUV420, c.interlaced, 0);
      EXPECT_EQ(Olm::kSuccess, r);
      while (r == Olm::kSuccess) r = codec.EncodeSegment(0);
      codec.FinishEncode();
      uint32_t total;
      std::memcpy(&total, out.data() + 8, 4);
      out.resize(total);
      return out;
    };
    const auto stream = encode(0x00);
    EXPECT_EQ(stream, encode(0xFF));
    // Returns the planes as decoded over the given fill. A byte that the decoder skips keeps 0x00
    // in one run and 0xFF in the other, so equal results mean each byte was written.
    auto decode = [&](uint8_t fill) {
      std::vector<uint8_t> mem(picture, fill);
      uint8_t* planes[3] = {mem.data(), mem.data() + width * c.height,
                            mem.data() + width * c.height + cw * ch};
      const int32_t pitches[3] = {width, cw, cw};
      Codec codec;
      int32_t threads = 1;
      EXPECT_EQ(Olm::kSuccess, codec.InitializeDecoder(&threads));
      Olm::Result r = codec.DecodeStart(stream.data(), int32_t(stream.size()), 0, planes, pitches,
                                        width, c.height, false);
      EXPECT_EQ(Olm::kSuccess, r);
      while (r == Olm::kSuccess) r = codec.DecodeSegment(0);
      return mem;
    };
    EXPECT_EQ(decode(0x00), decode(0xFF));
  }
}

// Component sizes are stored in 16 bits, at most 65535. A row of 3840x16 holds 61440 luma samples,
// and noise at quality 100 barely compresses, so the size no longer fits and the encode must fail.
TEST(DCTCodecEngine, OversizedComponentRowsFailInsteadOfWrapping) {
  Picture pic(4, 3840, 32);
  pic.FillNoise(11);
  auto e = Encode(pic, kFormatYUV420, 100);
  EXPECT_EQ(kResultInvalidSize, e.result);
}

// A generous limit must leave the header as it is without a limit, and a tight one must lower the
// quality instead of failing.
TEST(DCTCodecEngine, SizeLimits) {
  Picture pic(0, 320, 240);
  pic.FillTexture(4);
  auto free = Encode(pic, kFormatYUV420, 90);
  ASSERT_EQ(Olm::kSuccess, free.result);
  auto loose = Encode(pic, kFormatYUV420, 90, 0, 0, 1, int32_t(free.stream.size() * 10));
  ASSERT_EQ(Olm::kSuccess, loose.result);
  EXPECT_EQ(0, std::memcmp(free.stream.data(), loose.stream.data(), 24));
  int32_t target = int32_t(free.stream.size() / 3);
  auto tight = Encode(pic, kFormatYUV420, 90, 0, 0, 1, target);
  ASSERT_EQ(Olm::kSuccess, tight.result);
  // Byte 17 of the header holds a quality, which was asked for as 90. The stream is required to be
  // smaller than the unlimited one, not to meet the target exactly.
  EXPECT_LT(tight.stream[17], 90);
  EXPECT_LT(tight.stream.size(), free.stream.size());
  // Very small pictures with a limit of only 100 bytes: full macroblocks, then a partial column,
  // then a partial column and row.
  for (auto [w, h] : {std::pair{32, 48}, std::pair{40, 48}, std::pair{40, 34}}) {
    Picture narrow(4, w, h);
    narrow.FillTexture(1);
    auto n = Encode(narrow, kFormatYUV420, 90, 0, 0, 1, 100);
    EXPECT_EQ(Olm::kSuccess, n.result);
    EXPECT_TRUE(narrow.GuardsIntact());
  }
}

// Recoding at unchanged quality must reproduce the segments byte for byte, with and without the
// field map. The same Codec is then started again at a lower quality, which also shows that it can
// be reused after FinishEncode.
TEST(DCTCodecEngine, RecodeAtTheStreamsOwnQualitiesKeepsTheSegments) {
  for (int mbaff : {0, 1}) {
    Picture pic(1, 72, 48);
    pic.FillTexture(6, mbaff != 0);
    auto e = Encode(pic, kFormatYUV422, 75, mbaff, mbaff);
    ASSERT_EQ(Olm::kSuccess, e.result);
    Codec codec;
    int32_t threads = 2;
    ASSERT_EQ(Olm::kSuccess, codec.InitializeEncoder(&threads, nullptr));
    // Recoding reads one stream and writes another, so both halves are initialised on the same
    // Codec.
    ASSERT_EQ(Olm::kSuccess, codec.InitializeDecoder(&threads));
    codec.SetEncoderQuality(75, 75, 75);
    std::vector<uint8_t> out(e.stream.size() + 64);
    ASSERT_EQ(Olm::kSuccess, codec.RecodeStart(e.stream.data(), int32_t(e.stream.size()),
                                               out.data(), int32_t(out.size())));
    ASSERT_EQ(Olm::kSuccess,
              DCTTest::RunWorkers(threads, [&](int t) { return codec.RecodeSegment(t); }));
    codec.FinishEncode();
    uint32_t total;
    std::memcpy(&total, &out[8], 4);
    out.resize(total);
    EXPECT_EQ(DCTTest::SegmentsByRow(e.stream), DCTTest::SegmentsByRow(out));

    // At a lower quality the stream shrinks and still decodes.
    codec.SetEncoderQuality(30, 30, 30);
    std::vector<uint8_t> low(e.stream.size() + 64);
    ASSERT_EQ(Olm::kSuccess, codec.RecodeStart(e.stream.data(), int32_t(e.stream.size()),
                                               low.data(), int32_t(low.size())));
    ASSERT_EQ(Olm::kSuccess, DCTTest::RunWorkers(1, [&](int t) { return codec.RecodeSegment(t); }));
    codec.FinishEncode();
    std::memcpy(&total, &low[8], 4);
    low.resize(total);
    EXPECT_LT(low.size(), e.stream.size());
    EXPECT_EQ(30, low[17]);
    Picture back(1, 72, 48);
    EXPECT_EQ(Olm::kSuccess, Decode(low, back));
    EXPECT_GT(back.Psnr(pic), 20);
  }
}

// Decodes a uniformly dark picture with the overlay on, so bright pixels in the output can come
// only from the overlay.
TEST(DCTCodecEngine, OverlayTextAndFieldMarking) {
  Picture pic(4, 640, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 640; ++x) {
      uint8_t* p = pic.plane(0) + int64_t(y) * pic.pitch[0] + 4 * x;
      p[0] = p[1] = 128;
      p[2] = 16;
      p[3] = 255;
    }
  auto e = Encode(pic, kFormatYUV420, 80);
  ASSERT_EQ(Olm::kSuccess, e.result);
  Picture out(4, 640, 48);
  ASSERT_EQ(Olm::kSuccess, Decode(e.stream, out, 1, 1));
  // Counts pixels with luma of at least 240. The source luma is 16, so coding error alone does not
  // come near that value.
  auto inkInRows = [&](int first, int last) {
    int ink = 0;
    for (int y = first; y < last; ++y)
      for (int x = 0; x < 640; ++x)
        if (out.plane(0)[int64_t(y) * out.pitch[0] + 4 * x + 2] >= 240) ++ink;
    return ink;
  };
  // The text must appear within the first 16 lines, which is the first macroblock row, and must
  // not spill into the rows below.
  EXPECT_GT(inkInRows(0, 16), 0);
  EXPECT_EQ(0, inkInRows(16, 48));
}

}  // namespace
}  // namespace DCTCodec
