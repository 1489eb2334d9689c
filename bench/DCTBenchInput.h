/*
 * Builds YCbCr pictures in memory from an RGB photograph or a computed pattern. The PNM reader
 * yields interleaved RGB bytes, which each frame builder samples through a coordinate lambda and
 * converts with full-range BT.601 weights. LoadFrame1080 takes chroma from one pixel in four and
 * truncates, while MakeFrame averages unrounded chroma and then rounds, so their bytes differ for
 * the same picture. Nothing is cached: a call for natural content reads the file again, and a
 * failed read ends the process with status 2 instead of returning.
 */
#pragma once
// Test frames of the DCT benchmarks. LoadFrame1080: planar 4:2:0, a centre
// crop of the natural test photograph. MakeFrame: the photograph or synthetic
// texture at any size, natural content mirror-tiled past the photograph's
// edges, with 4:2:0, 4:2:2 and packed 4:2:2 forms made from averaged chroma.
// Without the photograph (package libjxl-testdata, scripts/packages.d) a
// benchmark stops with an error rather than measuring texture under the
// natural name.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace DCTBench {

struct Frame420 {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  bool natural = false;
};

// Accepts binary PPM with 8-bit samples; a header with comment lines does not match the format and
// is rejected. On false, *w, *h and *rgb may already have been changed.
inline bool ReadPnm(const char* path, int* w, int* h, std::vector<uint8_t>* rgb) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  int maxv = 0;
  // The fgetc consumes the single whitespace byte after the maximum value. Without it every colour
  // sample would be shifted by one byte.
  bool ok = std::fscanf(f, "P6 %d %d %d", w, h, &maxv) == 3 && maxv == 255 && std::fgetc(f) != EOF;
  if (ok) {
    rgb->resize(size_t(*w) * *h * 3);
    ok = std::fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
  }
  std::fclose(f);
  return ok;
}

inline void ReadPhotograph(int* w, int* h, std::vector<uint8_t>* rgb) {
  const char* paths[] = {"/usr/share/libjxl-testdata/jxl/flower/flower.pnm",
                         "/usr/share/libjxl/testdata/jxl/flower/flower.pnm"};
  for (const char* p : paths)
    if (ReadPnm(p, w, h, rgb)) return;
  std::fprintf(stderr,
               "error: the natural test photograph %s is missing or unreadable; install "
               "libjxl-testdata (scripts/packages.d/bench.txt)\n",
               paths[0]);
  std::exit(2);
}

inline int SyntheticTexture(int x, int y, int c) {
  double t = std::sin(x * 0.05 + c) * std::cos(y * 0.03) * 60 + std::sin((x + 2 * y) * 0.4) * 25;
  // Unsigned products wrap by definition, so the noise is the same on each run. It adds -15 to 15
  // to waves of at most 85 around 128, which keeps results between 28 and 228.
  uint32_t h = uint32_t(x * 73856093u ^ y * 19349663u ^ c * 83492791u);
  return int(128 + t + int(h % 31) - 15);
}

// The range test comes before the cast because converting an out-of-range double is undefined. The
// cast drops fractions: 254.9 becomes 254.
inline uint8_t ClampByte(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline Frame420 LoadFrame1080(int width = 1920, int height = 1088) {
  Frame420 fr;
  fr.width = width;
  fr.height = height;
  fr.y.resize(size_t(width) * height);
  // Width and height must be even, or the chroma indices below would not fit these planes.
  fr.u.resize(size_t(width / 2) * (height / 2));
  fr.v.resize(fr.u.size());
  int pw = 0, ph = 0;
  std::vector<uint8_t> rgb;
  ReadPhotograph(&pw, &ph, &rgb);
  if (pw < width || ph < height) {
    std::fprintf(stderr, "error: the natural test photograph is %dx%d, smaller than %dx%d\n", pw,
                 ph, width, height);
    std::exit(2);
  }
  fr.natural = true;
  auto at = [&](int x, int y, int c) -> int {
    int sx = (pw - width) / 2 + x, sy = (ph - height) / 2 + y;
    return rgb[(size_t(sy) * pw + sx) * 3 + c];
  };
  for (int yy = 0; yy < height; ++yy)
    for (int x = 0; x < width; ++x) {
      int r = at(x, yy, 0), g = at(x, yy, 1), b = at(x, yy, 2);
      fr.y[size_t(yy) * width + x] = ClampByte(0.299 * r + 0.587 * g + 0.114 * b);
      // Passes only pixels with both coordinates even, so the top-left pixel of each 2x2 group
      // supplies its chroma.
      if ((x | yy) & 1) continue;
      size_t c = size_t(yy / 2) * (width / 2) + x / 2;
      fr.u[c] = ClampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      fr.v[c] = ClampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  return fr;
}

enum class Content { Natural, Texture };

// Even width and height. Chroma planes: u420/v420 (w/2 x h/2), u422/v422
// (w/2 x h); uyvy is the packed 4:2:2 form, 2w bytes a line.
struct Frame {
  int width = 0, height = 0;
  bool natural = false;
  std::vector<uint8_t> y, u420, v420, u422, v422, uyvy;
};

inline Frame MakeFrame(int width, int height, Content content) {
  Frame fr;
  fr.width = width;
  fr.height = height;
  int pw = 0, ph = 0;
  std::vector<uint8_t> rgb;
  fr.natural = content == Content::Natural;
  if (fr.natural) ReadPhotograph(&pw, &ph, &rgb);
  // Centre crop, and mirrored copies where the frame is larger than the photograph.
  auto mirror = [](int v, int n) {
    // Reflects with the edge pixel repeated. For n = 4, v = 4 gives 3, 7 gives 0, 8 gives 0 again,
    // and -1 becomes 7 and then 0.
    v %= 2 * n;
    if (v < 0) v += 2 * n;
    return v < n ? v : 2 * n - 1 - v;
  };
  // Negative when the frame is larger than the photograph: 3840 from a 2000-pixel width gives
  // -920, which mirror folds back into range.
  const int ox = (pw - width) / 2, oy = (ph - height) / 2;
  auto at = [&](int x, int y, int c) -> int {
    if (!fr.natural) return SyntheticTexture(x, y, c);
    return rgb[(size_t(mirror(oy + y, ph)) * pw + size_t(mirror(ox + x, pw))) * 3 + c];
  };
  const size_t n = size_t(width) * height;
  std::vector<double> cb(n), cr(n);
  fr.y.resize(n);
  for (int yy = 0; yy < height; ++yy)
    for (int x = 0; x < width; ++x) {
      const int r = at(x, yy, 0), g = at(x, yy, 1), b = at(x, yy, 2);
      const size_t i = size_t(yy) * width + x;
      fr.y[i] = ClampByte(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
      cb[i] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
      cr[i] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    }
  const int cw = width / 2;
  fr.u422.resize(size_t(cw) * height);
  fr.v422.resize(fr.u422.size());
  fr.u420.resize(size_t(cw) * (height / 2));
  fr.v420.resize(fr.u420.size());
  fr.uyvy.resize(n * 2);
  for (int yy = 0; yy < height; ++yy)
    for (int x = 0; x < cw; ++x) {
      const size_t i = size_t(yy) * width + 2 * x, c = size_t(yy) * cw + x;
      fr.u422[c] = ClampByte(std::lround((cb[i] + cb[i + 1]) / 2));
      fr.v422[c] = ClampByte(std::lround((cr[i] + cr[i + 1]) / 2));
      // Two pixels share four bytes in the order U, Y, V, Y, so pair x starts at byte 4x of a
      // line.
      uint8_t* p = fr.uyvy.data() + size_t(yy) * 2 * width + 4 * x;
      p[0] = fr.u422[c];
      p[1] = fr.y[i];
      p[2] = fr.v422[c];
      p[3] = fr.y[i + 1];
    }
  for (int yy = 0; yy < height / 2; ++yy)
    for (int x = 0; x < cw; ++x) {
      // i is the top-left pixel of a 2x2 group and j the one below it. The averages use the
      // unrounded chroma, not the 4:2:2 planes, so rounding happens once.
      const size_t i = size_t(2 * yy) * width + 2 * x, j = i + size_t(width);
      const size_t c = size_t(yy) * cw + x;
      fr.u420[c] = ClampByte(std::lround((cb[i] + cb[i + 1] + cb[j] + cb[j + 1]) / 4));
      fr.v420[c] = ClampByte(std::lround((cr[i] + cr[i + 1] + cr[j] + cr[j + 1]) / 4));
    }
  return fr;
}

}  // namespace DCTBench
