/*
 * Checks the parts of the codec that need no encoding: settings validation, the mapping from
 * quality to QP and the reading of payload headers. A validation case pairs an input record with
 * either the adjusted record or an error code and trace line. Header cases take a payload from
 * MakePayload, with at most one thing damaged, through ValidateHeader of both Codec classes and
 * then GetRawH264Stream. The verdicts differ for truncated payloads, so a case carries two
 * expected results.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "codec/h264/NVidiaH264Codec.h"

using h264test::MakePayload;
using h264test::MakeSettings;
using h264test::TraceCapture;
using MainConceptH264Codec::Codec;

namespace {

// With a non-zero result the expected size, rate and mode are ignored, and the record must come
// back unchanged instead. A null trace means that no line is looked for.
struct ValidationCase {
  const char* name;
  H264EncoderSettings in;
  bool adjust;
  Olm::Result result;
  // Expected record after success (width, height, bitRate, mode).
  int32_t width, height, bitRate;
  // Input mode 1 asks for the iPad limits and is kept; from 0, validation picks 2 or 3 in these
  // cases.
  uint32_t mode;
  const char* trace;
};

TEST(H264PayloadSettingsValidation, TableOfCases) {
  // Scaling keeps the aspect ratio: 1920x1080 in iPad mode becomes 1024 wide and 1080 * 1024 /
  // 1920 = 576 high. The GOP size may reach four times the frame rate, so at 30 fps 120 passes and
  // 121 does not. With frame rate 0 and GOP size 0 that test passes, since 0 is not above 0, and
  // the frame rate check refuses the record. At 1080p100 the floor's product is already
  // 2,488,320,000, above 2^31, though the floor itself is 49,766 bit/s.
  const ValidationCase cases[] = {
      {"4K is brought to 1080", MakeSettings(3840, 2160, 30, 15, 0, 80), true, 0, 1920, 1080, 0, 3,
       nullptr},
      {"wide then tall", MakeSettings(2000, 1200, 25, 15, 0, 80), true, 0, 1800, 1080, 0, 3,
       nullptr},
      {"iPad 1080 to 1024 wide", MakeSettings(1920, 1080, 30, 15, 5000000, 0, 1), true, 0, 1024,
       576, 5000000, 1, nullptr},
      {"iPad 1024x768 unchanged", MakeSettings(1024, 768, 30, 15, 5000000, 0, 1), true, 0, 1024,
       768, 5000000, 1, nullptr},
      {"iPad rate ceiling", MakeSettings(1280, 720, 30, 15, 20000000, 0, 1), true, 0, 1024, 576,
       14000000, 1, nullptr},
      {"iPad quality refused", MakeSettings(1920, 1080, 30, 15, 0, 80, 1), true,
       H264Payload::kResultSettings, 0, 0, 0, 0,
       "Codec::ValidateEncoderSettings() Quality based encoding not supported in iPad mode"},
      {"rate below range", MakeSettings(1280, 720, 30, 15, 999999, 0), true,
       H264Payload::kResultBitRate, 0, 0, 0, 0,
       "Codec::ValidateEncoderSettings() Bit rate target out of range 999999"},
      {"rate at top of range", MakeSettings(1280, 720, 30, 15, 50000000, 0), true, 0, 1280, 720,
       50000000, 3, nullptr},
      {"rate above range", MakeSettings(1280, 720, 30, 15, 50000001, 0), true,
       H264Payload::kResultBitRate, 0, 0, 0, 0,
       "Codec::ValidateEncoderSettings() Bit rate target out of range 50000001"},
      {"GOP 121 at 30", MakeSettings(1280, 720, 30, 121, 0, 50), true, H264Payload::kResultGOPSize,
       0, 0, 0, 0, "Codec::ValidateEncoderSettings() GOP size out of range 121"},
      {"GOP 120 at 30", MakeSettings(1280, 720, 30, 120, 0, 50), true, 0, 1280, 720, 0, 3, nullptr},
      {"720p24 is standard", MakeSettings(1280, 720, 24, 15, 0, 50), true, 0, 1280, 720, 0, 2,
       nullptr},
      {"720p25 is high rate", MakeSettings(1280, 720, 25, 15, 0, 50), true, 0, 1280, 720, 0, 3,
       nullptr},
      {"frame rate 0 with GOP 0", MakeSettings(1280, 720, 0, 0, 0, 50), true,
       H264Payload::kResultSettings, 0, 0, 0, 0,
       "Codec::ValidateEncoderSettings() Frame rate out of range 0"},
      // GOP size 0 is above 4 x -1: the GOP-size step keeps its code.
      {"frame rate -1 with GOP 0", MakeSettings(1280, 720, -1, 0, 0, 50), true,
       H264Payload::kResultGOPSize, 0, 0, 0, 0,
       "Codec::ValidateEncoderSettings() GOP size out of range 0"},
      // Floors: 1080p60 needs 29,859 bit/s; 240 fps passes 2^31 in the product.
      {"1080p60 floor below rate", MakeSettings(1920, 1080, 60, 60, 1000000, 0), false, 0, 1920,
       1080, 1000000, 3, nullptr},
      {"1080p100", MakeSettings(1920, 1080, 100, 100, 1000000, 0), false, 0, 1920, 1080, 1000000, 3,
       nullptr},
      {"1080p240", MakeSettings(1920, 1080, 240, 240, 1000000, 0), false, 0, 1920, 1080, 1000000, 3,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture traces;
    H264EncoderSettings s = c.in;
    Olm::Result r = Codec::ValidateEncoderSettings(s, c.adjust);
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(s.width, c.width);
      EXPECT_EQ(s.height, c.height);
      EXPECT_EQ(s.bitRate, c.bitRate);
      EXPECT_EQ(s.mode, c.mode);
    } else {
      // Refused records stay exactly as they came.
      EXPECT_EQ(std::memcmp(&s, &c.in, sizeof s), 0);
    }
    if (c.trace) {
      EXPECT_TRUE(traces.Contains(c.trace)) << c.trace;
    }
  }
}

TEST(H264PayloadSettingsValidation, FloorRaisesRateOrHalvesFrame) {
  // Only an extreme frame rate lifts the floor above the range's bottom.
  H264EncoderSettings s = MakeSettings(1920, 1080, 30000, 0, 1000000, 0);
  // When adjusting is not allowed, the frame keeps its size and the bit rate is lifted to the
  // floor.
  H264EncoderSettings raised = s;
  ASSERT_EQ(Codec::ValidateEncoderSettings(raised, false), 0);
  // 64-bit product: 1920 * 30000 * 1080 * 12 / 1000 / 50 = 14,929,920.
  EXPECT_EQ(raised.bitRate, 14929920);
  EXPECT_EQ(raised.width, 1920);

  // When adjusting is allowed, the rate is kept and the frame is halved in both directions until
  // the floor fits under it; a halving cuts the floor to a quarter.
  H264EncoderSettings halved = s;
  ASSERT_EQ(Codec::ValidateEncoderSettings(halved, true), 0);
  EXPECT_EQ(halved.bitRate, 1000000);
  EXPECT_EQ(halved.width, 480);  // 3,732,480 after one halving, 933,120 after two
  EXPECT_EQ(halved.height, 270);

  // A second validation leaves the mode it set.
  uint32_t mode = halved.mode;
  ASSERT_EQ(Codec::ValidateEncoderSettings(halved, true), 0);
  EXPECT_EQ(halved.mode, mode);
}

// The expected values fit (100 - quality) * 51 / 100 cut to an integer: 50 gives 25.5 and so 25,
// 80 gives 10.2 and so 10.
TEST(H264PayloadSettingsValidation, QualityToQP) {
  EXPECT_EQ(H264Payload::QualityToQP(100), 0);
  EXPECT_EQ(H264Payload::QualityToQP(50), 25);
  EXPECT_EQ(H264Payload::QualityToQP(0), 51);
  EXPECT_EQ(H264Payload::QualityToQP(80), 10);
}

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> data;
  // Comparing the payload size in the header with the bytes at hand is optional in this class, so
  // a payload cut short fails here and passes under withoutTruncation.
  Olm::Result mainConcept;  // with the truncation test
  Olm::Result withoutTruncation;
  const char* mcTrace;
  const char* nvTrace;
};

// Works on its own copy and writes in native byte order. Offset 0 is the marker and 4 the version;
// offset + 4 must not pass the end.
std::vector<uint8_t> WithWord(std::vector<uint8_t> d, uint32_t offset, uint32_t value) {
  std::memcpy(d.data() + offset, &value, 4);
  return d;
}

// by must not exceed the size, or the subtraction wraps to a huge length.
std::vector<uint8_t> Shortened(std::vector<uint8_t> d, size_t by) {
  d.resize(d.size() - by);
  return d;
}

TEST(H264PayloadHeaderReaders, BothFamilies) {
  const Olm::Result kSize = H264Payload::kResultStreamSize;
  // The marker is traced as a signed decimal: 0x12345678 gives 305419896 and 0xFFFFFFFE gives -2.
  // One byte short means 36 + 99 = 135 bytes where the header promises 136. The huge sizes guard
  // the arithmetic: in 32 bits 36 + 0xFFFFFFFF wraps to 35, which would let a 100-byte payload
  // pass as complete, and 0x80000000 is negative when read as signed.
  const HeaderCase cases[] = {
      {"35 bytes", Shortened(MakePayload(0, 0), 1), kSize, kSize,
       "Codec::ValidateHeader() Invalid bit stream size 35",
       "Codec::ValidateHeader() Bit stream size is invalid 35"},
      {"36 bytes, empty payload", MakePayload(0, 0), 0, 0, nullptr, nullptr},
      {"wrong marker", WithWord(MakePayload(0, 0), 0, 0x12345678), H264Payload::kResultMarker,
       H264Payload::kResultMarker, "Codec::ValidateHeader() Invalid Marker 305419896",
       "Codec::ValidateHeader() Marker is invalid 305419896"},
      {"negative marker", WithWord(MakePayload(0, 0), 0, 0xFFFFFFFE), H264Payload::kResultMarker,
       H264Payload::kResultMarker, "Invalid Marker -2", "Marker is invalid -2"},
      {"wrong version", WithWord(MakePayload(0, 0), 4, 0x00030002), H264Payload::kResultVersion,
       H264Payload::kResultVersion, "Codec::ValidateHeader() Unsupported version 196610",
       "Codec::ValidateHeader() version is unsupported 196610"},
      {"complete", MakePayload(100, 100), 0, 0, nullptr, nullptr},
      {"one byte short", MakePayload(100, 99), kSize, 0,
       "GetRawH264Stream() Truncated bit stream size 135", nullptr},
      {"size 0x7FFFFFFF", MakePayload(0x7FFFFFFF, 64), kSize, 0, "Truncated bit stream size 100",
       nullptr},
      {"size 0x80000000", MakePayload(0x80000000u, 64), kSize, 0, "Truncated bit stream size 100",
       nullptr},
      {"size 0xFFFFFFFF", MakePayload(0xFFFFFFFFu, 64), kSize, 0, "Truncated bit stream size 100",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t size = static_cast<int32_t>(c.data.size());
    {
      // The captures sit in separate blocks because the sink is global and the destructor removes
      // it; two of them must not overlap.
      TraceCapture traces;
      EXPECT_EQ(Codec::ValidateHeader(c.data.data(), size, true), c.mainConcept);
      EXPECT_EQ(Codec::ValidateHeader(c.data.data(), size, false), c.withoutTruncation);
      // ValidateHeader is the one function called in this block, so the truncation line that names
      // GetRawH264Stream has to come from it.
      if (c.mcTrace) {
        EXPECT_TRUE(traces.Contains(c.mcTrace)) << c.mcTrace;
        EXPECT_TRUE(traces.Contains("<MainConceptH264Codec> <0> "));
      }
    }
    {
      TraceCapture traces;
      EXPECT_EQ(NVidiaH264Codec::Codec::ValidateHeader(c.data.data(), size), c.withoutTruncation);
      if (c.nvTrace) {
        EXPECT_TRUE(traces.Contains(c.nvTrace)) << c.nvTrace;
      }
    }
    // Both arguments are in and out. Success steps over the header, which leaves size 0 for the
    // empty payload; failure must change neither.
    const void* data = c.data.data();
    uint32_t rawSize = static_cast<uint32_t>(c.data.size());
    Olm::Result r = MainConceptH264Codec::GetRawH264Stream(&data, &rawSize);
    EXPECT_EQ(r, c.mainConcept);
    if (r == 0) {
      EXPECT_EQ(data, c.data.data() + 36);
      EXPECT_EQ(rawSize, c.data.size() - 36);
    } else {
      EXPECT_EQ(data, c.data.data());
      EXPECT_EQ(rawSize, c.data.size());
    }
  }
}

TEST(H264PayloadHeaderReaders, InfoCarriesEveryField) {
  std::vector<uint8_t> p = MakePayload(0, 0);
  uint16_t gop = 0xFFF0;  // read back signed
  // Bytes 20 and 21 hold the GOP size. 0xFFF0 is 65520 unsigned but -16 as a signed 16-bit value,
  // so the check below catches a lost sign.
  std::memcpy(p.data() + 20, &gop, 2);
  for (int family = 0; family < 2; ++family) {
    H264HeaderInfo info;
    Olm::Result r = family == 0 ? Codec::GetHeaderInfo(&info, p.data(), 36)
                                : NVidiaH264Codec::Codec::GetHeaderInfo(&info, p.data(), 36);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 48u);
    EXPECT_EQ(info.pixelFlag1, 1);
    EXPECT_EQ(info.fieldOrder, 2);
    EXPECT_FALSE(info.pixelFlag2);
    EXPECT_TRUE(info.pixelFlag3);
    EXPECT_EQ(info.parNumerator, 10u);
    EXPECT_EQ(info.parDenominator, 11u);
    EXPECT_EQ(info.gopSize, -16);
  }
  H264HeaderInfo summary;
  // The header holds -16 here, so finding 7 afterwards shows that the field was not written.
  summary.gopSize = 7;
  Codec::GetHeaderSummary(&summary, p.data());
  EXPECT_EQ(summary.width, 64u);
  EXPECT_EQ(summary.gopSize, 7);  // the summary leaves the GOP size alone
  H264HeaderInfo info;
  // The buffer does hold 36 bytes; the call must go by the size it is told.
  EXPECT_EQ(Codec::GetHeaderInfo(&info, p.data(), 35), H264Payload::kResultStreamSize);
}

}  // namespace
