// Our containers read by the coding library's own command-line decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodec.h"
#include "codec/jxr/JXRCodec.h"
#include "support/TestFrames.h"

using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

constexpr const char* kDecoder = "/usr/bin/JxrDecApp";
constexpr const char* kEncoder = "/usr/bin/JxrEncApp";

// mkdtemp fills in the template in place and makes the folder. On failure path stays empty: tests
// assert on that, and the destructor then removes nothing. Otherwise the folder goes with its
// contents, also when an ASSERT ends the test early.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zel-jxr-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

// A binary PPM: width, height, max 255, then R G B triples.
bool ReadPpm(const std::string& file, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> *w >> *h >> maxval) || magic != "P6" || maxval != 255) return false;
  // One whitespace byte parts the header from the samples; left unread, it would shift every value
  // by one.
  in.get();
  rgb->assign(size_t(*w) * *h * 3, 0);
  in.read(reinterpret_cast<char*>(rgb->data()), std::streamsize(rgb->size()));
  return bool(in);
}

// A 32-bit bottom-up BMP (the decoder's form for images with alpha), as R G B
// triples from the top row down.
bool ReadBmp32(const std::string& file, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a little-endian 32-bit value without a bounds check, so the size test has to come first.
  auto get = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
  };
  // 54 bytes are the 14-byte file header and the 40-byte info header. Bits per pixel are the low
  // 16 bits at byte 28, so the upper half is masked off.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || (get(28) & 0xFFFF) != 32) return false;
  const uint32_t at = get(10);
  *w = int(get(18));
  *h = int(get(22));
  // A top-down BMP has a negative height and is refused here.
  if (*w <= 0 || *h <= 0 || b.size() < at + size_t(*w) * *h * 4) return false;
  rgb->assign(size_t(*w) * *h * 3, 0);
  for (int y = 0; y < *h; ++y)
    for (int x = 0; x < *w; ++x) {
      // Rows are stored from the bottom: with 32 rows, y = 0 reads stored row 31. Four-byte pixels
      // need no row padding.
      const uint8_t* p = b.data() + at + (size_t(*h - 1 - y) * *w + x) * 4;
      uint8_t* q = rgb->data() + (size_t(y) * *w + x) * 3;
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  return true;
}

}  // namespace

// The host's RGB pixels hold B G R (A): the reference decoder must show red
// where the frame holds red, in both RGB formats, coded as frames or fields.
TEST(JXROracle, ReferenceDecoderShowsTheFramesOwnColours) {
  if (access(kDecoder, X_OK) != 0) GTEST_SKIP() << "no " << kDecoder;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The pure red cases use quality 100, as they are held to exactly 255, 0, 0. The others only
  // compare the two decoders with each other, which works at lower qualities too.
  struct Case {
    mt::PixelFormat format;
    int w, h;
    uint32_t quality, field;
    bool pureRed;
  } cases[] = {
      {Kw::kPixelFormat_BGRA_4444_8u, 64, 32, 100, 0, true},
      {mt::kPixelFormat_BGRX_4444_8u, 64, 32, 100, 0, true},
      {mt::kPixelFormat_BGRX_4444_8u, 1000, 100, 80, 0, false},
      {Kw::kPixelFormat_BGRA_4444_8u, 17, 33, 100, 0, false},
      {mt::kPixelFormat_BGRX_4444_8u, 64, 64, 90, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << FormatName(c.format) << " " << c.w << "x" << c.h << " q"
                                    << c.quality << (c.pureRed ? " red" : ""));
    auto frame = TestFrame::Make(c.format, c.w, c.h);
    Jd::FrameMemory in = Memory(frame);
    if (c.pureRed) {
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          uint8_t* p = in.pixels + ptrdiff_t(y) * in.rowBytes + 4 * x;
          p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
        }
    } else {
      FillPattern(frame, Pattern::Bars);
    }
    frame->SetFieldType(c.field);
    auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
    std::vector<uint8_t> out(size_t(c.w) * c.h * 8 + 65536);
    // size carries the capacity in and the number of bytes written out.
    uint32_t size = uint32_t(out.size());
    ZelCodec::VideoFrameCompressionSettings s{0, c.quality, 0, 8192, 8192};
    ASSERT_EQ(codec->CompressVideoFrame(frame, out.data(), &size, &s), Olm::kSuccess);
    out.resize(size);

    // The decoder writes images with alpha only as BMP, the others as PNM.
    const bool alpha = c.format == Kw::kPixelFormat_BGRA_4444_8u;
    const std::string jxr = dir.path + "/frame.jxr";
    const std::string image = dir.path + (alpha ? "/frame.bmp" : "/frame.pnm");
    {
      std::ofstream f(jxr, std::ios::binary);
      // The file gets the bare container: the 96-byte frame header and the 20-byte payload header
      // are left out, 116 bytes in all. The enclosing block closes the file before the decoder
      // opens it.
      f.write(reinterpret_cast<const char*>(out.data()) + 96 + 20, std::streamsize(size - 116));
    }
    // Cases share file names, so an image left by the case before could be read as this one's if
    // the decoder wrote none.
    std::remove(image.c_str());
    const std::string cmd = std::string(kDecoder) + " -i '" + jxr + "' -o '" + image + "'" +
                            (alpha ? "" : " -c 9") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(alpha ? ReadBmp32(image, &w, &h, &rgb) : ReadPpm(image, &w, &h, &rgb));
    // A field-coded frame is one image of twice the macroblock rows.
    const int codedHeight = c.field ? 32 * (((c.h + 1) / 2 + 15) / 16) : c.h;
    // For fields, each field's lines are rounded up to whole 16-line macroblock rows: height 64
    // gives 32 * ((32 + 15) / 16) = 64, and a height of 100 would give 128.
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, codedHeight);
    if (c.pureRed) {
      for (size_t i = 0; i < rgb.size(); i += 3)
        ASSERT_TRUE(rgb[i] == 255 && rgb[i + 1] == 0 && rgb[i + 2] == 0)
            << "pixel " << i / 3 << ": " << int(rgb[i]) << " " << int(rgb[i + 1]) << " "
            << int(rgb[i + 2]);
    }

    Olm::InterfaceRef<Kw::IVideoFrame> decoded;
    ASSERT_EQ(codec->DecompressVideoFrame(&decoded, out.data(), size, false), Olm::kSuccess);
    Jd::FrameMemory m = Memory(decoded);
    // Our decode and the reference decoder's agree value for value.
    for (int y = 0; y < c.h; ++y) {
      const int line = c.field ? (y & 1 ? 16 * (((y >> 1) / 16) * 2 + 1) + (y >> 1) % 16
                                        : 16 * (((y >> 1) / 16) * 2) + (y >> 1) % 16)
                               : y;
      // rgb holds R first and the frame B first, so channel k is compared with byte 2 - k; the
      // fourth byte is not compared.
      for (int x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(m.pixels[ptrdiff_t(y) * m.rowBytes + 4 * x + (2 - k)],
                    rgb[(size_t(line) * w + x) * 3 + k])
              << "line " << y << " pixel " << x << " channel "
              << "RGB"[k];
    }
  }
}

// The other way round: red coded by the reference encoder decodes to red.
TEST(JXROracle, ReferenceEncodersRedDecodesToRed) {
  if (access(kEncoder, X_OK) != 0) GTEST_SKIP() << "no " << kEncoder;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  constexpr int kW = 64, kH = 32;
  const std::string bmp = dir.path + "/red.bmp", jxr = dir.path + "/red.jxr";
  {
    // A bottom-up 32-bit BMP: B G R A in every pixel.
    std::vector<uint8_t> b(54 + kW * kH * 4, 0);
    // Writes the low n bytes of v, least significant first, as BMP fields are stored.
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, uint32_t(b.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, kW, 4);
    put(22, kH, 4);
    put(26, 1, 2);
    put(28, 32, 2);
    put(34, kW * kH * 4, 4);
    // Only red and alpha are set; blue and green keep the 0 the vector was filled with.
    for (size_t i = 54; i < b.size(); i += 4) b[i + 2] = 255, b[i + 3] = 255;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // encoder reads it.
    std::ofstream(bmp, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  const std::string cmd =
      std::string(kEncoder) + " -i '" + bmp + "' -o '" + jxr + "' -q 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(jxr, std::ios::binary);
  std::vector<uint8_t> container((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
  ASSERT_GT(container.size(), 16u);

  // Behind the frame header and the payload header of a 32-bit BGRA frame.
  JXRCodec::FormatDescriptor d;
  // With these two fields set, the descriptor equals the one PixelFormatToJXRFormat gives a
  // progressive BGRA frame.
  d.alpha = 2;
  d.noFlag800 = 1;
  std::vector<uint8_t> buffer(96 + 20 + container.size());
  ZelCodec::CompressedVideoFrameHeader::Write(buffer.data(), Kw::kPixelFormat_BGRA_4444_8u,
                                              {0, 0, kW, kH}, 0, {}, {},
                                              moxmediatypes::PixelAspectRatio(1, 1), 0, 0);
  JXRCodec::StreamHeader h;
  // The total counts the 20-byte header itself as well as the container.
  h.totalSize = uint32_t(20 + container.size());
  h.width = kW;
  h.height = kH;
  h.format = JXRCodec::PackFormat(d);
  h.Write(buffer.data() + 96);
  std::copy(container.begin(), container.end(), buffer.begin() + 116);
  auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
  Olm::InterfaceRef<Kw::IVideoFrame> decoded;
  ASSERT_EQ(codec->DecompressVideoFrame(&decoded, buffer.data(), uint32_t(buffer.size()), false),
            Olm::kSuccess);
  Jd::FrameMemory m = Memory(decoded);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = m.pixels + ptrdiff_t(y) * m.rowBytes + 4 * x;
      ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 255) << "pixel " << x << "," << y;
    }
}
