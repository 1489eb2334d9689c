// JPEG XR at 1920 x 1080 planar 4:2:0, qualities 80 and 100: encode and
// decode time per frame through the engine, on a frame of gradients, fine
// texture and hard edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "JXRBenchInput.h"
#include "codec/jxr/JXRCodec.h"

namespace {

using namespace jxrbench;

// Times JPEG XR encoding and decoding of one 1080p frame at the quality given as the argument.
// Both benchmarks make the frame outside the loop and create a new codec in each iteration, so its
// setup and teardown are timed. The decoder works on a stream encoded once beforehand.
void BM_Encode(benchmark::State& state) {
  const uint32_t quality = uint32_t(state.range(0));
  Planes frame = MakeFrame();
  // Three bytes per pixel, 6220800 in all, twice the raw 4:2:0 size.
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
  int64_t bytes = 0;
  for (auto _ : state) {
    JXRCodec::Codec c;
    if (c.Encode(out.data(), int32_t(out.size()), frame.ptr, frame.stride, kWidth, kHeight,
                 Descriptor(), quality) != 0)
      state.SkipWithError("encode failed");
    uint32_t total;
    // The total length is read from offset 8 of the output.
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
    // The length passed is the total read from the stream, not the size of the larger buffer it
    // sits in.
    if (c.Decode(out.data(), int32_t(total), decoded.ptr, decoded.stride, kWidth, kHeight,
                 Descriptor()) != 0)
      state.SkipWithError("decode failed");
  }
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
