// 1920 x 1080 frames halved and quartered: our best variant and our plain
// code against libswscale (fast bilinear and area; the faster one counts) and
// against a memcpy of the source frame, all on the same frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "codec/Downscale.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxmediatypes/PixelFormats.h"
#include "olm/SystemInfo.h"

namespace {

namespace mt = moxmediatypes;

struct LayoutCase {
  const char* name;
  mt::PixelFormat format;
  AVPixelFormat av;
};
const LayoutCase kLayouts[] = {
    {"planar420", mt::kPixelFormat_YUV420P_V9_8u, AV_PIX_FMT_YUV420P},
    {"uyvy422", mt::kPixelFormat_UYVY_422_8u, AV_PIX_FMT_UYVY422},
    {"bgra", Kw::kPixelFormat_BGRA_4444_8u, AV_PIX_FMT_BGRA},
};

struct Frame {
  Olm::InterfaceRef<Kw::IVideoFrame> ref;
  uint8_t* planes[3] = {};
  int32_t pitch[3] = {};
  uint64_t bytes = 0;
};

Frame Make(mt::PixelFormat f, int w, int h, bool noise) {
  Frame fr;
  Jd::CreateVideoFrame(&fr.ref, f, w, h, {1, 1}, false, false);
  Jd::FrameMemory m;
  Jd::GetFrameMemory(fr.ref.Get(), &m);
  if (Gx_IsPlanar420(m.gxCode)) {
    Gx_GetPlanarBuffers(m.pixels, m.gxCode, w, h, fr.planes, fr.pitch);
    fr.bytes = Gx_PixelFormatSize(m.gxCode, w, h);
  } else {
    fr.planes[0] = m.pixels;
    fr.pitch[0] = m.rowBytes;
    fr.bytes = uint64_t(m.rowBytes) * h;
  }
  if (noise) {
    std::mt19937 rng(42);
    for (uint64_t i = 0; i < fr.bytes; ++i) m.pixels[i] = uint8_t(rng());
  }
  return fr;
}

const Frame& Source(int layout) {
  static Frame frames[3] = {Make(kLayouts[0].format, 1920, 1080, true),
                            Make(kLayouts[1].format, 1920, 1080, true),
                            Make(kLayouts[2].format, 1920, 1080, true)};
  return frames[layout];
}

void Ours(benchmark::State& state, bool simd) {
  const int layout = int(state.range(0)), div = int(state.range(1));
  const Frame& src = Source(layout);
  Frame out = Make(kLayouts[layout].format, 1920 / div, 1080 / div, false);
  Olm::SystemInfo::ForceNoSIMD(!simd);
  for (auto _ : state) {
    if (ZelDownscale::Downscale(src.ref, out.ref) != 0) state.SkipWithError("refused");
    benchmark::ClobberMemory();
  }
  Olm::SystemInfo::ForceNoSIMD(false);
  state.SetLabel(kLayouts[layout].name);
}

void Swscale(benchmark::State& state, int flags) {
  const int layout = int(state.range(0)), div = int(state.range(1));
  const Frame& src = Source(layout);
  Frame out = Make(kLayouts[layout].format, 1920 / div, 1080 / div, false);
  const AVPixelFormat av = kLayouts[layout].av;
  SwsContext* ctx =
      sws_getContext(1920, 1080, av, 1920 / div, 1080 / div, av, flags, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no context");
    return;
  }
  const uint8_t* sp[4] = {src.planes[0], src.planes[1], src.planes[2], nullptr};
  const int ss[4] = {src.pitch[0], src.pitch[1], src.pitch[2], 0};
  uint8_t* dp[4] = {out.planes[0], out.planes[1], out.planes[2], nullptr};
  const int ds[4] = {out.pitch[0], out.pitch[1], out.pitch[2], 0};
  for (auto _ : state) {
    sws_scale(ctx, sp, ss, 0, 1080, dp, ds);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.SetLabel(kLayouts[layout].name);
}

void Memcpy(benchmark::State& state) {
  const int layout = int(state.range(0));
  const Frame& src = Source(layout);
  std::vector<uint8_t> dst(src.bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.planes[0], src.bytes);
    benchmark::ClobberMemory();
  }
  state.SetLabel(kLayouts[layout].name);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int layout = 0; layout < 3; ++layout)
    for (int div : {2, 4}) b->Args({layout, div});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, best, true)->Apply(Args);
BENCHMARK_CAPTURE(Ours, plain, false)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, fast_bilinear, SWS_FAST_BILINEAR)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, area, SWS_AREA)->Apply(Args);
BENCHMARK(Memcpy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
