// The demo's test: runs cluster-demo once and reads its frames.png back, so
// the picture a user opens is known to hold the frames the demo names.
//
// usage: cluster-demo-check DEMO OUTFOLDER
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "../../tools/FramesPicture.h"
#include "support/MovingPattern.h"

namespace {

// A placeholder, eight DCT frames, one GOP of 15, two positions shown before
// the idle time, two offline placeholders, a frame online again and the three
// frames of the reconnect.
constexpr size_t kThumbnails = 32;
constexpr double kMeanTolerance = 4.0;

struct Mean {
  double r = 0, g = 0, b = 0;
};

Mean ThumbnailMean(const zeltools::RGBImage& img, const zeltools::FramesPictureLayout& layout,
                   size_t cell) {
  Mean m;
  const int32_t x0 = layout.ThumbX(cell), y0 = layout.ThumbY(cell);
  for (int32_t y = 0; y < layout.thumbHeight; ++y)
    for (int32_t x = 0; x < layout.thumbWidth; ++x) {
      const uint8_t* p = img.At(x0 + x, y0 + y);
      m.r += p[0], m.g += p[1], m.b += p[2];
    }
  const double n = double(layout.thumbWidth) * layout.thumbHeight;
  return {m.r / n, m.g / n, m.b / n};
}

Mean FrameMean(const Olm::InterfaceRef<Kw::IVideoFrame>& frame) {
  Mean m;
  Jd::FrameMemory f;
  if (!Jd::GetFrameMemory(frame.Get(), &f)) return m;
  for (int32_t y = 0; y < f.height; ++y)
    for (int32_t x = 0; x < f.width; ++x) {
      const uint8_t* p = f.pixels + ptrdiff_t(y) * f.rowBytes + 4 * x;
      m.b += p[0], m.g += p[1], m.r += p[2];
    }
  const double n = double(f.width) * f.height;
  return {m.r / n, m.g / n, m.b / n};
}

bool Near(const Mean& a, const Mean& b) {
  return std::abs(a.r - b.r) <= kMeanTolerance && std::abs(a.g - b.g) <= kMeanTolerance &&
         std::abs(a.b - b.b) <= kMeanTolerance;
}

int Fail(const std::string& why) {
  std::printf("cluster-demo-check: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: cluster-demo-check DEMO OUTFOLDER\n", stderr);
    return 2;
  }
  const std::filesystem::path out = argv[2];
  std::error_code ec;
  // A fresh documents folder each run, so the frames come from the node, not a cache.
  if (const char* documents = std::getenv("ZELMEDIA_DOCUMENTS"))
    std::filesystem::remove_all(documents, ec);
  std::filesystem::remove_all(out, ec);
  std::filesystem::create_directories(out, ec);
  const std::string stdoutPath = (out / "stdout.txt").string();
  const std::string command = std::string("'") + argv[1] + "' --out '" + out.string() + "' > '" +
                              stdoutPath + "' 2> '" + (out / "stderr.txt").string() + "'";
  const int status = std::system(command.c_str());

  std::ifstream lines(stdoutPath);
  std::string line, firstFrame;
  const std::regex frameLine(R"(^frame +([0-9]+): )");
  while (std::getline(lines, line)) {
    std::puts(line.c_str());
    std::smatch m;
    if (firstFrame.empty() && std::regex_search(line, m, frameLine)) firstFrame = m[1];
  }
  if (status != 0) return Fail("the demo failed (status " + std::to_string(status) + ")");
  if (firstFrame.empty()) return Fail("the demo named no DCT frame");

  zeltools::RGBImage img;
  std::string error;
  if (!zeltools::ReadPNG((out / "frames.png").string(), img, &error)) return Fail(error);
  const zeltools::FramesPictureLayout layout;
  if (img.width != layout.Width() || img.height != layout.Height(kThumbnails))
    return Fail("frames.png is " + std::to_string(img.width) + " x " + std::to_string(img.height) +
                ", not the " + std::to_string(kThumbnails) + " thumbnails' " +
                std::to_string(layout.Width()) + " x " +
                std::to_string(layout.Height(kThumbnails)));

  // The first cell is the pending placeholder, the second the first DCT frame.
  const Mean placeholder = ThumbnailMean(img, layout, 0);
  if (!Near(placeholder, {128, 128, 128}))
    return Fail("the first thumbnail is not the placeholder");
  const int64_t number = std::atoll(firstFrame.c_str());
  const Mean want =
      FrameMean(zeltest::MovingPatternFrame(number, Kw::kPixelFormat_BGRA_4444_8u, 1920, 1080));
  const Mean got = ThumbnailMean(img, layout, 1);
  std::printf(
      "cluster-demo-check: frames.png %d x %d; thumbnail of frame %lld has mean RGB %.1f, "
      "%.1f, %.1f, the pattern %.1f, %.1f, %.1f\n",
      img.width, img.height, static_cast<long long>(number), got.r, got.g, got.b, want.r, want.g,
      want.b);
  if (!Near(got, want)) return Fail("the thumbnail of frame " + firstFrame + " is not that frame");

  // The waveform: a band per channel, drawn where the signal's peaks lie.
  zeltools::RGBImage wave;
  if (!zeltools::ReadPNG((out / "waveform.png").string(), wave, &error)) return Fail(error);
  if (wave.width != 1200 || wave.height != 320)
    return Fail("waveform.png is " + std::to_string(wave.width) + " x " +
                std::to_string(wave.height) + ", not 1200 x 320");
  // Amplitude 0.5: drawn at the middle of each band, not at its edge.
  for (int32_t band = 0; band < 2; ++band) {
    const int32_t mid = band * 160 + 80;
    if (wave.At(600, mid)[1] != 200 || wave.At(600, band * 160 + 5)[1] == 200)
      return Fail("waveform.png does not show channel " + std::to_string(band) + " at half scale");
  }
  std::printf("cluster-demo-check: waveform.png %d x %d\n", wave.width, wave.height);
  return 0;
}
