#pragma once
// The 1080p test frame of the DCT benchmarks as planar 4:2:0: a centre crop of
// the natural test photograph when its package is installed, else synthetic
// texture.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace DCTBench {

struct Frame420 {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  bool natural = false;
};

inline bool ReadPnm(const char* path, int* w, int* h, std::vector<uint8_t>* rgb) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  int maxv = 0;
  bool ok = std::fscanf(f, "P6 %d %d %d", w, h, &maxv) == 3 && maxv == 255 && std::fgetc(f) != EOF;
  if (ok) {
    rgb->resize(size_t(*w) * *h * 3);
    ok = std::fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
  }
  std::fclose(f);
  return ok;
}

inline Frame420 LoadFrame1080(int width = 1920, int height = 1088) {
  Frame420 fr;
  fr.width = width;
  fr.height = height;
  fr.y.resize(size_t(width) * height);
  fr.u.resize(size_t(width / 2) * (height / 2));
  fr.v.resize(fr.u.size());
  int pw = 0, ph = 0;
  std::vector<uint8_t> rgb;
  const char* paths[] = {"/usr/share/libjxl-testdata/jxl/flower/flower.pnm",
                         "/usr/share/libjxl/testdata/jxl/flower/flower.pnm"};
  for (const char* p : paths)
    if (ReadPnm(p, &pw, &ph, &rgb) && pw >= width && ph >= height) {
      fr.natural = true;
      break;
    }
  auto at = [&](int x, int y, int c) -> int {
    if (fr.natural) {
      int sx = (pw - width) / 2 + x, sy = (ph - height) / 2 + y;
      return rgb[(size_t(sy) * pw + sx) * 3 + c];
    }
    double t = std::sin(x * 0.05 + c) * std::cos(y * 0.03) * 60 + std::sin((x + 2 * y) * 0.4) * 25;
    uint32_t h = uint32_t(x * 73856093u ^ y * 19349663u ^ c * 83492791u);
    return int(128 + t + int(h % 31) - 15);
  };
  auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int yy = 0; yy < height; ++yy)
    for (int x = 0; x < width; ++x) {
      int r = at(x, yy, 0), g = at(x, yy, 1), b = at(x, yy, 2);
      fr.y[size_t(yy) * width + x] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
      if ((x | yy) & 1) continue;
      size_t c = size_t(yy / 2) * (width / 2) + x / 2;
      fr.u[c] = clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      fr.v[c] = clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  return fr;
}

}  // namespace DCTBench
