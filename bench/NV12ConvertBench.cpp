// The frame conversion into the hardware encoder's staging picture at 1920 x
// 1080: the plain form, the chosen form and a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "BenchPeers.h"
#include "codec/nvenc/Convert.h"

namespace {

// The output pitch is wider than the picture, so each output row ends in 128 bytes the picture
// does not use.
constexpr uint32_t kW = 1920, kH = 1080, kPitch = 2048;

struct Input {
  std::vector<uint8_t> packed = std::vector<uint8_t>(size_t(kW) * 4 * kH);
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint8_t> cb = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  // Copied for its size; the constructor fills it afterwards. cb has to stay declared ahead of cr,
  // since members are initialised in that order.
  std::vector<uint8_t> cr = cb;
  // 1088 luma rows, which is 1080 rounded up to a multiple of 16, and 544 rows for the half-height
  // chroma.
  std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kPitch) * 1632);
  Input() {
    uint32_t s = 1;
    // The state runs on through all four buffers, so cb and cr end up with different bytes.
    for (auto* v : {&packed, &y, &cb, &cr})
      for (auto& b : *v) b = uint8_t((s = s * 1103515245u + 12345u) >> 16);
  }
};
Input& In() {
  static Input in;
  return in;
}

// A kind of 2 or more reads the packed buffer at 4 bytes per pixel, a lower one the three planes.
// The input is built by the first call to In, ahead of the timed loop.
void Run(benchmark::State& state, NVidiaH264Codec::ConvertFunction f, uint32_t kind) {
  Input& in = In();
  const uint8_t* planes[3] = {kind >= 2 ? in.packed.data() : in.y.data(), in.cb.data(),
                              in.cr.data()};
  const int32_t strides[3] = {int32_t(kind >= 2 ? 4 * kW : kW), int32_t(kW / 2), int32_t(kW / 2)};
  for (auto _ : state) {
    // Chroma starts after 1088 full rows, at byte 2048 * 1088 = 2228224.
    f(kind, kW, kH, planes, strides, in.out.data(), in.out.data() + size_t(kPitch) * 1088, kPitch);
    benchmark::ClobberMemory();
  }
  // Counts input bytes, 8294400 packed or 3110400 planar, the same amounts Memcpy moves, so the
  // rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(kind >= 2 ? in.packed.size() : in.y.size() * 3 / 2));
}

void Memcpy(benchmark::State& state, bool packed) {
  Input& in = In();
  const size_t n = packed ? in.packed.size() : in.y.size() * 3 / 2;
  std::vector<uint8_t> dst(n);
  const uint8_t* src = packed ? in.packed.data() : in.y.data();
  std::vector<uint8_t> planar;
  // The planes lie in three separate vectors and y alone is shorter than n, so a single buffer of
  // the full size stands for them.
  if (!packed) {
    planar.assign(n, 0);
    src = planar.data();
  }
  for (auto _ : state) {
    std::memcpy(dst.data(), src, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_PackedPlain(benchmark::State& s) { Run(s, NVidiaH264Codec::ConvertPlain, 2); }
void BM_PackedChosen(benchmark::State& s) { Run(s, NVidiaH264Codec::SelectConvert(), 2); }
void BM_PackedMemcpy(benchmark::State& s) { Memcpy(s, true); }
void BM_PlanarPlain(benchmark::State& s) { Run(s, NVidiaH264Codec::ConvertPlain, 0); }
void BM_PlanarChosen(benchmark::State& s) { Run(s, NVidiaH264Codec::SelectConvert(), 0); }
void BM_PlanarMemcpy(benchmark::State& s) { Memcpy(s, false); }

BENCHMARK(BM_PackedPlain);
BENCHMARK(BM_PackedChosen);
BENCHMARK(BM_PackedMemcpy);
BENCHMARK(BM_PlanarPlain);
BENCHMARK(BM_PlanarChosen);
BENCHMARK(BM_PlanarMemcpy);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_(Packed|Planar)Chosen => BM_\\1Memcpy;"
    "BM_(Packed|Planar)Plain => BM_\\1Chosen");

BENCHMARK_MAIN();
