// Decoding a 1920 x 1080 planar 4:2:0 JPEG XR frame through the helper
// process (the road every caller takes) against the coding library in this
// process, on the same payload in one run. The helper is warm: it was started
// by a decode before the timing.
//   bench_JXRHelperBench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
//                        --benchmark_report_aggregates_only=true
// (interleaved repetitions, so that a change of the machine's load hits both roads alike)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "JXRBenchInput.h"
#include "codec/jxr/JXRCodec.h"

namespace {

using namespace jxrbench;

std::vector<uint8_t> Payload(uint32_t quality) {
  Planes frame = MakeFrame();
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
  JXRCodec::Codec enc;
  if (enc.Encode(out.data(), int32_t(out.size()), frame.ptr, frame.stride, kWidth, kHeight,
                 Descriptor(), quality) != 0)
    return {};
  uint32_t total;
  std::memcpy(&total, out.data() + 8, 4);
  out.resize(total);
  return out;
}

void Decode(benchmark::State& state, JXRCodec::DecodeRoad road) {
  const std::vector<uint8_t> payload = Payload(uint32_t(state.range(0)));
  if (payload.empty()) {
    state.SkipWithError("encode failed");
    return;
  }
  Planes decoded;
  auto once = [&] {
    JXRCodec::Codec c;
    c.SetDecodeRoad(road);
    return c.Decode(payload.data(), int32_t(payload.size()), decoded.ptr, decoded.stride, kWidth,
                    kHeight, Descriptor());
  };
  if (once() != 0) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state)
    if (once() != 0) state.SkipWithError("decode failed");
  state.counters["payload_bytes"] = double(payload.size());
}

void BM_DecodeInProcess(benchmark::State& state) { Decode(state, JXRCodec::DecodeRoad::InProcess); }
void BM_DecodeThroughHelper(benchmark::State& state) {
  Decode(state, JXRCodec::DecodeRoad::Helper);
}

}  // namespace

BENCHMARK(BM_DecodeInProcess)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThroughHelper)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
