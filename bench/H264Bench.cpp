// 1080p H.264 GOPs through the engine against plain libx264 and libavcodec on
// the same frames and stream, in one run. Items are frames.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "codec/h264/MainConceptH264Codec.h"
#include "olm/DirectoryRegistry.h"

using MainConceptH264Codec::Codec;

namespace {

// Measures H.264 encoding and decoding of generated 1080p pictures, through the engine's codec and
// through the plain libraries. Pictures and Payload are built on first use, outside the timed
// loops, and then shared: both encoders read the same pictures, and both decoders read the one GOP
// that Payload encoded with the engine. An encode iteration covers four GOPs, each with a fresh
// encoder; a decode iteration covers one. If the encoder library fails to load, Payload is empty
// and both decoders skip.
constexpr int kWidth = 1920, kHeight = 1080, kGOP = 15, kGOPs = 4, kRate = 20000000;

struct Picture {
  std::vector<uint8_t> y, u, v;
};

const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> out(kGOP);
    for (int f = 0; f < kGOP; ++f) {
      Picture& p = out[f];
      p.y.resize(kWidth * kHeight);
      p.u.resize(kWidth * kHeight / 4);
      p.v.resize(kWidth * kHeight / 4);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          int dx = x - (600 + 20 * f), dy = y - 540;
          // A ramp, a disc of radius 200 that moves 20 pixels per picture, and a 0 to 3 pattern
          // for fine detail. The sum fits a byte: outside the disc it is at most 16 + 179 + 39 + 3
          // = 237, and the disc stays left of x = 1080 and above y = 740, where the bound is 16 +
          // 101 + 27 + 30 + 3 = 177.
          p.y[y * kWidth + x] =
              static_cast<uint8_t>(16 + x * 180 / kWidth + y * 40 / kHeight +
                                   (dx * dx + dy * dy < 200 * 200 ? 30 : 0) + ((x ^ y) & 3));
        }
      for (int i = 0; i < kWidth * kHeight / 4; ++i) {
        // Cb rises along the row from 64 to 191 and Cr falls down the picture from 200 to 81, so
        // neither wraps.
        p.u[i] = static_cast<uint8_t>(64 + (i % (kWidth / 2)) * 128 / (kWidth / 2));
        p.v[i] = static_cast<uint8_t>(200 - (i / (kWidth / 2)) * 120 / (kHeight / 2));
      }
    }
    return out;
  }();
  return pictures;
}

H264EncoderSettings Settings() {
  H264EncoderSettings s;
  s.width = kWidth;
  s.height = kHeight;
  s.frameRate = 30;
  s.gopSize = kGOP;
  s.bitRate = kRate;
  return s;
}

void EngineEncode(benchmark::State& state) {
  if (Codec::LoadEncoder() != 0) {
    state.SkipWithError("codec libraries missing");
    return;
  }
  const auto& pictures = Pictures();
  H264EncoderSettings s = Settings();
  std::vector<uint8_t> out(16 << 20);
  for (auto _ : state) {
    for (int g = 0; g < kGOPs; ++g) {
      Codec codec;
      codec.EncodeStart(out.data(), static_cast<uint32_t>(out.size()), &s);
      for (const Picture& p : pictures) {
        // The planes belong to the shared pictures, so the cast holds only while the encoder just
        // reads them; a write would change the input of later runs.
        uint8_t* const planes[3] = {const_cast<uint8_t*>(p.y.data()),
                                    const_cast<uint8_t*>(p.u.data()),
                                    const_cast<uint8_t*>(p.v.data())};
        const uint32_t strides[3] = {kWidth, kWidth / 2, kWidth / 2};
        codec.EncodeFrame420(planes, strides);
      }
      benchmark::DoNotOptimize(codec.EncodeFinish());
    }
  }
  state.SetItemsProcessed(state.iterations() * kGOP * kGOPs);
}

// What the encoder library sets for the same settings block.
void PlainEncode(benchmark::State& state) {
  const auto& pictures = Pictures();
  std::vector<uint8_t> out(16 << 20);
  for (auto _ : state) {
    for (int g = 0; g < kGOPs; ++g) {
      x264_param_t p;
      x264_param_default_preset(&p, "veryfast", nullptr);
      p.i_log_level = X264_LOG_NONE;
      p.i_csp = X264_CSP_I420;
      p.i_width = kWidth;
      p.i_height = kHeight;
      p.i_fps_num = 30;
      p.i_fps_den = 1;
      p.i_timebase_num = 1;
      p.i_timebase_den = 30;
      p.b_vfr_input = 0;
      // Equal limits and no scene cuts give a key frame every 15 pictures, which matches the
      // engine's gopSize.
      p.i_keyint_max = p.i_keyint_min = kGOP;
      p.i_scenecut_threshold = 0;
      p.b_open_gop = 0;
      p.b_repeat_headers = 1;
      p.b_annexb = 1;
      p.i_bframe = 3;
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = kRate / 1000;
      p.rc.i_vbv_max_bitrate = kRate / 1000;
      // Rates are in kilobits: 20000 per second, with a buffer of 16000, or 0.8 seconds.
      // Multiplying by 8 first gives 160000000, which still fits an int.
      p.rc.i_vbv_buffer_size = kRate * 8 / 10 / 1000;
      x264_t* h = x264_encoder_open(&p);
      size_t at = 0;
      int64_t pts = 0;
      auto emit = [&](x264_nal_t* nals, int size) {
        // x264 lays the payloads of one call end to end, so a single copy from the first unit
        // takes them all. Zero means that no output is ready yet.
        if (size > 0) {
          std::memcpy(out.data() + at, nals[0].p_payload, size);
          at += size;
        }
      };
      for (const Picture& pic : pictures) {
        x264_picture_t in, outPic;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<uint8_t*>(pic.y.data());
        in.img.plane[1] = const_cast<uint8_t*>(pic.u.data());
        in.img.plane[2] = const_cast<uint8_t*>(pic.v.data());
        in.img.i_stride[0] = kWidth;
        in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
        // Counted in the 1/30 second timebase and restarted for each encoder; x264 wants it to
        // rise with every picture.
        in.i_pts = pts++;
        x264_nal_t* nals;
        int n;
        emit(nals, x264_encoder_encode(h, &nals, &n, &in, &outPic));
      }
      // Look-ahead and B-frames hold pictures back, so null input drains them before closing;
      // otherwise the tail of the GOP would be neither coded nor timed.
      while (x264_encoder_delayed_frames(h) > 0) {
        x264_picture_t outPic;
        x264_nal_t* nals;
        int n;
        emit(nals, x264_encoder_encode(h, &nals, &n, nullptr, &outPic));
      }
      x264_encoder_close(h);
      benchmark::DoNotOptimize(at);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGOP * kGOPs);
}

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> out(16 << 20);
    if (Codec::LoadEncoder() != 0) return std::vector<uint8_t>();
    H264EncoderSettings s = Settings();
    Codec codec;
    codec.EncodeStart(out.data(), static_cast<uint32_t>(out.size()), &s);
    for (const Picture& p : Pictures()) {
      uint8_t* const planes[3] = {const_cast<uint8_t*>(p.y.data()),
                                  const_cast<uint8_t*>(p.u.data()),
                                  const_cast<uint8_t*>(p.v.data())};
      const uint32_t strides[3] = {kWidth, kWidth / 2, kWidth / 2};
      codec.EncodeFrame420(planes, strides);
    }
    out.resize(codec.EncodeFinish());
    return out;
  }();
  return payload;
}

void SetDecoderThreads(int threads) {
  std::string path =
      Olm::DirectoryRegistry::FindDirectory("application").string() + "/libmc_dec_avc.so";
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the decoder has
  // to be loaded before this has an effect. The handle adds a reference, which dlclose gives back.
  if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (auto set = reinterpret_cast<void (*)(int32_t)>(::dlsym(h, "mcDecoderSetDefaultThreads")))
      set(threads);
    ::dlclose(h);
  }
}

// Argument: decoding threads (0: as many as the processors).
void EngineDecode(benchmark::State& state) {
  const auto& payload = Payload();
  if (payload.empty() || Codec::LoadDecoder() != 0) {
    state.SkipWithError("codec libraries missing");
    return;
  }
  SetDecoderThreads(static_cast<int>(state.range(0)));
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  uint8_t* const planes[3] = {y.data(), u.data(), v.data()};
  const uint32_t strides[3] = {kWidth, kWidth / 2, kWidth / 2};
  for (auto _ : state) {
    Codec codec;
    codec.DecodeStart(payload.data(), static_cast<uint32_t>(payload.size()));
    for (int i = 0; i < kGOP; ++i) codec.DecodeFrame420(planes, strides, kWidth, kHeight);
    codec.DecodeFinish();
  }
  // The default is held by the library and not by a codec object, so it goes back to 0 for
  // whatever runs next.
  SetDecoderThreads(0);
  state.SetItemsProcessed(state.iterations() * kGOP);
}

void PlainDecode(benchmark::State& state) {
  const auto& payload = Payload();
  if (payload.empty()) {
    state.SkipWithError("codec libraries missing");
    return;
  }
  // The engine's payload has 36 bytes in front of the stream given to libavcodec, so the length
  // leaves them out.
  const int size = static_cast<int>(payload.size() - 36);
  // The parser reads past the end it is given: it gets a copy with zeroed padding.
  std::vector<uint8_t> padded(payload.size() - 36 + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), payload.data() + 36, payload.size() - 36);
  const uint8_t* data = padded.data();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Threading has to be set before avcodec_open2, which starts the threads. A count of 0 lets
    // libavcodec choose.
    ctx->thread_count = static_cast<int>(state.range(0));
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    avcodec_open2(ctx, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    int pos = 0, frames = 0;
    while (true) {
      const bool flushing = pos >= size;
      uint8_t* out;
      int n;
      // The parser hands out a frame once it sees the next one begin, so after the last byte it is
      // called with null and length 0 to release the final frame. The loop ends when such a call
      // yields nothing.
      pos += av_parser_parse2(parser, ctx, &out, &n, flushing ? nullptr : data + pos, size - pos,
                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (n > 0) {
        pkt->data = out;
        pkt->size = n;
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
      }
      if (flushing && n == 0) break;
    }
    // A null packet starts draining, which brings out frames held back by reordering or frame
    // threads.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
    benchmark::DoNotOptimize(frames);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetItemsProcessed(state.iterations() * kGOP);
}

}  // namespace

// Wall time is used because the codecs may work in threads of their own, which the main thread's
// CPU time would miss.
BENCHMARK(EngineEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
