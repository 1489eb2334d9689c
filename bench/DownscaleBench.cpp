// 1920 x 1080 frames halved and quartered: our best variant and our plain
// code against libswscale (fast bilinear and area; the faster one counts) and
// against a memcpy of the source frame, all on the same frames. The
// ..._rotating rows take each call's source from a ring of frames twice the
// size of the last-level cache, so that the source comes from memory, as a
// decoded frame does, rather than from a cache it has stayed in.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "BenchPeers.h"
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

// The largest cache the system reports, in bytes.
uint64_t LastLevelCacheBytes() {
  uint64_t best = 0;
  for (int index = 0; index < 8; ++index) {
    std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
    uint64_t kib = 0;
    if (f >> kib) best = std::max(best, kib * 1024);
  }
  if (best == 0) {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    best = l3 > 0 ? uint64_t(l3) : uint64_t(64) << 20;
  }
  return best;
}

// Copies of the source frame filling twice the last-level cache.
const std::vector<Frame>& Ring(int layout) {
  static std::vector<Frame> rings[3];
  std::vector<Frame>& ring = rings[layout];
  if (ring.empty()) {
    const Frame& src = Source(layout);
    const size_t count = size_t(2 * LastLevelCacheBytes() / src.bytes + 1);
    for (size_t i = 0; i < count; ++i) {
      ring.push_back(Make(kLayouts[layout].format, 1920, 1080, false));
      std::memcpy(ring.back().planes[0], src.planes[0], src.bytes);
    }
    std::fprintf(stderr, "%s ring: %zu frames, %.0f MiB (last-level cache %.0f MiB)\n",
                 kLayouts[layout].name, count, double(count * src.bytes) / (1 << 20),
                 double(LastLevelCacheBytes()) / (1 << 20));
  }
  return ring;
}

// One frame per call: the cached source, or the next frame of the ring.
class Sources {
 public:
  // Makes the frames before any timing starts.
  Sources(int layout, bool rotating) : mLayout(layout), mRotating(rotating) {
    Source(layout);
    if (rotating) Ring(layout);
  }
  const Frame& Next() {
    if (!mRotating) return Source(mLayout);
    const std::vector<Frame>& ring = Ring(mLayout);
    return ring[mNext++ % ring.size()];
  }

 private:
  int mLayout;
  bool mRotating;
  size_t mNext = 0;
};

void Ours(benchmark::State& state, bool simd, bool rotating) {
  const int layout = int(state.range(0)), div = int(state.range(1));
  Sources sources(layout, rotating);
  Frame out = Make(kLayouts[layout].format, 1920 / div, 1080 / div, false);
  Olm::SystemInfo::ForceNoSIMD(!simd);
  for (auto _ : state) {
    if (ZelDownscale::Downscale(sources.Next().ref, out.ref) != 0) state.SkipWithError("refused");
    benchmark::ClobberMemory();
  }
  Olm::SystemInfo::ForceNoSIMD(false);
  state.SetLabel(kLayouts[layout].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Source(layout).bytes));
}

void Swscale(benchmark::State& state, int flags, bool rotating) {
  const int layout = int(state.range(0)), div = int(state.range(1));
  Sources sources(layout, rotating);
  Frame out = Make(kLayouts[layout].format, 1920 / div, 1080 / div, false);
  const AVPixelFormat av = kLayouts[layout].av;
  SwsContext* ctx =
      sws_getContext(1920, 1080, av, 1920 / div, 1080 / div, av, flags, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no context");
    return;
  }
  uint8_t* dp[4] = {out.planes[0], out.planes[1], out.planes[2], nullptr};
  const int ds[4] = {out.pitch[0], out.pitch[1], out.pitch[2], 0};
  for (auto _ : state) {
    const Frame& src = sources.Next();
    const uint8_t* sp[4] = {src.planes[0], src.planes[1], src.planes[2], nullptr};
    const int ss[4] = {src.pitch[0], src.pitch[1], src.pitch[2], 0};
    sws_scale(ctx, sp, ss, 0, 1080, dp, ds);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.SetLabel(kLayouts[layout].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Source(layout).bytes));
}

void Memcpy(benchmark::State& state, bool rotating) {
  const int layout = int(state.range(0));
  Sources sources(layout, rotating);
  std::vector<uint8_t> dst(Source(layout).bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), sources.Next().planes[0], dst.size());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kLayouts[layout].name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void Args(benchmark::internal::Benchmark* b) {
  for (int layout = 0; layout < 3; ++layout)
    for (int div : {2, 4}) b->Args({layout, div});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(Ours, best, true, false)->Apply(Args);
BENCHMARK_CAPTURE(Ours, plain, false, false)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, fast_bilinear, SWS_FAST_BILINEAR, false)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, area, SWS_AREA, false)->Apply(Args);
BENCHMARK_CAPTURE(Memcpy, cached, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, best_rotating, true, true)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, fast_bilinear_rotating, SWS_FAST_BILINEAR, true)->Apply(Args);
BENCHMARK_CAPTURE(Swscale, area_rotating, SWS_AREA, true)->Apply(Args);
BENCHMARK_CAPTURE(Memcpy, rotating, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The peers of scripts/bench's ratio column: the faster libswscale filter on
// the same frames; a memcpy row's peer is our halving of the same source.
const bool kPeers = zelbench::DeclarePeers(
    "Ours/(best|plain)/(\\d)/(\\d) => Swscale/fast_bilinear/\\2/\\3 | Swscale/area/\\2/\\3;"
    "Ours/best_rotating/(\\d)/(\\d) => Swscale/fast_bilinear_rotating/\\1/\\2 | "
    "Swscale/area_rotating/\\1/\\2;"
    "Memcpy/cached/(\\d) => Ours/best/\\1/2;"
    "Memcpy/rotating/(\\d) => Ours/best_rotating/\\1/2");

BENCHMARK_MAIN();
