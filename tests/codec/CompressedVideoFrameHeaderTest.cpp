/*
 * Pins down the 96-byte header in front of a compressed video frame and the checks made before
 * compression starts. The first test writes a header, compares all 24 of its 32-bit words with a
 * table and reads the values back. The second runs the compression prologue on frames around its
 * size and capacity limits and looks for stray writes. The last covers the helpers that find a
 * frame's pixels and pitch, lay out planes and convert pixels into a buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "jd/Jd.h"
#include "support/TestFrames.h"

using namespace ZelCodec;
using namespace zeltest;
namespace mt = moxmediatypes;

namespace {
// Going through memcpy allows any alignment; the word is read in host byte order.
uint32_t At(const uint8_t* b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}
}  // namespace

TEST(CompressedVideoFrameHeader, EveryFieldAtItsOffset) {
  uint8_t buf[96];
  // The fill differs from every expected word, so a word that Write skips shows up below, even one
  // that should be zero.
  std::memset(buf, 0xEE, sizeof buf);
  using H = CompressedVideoFrameHeader;
  const mt::PixelFormat fmt(0x11223344, 0x55667788);
  H::Write(buf, fmt, {-5, 6, 1920, 1080}, 2, {1, 2, 3, 4}, {-9, -8, 7, 6}, {40, 33}, 0, 0);
  // Entry i is the word at offset 4 * i. Entry 10, offset 40, is the frame word: Write leaves 1
  // there and WriteFrameWord replaces it in place.
  const uint32_t expect[24] = {
      128, 6,  0,  0x11223344, 0x55667788,   uint32_t(-5), 6, 1920, 1080, 2, 1, 1, 2, 3,
      4,   40, 33, 0,          uint32_t(-9), uint32_t(-8), 7, 6,    0,    0};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(At(buf, 4 * i), expect[i]) << "offset " << 4 * i;
  H::WriteFrameWord(buf, 0xCAFEF00D);
  EXPECT_EQ(At(buf, 40), 0xCAFEF00Du);

  H h;
  ASSERT_TRUE(H::Read(buf, 96, &h));
  // One byte less than the full header is refused.
  EXPECT_FALSE(H::Read(buf, 95, &h));
  EXPECT_EQ(h.pixelFormat, fmt);
  EXPECT_EQ(h.originAndSize.x, -5);
  EXPECT_EQ(h.originAndSize.width, 1920);
  EXPECT_EQ(h.originAndSize.height, 1080);
  EXPECT_EQ(h.fieldType, 2u);
  EXPECT_EQ(h.frameWord, 0xCAFEF00Du);
  EXPECT_EQ(h.second.height, 4);
  EXPECT_EQ(h.third.x, -9);
  EXPECT_EQ(h.pixelAspectRatio, mt::PixelAspectRatio(40, 33));
}

TEST(CompressedVideoFrameHeaderPrologue, SizeRuleCapacityAndHeader) {
  struct Case {
    int32_t w, h;
    uint32_t field;
    uint32_t capacity;
    Olm::Result result;
    bool headerWritten;
  };
  // With field type 1 each field has half the rows, so 16x16 is too small but 16x32 passes, as 32
  // / 2 = 16. A frame that is too small still gets its header, while a capacity below 96 leaves
  // the buffer untouched.
  const Case cases[] = {
      {16, 16, 0, 4096, Olm::kSuccess, true},
      {16, 16, 1, 4096, kWrapperResult_FrameTooSmall, true},
      {16, 32, 1, 4096, Olm::kSuccess, true},
      {15, 64, 0, 4096, kWrapperResult_FrameTooSmall, true},
      {64, 64, 0, 96, Olm::kSuccess, true},
      {64, 64, 0, 95, Olm::kResultFailure, false},
      {64, 64, 0, 0, Olm::kResultFailure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " field " +
                 std::to_string(c.field) + " capacity " + std::to_string(c.capacity));
    auto frame = TestFrame::Make(mt::kPixelFormat_UYVY_422_8u, c.w, c.h);
    frame->SetFieldType(c.field);
    frame->SetFrameWord(77);
    // The 64 bytes past the largest capacity catch writes beyond the end.
    std::vector<uint8_t> out(4096 + 64, 0x3C);
    const VideoFrameCompressionSettings s{0, 50, 0, 4000, 4000};
    CompressionPrologue p;
    EXPECT_EQ(RunCompressionPrologue(frame, out.data(), c.capacity, &s, &p), c.result);
    if (c.headerWritten) {
      EXPECT_EQ(At(out.data(), 0), 128u);
      EXPECT_EQ(At(out.data(), 28), uint32_t(c.w));
      EXPECT_EQ(At(out.data(), 40), 77u);
      for (size_t i = 96; i < out.size(); ++i) ASSERT_EQ(out[i], 0x3C);
    } else {
      for (uint8_t b : out) ASSERT_EQ(b, 0x3C);
    }
    if (c.result == Olm::kSuccess) {
      EXPECT_EQ(p.payload, out.data() + 96);
      // A capacity of exactly 96 succeeds with a payload capacity of 0.
      EXPECT_EQ(p.payloadCapacity, c.capacity - 96);
      EXPECT_EQ(p.width, c.w);
    }
  }
}

TEST(CompressedVideoFrameHeaderPrologue, WrapperPlumbing) {
  // Pitch from the row-pitch interface, and the pixel-memory one's only when allowed.
  TestFrame::Options noPitch;
  noPitch.rowBytesInterface = false;
  noPitch.extraPitch = 12;
  auto f = TestFrame::Make(mt::kPixelFormat_VUYA_4444_8u, 20, 20, noPitch);
  uint8_t* px = nullptr;
  int32_t pitch = 0;
  EXPECT_FALSE(GetFramePixels(f.Get(), false, &px, &pitch));
  EXPECT_TRUE(GetFramePixels(f.Get(), true, &px, &pitch));
  // 20 pixels of 4 bytes plus the 12 extra bytes give 92.
  EXPECT_EQ(pitch, 92);
  TestFrame::Options noPixels;
  noPixels.pixelInterface = false;
  auto g = TestFrame::Make(mt::kPixelFormat_VUYA_4444_8u, 20, 20, noPixels);
  EXPECT_FALSE(GetFramePixels(g.Get(), true, &px, &pitch));

  PlaneSet planes;
  auto planar = TestFrame::Make(mt::kPixelFormat_YUV420P_V9_8u, 40, 20);
  Jd::FrameMemory m = Memory(planar);
  ASSERT_EQ(MakePlaneSet(m.pixels, m.rowBytes, m.gxCode, 40, 20, &planes), 0);
  EXPECT_EQ(planes.plane[0], m.pixels);
  EXPECT_EQ(planes.pitch[1], 64);
  EXPECT_EQ(planes.plane[2], planes.plane[1] + 64 * 10);

  ConversionBuffer buf;
  ASSERT_EQ(buf.Convert(m.pixels, m.rowBytes, m.gxCode, 12, 40, 20), 0);
  EXPECT_EQ(buf.Pitch(), 160);
}
