/*
 * Compresses frames with the DCT codec, decodes the streams and checks both the bytes written and
 * the pictures that come back. A stream here is a 96-byte frame header, a 24-byte DCT header and
 * the coded data, and the tests read or patch header fields through fixed offsets such as 96 + 17.
 * The usual path runs from NewFrame and a fill pattern through Compress to a codec chosen from the
 * stream's own bytes, and SamplesAs brings two pictures to one format before their PSNR is taken.
 * Decoding takes a writable buffer, so tests that decode one stream concurrently give each decode
 * its own copy.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodec.h"
#include "codec/dct/DCTCodec.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"
#include "support/TestFrames.h"

namespace ZelCodec {
namespace {

namespace mt = moxmediatypes;
using zeltest::Memory;

// A failed creation is recorded as a test failure but does not stop the test; the caller then gets
// an empty reference.
Olm::InterfaceRef<Kw::IVideoFrame> NewFrame(mt::PixelFormat f, uint32_t w, uint32_t h,
                                            uint32_t field = 0) {
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  EXPECT_EQ(Jd::CreateVideoFrame(&out, f, w, h, {1, 1}, false, false), 0);
  if (out) out->SetFieldType(field);
  return out;
}

std::vector<uint8_t> Compress(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t flags,
                              uint32_t quality = 90, uint32_t limit = 0) {
  auto codec = CreateVideoFrameCodec_DCT();
  Kw::Rect b = frame->GetBounds();
  VideoFrameCompressionSettings s{flags, quality, limit, uint32_t(b.Width()), uint32_t(b.Height())};
  // Eight bytes a pixel plus 4096 leaves room for the headers even on tiny frames: 99 x 50 gives
  // 39600 + 4096 = 43696 bytes.
  std::vector<uint8_t> out(size_t(b.Width()) * b.Height() * 8 + 4096);
  // Goes in as the buffer's capacity and comes back as the bytes written. The resize below trims
  // to it, so the tests can take stream.size() as the exact stream length.
  uint32_t size = uint32_t(out.size());
  EXPECT_EQ(Olm::kSuccess, codec->CompressVideoFrame(frame, out.data(), &size, &s));
  out.resize(size);
  return out;
}

// The decoded frame in the source's format, so that the two compare sample by sample.
std::vector<uint8_t> SamplesAs(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                               mt::PixelFormat format) {
  std::vector<uint8_t> samples;
  if (frame->GetPixelFormat() == format) {
    // No conversion when the formats already agree, so the PSNR then measures the codec's loss
    // alone.
    samples = zeltest::Samples(frame);
  } else {
    Kw::Rect b = frame->GetBounds();
    auto copy = NewFrame(format, uint32_t(b.Width()), uint32_t(b.Height()));
    EXPECT_EQ(Olm::kSuccess,
              Jd::VideoFrameManipulators::CopyFrame(frame, copy, mt::RenderQuality(4)));
    samples = zeltest::Samples(copy);
  }
  // The fourth byte of a pixel without alpha carries nothing.
  if (format == mt::kPixelFormat_VUYX_4444_8u)
    for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 0;
  return samples;
}

TEST(ZelVideoFrameCodecDCT, RoundTripsThroughTheChoosingFactory) {
  struct Case {
    mt::PixelFormat format;
    uint32_t flags;
    int streamFormat;
    uint32_t outputCode;
    double minPsnr;
  };
  // The flags decide what is stored. UYVY with flags 0 becomes stream format 0 and decodes to
  // VUYX, while flags 1 stores format 1 and gives UYVY back. VUYA with flags 0 is format 3 and
  // returns as VUYA; with flags 2 it is format 0 and returns as VUYX. A change in the choice of
  // format must be matched in both the streamFormat and outputCode columns.
  const Case cases[] = {
      {mt::kPixelFormat_YUV420P_V9_8u, 0, 0, Gx_PlanarCode(9, 0x031), 53.0},
      {mt::kPixelFormat_YUV420P_V12_8u_F709, 1, 0, Gx_PlanarCode(12, 0xA31), 51.1},
      {mt::kPixelFormat_UYVY_422_8u, 0, 0, kGx_VUYX, 35.5},
      {mt::kPixelFormat_UYVY_422_8u_709, 1, 1, kGx_UYVY_709, 50.9},
      {mt::kPixelFormat_YUYV_422_8u, 1, 1, kGx_UYVY, 52.4},
      {mt::kPixelFormat_VUYX_4444_8u, 0, 0, kGx_VUYX, 30.0},
      {mt::kPixelFormat_VUYX_4444_8u, 1, 2, kGx_VUYX, 53.8},
      {mt::kPixelFormat_VUYA_4444_8u, 0, 3, kGx_VUYA, 30.0},
      {mt::kPixelFormat_VUYA_4444_8u, 2, 0, kGx_VUYX, 28},
      {Kw::kPixelFormat_BGRA_4444_8u, 0, 3, kGx_VUYA, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zeltest::FormatName(c.format) + " flags " + std::to_string(c.flags));
    // Neither side is a multiple of 8 (99 = 12 * 8 + 3, 50 = 6 * 8 + 2), so the right and bottom
    // edges fall inside a block.
    auto frame = NewFrame(c.format, 99, 50);
    zeltest::FillPattern(frame, zeltest::Pattern::Bars, 3);
    auto stream = Compress(frame, c.flags);
    // 120 is the two headers, 96 + 24, so past this check the header reads are in range and some
    // coded data exists.
    ASSERT_GT(stream.size(), 120u);
    EXPECT_EQ(c.streamFormat, stream[96 + 21]);
    auto codec = CreateVideoFrameCodec(stream.data(), int(stream.size()));
    ASSERT_TRUE(codec);
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    ASSERT_EQ(Olm::kSuccess,
              codec->DecompressVideoFrame(&out, stream.data(), uint32_t(stream.size()), false));
    ASSERT_TRUE(out);
    EXPECT_EQ(c.outputCode, Memory(out).gxCode);
    // The frame header's bytes 12 to 15, put together low byte first, are read after the decode:
    // they must name the format the decoder really gave, not the one that was compressed.
    EXPECT_EQ(Jd::GxPixelFormatToTnPixelFormat(c.outputCode).fourcc,
              mt::PixelFormat::FromUInt64(0).fourcc + stream[12] + (stream[13] << 8) +
                  (stream[14] << 16) + (uint32_t(stream[15]) << 24));
    // BGRA sources and streams made with flag value 2 are checked for their format only.
    if (c.format != Kw::kPixelFormat_BGRA_4444_8u && !(c.flags & 2)) {
      double psnr = zeltest::Psnr(SamplesAs(frame, c.format), SamplesAs(out, c.format));
      EXPECT_GT(psnr, c.minPsnr);
    }
    // A second decode of the rewritten buffer gives the same format.
    Olm::InterfaceRef<Kw::IVideoFrame> again;
    ASSERT_EQ(Olm::kSuccess,
              codec->DecompressVideoFrame(&again, stream.data(), uint32_t(stream.size()), false));
    EXPECT_EQ(c.outputCode, Memory(again).gxCode);
  }
}

TEST(ZelVideoFrameCodecDCT, PartialFlow) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 64, 64);
  zeltest::FillPattern(frame, zeltest::Pattern::Gradient);
  auto stream = Compress(frame, 1);
  auto codec = CreateVideoFrameCodec(stream.data(), int(stream.size()));
  std::vector<uint8_t> buf = stream;
  // Clears four bytes of the DCT header in the copy alone; the untouched stream serves for the
  // full decode at the end.
  std::memset(&buf[96 + 8], 0, 4);
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  // Only the two headers are announced here, yet the output frame is already handed out. The
  // updates that follow take no pointer, so buf has to stay in place until the last one.
  ASSERT_EQ(Olm::kSuccess, codec->DecompressVideoFrame(&out, buf.data(), 96 + 24, true));
  ASSERT_TRUE(out);
  // Updates count bytes from the end of the 96-byte frame header, and the count is a running
  // total: half the payload leaves the frame incomplete, the full payload finishes it.
  uint32_t payload = uint32_t(stream.size() - 96);
  EXPECT_EQ(kWrapperStatus_FrameIncomplete, codec->DecompressVideoFrameUpdate(payload / 2));
  EXPECT_EQ(Olm::kSuccess, codec->DecompressVideoFrameUpdate(payload));
  Olm::InterfaceRef<Kw::IVideoFrame> whole;
  ASSERT_EQ(Olm::kSuccess,
            codec->DecompressVideoFrame(&whole, stream.data(), uint32_t(stream.size()), false));
  // Exact equality, not PSNR: decoding in steps must give the very samples of a decode in one go.
  EXPECT_EQ(zeltest::Samples(whole), zeltest::Samples(out));
}

TEST(ZelVideoFrameCodecDCT, RefusesShortAndDisagreeingBuffers) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 48, 32);
  zeltest::FillPattern(frame, zeltest::Pattern::Bars);
  auto stream = Compress(frame, 0);
  auto codec = CreateVideoFrameCodec_DCT();
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  // An empty buffer, one that ends inside the frame header, the frame header alone, and one byte
  // less than both headers.
  for (uint32_t size : {0u, 50u, 96u, 96u + 23u})
    EXPECT_EQ(kWrapperResult_CorruptFrame,
              codec->DecompressVideoFrame(&out, stream.data(), size, false));
  // The 7s are markers: a buffer of 100 bytes, short of the 120 for both headers, must leave the
  // level as the caller set it.
  QualityInfo q{7, 7};
  EXPECT_EQ(Olm::kResultUnsupported, codec->GetQualityInfo(stream.data(), 100, &q));
  EXPECT_EQ(7u, q.level);
  std::vector<uint8_t> dst(stream.size());
  uint32_t dsize = 50;
  EXPECT_EQ(Olm::kResultFailure,
            codec->RecompressVideoFrame(stream.data(), 60, dst.data(), &dsize, 0, 50, 0));
  // A DCTx size that disagrees with the frame header.
  auto bad = stream;
  // The frame is 48 x 32, so 64 matches neither side. The change is made in a copy, and the buffer
  // keeps its full length, which leaves the disagreement as the reason for the refusal.
  bad[96 + 12] = 64;
  EXPECT_EQ(kWrapperResult_CorruptFrame,
            codec->DecompressVideoFrame(&out, bad.data(), uint32_t(bad.size()), false));
}

TEST(ZelVideoFrameCodecDCT, QualityInfoMapsTheLumaQuality) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 32, 32);
  auto stream = Compress(frame, 0);
  auto codec = CreateVideoFrameCodec_DCT();
  // A lower quality gives a higher level, but not in even steps: 80 and 79 give 32 and 33, while
  // 40 and 39 jump from 48 to 64. The pairs sit on both sides of such steps.
  const std::pair<int, uint32_t> cases[] = {{90, 24}, {97, 17}, {98, 16}, {80, 32},
                                            {79, 33}, {40, 48}, {39, 64}};
  for (auto [quality, level] : cases) {
    stream[96 + 17] = uint8_t(quality);
    // A different value in the neighbouring byte shows that the level follows byte 17 and not byte
    // 16.
    stream[96 + 16] = 1;
    QualityInfo q{};
    // The call answers "unsupported" even though it fills in the level and the constant, so the
    // result code says nothing about whether q was written.
    EXPECT_EQ(Olm::kResultUnsupported,
              codec->GetQualityInfo(stream.data(), uint32_t(stream.size()), &q));
    EXPECT_EQ(level, q.level) << quality;
    EXPECT_EQ(16u, q.codecConstant);
  }
}

TEST(ZelVideoFrameCodecDCT, RecompressAndEstimate) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 160, 96);
  zeltest::FillPattern(frame, zeltest::Pattern::ZonePlate);
  auto stream = Compress(frame, 1, 90);
  auto codec = CreateVideoFrameCodec_DCT();
  std::vector<uint8_t> dst(stream.size());
  uint32_t dsize = uint32_t(stream.size()) + 1;
  EXPECT_EQ(Olm::kResultFailure, codec->RecompressVideoFrame(stream.data(), uint32_t(stream.size()),
                                                             dst.data(), &dsize, 0, 50, 0));
  dsize = uint32_t(dst.size());
  // With no target and no flags the new quality comes from the argument: 40 against the source's
  // 90, hence the smaller stream.
  ASSERT_EQ(Olm::kSuccess, codec->RecompressVideoFrame(stream.data(), uint32_t(stream.size()),
                                                       dst.data(), &dsize, 0, 40, 0));
  EXPECT_LT(dsize, stream.size());
  dst.resize(dsize);
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  EXPECT_EQ(Olm::kSuccess, codec->DecompressVideoFrame(&out, dst.data(), dsize, false));

  VideoFrameCompressionSettings s{};
  // Ten bytes cannot hold a 1920 x 1080 picture at quality 50 at any factor. The 4000000 bytes of
  // the next call are almost two per pixel, so the full width is kept.
  EXPECT_EQ(
      kWrapperResult_NoDownscaleFactor,
      codec->EstimateCompressionSettings(&s, 10, 1920, 1080, mt::kPixelFormat_UYVY_422_8u, 50, 90));
  ASSERT_EQ(Olm::kSuccess, codec->EstimateCompressionSettings(
                               &s, 4000000, 1920, 1080, mt::kPixelFormat_UYVY_422_8u, 20, 90));
  EXPECT_EQ(1920u, s.width);
}

// Flag bit 2 derives the qualities from the stream's own statistics: targets
// the model can reach give a stream within the target that still decodes.
// (Far below, at a quarter of this stream, the tables' curves no longer follow
// a zone plate and the result overshoots.)
TEST(ZelVideoFrameCodecDCT, RecompressToATargetSize) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 320, 192);
  zeltest::FillPattern(frame, zeltest::Pattern::ZonePlate);
  auto stream = Compress(frame, 1, 95);
  // Targets are compared with sizes that leave out the 96-byte frame header, so the source is
  // measured the same way.
  const uint32_t payload = uint32_t(stream.size()) - 96;
  auto codec = CreateVideoFrameCodec_DCT();
  uint32_t previous = payload;
  // Both rounds start from the original stream, and `previous` makes the second result smaller
  // than the first as well as within its own target.
  for (uint32_t target : {payload * 3 / 4, payload / 2}) {
    SCOPED_TRACE(target);
    std::vector<uint8_t> dst(stream.size());
    uint32_t dsize = uint32_t(dst.size());
    ASSERT_EQ(Olm::kSuccess, codec->RecompressVideoFrame(stream.data(), uint32_t(stream.size()),
                                                         dst.data(), &dsize, target, 0, 4));
    EXPECT_LE(dsize - 96, target);
    EXPECT_LT(dsize - 96, previous);
    previous = dsize - 96;
    // The luma quality in the header must have dropped, which shows that the saving came from
    // coarser quantisation.
    EXPECT_LT(dst[96 + 17], stream[96 + 17]);
    dst.resize(dsize);
    auto decoder = CreateVideoFrameCodec(dst.data(), int(dst.size()));
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    ASSERT_EQ(Olm::kSuccess, decoder->DecompressVideoFrame(&out, dst.data(), dsize, false));
    EXPECT_GT(zeltest::Psnr(zeltest::Samples(frame), zeltest::Samples(out)), 20);
  }
}

// Factors 1 and 2 cannot keep the lowest quality within the target; 4 can.
TEST(ZelVideoFrameCodecDCT, EstimateFallsBackToAQuarterOfTheSize) {
  auto codec = CreateVideoFrameCodec_DCT();
  VideoFrameCompressionSettings s{};
  ASSERT_EQ(Olm::kSuccess, codec->EstimateCompressionSettings(
                               &s, 12000, 1918, 1078, mt::kPixelFormat_UYVY_422_8u, 50, 90));
  // The division rounds down: 1918 / 4 = 479.5 gives 479 and 1078 / 4 = 269.5 gives 269.
  EXPECT_EQ(479u, s.width);
  EXPECT_EQ(269u, s.height);
  EXPECT_GE(s.quality, 50u);
  EXPECT_LE(s.quality, 90u);
  EXPECT_EQ(12000u, s.bitstreamLimit);
}

// The client decodes on the cluster's CPU-bound executor; with every pool
// thread busy decoding, the workers' pieces must still get done.
TEST(ZelVideoFrameCodecDCT, DecodesFromInsideCPUPoolTasks) {
  auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 640, 480);
  zeltest::FillPattern(frame, zeltest::Pattern::ZonePlate);
  auto stream = Compress(frame, 1);
  // Decoded on the test's own thread before the pool is loaded, as the picture the pool's results
  // must equal.
  Olm::InterfaceRef<Kw::IVideoFrame> reference;
  {
    auto codec = CreateVideoFrameCodec(stream.data(), int(stream.size()));
    auto copy = stream;
    ASSERT_EQ(Olm::kSuccess,
              codec->DecompressVideoFrame(&reference, copy.data(), uint32_t(copy.size()), false));
  }
  auto pool = moxcore::threads::GetCPUBoundExecutor();
  // Twice as many decodes as threads: with 8 threads, 16 tasks keep each thread busy while others
  // still wait in the queue. A decode that waited for a free pool thread would then never finish.
  const int tasks = std::max(2, 2 * pool->GetThreadCount());
  auto executor = moxcore::threads::CreateSubExecutor(pool, -1);
  // Sized once and never grown, because the posted tasks hold references to its elements.
  std::vector<std::promise<std::vector<uint8_t>>> done(static_cast<size_t>(tasks));
  for (auto& d : done)
    ASSERT_TRUE(executor->Post([&stream, &d] {
      // Each task decodes its own copy, since decoding may write to the buffer. A failed decode
      // delivers an empty vector, which cannot equal the reference.
      auto buffer = stream;
      auto codec = CreateVideoFrameCodec(buffer.data(), int(buffer.size()));
      Olm::InterfaceRef<Kw::IVideoFrame> out;
      if (codec->DecompressVideoFrame(&out, buffer.data(), uint32_t(buffer.size()), false) ==
          Olm::kSuccess)
        d.set_value(zeltest::Samples(out));
      else
        d.set_value({});
    }));
  for (auto& d : done) {
    auto f = d.get_future();
    // The limit turns a deadlock into a failed assertion instead of a wait without end.
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(zeltest::Samples(reference), f.get());
  }
}

// Each failing site reports once per process (a fresh one here, since any
// earlier test may have reported it) and still fails every time.
TEST(ZelVideoFrameCodecDCTDeathTest, AFailingSiteReportsOnceAndFailsEachTime) {
  // The threadsafe style runs the child as a new process, which starts with no site reported. Its
  // exit code tells the failures apart: 1 for a call that did not return the corrupt-frame result,
  // 2 for a report count other than one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int reports = 0;
        moxcore::debug::SetAssertionHandler([&](const moxcore::debug::AssertionReport& r) {
          // Only the expected text from the expected method counts, so reports from elsewhere do
          // not disturb the total.
          if (r.message == "Corrupted header" &&
              r.function == "ZelCodec::ZelVideoFrameCodec_DCT::DecompressVideoFrame")
            ++reports;
        });
        auto codec = CreateVideoFrameCodec_DCT();
        std::vector<uint8_t> shortBuffer(100, 0);
        for (int i = 0; i < 3; ++i) {
          // The 100 bytes cover the frame header but not the DCT header behind it.
          Olm::InterfaceRef<Kw::IVideoFrame> out;
          if (codec->DecompressVideoFrame(&out, shortBuffer.data(), 100, false) !=
              kWrapperResult_CorruptFrame)
            std::exit(1);
        }
        moxcore::debug::SetAssertionHandler({});
        std::exit(reports == 1 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ZelVideoFrameCodecDCT, InterlacedFramesFollowTheMbaffSetting) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  for (const char* setting : {"1", "0"}) {
    // The entry has to be in place before Compress. Byte 20 marks the stream as interlaced under
    // both settings; only byte 19 follows the entry.
    db->SetEntry("ZelCodec.DCTCodec.Encoder.MBAFF", setting);
    auto frame = NewFrame(mt::kPixelFormat_UYVY_422_8u, 72, 48, 1);
    zeltest::FillPattern(frame, zeltest::Pattern::Comb);
    auto stream = Compress(frame, 1);
    ASSERT_GT(stream.size(), 120u);
    EXPECT_EQ(1, stream[96 + 20]);
    EXPECT_EQ(setting[0] == '1' ? 1 : 0, stream[96 + 19]);
    auto codec = CreateVideoFrameCodec(stream.data(), int(stream.size()));
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    ASSERT_EQ(Olm::kSuccess,
              codec->DecompressVideoFrame(&out, stream.data(), uint32_t(stream.size()), false));
    // The field type must survive the trip through the stream, as NewFrame set it to 1.
    EXPECT_EQ(1u, out->GetFieldType());
    EXPECT_GT(zeltest::Psnr(zeltest::Samples(frame), zeltest::Samples(out)), 30);
  }
  // The database is shared by the whole process, so the entry would otherwise carry over into
  // later tests.
  db->Clear();
}

}  // namespace
}  // namespace ZelCodec
