/*
 * Tests the JPEG video frame codec from frame to payload and back. A payload is a 96-byte frame
 * header, a 16-byte stream header starting with "JPEG", and then the plain JPEG stream at byte
 * 112, which the tests pull out and decode with the JPEG library on its own. Picture quality is
 * judged against that library's encode of the same pixels. Further tests cover the density
 * arithmetic and the refusal of short, failed or oversized results. DecompressVideoFrame is
 * expected to report failure throughout, even where it hands out a frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JPEGTestSupport.h"
#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoFrameCodec_JPEG.h"
#include "jd/Jd.h"
#include "moxcore/debug/Assert.h"
#include "support/TestFrames.h"

namespace ZelCodec {
namespace {

namespace mt = moxmediatypes;

// A failed creation is recorded but does not stop the test, so the returned reference may then be
// empty.
Olm::InterfaceRef<Kw::IVideoFrame> NewFrame(mt::PixelFormat f, uint32_t w, uint32_t h,
                                            mt::PixelAspectRatio par = {1, 1}) {
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  EXPECT_EQ(Jd::CreateVideoFrame(&out, f, w, h, par, false, false), 0);
  return out;
}

// Compresses at the frame's own size and returns exactly the bytes written. The buffer allows four
// bytes a pixel plus 4096 for headers and tables, which matters for small frames.
std::vector<uint8_t> Compress(const Olm::InterfaceRef<Kw::IVideoFrame>& frame, uint32_t quality) {
  auto codec = CreateVideoFrameCodec_JPEG();
  Kw::Rect b = frame->GetBounds();
  VideoFrameCompressionSettings s{0, quality, 0, uint32_t(b.Width()), uint32_t(b.Height())};
  std::vector<uint8_t> out(size_t(b.Width()) * b.Height() * 4 + 4096);
  // Carries the capacity in and the payload size out.
  uint32_t size = uint32_t(out.size());
  EXPECT_EQ(Olm::kSuccess, codec->CompressVideoFrame(frame, out.data(), &size, &s));
  out.resize(size);
  return out;
}

// Collects assertion messages while it is in scope. The handler holds this object's address, so
// the object must stay where it was built, and the destructor has to unhook it before the messages
// go away.
struct AssertionCapture {
  std::vector<std::string> messages;
  AssertionCapture() {
    moxcore::debug::SetAssertionHandler(
        [this](const moxcore::debug::AssertionReport& r) { messages.push_back(r.message); });
  }
  ~AssertionCapture() { moxcore::debug::SetAssertionHandler({}); }
};

TEST(ZelVideoFrameCodecJPEG, RoundTripsThroughTheChoosingFactory) {
  const mt::PixelFormat formats[] = {Kw::kPixelFormat_BGRA_4444_8u, mt::kPixelFormat_BGRX_4444_8u,
                                     mt::kPixelFormat_VUYA_4444_8u, mt::kPixelFormat_UYVY_422_8u,
                                     mt::kPixelFormat_YUV420P_V9_8u};
  for (mt::PixelFormat f : formats) {
    SCOPED_TRACE(zeltest::FormatName(f));
    // The odd width leaves half a chroma pair at the right edge, and neither side is a multiple of
    // 8, so edge blocks need padding.
    auto frame = NewFrame(f, 99, 50, {10, 11});
    zeltest::FillPattern(frame, zeltest::Pattern::Bars, 3);
    frame->SetFrameWord(0x1234);
    auto payload = Compress(frame, 90);
    ASSERT_GT(payload.size(), 96u + 16u);
    EXPECT_EQ(std::memcmp(payload.data() + 96, "JPEG", 4), 0);

    // This factory is given only the payload and has to pick the codec from its contents.
    auto codec = CreateVideoFrameCodec(payload.data(), int(payload.size()));
    ASSERT_TRUE(codec);
    CodecInfo info{};
    ASSERT_EQ(codec->GetCodecInfo(&info), Olm::kSuccess);
    uint8_t* raw = payload.data();
    uint32_t rawSize = uint32_t(payload.size());
    ASSERT_EQ(codec->GetRawStream(&raw, &rawSize), Olm::kSuccess);
    // The stream is handed out in place, as a pointer into the payload past both headers (96 + 16
    // = 112), not as a copy.
    EXPECT_EQ(raw, payload.data() + 112);
    EXPECT_EQ(rawSize, payload.size() - 112);
    auto decoded = JPEGTest::Decode(raw, rawSize);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 99);
    ASSERT_EQ(decoded.height, 50);
    // Unit 1 is dots per inch. Pixels of 10:11 are narrower than tall, so more of them fit across:
    // 3000 * 11 / 10 = 3300 against 3000 down.
    EXPECT_EQ(decoded.densityUnit, 1);
    EXPECT_EQ(decoded.xDensity, 3300);
    EXPECT_EQ(decoded.yDensity, 3000);

    // The source as B, G, R, A, top row first: orientation and colours must match.
    auto bgra = NewFrame(Kw::kPixelFormat_BGRA_4444_8u, 99, 50);
    ASSERT_EQ(Jd::VideoFrameManipulators::CopyFrame(frame, bgra, mt::RenderQuality(4)),
              Olm::kSuccess);
    auto samples = zeltest::Samples(bgra);
    auto ref = JPEGTest::ReferenceEncode(samples, 99, 50, 90);
    auto refDecoded = JPEGTest::Decode(ref.data(), ref.size());
    ASSERT_TRUE(refDecoded.ok);
    // The reference uses the same quality and size, so the bar moves with the content; the codec
    // may fall at most 1 dB behind it.
    EXPECT_GT(JPEGTest::PSNR(samples, decoded), JPEGTest::PSNR(samples, refDecoded) - 1.0);

    Olm::InterfaceRef<Kw::IVideoFrame> out;
    // The call reports failure yet still delivers a frame whose format, size, aspect ratio and
    // frame word come from the payload. Both halves of that are checked.
    EXPECT_EQ(codec->DecompressVideoFrame(&out, payload.data(), uint32_t(payload.size()), false),
              Olm::kResultFailure);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPixelFormat(), f);
    EXPECT_EQ(out->GetBounds().Width(), 99);
    EXPECT_EQ(out->GetBounds().Height(), 50);
    EXPECT_EQ(out->GetPixelAspectRatio().GetNumerator(), 10u);
    EXPECT_EQ(out->GetPixelAspectRatio().GetDenominator(), 11u);
    EXPECT_EQ(out->GetFrameWord(), 0x1234u);
    EXPECT_EQ(out->GetFieldType(), 0u);
  }
}

TEST(ZelVideoFrameCodecJPEG, DensitiesOfPixelAspectRatios) {
  struct Case {
    uint32_t num, den, x, y;
  };
  // Square and zero ratios give 1:1. Others start from 3000 down and 3000 * den / num across: 4:3
  // gives 2250. Densities are 16-bit, so for 1:30 the 90000 across is cut to 65535 and the other
  // side shrinks with it, 3000 * 65535 / 90000 = 2184. A side that would reach 0 is held at 1.
  const Case cases[] = {
      {1, 1, 1, 1}, {10, 11, 3300, 3000}, {4, 3, 2250, 3000},         {1, 30, 65535, 2184},
      {0, 5, 1, 1}, {0, 0, 1, 1},         {1, 4000000000u, 65535, 1}, {4000000000u, 1, 1, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den));
    uint32_t x = 0, y = 0;
    JPEGDensities({c.num, c.den}, &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(ZelVideoFrameCodecJPEG, ShortAndFailedPayloadsAreRefusedBeforeReading) {
  // Has to exist before the first short payload is decoded, since the message is expected only
  // once.
  AssertionCapture asserts;
  auto frame = NewFrame(Kw::kPixelFormat_BGRA_4444_8u, 32, 32);
  zeltest::FillPattern(frame, zeltest::Pattern::Bars, 1);
  auto payload = Compress(frame, 75);
  auto codec = CreateVideoFrameCodec_JPEG();

  // The sizes sit at the edges of the headers: nothing, one byte short of the frame header, that
  // header alone, and one byte short of both.
  for (uint32_t size : {0u, 95u, 96u, 111u}) {
    SCOPED_TRACE(size);
    // Exactly `size` bytes, so a read past them shows under the sanitizer.
    std::vector<uint8_t> shortBuffer(payload.begin(), payload.begin() + size);
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    EXPECT_EQ(codec->DecompressVideoFrame(&out, shortBuffer.data(), size, false),
              Olm::kResultFailure);
    EXPECT_FALSE(out);
    uint8_t* data = shortBuffer.data();
    uint32_t s = size;
    EXPECT_NE(codec->GetRawStream(&data, &s), Olm::kSuccess);
    // A refused call must leave the caller's size as it was.
    EXPECT_EQ(s, size);
  }
  // "Corrupted header" is reported once, however often it happens.
  EXPECT_EQ(std::count(asserts.messages.begin(), asserts.messages.end(), "Corrupted header"), 1);

  // A failed encode leaves total size 0: no stream to hand out.
  std::vector<uint8_t> failed = payload;
  // The total size lies 8 bytes into the stream header, so the tag and the rest of the payload
  // stay valid and only the size can cause the refusal.
  std::memset(failed.data() + 96 + 8, 0, 4);
  uint8_t* data = failed.data();
  uint32_t s = uint32_t(failed.size());
  EXPECT_EQ(codec->GetRawStream(&data, &s), kJPEGResult_InvalidSize);
  // One byte short of the recorded total.
  data = payload.data();
  s = uint32_t(payload.size()) - 1;
  EXPECT_EQ(codec->GetRawStream(&data, &s), kJPEGResult_InvalidSize);

  // Too small an output: the engine fails and so does the wrapper.
  VideoFrameCompressionSettings settings{0, 75, 0, 32, 32};
  // After the 112 header bytes this leaves 88 for the whole JPEG stream.
  std::vector<uint8_t> small(200);
  uint32_t size = uint32_t(small.size());
  EXPECT_EQ(codec->CompressVideoFrame(frame, small.data(), &size, &settings), Olm::kResultFailure);
}

}  // namespace
}  // namespace ZelCodec
