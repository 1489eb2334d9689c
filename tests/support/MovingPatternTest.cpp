// The moving pattern carries its frame number through every pixel code of the
// frame layer and through the lossy coders, and its PSNR tells frames apart.
#include <gtest/gtest.h>

#include "MovingPattern.h"
#include "codec/ZelCodec.h"
#include "peers/support/RenderAnswers.h"

namespace {

using namespace zeltest;
namespace mt = moxmediatypes;

// Compressed and decompressed again by the frame codec; empty on failure.
Olm::InterfaceRef<Kw::IVideoFrame> Coded(Olm::InterfaceRef<ZelCodec::IZelVideoFrameCodec> codec,
                                         const Olm::InterfaceRef<Kw::IVideoFrame>& f,
                                         uint32_t quality) {
  const Kw::Rect b = f->GetBounds();
  ZelCodec::VideoFrameCompressionSettings s{0, quality, 0, uint32_t(b.Width()),
                                            uint32_t(b.Height())};
  // Eight bytes a pixel plus 64 KiB is the room offered to the coder; a 64x36 frame gets 18432 +
  // 65536 = 83968 bytes. The size variable goes in as this capacity and is passed on as the coded
  // length once compression succeeds.
  std::vector<uint8_t> out(size_t(b.Width()) * b.Height() * 8 + 65536);
  uint32_t size = uint32_t(out.size());
  if (codec->CompressVideoFrame(f, out.data(), &size, &s) != Olm::kSuccess) return {};
  // The decoder is made from the compressed bytes, not from the codec passed in, so the round trip
  // also depends on the data identifying its own coding.
  auto decoder = ZelCodec::CreateVideoFrameCodec(out.data(), int(size));
  Olm::InterfaceRef<Kw::IVideoFrame> back;
  if (!decoder || decoder->DecompressVideoFrame(&back, out.data(), size, false) != Olm::kSuccess)
    return {};
  return back;
}

TEST(MovingPattern, TableDrawingIsThePixelByPixelPictureExactly) {
  // Odd and tiny sizes put the bars, box and strip edges between table entries;
  // the frames cover negative numbers, the box's wrap at 64 and the strip's at 2^16.
  const std::pair<int32_t, int32_t> sizes[] = {{1920, 1080}, {97, 55}, {33, 17},  {1, 1},
                                               {2, 3},       {5, 64},  {641, 359}};
  // Box position and strip number wrap separately: -1 and -65 both put the box at step 63, -64
  // puts it back at 0, and -0x10001 has low bits 0xFFFF, an all-white strip.
  const int64_t frames[] = {0, 1, 63, 64, 65, -1, -64, -65, 0xFFFF, 0x10000, -0x10001, 1234567};
  for (auto [w, h] : sizes)
    for (int64_t n : frames) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(n));
      const Gx::Planes444 want = MovingPatternPlanesPlain(n, w, h);
      const Gx::Planes444 got = MovingPatternPlanes(n, w, h);
      ASSERT_EQ(got.width, w);
      ASSERT_EQ(got.height, h);
      EXPECT_EQ(got.space, want.space);
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(got.plane[c] == want.plane[c]) << "plane " << c;
    }
  // And every pixel code's frame, drawn row by row or through planes.
  for (auto format : AllFormats())
    for (auto [w, h] : {std::pair{97, 55}, std::pair{64, 36}, std::pair{1, 1}})
      for (int64_t n : {int64_t(-65), int64_t(1234)}) {
        SCOPED_TRACE(FormatName(format) + " " + std::to_string(w) + "x" + std::to_string(h) +
                     " frame " + std::to_string(n));
        auto f = MovingPatternFrame(n, format, w, h);
        ASSERT_TRUE(f);
        Jd::FrameMemory m;
        ASSERT_TRUE(Jd::GetFrameMemory(f.Get(), &m));
        const bool planar = Gx_IsPlanar420(m.gxCode);
        // Packed references borrow the frame's own pitch so that rows line up; planar ones are
        // drawn with pitch 0 and compared as one block of the size the format gives.
        const int32_t pitch = planar ? 0 : m.rowBytes;
        const size_t bytes =
            planar ? size_t(Gx_PixelFormatSize(m.gxCode, w, h)) : size_t(m.rowBytes) * size_t(h);
        std::vector<uint8_t> want(bytes);
        ASSERT_TRUE(MovingPatternFramePlain(n, w, h, want.data(), pitch, m.gxCode));
        if (planar) {
          EXPECT_EQ(std::memcmp(m.pixels, want.data(), bytes), 0);
        } else {
          // Only the bytes that w pixels occupy are compared, because a pitch may be longer than
          // that and the rest of the row is not picture.
          const size_t row = size_t(Gx_PixelFormatSize(m.gxCode, w, 1));
          for (int32_t y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(m.pixels + ptrdiff_t(y) * m.rowBytes,
                                  want.data() + ptrdiff_t(y) * pitch, row),
                      0)
                << "row " << y;
        }
      }
}

TEST(MovingPattern, EveryPixelCodeCarriesTheNumberExactly) {
  // The odd size puts the strip's last row and column on partial chroma samples.
  const int64_t numbers[] = {0, 1, 0x8001, 0xFFFF, 0x10000 + 77};
  for (auto format : AllFormats())
    for (auto [w, h] : {std::pair{320, 180}, std::pair{97, 55}})
      for (int64_t n : numbers) {
        SCOPED_TRACE(FormatName(format) + " " + std::to_string(w) + "x" + std::to_string(h) +
                     " frame " + std::to_string(n));
        auto f = MovingPatternFrame(n, format, w, h);
        ASSERT_TRUE(f);
        // The strip holds 16 bits, so 0x10000 + 77 reads back as 77. At 320x180 a cell is 16
        // pixels wide and its middle 8x8 is averaged; at 97x55 it is 6 wide and the middle 4x4 is
        // used.
        EXPECT_EQ(ReadPatternNumber(f), n & 0xFFFF);
        // Nothing has been coded yet, and both pictures take the same conversion to BGRA, so even
        // a format with reduced chroma has to pass this high limit.
        EXPECT_GT(PatternPsnr(f, n), 60.0);
      }
}

TEST(MovingPattern, DCTAndUncompressedFramesReadBack) {
  // The floor is the lowest PSNR in dB a row accepts: the lossy rows get 28 or 30, the
  // uncompressed one the same 60 as an uncoded frame.
  struct Row {
    const char* name;
    mt::PixelFormat format;
    int32_t w, h;
    bool dct;
    double floor;
  } rows[] = {
      {"DCT 1920x1080 BGRA", Kw::kPixelFormat_BGRA_4444_8u, 1920, 1080, true, 30},
      {"DCT 1280x720 VUYA", mt::kPixelFormat_VUYA_4444_8u, 1280, 720, true, 30},
      {"DCT 320x180 4:2:0", mt::kPixelFormat_YUV420P_V12_8u, 320, 180, true, 28},
      {"DCT 320x180 UYVY", mt::kPixelFormat_UYVY_422_8u, 320, 180, true, 28},
      {"uncompressed 64x36", Kw::kPixelFormat_BGRA_4444_8u, 64, 36, false, 60},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Below 2^16, so it reads back unmasked. The box stands at step 1234 % 64 = 18; frame 1235
    // moves it to 19 and also turns the strip's last cell from black to white.
    const int64_t n = 1234;
    auto f = MovingPatternFrame(n, r.format, r.w, r.h);
    ASSERT_TRUE(f);
    auto back = Coded(r.dct ? ZelCodec::CreateVideoFrameCodec_DCT()
                            : ZelCodec::CreateVideoFrameCodec_Uncompressed(),
                      f, 85);
    ASSERT_TRUE(back);
    // The reader places the strip from the returned frame's own size, so a changed width would
    // move the cells it samples.
    EXPECT_EQ(back->GetBounds().Width(), r.w);
    EXPECT_EQ(ReadPatternNumber(back), n);
    EXPECT_GT(PatternPsnr(back, n), r.floor);
    // The box has moved one step on: the comparison sees it.
    EXPECT_LT(PatternPsnr(back, n + 1), PatternPsnr(back, n) - 3);
  }
}

TEST(MovingPattern, H264GOPFramesKeepTheirOwnNumbers) {
  const int64_t first = 45;  // GOP 3 of 15-frame GOPs
  auto payload = CompressedGOP(first, 15, 320, 180, 25);
  ASSERT_FALSE(payload.empty());
  const uint32_t size = uint32_t(payload.size());

  auto decoder = ZelCodec::CreateVideoGOPCodec_mcH264();
  uint32_t w = 0, h = 0, count = 0;
  // The calls go in this order: start on the whole payload, one DecompressFrame for each frame
  // counted, then finish. The payload stays in scope until the end.
  ASSERT_EQ(decoder->DecompressStart(payload.data(), size, &w, &h, &count), Olm::kSuccess);
  ASSERT_EQ(count, 15u);
  for (uint32_t i = 0; i < count; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    ASSERT_EQ(decoder->DecompressFrame(&f), Olm::kSuccess);
    // Numbers must run from 45 to 59 in output order, so a repeated, dropped or swapped frame
    // shows up here even if its picture is good. From frame 57 on, the box also wraps round the
    // right edge.
    EXPECT_EQ(ReadPatternNumber(f), first + i) << "frame " << i;
    EXPECT_GT(PatternPsnr(f, first + i), 28.0) << "frame " << i;
  }
  EXPECT_EQ(decoder->DecompressFinish(), Olm::kSuccess);
}

TEST(MovingPattern, FramesThatAreNotThePatternReadNoNumber) {
  Olm::InterfaceRef<Kw::IVideoFrame> grey;
  ASSERT_EQ(Jd::CreateVideoFrame(&grey, Kw::kPixelFormat_BGRA_4444_8u, 320, 180,
                                 mt::kPixelAspectRatio_Square, false, false),
            Olm::kSuccess);
  FillPattern(grey, Pattern::Flat);
  Jd::FrameMemory m;
  ASSERT_TRUE(Jd::GetFrameMemory(grey.Get(), &m));
  // Every cell then averages 128, inside the band between 100 and 155 that counts as neither black
  // nor white, so the reader gives up at the first cell. A picture of plain black would instead
  // read as number 0.
  for (int32_t y = 0; y < m.height; ++y) std::memset(m.pixels + y * m.rowBytes, 128, m.width * 4);
  EXPECT_EQ(ReadPatternNumber(grey), -1);
  // An empty reference comes back empty from the BGRA conversion and gives -1; the PSNR returns 0
  // before it asks the frame for its bounds.
  EXPECT_EQ(ReadPatternNumber({}), -1);
  EXPECT_EQ(PatternPsnr({}, 0), 0.0);
}

}  // namespace
