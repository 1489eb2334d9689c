// Measures the DCT codec's ratio tables: coded bytes per coding component at
// qualities 1 to 100 on synthetic content classes from flat to white noise,
// coded by the encoder itself; fits each row to the model's fixed points and
// writes the data file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "codec/dct/DCTCodec.h"

namespace {
constexpr int kSize = 256;

// Class k of n: a smooth field plus texture of rising frequency and noise.
std::vector<uint8_t> Plane(int k, int n, int size, uint32_t seed) {
  std::vector<uint8_t> p(size_t(size) * size);
  double t = double(k) / (n - 1);
  uint32_t s = seed;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      s = s * 1664525u + 1013904223u;
      double noise = (double((s >> 8) & 0xFFFF) / 65535.0 - 0.5) * 2.0;
      double f = 0.02 + 0.5 * t * t;
      double v = 128;
      if (k > 0) v += 30 * std::sin(x * f) * std::cos(y * f * 0.7) + 127 * t * t * t * noise;
      if (k > 0) v += 40.0 * (x + y) / (2.0 * size) - 20;
      p[size_t(y) * size + x] = uint8_t(std::clamp(int(std::lround(v)), 0, 255));
    }
  return p;
}

// Coded bytes of each coding component of one picture, through the encoder
// itself: one segment per macroblock row, counted from the stream's segments.
// False when a row's component outgrew its area of the encoder's scratch.
struct Coded {
  long alpha = 0, luma = 0, chroma = 0;
};

bool Encode(int layout, int format, uint8_t* const planes[3], const int32_t pitches[3], int quality,
            Coded* c) {
  DCTCodec::Codec codec;
  int32_t threads = 1;
  std::vector<uint8_t> out(size_t(kSize) * kSize * 16 + 4096);
  if (codec.InitializeEncoder(&threads, nullptr) != 0 ||
      codec.SetEncoderQuality(quality, quality, quality) != 0 ||
      codec.EncodeStart(layout, planes, pitches, kSize, kSize, out.data(), int32_t(out.size()),
                        format, 0, 0) != 0) {
    std::fprintf(stderr, "DCTRatioTables: the encoder refused the picture\n");
    std::exit(1);
  }
  Olm::Result r;
  while ((r = codec.EncodeSegment(0)) == 0) {
  }
  if (r == DCTCodec::kResultInvalidSize) return false;
  DCTCodec::PayloadStatistics stats;
  if (r != DCTCodec::kStatusNoSegmentLeft || codec.FinishEncode() != 0 ||
      DCTCodec::Codec::GetPayloadStatistics(&stats, out.data(), int(out.size())) != 0) {
    std::fprintf(stderr, "DCTRatioTables: encoding failed (%x)\n", unsigned(r));
    std::exit(1);
  }
  c->alpha = stats.component[0].codedBytes;
  c->luma = stats.component[1].codedBytes;
  c->chroma = stats.component[2].codedBytes;
  return true;
}

// The encoder's area per macroblock row holds 256 bytes a macroblock for
// luma and alpha (their raw size) and 512 for chroma (four times 4:2:0's raw
// chroma): a row that outgrows it is at least that large, which the tables
// can only hold as 65535 anyway.
constexpr double kAtLeastRawLuma = 65536.0, kAtLeastRawChroma = 4 * 65536.0;

// Luma and chroma ratios (raw = 65536) of 4:2:0 pictures, each component
// coded over flat planes of the other so that a failing row is attributed.
std::pair<double, double> Ratios420(std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                                    std::vector<uint8_t>& v, int quality) {
  std::vector<uint8_t> flatLuma(y.size(), 128), flatChroma(u.size(), 128);
  const int32_t pitches[3] = {kSize, kSize / 2, kSize / 2};
  const double rawLuma = 8.0 * kSize * kSize, rawChroma = 4.0 * kSize * kSize;
  Coded c;
  uint8_t* lumaPlanes[3] = {y.data(), flatChroma.data(), flatChroma.data()};
  const double luma =
      Encode(DCTCodec::kLayoutPlanar420, DCTCodec::kFormatYUV420, lumaPlanes, pitches, quality, &c)
          ? c.luma * 8.0 * 65536.0 / rawLuma
          : kAtLeastRawLuma;
  uint8_t* chromaPlanes[3] = {flatLuma.data(), u.data(), v.data()};
  const double chroma = Encode(DCTCodec::kLayoutPlanar420, DCTCodec::kFormatYUV420, chromaPlanes,
                               pitches, quality, &c)
                            ? c.chroma * 8.0 * 65536.0 / rawChroma
                            : kAtLeastRawChroma;
  return {luma, chroma};
}

// The alpha ratio of a picture whose alpha is `a` over flat grey.
double RatioAlpha(const std::vector<uint8_t>& a, int quality) {
  std::vector<uint8_t> vuya(size_t(kSize) * kSize * 4, 128);
  for (size_t i = 0; i < a.size(); ++i) vuya[4 * i + 3] = a[i];
  uint8_t* planes[3] = {vuya.data(), nullptr, nullptr};
  const int32_t pitches[3] = {4 * kSize, 0, 0};
  Coded c;
  return Encode(DCTCodec::kLayoutVUYA, DCTCodec::kFormatYUV4420, planes, pitches, quality, &c)
             ? c.alpha * 8.0 * 65536.0 / (8.0 * kSize * kSize)
             : kAtLeastRawLuma;
}

using Row = std::vector<double>;

// Fits a measured row through fixed points (index -> value) by a factor that
// varies linearly between them, then keeps it non-decreasing inside 514..65535.
std::vector<int> Fit(const Row& m, const std::vector<std::pair<int, int>>& fixed) {
  std::vector<double> factor(100);
  for (size_t a = 0; a + 1 < fixed.size(); ++a) {
    auto [i0, v0] = fixed[a];
    auto [i1, v1] = fixed[a + 1];
    double f0 = v0 / std::max(m[size_t(i0)], 1e-9), f1 = v1 / std::max(m[size_t(i1)], 1e-9);
    for (int i = i0; i <= i1; ++i) factor[size_t(i)] = f0 + (f1 - f0) * (i - i0) / double(i1 - i0);
  }
  std::vector<int> out(100);
  int prev = 514;
  for (int i = 0; i < 100; ++i) {
    int v = int(std::lround(m[size_t(i)] * factor[size_t(i)]));
    // Inside the fixed points around it, so they stay exact.
    for (size_t a = 0; a + 1 < fixed.size(); ++a)
      if (i >= fixed[a].first && i <= fixed[a + 1].first)
        v = std::clamp(v, fixed[a].second, fixed[a + 1].second);
    v = std::clamp(std::max(v, prev), 514, 65535);
    out[size_t(i)] = prev = v;
  }
  return out;
}

// Rows between the fixed rows take the fixed rows' correction, interpolated.
std::vector<std::vector<int>> FitTable(const std::vector<Row>& m, int row0, const int mid[4],
                                       const int last[4]) {
  const int idx[4] = {0, 49, 89, 99};
  int n = int(m.size());
  auto fixedOf = [&](const int v[4]) {
    std::vector<std::pair<int, int>> f;
    for (int a = 0; a < 4; ++a) f.push_back({idx[a], v[a]});
    return f;
  };
  std::vector<std::vector<int>> out(static_cast<size_t>(n));
  out[0] = std::vector<int>(100, row0);
  out[3] = Fit(m[3], fixedOf(mid));
  out[size_t(n - 1)] = Fit(m[size_t(n - 1)], fixedOf(last));
  for (int r = 1; r < n - 1; ++r) {
    if (r == 3) continue;
    double t = r < 3 ? 0.0 : double(r - 3) / double(n - 1 - 3);
    int v[4];
    for (int a = 0; a < 4; ++a) {
      double f3 = mid[a] / std::max(m[3][size_t(idx[a])], 1e-9);
      double fl = last[a] / std::max(m[size_t(n - 1)][size_t(idx[a])], 1e-9);
      v[a] = int(std::lround(m[size_t(r)][size_t(idx[a])] * (f3 + (fl - f3) * t)));
    }
    for (int a = 1; a < 4; ++a) v[a] = std::max(v[a], v[a - 1]);
    out[size_t(r)] = Fit(m[size_t(r)], fixedOf(v));
  }
  return out;
}

void Write(FILE* f, const char* name, const std::vector<std::vector<int>>& t) {
  std::fprintf(f, "const uint16_t %s[%zu][100] = {\n", name, t.size());
  for (const auto& row : t) {
    std::fprintf(f, "    {");
    for (int i = 0; i < 100; ++i)
      std::fprintf(f, "%s%d", i ? (i % 12 ? ", " : ",\n     ") : "", row[size_t(i)]);
    std::fprintf(f, "},\n");
  }
  std::fprintf(f, "};\n\n");
}
}  // namespace

constexpr const char* kUsage =
    "usage: DCTRatioTables OUTPUT.cpp\n"
    "\n"
    "Measures the DCT codec's size model: codes synthetic planes of ten content classes\n"
    "(flat to white noise; six for alpha) at qualities 1 to 100 with the encoder itself, fits\n"
    "each row to the model's fixed points and writes the tables as C++ source to OUTPUT.cpp\n"
    "(replacing it; the folder must exist). The library's own copy is\n"
    "src/codec/dct/DCTRatioTables.cpp: regenerate it after changing the coder with\n"
    "  build/default/tools/DCTRatioTables src/codec/dct/DCTRatioTables.cpp\n"
    "\n"
    "  --help   this text\n";

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Row> alpha(6, Row(100)), luma(10, Row(100)), chroma(10, Row(100));
  for (int k = 0; k < 10; ++k) {
    auto y = Plane(k, 10, kSize, 1 + k);
    auto u = Plane(k, 10, kSize / 2, 101 + k), v = Plane(k, 10, kSize / 2, 201 + k);
    for (int q = 1; q <= 100; ++q) {
      auto [l, c] = Ratios420(y, u, v, q);
      luma[size_t(k)][size_t(q - 1)] = l;
      chroma[size_t(k)][size_t(q - 1)] = c;
    }
  }
  for (int k = 0; k < 6; ++k) {
    auto a = Plane(k, 6, kSize, 301 + k);
    for (int q = 1; q <= 100; ++q) alpha[size_t(k)][size_t(q - 1)] = RatioAlpha(a, q);
  }
  const int alphaMid[4] = {849, 2631, 4575, 8492}, alphaLast[4] = {853, 6013, 15038, 36044};
  const int lumaMid[4] = {812, 3896, 9944, 29134}, lumaLast[4] = {772, 21432, 42279, 65535};
  const int chromaMid[4] = {515, 1921, 6030, 18942}, chromaLast[4] = {514, 10858, 31159, 65535};
  FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::fprintf(stderr, "DCTRatioTables: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::fprintf(f,
               "// Generated by tools/DCTRatioTables.cpp: measured on synthetic content classes\n"
               "// and fitted to the model's fixed points. Do not edit.\n"
               "#include \"codec/dct/DCTRatioTables.h\"\n\nnamespace DCTCodec::RatioTables {\n\n");
  Write(f, "kAlpha", FitTable(alpha, 775, alphaMid, alphaLast));
  Write(f, "kLuma", FitTable(luma, 775, lumaMid, lumaLast));
  Write(f, "kChroma", FitTable(chroma, 514, chromaMid, chromaLast));
  std::fprintf(f,
               "const int kRowCount[3] = {kAlphaRows, kLumaRows, kChromaRows};\n\n}  // namespace "
               "DCTCodec::RatioTables\n");
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "DCTRatioTables: cannot write %s\n", argv[1]);
    return 1;
  }
  std::error_code ec;
  std::printf("wrote %s\n", std::filesystem::absolute(argv[1], ec).c_str());
  return 0;
}
