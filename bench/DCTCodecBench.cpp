// The DCT engine against TurboJPEG on the same 1080p 4:2:0 frame, one thread
// each: planar encode and decode at quality 85.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "DCTBenchInput.h"
#include "codec/dct/DCTCodec.h"

namespace {

const DCTBench::Frame420& Frame() {
  static const DCTBench::Frame420 f = DCTBench::LoadFrame1080(1920, 1080);
  return f;
}

constexpr int kQuality = 85;

struct Planes {
  uint8_t* p[3];
  int32_t pitch[3];
};

Planes SourcePlanes(const DCTBench::Frame420& f) {
  return {{const_cast<uint8_t*>(f.y.data()), const_cast<uint8_t*>(f.u.data()),
           const_cast<uint8_t*>(f.v.data())},
          {f.width, f.width / 2, f.width / 2}};
}

std::vector<uint8_t> EncodeOurs(DCTCodec::Codec& codec, const DCTBench::Frame420& f) {
  std::vector<uint8_t> out(size_t(f.width) * f.height * 2);
  Planes p = SourcePlanes(f);
  codec.EncodeStart(0, p.p, p.pitch, f.width, f.height, out.data(), int32_t(out.size()),
                    DCTCodec::kFormatYUV420, 0, 0);
  while (codec.EncodeSegment(0) == 0) {
  }
  codec.FinishEncode();
  uint32_t total;
  std::memcpy(&total, out.data() + 8, 4);
  out.resize(total);
  return out;
}

void BM_OursEncode420(benchmark::State& state) {
  const auto& f = Frame();
  DCTCodec::Codec codec;
  int32_t threads = 1;
  codec.InitializeEncoder(&threads, nullptr);
  codec.SetEncoderQuality(kQuality, kQuality, kQuality);
  size_t bytes = 0;
  for (auto _ : state) bytes = EncodeOurs(codec, f).size();
  state.counters["bytes"] = double(bytes);
  state.counters["MP/s"] = benchmark::Counter(double(f.width) * f.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OursEncode420)->Unit(benchmark::kMillisecond);

void BM_OursDecode420(benchmark::State& state) {
  const auto& f = Frame();
  DCTCodec::Codec codec;
  int32_t threads = 1;
  codec.InitializeEncoder(&threads, nullptr);
  codec.SetEncoderQuality(kQuality, kQuality, kQuality);
  auto stream = EncodeOurs(codec, f);
  codec.InitializeDecoder(&threads);
  DCTBench::Frame420 out = f;
  Planes p = SourcePlanes(out);
  for (auto _ : state) {
    codec.DecodeStart(stream.data(), int32_t(stream.size()), 0, p.p, p.pitch, f.width, f.height,
                      false);
    while (codec.DecodeSegment(0) == 0) {
    }
    codec.SmoothRowBoundaries();
  }
  state.counters["MP/s"] = benchmark::Counter(double(f.width) * f.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OursDecode420)->Unit(benchmark::kMillisecond);

void BM_TurboJpegEncode420(benchmark::State& state) {
  const auto& f = Frame();
  tjhandle h = tjInitCompress();
  const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  int strides[3] = {f.width, f.width / 2, f.width / 2};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompressFromYUVPlanes(h, planes, f.width, strides, f.height, TJSAMP_420, &jpeg, &size,
                            kQuality, 0);
  }
  state.counters["bytes"] = double(size);
  state.counters["MP/s"] = benchmark::Counter(double(f.width) * f.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  tjFree(jpeg);
  tjDestroy(h);
}
BENCHMARK(BM_TurboJpegEncode420)->Unit(benchmark::kMillisecond);

void BM_TurboJpegDecode420(benchmark::State& state) {
  const auto& f = Frame();
  tjhandle c = tjInitCompress();
  const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  int strides[3] = {f.width, f.width / 2, f.width / 2};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompressFromYUVPlanes(c, planes, f.width, strides, f.height, TJSAMP_420, &jpeg, &size, kQuality,
                          0);
  tjhandle d = tjInitDecompress();
  DCTBench::Frame420 out = f;
  unsigned char* dst[3] = {out.y.data(), out.u.data(), out.v.data()};
  for (auto _ : state) tjDecompressToYUVPlanes(d, jpeg, size, dst, f.width, strides, f.height, 0);
  state.counters["MP/s"] = benchmark::Counter(double(f.width) * f.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  tjFree(jpeg);
  tjDestroy(c);
  tjDestroy(d);
}
BENCHMARK(BM_TurboJpegDecode420)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
