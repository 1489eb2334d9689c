// JPEG XR at 1920 x 1080 planar 4:2:0, qualities 80 and 100: encode and
// decode time per frame through the engine, on a frame of gradients, fine
// texture and hard edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/jxr/JXRCodec.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

struct Planes {
  std::vector<uint8_t> p[3];
  uint8_t* ptr[3];
  int32_t stride[3] = {int32_t(kWidth), int32_t(kWidth / 2), int32_t(kWidth / 2)};
  Planes() {
    p[0].resize(size_t(kWidth) * kHeight);
    p[1].resize(size_t(kWidth / 2) * (kHeight / 2));
    p[2].resize(p[1].size());
    for (int i = 0; i < 3; ++i) ptr[i] = p[i].data();
  }
};

Planes MakeFrame() {
  Planes f;
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      int v = int(16 + 200 * x / kWidth);                               // gradient
      if (y > kHeight / 3) v += int(rng() % 24) - 12;                   // fine texture
      if (y > 2 * kHeight / 3) v = ((x / 64 + y / 64) & 1) ? 220 : 30;  // hard edges
      f.p[0][size_t(y) * kWidth + x] = uint8_t(std::clamp(v, 0, 255));
    }
  for (uint32_t y = 0; y < kHeight / 2; ++y)
    for (uint32_t x = 0; x < kWidth / 2; ++x) {
      f.p[1][size_t(y) * (kWidth / 2) + x] = uint8_t(128 + (x * 60) / (kWidth / 2) - 30);
      f.p[2][size_t(y) * (kWidth / 2) + x] = uint8_t(128 + (y * 60) / (kHeight / 2) - 30);
    }
  return f;
}

JXRCodec::FormatDescriptor Descriptor() {
  JXRCodec::FormatDescriptor d;
  d.colourModel = 1;
  d.layout = 5;
  return d;
}

void BM_Encode(benchmark::State& state) {
  const uint32_t quality = uint32_t(state.range(0));
  Planes frame = MakeFrame();
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
  int64_t bytes = 0;
  for (auto _ : state) {
    JXRCodec::Codec c;
    if (c.Encode(out.data(), int32_t(out.size()), frame.ptr, frame.stride, kWidth, kHeight,
                 Descriptor(), quality) != 0)
      state.SkipWithError("encode failed");
    uint32_t total;
    std::memcpy(&total, out.data() + 8, 4);
    bytes = total;
  }
  state.counters["bytes"] = double(bytes);
}

void BM_Decode(benchmark::State& state) {
  const uint32_t quality = uint32_t(state.range(0));
  Planes frame = MakeFrame();
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
  JXRCodec::Codec enc;
  if (enc.Encode(out.data(), int32_t(out.size()), frame.ptr, frame.stride, kWidth, kHeight,
                 Descriptor(), quality) != 0) {
    state.SkipWithError("encode failed");
    return;
  }
  uint32_t total;
  std::memcpy(&total, out.data() + 8, 4);
  Planes decoded;
  for (auto _ : state) {
    JXRCodec::Codec c;
    if (c.Decode(out.data(), int32_t(total), decoded.ptr, decoded.stride, kWidth, kHeight,
                 Descriptor()) != 0)
      state.SkipWithError("decode failed");
  }
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
