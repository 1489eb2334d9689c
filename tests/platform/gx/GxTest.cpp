/*
 * Checks pixel format conversion, the frame layout functions and the SIMD colour kernels.
 * Gx::Planes444, one full-size plane per component, is the common ground: frames are encoded from
 * it and decoded back to it so that values can be compared whatever the byte layout. The early
 * tests compare with known video values, and the round trip test bounds the loss between pairs of
 * formats. The kernel and packed row tests ask for exact equality with the plain forms, so a
 * change to the plain arithmetic moves their reference too.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"
#include "support/TestFrames.h"

using namespace zeltest;

namespace {

// One pixel of RGB through the image library into a code, read back as planes.
Gx::Planes444 ConvertPlanes(const Gx::Planes444& rgb, uint32_t code) {
  std::vector<uint8_t> buf(size_t(Gx_PixelFormatSize(code, rgb.width, rgb.height)));
  // ToSpace converts in place, so it works on a copy and the caller's RGB planes stay as they
  // were. It has to run before Encode, which packs components that are already in the code's
  // colour space.
  Gx::Planes444 p = rgb;
  Gx::ToSpace(p, Gx::SpaceOf(code));
  Gx::Encode(p, buf.data(), int32_t(Gx_PixelFormatSize(code, rgb.width, 1)), code);
  Gx::Planes444 back;
  // The result stays in the code's space. For a luma-and-chroma code, planes 0, 1 and 2 are
  // therefore Y, Cb and Cr, and a caller that wants RGB converts again.
  Gx::Decode(buf.data(), int32_t(Gx_PixelFormatSize(code, rgb.width, 1)), code, rgb.width,
             rgb.height, back);
  return back;
}

}  // namespace

TEST(GxConvert, BarsLandOnTheStandardValues) {
  // Y, Cb, Cr of 75 % bars (white, yellow, cyan, green, magenta, red, blue, black).
  const int k601[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
  // Luma runs from 16 to 235, so 75 % white is 16 + 0.75 * 219, about 180, under both matrices.
  // The coloured bars differ between the tables, which is how a mixed-up matrix would show.
  const int k709[8][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                          {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};
  for (uint32_t code : {kGx_VUYX, kGx_VUYX_709}) {
    const auto& expect = code == kGx_VUYX ? k601 : k709;
    Gx::Planes444 bars = PatternPlanes(Pattern::Bars, 64, 2);
    Gx::Planes444 ycc = ConvertPlanes(bars, code);
    // Eight bars over 64 pixels are 8 wide, and b * 8 + 4 samples near the middle of one, for
    // example pixel 20 for bar 2.
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(ycc.plane[c][b * 8 + 4], expect[b][c], 1) << code << " bar " << b << " c" << c;
    // And back to RGB.
    Gx::Planes444 rgb = ycc;
    Gx::ToSpace(rgb, Gx::Space::RGB);
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb.plane[c][b * 8 + 4], BarColours()[b][c], 1);
  }
}

TEST(GxConvert, BlackAndWhiteLandAtVideoRangeLimits) {
  for (uint32_t code : {kGx_VUYA, kGx_UYVY_709, Gx_PlanarCode(9, 0x031)}) {
    Gx::Planes444 p;
    p.Allocate(4, 2);
    // ToSpace is given only the target space, so the planes have to carry their own.
    p.space = Gx::Space::RGB;
    // The first four entries are the black row and the next four the white one. Grey has neutral
    // chroma, so 128 is expected exactly, even in the 4:2:0 code, where the two rows share chroma
    // samples.
    for (int i = 0; i < 8; ++i) p.plane[0][i] = p.plane[1][i] = p.plane[2][i] = i < 4 ? 0 : 255;
    Gx::Planes444 y = ConvertPlanes(p, code);
    EXPECT_EQ(y.plane[0][0], 16);
    EXPECT_EQ(y.plane[0][4], 235);
    EXPECT_NEAR(y.plane[1][0], 128, 0);
    EXPECT_NEAR(y.plane[2][4], 128, 0);
  }
}

TEST(GxConvert, EveryOrderedPairRoundTripsWithinTolerance) {
  const int w = 50, h = 26;  // even and odd chroma edges both appear after halving
  const auto formats = AllFormats();
  for (auto fa : formats)
    for (auto fb : formats) {
      const uint32_t a = Jd::TnPixelFormatToGxPixelFormat(fa),
                     b = Jd::TnPixelFormatToGxPixelFormat(fb);
      SCOPED_TRACE(FormatName(fa) + " -> " + FormatName(fb));
      std::vector<uint8_t> src(size_t(Gx_PixelFormatSize(a, w, h)));
      // A recognisable fill, so bytes the first conversion failed to write would carry wrong
      // values into the second.
      std::vector<uint8_t> mid(size_t(Gx_PixelFormatSize(b, w, h)), 0xCD);
      std::vector<uint8_t> back(src.size());
      const int32_t pa = int32_t(Gx_PixelFormatSize(a, w, 1)),
                    pb = int32_t(Gx_PixelFormatSize(b, w, 1));
      // A gentle ramp: subsampled chroma can follow it to within rounding.
      Gx::Planes444 pat = PatternPlanes(Pattern::Flat, w, h);
      // Over this frame plane 0 climbs from 80 to 109, plane 1 from 90 to 109, and plane 2 falls
      // from 150 to 126. Alpha is steeper and wraps: the last pixel gives 3 * 49 + 5 * 25 = 272,
      // stored as 16.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          size_t i = size_t(y) * w + x;
          pat.plane[0][i] = uint8_t(80 + x * 30 / w);
          pat.plane[1][i] = uint8_t(90 + y * 20 / h);
          pat.plane[2][i] = uint8_t(150 - x * 25 / w);
          pat.plane[3][i] = uint8_t(3 * x + 5 * y);
        }
      Gx::ToSpace(pat, Gx::SpaceOf(a));
      ASSERT_TRUE(Gx::Encode(pat, src.data(), pa, a));
      ASSERT_EQ(Gx_Convert(src.data(), pa, a, mid.data(), pb, b, w, h, 4), 0);
      ASSERT_EQ(Gx_Convert(mid.data(), pb, b, back.data(), pa, a, w, h, 4), 0);
      Gx::Planes444 p0, p1;
      // The starting point is what src decodes to, not the pattern itself, so the loss from first
      // encoding into a is not charged to the round trip.
      Gx::Decode(src.data(), pa, a, w, h, p0);
      Gx::Decode(back.data(), pa, a, w, h, p1);
      // Bit 0 marks a luma-and-chroma code. If both codes are of that kind and share a matrix,
      // luma only moves between layouts and must come back exactly, while chroma may be off by 1
      // from resampling. Otherwise the colour arithmetic rounds in both directions, and 2 is
      // allowed.
      const bool bothYCC = (a & 1) && (b & 1);
      const bool sameMatrix = bothYCC && Gx_IsVariant(a) == Gx_IsVariant(b);
      const int lumaTol = sameMatrix ? 0 : 2;
      const int chromaTol = sameMatrix ? 1 : 2;
      const bool alphaKept = Gx_HasAlpha(a) && Gx_HasAlpha(b);
      int worst[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < p0.plane[0].size(); ++i)
        for (int c = 0; c < 4; ++c)
          worst[c] = std::max(worst[c], std::abs(int(p0.plane[c][i]) - int(p1.plane[c][i])));
      if (a & 1) {
        EXPECT_LE(worst[0], lumaTol);
        EXPECT_LE(worst[1], chromaTol);
        EXPECT_LE(worst[2], chromaTol);
      } else {
        for (int c = 0; c < 3; ++c) {
          EXPECT_LE(worst[c], 2) << c;
        }
      }
      // Alpha can survive only if the middle format stores it too, and then it must be exact, as
      // no colour arithmetic touches it.
      if (alphaKept) {
        EXPECT_EQ(worst[3], 0);
      }
    }
}

TEST(GxConvert, XBytesAreWrittenAs255AndIgnoredOnRead) {
  const int w = 8, h = 2;
  std::vector<uint8_t> vuya(size_t(4 * w * h), 77), vuyx(vuya.size(), 0);
  ASSERT_EQ(Gx_Convert(vuya.data(), 4 * w, kGx_VUYA, vuyx.data(), 4 * w, kGx_VUYX, w, h, 4), 0);
  // The fourth byte of a pixel went in as 77 over a destination of 0, so 255 can come from
  // neither.
  for (int i = 3; i < int(vuyx.size()); i += 4) EXPECT_EQ(vuyx[i], 255);
  // Gives the X bytes a value that must not leak: the alpha read back has to be 255, not 9, and
  // not the 77 still in the destination.
  for (int i = 3; i < int(vuyx.size()); i += 4) vuyx[i] = 9;
  ASSERT_EQ(Gx_Convert(vuyx.data(), 4 * w, kGx_VUYX, vuya.data(), 4 * w, kGx_VUYA, w, h, 4), 0);
  for (int i = 3; i < int(vuya.size()); i += 4) EXPECT_EQ(vuya[i], 255);
}

TEST(GxLayout, PlanarBuffersAndSizes) {
  const uint32_t code = Gx_PlanarCode(11, 0x831);
  uint8_t* planes[3];
  int32_t pitch[3];
  // A made-up address that is only used for pointer arithmetic, so it must never be read or
  // written through.
  auto* base = reinterpret_cast<uint8_t*>(0x10000);
  ASSERT_EQ(Gx_GetPlanarBuffers(base, code, 65, 33, planes, pitch), 0);
  EXPECT_EQ(pitch[0], 128);
  EXPECT_EQ(pitch[1], 64);
  EXPECT_EQ(pitch[2], 64);
  EXPECT_EQ(planes[1], base + 128 * 33);
  // Chroma rows are rounded up: 33 luma rows need 17, not 16. The whole frame is then 128 * 33 + 2
  // * 64 * 17 = 6400 bytes.
  EXPECT_EQ(planes[2], planes[1] + 64 * 17);
  EXPECT_EQ(Gx_PixelFormatSize(code, 65, 33), uint64_t(128 * 33 + 2 * 64 * 17));
  // Five pixels take three whole pairs of 4 bytes, so a row is 12 bytes, not 10.
  EXPECT_EQ(Gx_PixelFormatSize(kGx_UYVY, 5, 3), uint64_t(12 * 3));
  EXPECT_EQ(Gx_PixelFormatSize(kGx_BGRA, 5, 1), uint64_t(20));
  EXPECT_EQ(Gx_PixelFormatSize(0x999, 5, 1), 0u);
  EXPECT_NE(Gx_GetPlanarBuffers(base, kGx_UYVY, 64, 64, planes, pitch), 0);
  EXPECT_FALSE(Gx_IsOriginBottomLeft(code));
}

TEST(GxSpaceKernel, SIMDFormMatchesThePlainOneOnEveryValue) {
  const Gx::SpaceKernel simd = Gx::SSE2SpaceKernel();
  const Gx::PackedSpaceKernel packedSimd = Gx::SSE2PackedSpaceKernel();
  // The getters return null where there is no SIMD form, and calling through that would crash, so
  // the test is skipped.
  if (!simd || !packedSimd) GTEST_SKIP() << "no SIMD form in this build";
  const Gx::Space spaces[] = {Gx::Space::RGB, Gx::Space::YCC601, Gx::Space::YCC709};
  // Every triple of byte values, one 256 x 256 slice of the third component at a time.
  const size_t n = 256 * 256;
  std::vector<uint8_t> a0(n), a1(n), a2(n);
  for (Gx::Space from : spaces)
    for (Gx::Space to : spaces) {
      if (from == to) continue;
      SCOPED_TRACE(std::to_string(int(from)) + " -> " + std::to_string(int(to)));
      for (int third = 0; third < 256; ++third) {
        std::vector<uint8_t> p0(n), p1(n), p2(n);
        // The index supplies two components: i = 0x1234 gives 0x12 and 0x34. With 256 values of
        // the third, a pair of spaces sees 256 * 256 * 256 triples.
        for (size_t i = 0; i < n; ++i) {
          p0[i] = uint8_t(i >> 8);
          p1[i] = uint8_t(i);
          p2[i] = uint8_t(third);
        }
        // The kernels overwrite their input, so the copies must be taken before the plain form
        // runs.
        a0 = p0, a1 = p1, a2 = p2;
        Gx::ToSpacePlain(p0.data(), p1.data(), p2.data(), n, from, to);
        simd(a0.data(), a1.data(), a2.data(), n, from, to);
        ASSERT_TRUE(a0 == p0 && a1 == p1 && a2 == p2) << "third component " << third;
        // The packed form shares the arithmetic checked above; a spread of slices,
        // alpha a fourth varying byte, covers its unpacking, packing and alpha.
        if (third % 17 != 0 && third != 255) continue;
        std::vector<uint8_t> packed(4 * n), plainOut(4 * n), simdOut(4 * n);
        // Packed pixels hold the components in reverse order, with the third in byte 0 and the
        // first in byte 2. As 7 is odd, i * 7 passes through all 256 alpha values in any 256
        // pixels running.
        for (size_t i = 0; i < n; ++i) {
          packed[4 * i] = uint8_t(third);
          packed[4 * i + 1] = uint8_t(i);
          packed[4 * i + 2] = uint8_t(i >> 8);
          packed[4 * i + 3] = uint8_t(i * 7);
        }
        // Multiples of 17 alternate between even and odd, so the slices that get here are split
        // evenly between kept and dropped alpha.
        const bool keepAlpha = third % 2 == 0;
        Gx::ConvertPacked4Plain(packed.data(), plainOut.data(), n, from, to, keepAlpha);
        packedSimd(packed.data(), simdOut.data(), n, from, to, keepAlpha);
        ASSERT_TRUE(simdOut == plainOut) << "packed, third component " << third;
      }
    }
  // Lengths that leave a tail the plain form finishes, on planes ending at their allocation.
  for (size_t len : {size_t(1), size_t(3), size_t(5), size_t(1021)}) {
    std::vector<uint8_t> p0(len), p1(len), p2(len);
    // The products wrap at 256, for example 7 * 37 + 11 = 270 is stored as 14, which gives the
    // short runs widely spread values.
    for (size_t i = 0; i < len; ++i) {
      p0[i] = uint8_t(i * 37 + 11);
      p1[i] = uint8_t(i * 101 + 3);
      p2[i] = uint8_t(i * 7 + 200);
    }
    std::vector<uint8_t> q0 = p0, q1 = p1, q2 = p2;
    Gx::ToSpacePlain(p0.data(), p1.data(), p2.data(), len, Gx::Space::RGB, Gx::Space::YCC709);
    simd(q0.data(), q1.data(), q2.data(), len, Gx::Space::RGB, Gx::Space::YCC709);
    EXPECT_TRUE(q0 == p0 && q1 == p1 && q2 == p2) << len;
    std::vector<uint8_t> packed(4 * len), want(4 * len), got(4 * len);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 53 + 9);
    Gx::ConvertPacked4Plain(packed.data(), want.data(), len, Gx::Space::YCC601, Gx::Space::RGB,
                            true);
    packedSimd(packed.data(), got.data(), len, Gx::Space::YCC601, Gx::Space::RGB, true);
    EXPECT_TRUE(got == want) << "packed " << len;
  }
}

TEST(GxConvert, PackedRowRoadIsThePlanesRoadByteForByte) {
  const uint32_t codes[] = {kGx_VUYA, kGx_VUYA_709, kGx_VUYX, kGx_VUYX_709, kGx_BGRA, kGx_BGRX};
  const int32_t w = 37, h = 5, pitch = 4 * w + 12;  // odd width, padded rows
  std::vector<uint8_t> src(size_t(pitch) * h);
  // A multiplicative scramble that gives the same irregular bytes on each run. It fills the row
  // padding too.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 2654435761u) >> 13);
  for (uint32_t a : codes)
    for (uint32_t b : codes) {
      if (a == b) continue;  // copied as they stand, X bytes included
      SCOPED_TRACE(std::to_string(a) + " -> " + std::to_string(b));
      // The reference: whole planes, converted by the plain kernel.
      Gx::Planes444 planes;
      ASSERT_TRUE(Gx::Decode(src.data(), pitch, a, w, h, planes));
      if (Gx::SpaceOf(a) != Gx::SpaceOf(b))
        Gx::ToSpacePlain(planes.plane[0].data(), planes.plane[1].data(), planes.plane[2].data(),
                         size_t(w) * h, Gx::SpaceOf(a), Gx::SpaceOf(b));
      // ToSpacePlain gets bare pointers and cannot update the planes' own space, so it is set by
      // hand before Encode.
      planes.space = Gx::SpaceOf(b);
      // Equal fills let the whole buffers be compared: the 12 padding bytes of a row must be left
      // alone, or written alike, by both roads.
      std::vector<uint8_t> want(src.size(), 0xCD), got(src.size(), 0xCD);
      ASSERT_TRUE(Gx::Encode(planes, want.data(), pitch, b));
      ASSERT_EQ(Gx_Convert(src.data(), pitch, a, got.data(), pitch, b, w, h, 4), 0);
      EXPECT_TRUE(got == want);
      // In place, the rows would overwrite what they still read: the planes road runs.
      std::vector<uint8_t> inPlace = src;
      ASSERT_EQ(Gx_Convert(inPlace.data(), pitch, a, inPlace.data(), pitch, b, w, h, 4), 0);
      // Only the 4 * 37 = 148 pixel bytes of a row are compared, because the padding here still
      // holds source bytes where want holds 0xCD.
      for (int32_t y = 0; y < h; ++y)
        EXPECT_TRUE(std::equal(inPlace.begin() + y * pitch, inPlace.begin() + y * pitch + 4 * w,
                               want.begin() + y * pitch))
            << "row " << y;
    }
}
