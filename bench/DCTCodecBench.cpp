// The DCT engine and its frame codec against TurboJPEG on the same frames:
// 1920x1080 and 3840x2160, the natural photograph and synthetic texture.
//   Engine/420:   planar 4:2:0, layout 0, against the YUV-plane calls at TJSAMP_420
//   Engine/422:   packed 4:2:2, layout 1, against TJSAMP_422 planes
//   Wrapper/...:  CompressVideoFrame / DecompressVideoFrame, frame creation included
//   .../4w:       one frame on 4 workers against 4 frames at once on 4 threads
//   SizeAtPSNR:   both codecs' qualities set so that the 6:1:1 weighted PSNR of Y,
//                 Cb and Cr agrees near 38 and 42 dB; counters give the bytes.
// Speed runs use quality 85 for both.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeers.h"
#include "DCTBenchInput.h"
#include "codec/ZelCodec.h"
#include "codec/dct/DCTCodec.h"
#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxmediatypes/PixelFormats.h"

namespace {

using DCTBench::Content;
using DCTBench::Frame;
namespace mt = moxmediatypes;

constexpr int kQuality = 85;

struct Input {
  std::string name;
  int width, height;
  Content content;
  // One of the four inputs below (benchmarks hold copies of these records).
  size_t Slot() const {
    // Gives 0 and 1 for the 1080p natural and texture inputs, 2 and 3 for the 2160p ones. Only
    // width and content count, so a further size would need a slot of its own or it would receive
    // another input's frame.
    return size_t((width > 1920 ? 2 : 0) + (content == Content::Texture ? 1 : 0));
  }
  const Frame& Get() const {
    // The cache is shared by all copies of the record and filled on first use. The frames live
    // until the program ends, so references to them, and plane pointers taken from them, stay
    // valid. There is no lock: call this from the benchmark's own thread, before workers start.
    static std::vector<std::unique_ptr<Frame>> cache(4);
    if (!cache[Slot()])
      cache[Slot()] = std::make_unique<Frame>(DCTBench::MakeFrame(width, height, content));
    return *cache[Slot()];
  }
};

const Input kInputs[] = {{"1080p/natural", 1920, 1080, Content::Natural},
                         {"1080p/texture", 1920, 1080, Content::Texture},
                         {"2160p/natural", 3840, 2160, Content::Natural},
                         {"2160p/texture", 3840, 2160, Content::Texture}};

// Runs piece(t) on `workers` threads, the caller being worker 0.
void OnWorkers(int workers, const std::function<void(int)>& piece) {
  // One worker starts no thread at all. With more, thread creation and joining fall inside the
  // timed loop, for both codecs alike. The joins also guarantee that all pieces are finished when
  // this returns.
  std::vector<std::thread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(piece, t);
  piece(0);
  for (auto& t : threads) t.join();
}

// The engine with its planes for one layout.
struct Ours {
  // The plane pointers refer to the frame's own memory, so the frame must outlive this object.
  // Encode leaves its result in stream and Decode reads it from there, so an Encode has to come
  // first.
  DCTCodec::Codec codec;
  int workers, layout, format, width, height;
  uint8_t* planes[3];
  int32_t pitches[3];
  std::vector<uint8_t> stream;

  Ours(const Frame& f, bool packed422, int workers_)
      : workers(workers_),
        layout(packed422 ? DCTCodec::kLayoutPacked422 : DCTCodec::kLayoutPlanar420),
        format(packed422 ? DCTCodec::kFormatYUV422 : DCTCodec::kFormatYUV420),
        width(f.width),
        height(f.height) {
    // The codec is set up for the same number of workers that OnWorkers later runs, since the
    // segment calls pass worker indices from 0 to workers - 1.
    int32_t threads = workers;
    codec.InitializeEncoder(&threads, nullptr);
    codec.InitializeDecoder(&threads);
    codec.SetEncoderQuality(kQuality, kQuality, kQuality);
    if (packed422) {
      planes[0] = const_cast<uint8_t*>(f.uyvy.data());
      planes[1] = planes[2] = nullptr;
      // Packed 4:2:2 takes two bytes a pixel: 3840 bytes a line at width 1920.
      pitches[0] = 2 * f.width;
      pitches[1] = pitches[2] = 0;
    } else {
      planes[0] = const_cast<uint8_t*>(f.y.data());
      planes[1] = const_cast<uint8_t*>(f.u420.data());
      planes[2] = const_cast<uint8_t*>(f.v420.data());
      pitches[0] = f.width;
      pitches[1] = pitches[2] = f.width / 2;
    }
    // Four bytes a pixel plus 4096: 8298496 bytes for 1920x1080. The size is fixed here, so no
    // allocation for the output happens in Encode.
    stream.resize(size_t(f.width) * f.height * 4 + 4096);
  }
  // The order is fixed: quality, EncodeStart, the segments on all workers, then FinishEncode once
  // the workers have joined. Quality is set on each call because the PSNR scan changes it from one
  // encode to the next.
  size_t Encode(int quality) {
    codec.SetEncoderQuality(quality, quality, quality);
    codec.EncodeStart(layout, planes, pitches, width, height, stream.data(), int32_t(stream.size()),
                      format, 0, 0);
    OnWorkers(workers, [this](int t) {
      // Each worker keeps asking for segments until the codec returns nonzero; there is no fixed
      // split of the frame here.
      while (codec.EncodeSegment(t) == 0) {
      }
    });
    codec.FinishEncode();
    // The stream's length is read from its bytes 8 to 11 in the machine's byte order. memcpy
    // avoids any alignment demand on the buffer.
    uint32_t total;
    std::memcpy(&total, stream.data() + 8, 4);
    return total;
  }
  // The buffer's full capacity is passed, not the encoded length. The source pitches are used for
  // the output too, so out must have the source's layout, as Planes provides. Smoothing follows
  // the join, when no worker is still decoding.
  void Decode(uint8_t* const out[3]) {
    codec.DecodeStart(stream.data(), int32_t(stream.size()), layout, out, pitches, width, height,
                      false);
    OnWorkers(workers, [this](int t) {
      while (codec.DecodeSegment(t) == 0) {
      }
    });
    codec.SmoothRowBoundaries();
  }
};

// One TurboJPEG compressor and decompressor on the frame's planes.
struct Turbo {
  // Owns two library handles and the JPEG buffer and frees them in the destructor, so a copy would
  // free them twice; callers hold it by unique_ptr or as a local. The planes still belong to the
  // frame.
  tjhandle c = tjInitCompress(), d = tjInitDecompress();
  int samp, width, height;
  const unsigned char* planes[3];
  int strides[3];
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;

  Turbo(const Frame& f, bool is422)
      : samp(is422 ? TJSAMP_422 : TJSAMP_420), width(f.width), height(f.height) {
    planes[0] = f.y.data();
    planes[1] = is422 ? f.u422.data() : f.u420.data();
    planes[2] = is422 ? f.v422.data() : f.v420.data();
    strides[0] = f.width;
    strides[1] = strides[2] = f.width / 2;
  }
  ~Turbo() {
    tjFree(jpeg);
    tjDestroy(c);
    tjDestroy(d);
  }
  size_t Encode(int quality) {
    // With a null buffer at first and no flags, the library allocates jpeg itself and may
    // reallocate it on later calls. That is why it is released with tjFree.
    tjCompressFromYUVPlanes(c, planes, width, strides, height, samp, &jpeg, &size, quality, 0);
    return size;
  }
  void Decode(unsigned char* const out[3]) {
    // The library wants a modifiable array of pointers, so the caller's const array is copied.
    unsigned char* dst[3] = {out[0], out[1], out[2]};
    tjDecompressToYUVPlanes(d, jpeg, size, dst, width, strides, height, 0);
  }
};

// An output buffer with the plane sizes of the source. p points into this object's own vectors, so
// a copy would still point at the original's memory. In the packed form p[1] and p[2] are null.
struct Planes {
  std::vector<uint8_t> mem[3];
  uint8_t* p[3];
  Planes(const Frame& f, bool packed422, bool planar422) {
    if (packed422) {
      mem[0].resize(f.uyvy.size());
    } else {
      mem[0].resize(f.y.size());
      mem[1].resize(planar422 ? f.u422.size() : f.u420.size());
      mem[2].resize(mem[1].size());
    }
    for (int i = 0; i < 3; ++i) p[i] = mem[i].empty() ? nullptr : mem[i].data();
  }
};

void SetRate(benchmark::State& state, const Frame& f, int frames) {
  // The counter is multiplied by the iterations and divided by the time. Four copies of a
  // 1920x1080 frame count as 8.2944 megapixels an iteration, so running frames in parallel is
  // credited in full.
  state.counters["MP/s"] = benchmark::Counter(double(f.width) * f.height * frames / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void EngineEncode(benchmark::State& state, const Input& in, bool is422, int workers) {
  const Frame& f = in.Get();
  Ours ours(f, is422, workers);
  size_t bytes = 0;
  for (auto _ : state) bytes = ours.Encode(kQuality);
  state.counters["bytes"] = double(bytes);
  SetRate(state, f, 1);
}

void EngineDecode(benchmark::State& state, const Input& in, bool is422, int workers) {
  const Frame& f = in.Get();
  Ours ours(f, is422, workers);
  // One encode before the timed loop provides the stream that all iterations decode.
  ours.Encode(kQuality);
  Planes out(f, is422, false);
  for (auto _ : state) ours.Decode(out.p);
  SetRate(state, f, 1);
}

// `copies` frames at once, one compressor each on its own thread.
void TurboEncode(benchmark::State& state, const Input& in, bool is422, int copies) {
  const Frame& f = in.Get();
  std::vector<std::unique_ptr<Turbo>> tj;
  // A TurboJPEG handle must not be used by two threads at once, so each thread gets its own
  // compressor.
  for (int i = 0; i < copies; ++i) tj.push_back(std::make_unique<Turbo>(f, is422));
  size_t bytes = 0;
  for (auto _ : state) OnWorkers(copies, [&](int t) { bytes = tj[size_t(t)]->Encode(kQuality); });
  state.counters["bytes"] = double(bytes);
  SetRate(state, f, copies);
}

void TurboDecode(benchmark::State& state, const Input& in, bool is422, int copies) {
  const Frame& f = in.Get();
  std::vector<std::unique_ptr<Turbo>> tj;
  std::vector<std::unique_ptr<Planes>> out;
  for (int i = 0; i < copies; ++i) {
    tj.push_back(std::make_unique<Turbo>(f, is422));
    tj.back()->Encode(kQuality);
    // TurboJPEG writes separate planes even for 4:2:2, so the packed form is never asked for here.
    out.push_back(std::make_unique<Planes>(f, false, is422));
  }
  for (auto _ : state) OnWorkers(copies, [&](int t) { tj[size_t(t)]->Decode(out[size_t(t)]->p); });
  SetRate(state, f, copies);
}

// The host frame of a planar 4:2:0 or packed 4:2:2 code, filled from the frame.
Olm::InterfaceRef<Kw::IVideoFrame> HostFrame(const Frame& f, bool packed422) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Jd::CreateVideoFrame(&frame,
                       packed422 ? mt::kPixelFormat_UYVY_422_8u : mt::kPixelFormat_YUV420P_V12_8u,
                       uint32_t(f.width), uint32_t(f.height), {1, 1}, false, false);
  Jd::FrameMemory m;
  Jd::GetFrameMemory(frame.Get(), &m);
  if (packed422) {
    // Copied line by line because the host frame's rowBytes may be larger than the 2 x width bytes
    // of the source line.
    for (int y = 0; y < f.height; ++y)
      std::memcpy(m.pixels + int64_t(y) * m.rowBytes, f.uyvy.data() + size_t(y) * 2 * f.width,
                  size_t(2 * f.width));
  } else {
    uint8_t* planes[3];
    int32_t pitch[3];
    Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, planes, pitch);
    const std::vector<uint8_t>* src[3] = {&f.y, &f.u420, &f.v420};
    for (int c = 0; c < 3; ++c) {
      const int w = c ? f.width / 2 : f.width, h = c ? f.height / 2 : f.height;
      for (int y = 0; y < h; ++y)
        std::memcpy(planes[c] + int64_t(y) * pitch[c], src[c]->data() + size_t(y) * w, size_t(w));
    }
  }
  return frame;
}

// The worker count travels as text through a process-wide setting, not as a codec argument. It
// stays in force after the benchmark, so each wrapper benchmark sets it anew before creating its
// codec.
void SetWrapperWorkers(int workers) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelCodec.DCTCodec.MaxThread",
                                                      std::to_string(workers));
}

void WrapperEncode(benchmark::State& state, const Input& in, bool packed422, int workers) {
  const Frame& f = in.Get();
  SetWrapperWorkers(workers);
  auto frame = HostFrame(f, packed422);
  auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
  std::vector<uint8_t> out(size_t(f.width) * f.height * 4 + 4096);
  const ZelCodec::VideoFrameCompressionSettings s{packed422 ? 1u : 0u, kQuality, 0,
                                                  uint32_t(f.width), uint32_t(f.height)};
  uint32_t size = 0;
  for (auto _ : state) {
    // size goes in as the capacity and comes back as the bytes written. Without this reset the
    // second iteration would offer only the first one's output size.
    size = uint32_t(out.size());
    codec->CompressVideoFrame(frame, out.data(), &size, &s);
  }
  state.counters["bytes"] = double(size);
  SetRate(state, f, 1);
}

void WrapperDecode(benchmark::State& state, const Input& in, bool packed422, int workers) {
  const Frame& f = in.Get();
  SetWrapperWorkers(workers);
  auto frame = HostFrame(f, packed422);
  std::vector<uint8_t> buffer(size_t(f.width) * f.height * 4 + 4096);
  {
    auto codec = ZelCodec::CreateVideoFrameCodec_DCT();
    const ZelCodec::VideoFrameCompressionSettings s{packed422 ? 1u : 0u, kQuality, 0,
                                                    uint32_t(f.width), uint32_t(f.height)};
    uint32_t size = uint32_t(buffer.size());
    codec->CompressVideoFrame(frame, buffer.data(), &size, &s);
    // Shrinks the buffer to the compressed bytes, since its size is passed on below as the stream
    // length.
    buffer.resize(size);
  }
  // As the client does: the codec chosen from the bytes, a new frame each time.
  auto codec = ZelCodec::CreateVideoFrameCodec(buffer.data(), int(buffer.size()));
  for (auto _ : state) {
    // Declared inside the loop so that the frame is released at the end of each iteration; that
    // release is part of the measured time.
    Olm::InterfaceRef<Kw::IVideoFrame> out;
    codec->DecompressVideoFrame(&out, buffer.data(), uint32_t(buffer.size()), false);
    benchmark::DoNotOptimize(out.Get());
  }
  SetRate(state, f, 1);
}

// PSNR of Y, Cb and Cr, and their 6:1:1 blend.
struct Quality {
  size_t bytes = 0;
  double y = 0, cb = 0, cr = 0, weighted = 0;
};

// Identical planes would divide by zero and get 99 dB instead. If every sample is off by 1, se
// equals n and the result is 10 x log10(65025), about 48.1 dB.
double PlanePsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Works with Ours and Turbo alike, as both offer Encode(quality) and Decode(planes). The entries
// are indexed by quality, so entry 0 stays unused. The buffers and the comparison are planar
// 4:2:0, and the codec must have been built that way.
template <typename Codec>
std::vector<Quality> Scan(const Frame& f, Codec& codec) {
  Planes out(f, false, false);
  std::vector<Quality> q(101);
  for (int quality = 1; quality <= 100; ++quality) {
    Quality& r = q[size_t(quality)];
    r.bytes = codec.Encode(quality);
    codec.Decode(out.p);
    r.y = PlanePsnr(f.y.data(), out.p[0], f.y.size());
    r.cb = PlanePsnr(f.u420.data(), out.p[1], f.u420.size());
    r.cr = PlanePsnr(f.v420.data(), out.p[2], f.v420.size());
    // The blend is taken over decibels, not over squared errors: 40, 42 and 44 dB give (240 + 42 +
    // 44) / 8 = 40.75.
    r.weighted = (6 * r.y + r.cb + r.cr) / 8;
  }
  return q;
}

// Needs the 101 entries that Scan returns. The comparison is strict, so of two equally close
// qualities the lower one wins.
int Closest(const std::vector<Quality>& q, double psnr) {
  int best = 1;
  for (int i = 1; i <= 100; ++i)
    if (std::fabs(q[size_t(i)].weighted - psnr) < std::fabs(q[size_t(best)].weighted - psnr))
      best = i;
  return best;
}

// Our quality nearest the target, then TurboJPEG's nearest to our PSNR.
void SizeAtPSNR(benchmark::State& state, const Input& in, double target) {
  const Frame& f = in.Get();
  // Both targets use one scan of all qualities per frame.
  static std::vector<std::pair<std::vector<Quality>, std::vector<Quality>>> scans(4);
  auto& [a, b] = scans[in.Slot()];
  for (auto _ : state) {
    // An empty vector means that this frame has not been scanned yet. The loop must still run for
    // the library's sake, so the second target for a frame reports almost no time.
    if (!a.empty()) continue;
    Ours ours(f, false, 1);
    Turbo tj(f, false);
    a = Scan(f, ours);
    b = Scan(f, tj);
  }
  // TurboJPEG is matched to the PSNR that our codec reached, not to the target, so that the two
  // byte counts belong to nearly the same quality.
  const int qa = Closest(a, target), qb = Closest(b, a[size_t(qa)].weighted);
  const Quality &x = a[size_t(qa)], &y = b[size_t(qb)];
  state.counters["q_ours"] = qa;
  state.counters["q_tj"] = qb;
  state.counters["psnr_ours"] = x.weighted;
  state.counters["psnr_tj"] = y.weighted;
  state.counters["bytes_ours"] = double(x.bytes);
  state.counters["bytes_tj"] = double(y.bytes);
  state.counters["bytes_ratio"] = double(x.bytes) / double(y.bytes);
  // Where quality steps are coarse the two PSNRs can lie further apart: then
  // TurboJPEG's bytes at exactly our PSNR, log-linear between its two
  // neighbouring qualities.
  double at = double(y.bytes);
  // Finds the first neighbouring pair that encloses our PSNR; the last test avoids a division by
  // zero. With 100000 bytes at 40 dB, 121000 at 41 dB and ours at 40.5, t is 0.5 and the result is
  // 110000. If no pair encloses it, the bytes of the closest quality stand.
  for (int i = 1; i < 100; ++i) {
    const Quality &lo = b[size_t(i)], &hi = b[size_t(i + 1)];
    if (lo.weighted <= x.weighted && x.weighted <= hi.weighted && hi.weighted > lo.weighted) {
      const double t = (x.weighted - lo.weighted) / (hi.weighted - lo.weighted);
      at = std::exp(std::log(double(lo.bytes)) * (1 - t) + std::log(double(hi.bytes)) * t);
      break;
    }
  }
  state.counters["bytes_ratio_at_psnr"] = double(x.bytes) / at;
}

}  // namespace

// Returns the library's benchmark object so that callers can chain further settings; a later Unit
// call replaces the milliseconds set here.
template <typename... Args>
benchmark::internal::Benchmark* Register(const std::string& name, Args&&... args) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond);
}

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "Engine/(\\d+)/(encode|decode)/ours/(.*) => Engine/\\1/\\2/tj/\\3;"
    "Wrapper/planar420/(encode|decode)/(.*) => Engine/420/\\1/tj/\\2;"
    "Wrapper/UYVY/(encode|decode)/(.*) => Engine/422/\\1/tj/\\2");

int main(int argc, char** argv) {
  for (const Input& in : kInputs) {
    const std::string n = "/" + in.name;
    for (bool is422 : {false, true}) {
      const std::string kind = is422 ? "422" : "420";
      Register(("Engine/" + kind + "/encode/ours" + n), EngineEncode, in, is422, 1);
      Register(("Engine/" + kind + "/encode/tj" + n), TurboEncode, in, is422, 1);
      Register(("Engine/" + kind + "/decode/ours" + n), EngineDecode, in, is422, 1);
      Register(("Engine/" + kind + "/decode/tj" + n), TurboDecode, in, is422, 1);
    }
    // Rates are based on the main thread's CPU time by default, which leaves out the other three
    // workers. Wall-clock time makes the four-worker rows meaningful.
    Register(("Engine/420/encode/ours/4w" + n), EngineEncode, in, false, 4)->UseRealTime();
    Register(("Engine/420/encode/tj/4w" + n), TurboEncode, in, false, 4)->UseRealTime();
    Register(("Engine/420/decode/ours/4w" + n), EngineDecode, in, false, 4)->UseRealTime();
    Register(("Engine/420/decode/tj/4w" + n), TurboDecode, in, false, 4)->UseRealTime();
    for (bool packed : {false, true}) {
      const std::string kind = packed ? "UYVY" : "planar420";
      // The peers rules above match on these names, so both must change together:
      // Wrapper/planar420/encode/4w/1080p/natural is compared with
      // Engine/420/encode/tj/4w/1080p/natural.
      Register(("Wrapper/" + kind + "/encode" + n), WrapperEncode, in, packed, 1);
      Register(("Wrapper/" + kind + "/decode" + n), WrapperDecode, in, packed, 1);
      Register(("Wrapper/" + kind + "/encode/4w" + n), WrapperEncode, in, packed, 4)->UseRealTime();
      Register(("Wrapper/" + kind + "/decode/4w" + n), WrapperDecode, in, packed, 4)->UseRealTime();
    }
    // One iteration is enough, as a scan already runs 100 encodes and decodes for each codec.
    for (double target : {38.0, 42.0})
      Register(("SizeAtPSNR/" + std::to_string(int(target)) + "dB" + n), SizeAtPSNR, in, target)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
