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

#include "codec/ZelCodec.h"
#include "support/TestFrames.h"

using namespace zeltest;
namespace mt = moxmediatypes;

namespace {

constexpr const char* kDecoder = "/usr/bin/JxrDecApp";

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
  in.get();
  rgb->assign(size_t(*w) * *h * 3, 0);
  in.read(reinterpret_cast<char*>(rgb->data()), std::streamsize(rgb->size()));
  return bool(in);
}

}  // namespace

TEST(JXROracle, ReferenceDecoderReadsOurContainersToOurPixels) {
  if (access(kDecoder, X_OK) != 0) GTEST_SKIP() << "no " << kDecoder;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    int w, h;
    uint32_t quality, field;
  } cases[] = {{1000, 100, 80, 0}, {17, 33, 100, 0}, {64, 64, 90, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q" << c.quality);
    auto frame = TestFrame::Make(mt::kPixelFormat_BGRX_4444_8u, c.w, c.h);
    FillPattern(frame, Pattern::ZonePlate);
    frame->SetFieldType(c.field);
    auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
    std::vector<uint8_t> out(size_t(c.w) * c.h * 8 + 65536);
    uint32_t size = uint32_t(out.size());
    ZelCodec::VideoFrameCompressionSettings s{0, c.quality, 0, 8192, 8192};
    ASSERT_EQ(codec->CompressVideoFrame(frame, out.data(), &size, &s), Olm::kSuccess);
    out.resize(size);

    const std::string jxr = dir.path + "/frame.jxr", ppm = dir.path + "/frame.pnm";
    {
      std::ofstream f(jxr, std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.data()) + 96 + 20, std::streamsize(size - 116));
    }
    std::remove(ppm.c_str());
    const std::string cmd =
        std::string(kDecoder) + " -i '" + jxr + "' -o '" + ppm + "' -c 9 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ReadPpm(ppm, &w, &h, &rgb));
    // A field-coded frame is one image of twice the macroblock rows.
    const int codedHeight = c.field ? 32 * (((c.h + 1) / 2 + 15) / 16) : c.h;
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, codedHeight);

    Olm::InterfaceRef<Kw::IVideoFrame> decoded;
    ASSERT_EQ(codec->DecompressVideoFrame(&decoded, out.data(), size, false), Olm::kSuccess);
    Jd::FrameMemory m = Memory(decoded);
    // Host value k of a pixel is channel k: the tool's R, G and B.
    for (int y = 0; y < c.h; ++y) {
      const int line = c.field ? (y & 1 ? 16 * (((y >> 1) / 16) * 2 + 1) + (y >> 1) % 16
                                        : 16 * (((y >> 1) / 16) * 2) + (y >> 1) % 16)
                               : y;
      for (int x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(m.pixels[ptrdiff_t(y) * m.rowBytes + 4 * x + k],
                    rgb[(size_t(line) * w + x) * 3 + k])
              << "line " << y << " pixel " << x << " value " << k;
    }
  }
}
