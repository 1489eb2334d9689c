// The JFIF encoder against the JPEG library's own compressor on the same 1080p
// B, G, R, A frames (4:2:0, one thread). Counters: bytes of the stream.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BenchPeers.h"
#include "codec/jpeg/JPEGCodec.h"

namespace {

// Compresses four generated 1080p frames at two qualities, with the engine's JPEG codec and with
// TurboJPEG. Frame builds all four on its first call and both benchmarks fetch theirs ahead of the
// loop, so the two sides see the same pixels and the generation is not timed. The first argument
// picks the frame and its label, the second is the quality. Args registers the same list for both,
// so that each run finds its counterpart by name.
constexpr int kWidth = 1920, kHeight = 1080;

enum Content { kGradients, kTexture, kEdges, kNoise };
const char* const kContentNames[] = {"gradients", "texture", "edges", "noise"};

std::vector<uint8_t> MakeFrame(int content) {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 4);
  uint32_t r = 12345;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* q = &p[(size_t(y) * kWidth + x) * 4];
      int b = 0, g = 0, rr = 0;
      switch (content) {
        case kGradients:
          b = x * 255 / kWidth;
          g = y * 255 / kHeight;
          rr = (x + y) * 255 / (kWidth + kHeight);
          break;
        case kTexture: {
          double v =
              128 + 60 * std::sin(x * 0.9) * std::cos(y * 0.7) + 40 * std::sin((x + y) * 0.13);
          // The wave stays within 28 to 228, so the clamp below does not change it; green is then
          // replaced by a weaker swing, 122 for v = 128.
          b = g = rr = int(v);
          g = int(v * 0.8 + 20);
          break;
        }
        case kEdges: {
          // Cells are 64 by 48 pixels, multiples of the 16-pixel MCU, so colour edges fall on
          // block borders. The pixel at x = 64, y = 0 is in cell 1 and gets blue 0, green 255 and
          // red 10.
          int cell = ((x / 64) + (y / 48)) % 4;
          b = cell == 0 ? 255 : 0;
          g = cell == 1 ? 255 : 30;
          rr = cell >= 2 ? 220 : 10;
          break;
        }
        default:
          // Unsigned wrap-around is the generator's modulus, and the fixed start value gives the
          // same noise in every run. The low byte, the least random one, is not used.
          r = r * 1664525u + 1013904223u;
          b = int(r >> 24);
          g = int((r >> 16) & 255);
          rr = int((r >> 8) & 255);
      }
      q[0] = uint8_t(std::clamp(b, 0, 255));
      q[1] = uint8_t(std::clamp(g, 0, 255));
      q[2] = uint8_t(std::clamp(rr, 0, 255));
      q[3] = 255;
    }
  return p;
}

const std::vector<uint8_t>& Frame(int content) {
  static std::vector<uint8_t> frames[4] = {MakeFrame(0), MakeFrame(1), MakeFrame(2), MakeFrame(3)};
  return frames[content];
}

void BM_Ours(benchmark::State& state) {
  const int content = int(state.range(0)), quality = int(state.range(1));
  const auto& src = Frame(content);
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4 + 65536);
  JPEGCodec::Codec codec;
  const uint8_t* planes[3] = {src.data(), nullptr, nullptr};
  const int32_t pitches[3] = {kWidth * 4, 0, 0};
  JPEGCodec::FrameDescriptor d{};
  uint32_t size = 0;
  for (auto _ : state) {
    if (codec.Encode(out.data(), int32_t(out.size()), planes, pitches, kWidth, kHeight, d,
                     quality) != Olm::kSuccess) {
      state.SkipWithError("encode failed");
      return;
    }
    // The codec stores a 32-bit total at offset 8 of its output; the counter reports it less 16.
    std::memcpy(&size, out.data() + 8, 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = double(size - 16);
  state.SetLabel(kContentNames[content]);
}

void BM_TurboJPEG(benchmark::State& state) {
  const int content = int(state.range(0)), quality = int(state.range(1));
  const auto& src = Frame(content);
  tjhandle h = tjInitCompress();
  unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
  unsigned char* buffer = tjAlloc(int(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    // On return tjCompress2 has put the stream's length here, so the capacity is set again each
    // time. tjBufSize covers the worst case, which TJFLAG_NOREALLOC requires.
    size = capacity;
    if (tjCompress2(h, src.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &buffer, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError("tjCompress2 failed");
      // Leaves the loop and not the function, so the buffer and handle are still released.
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["bytes"] = double(size);
  state.SetLabel(kContentNames[content]);
  tjFree(buffer);
  tjDestroy(h);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int q : {90, 75})
    for (int c = 0; c < 4; ++c) b->Args({c, q});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Ours)->Apply(Args);
BENCHMARK(BM_TurboJPEG)->Apply(Args);
// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers("BM_Ours/(.*) => BM_TurboJPEG/\\1");

BENCHMARK_MAIN();
