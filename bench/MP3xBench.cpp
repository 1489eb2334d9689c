// One client-sized block through the MP3x path against bare LAME and mpg123
// on the same samples: the padding and the per-stream set-up are the cost.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <mpg123.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "BenchPeers.h"
#include "codec/mp3/MP3Codec.h"

namespace {

constexpr uint32_t kSamples = 65536;
constexpr double kPi = 3.14159265358979323846;

// Gives one vector of kSamples floats per channel, about 1.49 s at 44100 Hz. The noise state x
// starts at a fixed seed and runs on from channel to channel, so the material is repeatable while
// the channels carry different noise.
std::vector<std::vector<float>> Material(uint32_t channels) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(kSamples));
  uint32_t x = 7;
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < kSamples; ++i) {
      const double t = i / 44100.0;
      // The fundamentals are 130.8, 261.6 and 392.4 Hz, and channels 3 to 5 repeat them.
      const double f0 = 130.8 * (1 + c % 3);
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * kPi * f0 * h * t) / h;
      x = x * 1664525u + 1013904223u;
      // The envelope restarts every half second and falls to about 0.37 before the next start. The
      // top 24 bits of x become a value in 0 to 1, scaled to noise between -0.001 and 0.001.
      v = 0.3 * v * std::exp(-2.0 * std::fmod(t, 0.5)) + (x >> 8) / 16777216.0 * 0.002 - 0.001;
      out[c][i] = static_cast<float>(v);
    }
  return out;
}

const std::vector<std::vector<float>>& Block(uint32_t channels) {
  // Both sets are built on the first call, which the benchmarks make ahead of their timed loops. A
  // count other than 2 gets the six-channel set.
  static const auto stereo = Material(2), surround = Material(6);
  return channels == 2 ? stereo : surround;
}

// Encodes the whole block in one call. The work buffers and the output vector are created here, so
// their set-up counts in the encode timing.
std::vector<uint8_t> MP3xEncode(const std::vector<std::vector<float>>& in) {
  std::vector<const float*> ptrs;
  for (auto& c : in) ptrs.push_back(c.data());
  // One byte per sample and channel plus 64 KiB, which is 196608 bytes for stereo; the vector is
  // cut to the reported size afterwards.
  std::vector<uint8_t> out(in.size() * kSamples + 65536);
  uint32_t size = 0;
  MP3Codec::WorkBuffers wb;
  MP3Codec::EncodeBlock(wb, ptrs.data(), kSamples, out.data(), static_cast<int32_t>(out.size()),
                        &size, 44100, static_cast<uint32_t>(in.size()));
  out.resize(size);
  return out;
}

// Bare LAME with the same settings: one stereo stream or one mono stream per channel.
std::vector<std::vector<uint8_t>> LameEncode(const std::vector<std::vector<float>>& in) {
  std::vector<std::vector<uint8_t>> streams;
  const bool stereo = in.size() == 2;
  for (size_t c = 0; c < in.size(); c += stereo ? 2 : 1) {
    lame_global_flags* g = lame_init();
    // Equal input and output rates keep LAME from resampling.
    lame_set_in_samplerate(g, 44100);
    lame_set_out_samplerate(g, 44100);
    lame_set_num_channels(g, stereo ? 2 : 1);
    lame_set_mode(g, stereo ? JOINT_STEREO : MONO);
    lame_set_VBR(g, vbr_off);
    // Constant bitrate: 128 kbit/s for the stereo pair, 96 for each mono stream, so six channels
    // take 576 kbit/s together.
    lame_set_brate(g, stereo ? 128 : 96);
    // Without the tag, LAME does not put an extra information frame at the head of the stream.
    lame_set_bWriteVbrTag(g, 0);
    lame_init_params(g);
    // LAME's worst case for one call is 1.25 bytes per sample plus 7200; the second 7200 is room
    // for the flush. For 65536 samples that makes 96320 bytes.
    std::vector<uint8_t> out(kSamples * 5 / 4 + 7200 + 7200);
    // A mono stream passes its own channel as the right one too, which keeps the index within the
    // input.
    int n = lame_encode_buffer_ieee_float(g, in[c].data(), in[stereo ? c + 1 : c].data(), kSamples,
                                          out.data(), static_cast<int>(out.size()));
    // The flush writes the frames LAME still holds back, right behind the n bytes already there.
    n += lame_encode_flush(g, out.data() + n, static_cast<int>(out.size()) - n);
    lame_close(g);
    out.resize(static_cast<size_t>(n));
    streams.push_back(std::move(out));
  }
  return streams;
}

// Decodes each stream with a handle of its own. Two output channels mean one interleaved stereo
// stream; otherwise stream s fills channel s.
void Mpg123Decode(const std::vector<std::vector<uint8_t>>& streams,
                  std::vector<std::vector<float>>& out) {
  const bool stereo = out.size() == 2;
  for (size_t s = 0; s < streams.size(); ++s) {
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    // With gapless handling off, the encoder's delay and padding stay in the output, which is why
    // the caller's vectors are longer than kSamples.
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clearing the format list first leaves 44100 Hz float as the one accepted output.
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open_feed(mh);
    mpg123_feed(mh, streams[s].data(), streams[s].size());
    size_t pos = 0;
    for (;;) {
      off_t num;
      unsigned char* audio;
      size_t bytes;
      int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
      // This result announces the output format and carries no samples, so the loop asks again.
      if (r == MPG123_NEW_FORMAT) continue;
      // The whole stream was fed at once, so the request for more data at its end also leaves the
      // loop here.
      if (r != MPG123_OK) break;
      const float* f = reinterpret_cast<const float*>(audio);
      // A stereo frame of 9216 bytes gives 9216 / 4 / 2 = 1152 samples per channel.
      size_t k = bytes / sizeof(float) / (stereo ? 2 : 1);
      // Limits the copy to the space left, so samples past the end of the output are dropped.
      k = std::min(k, out[0].size() - pos);
      if (stereo) {
        for (size_t i = 0; i < k; ++i) out[0][pos + i] = f[2 * i], out[1][pos + i] = f[2 * i + 1];
      } else {
        std::memcpy(out[s].data() + pos, f, k * sizeof(float));
      }
      pos += k;
    }
    mpg123_delete(mh);
  }
}

void Realtime(benchmark::State& state) {
  // Seconds of audio handled per second of measured time; the channel count does not enter.
  state.counters["x_realtime"] = benchmark::Counter(
      kSamples / 44100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MP3xEncode(benchmark::State& state) {
  const auto& in = Block(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MP3xEncode(in));
  Realtime(state);
}

void BM_LameEncode(benchmark::State& state) {
  const auto& in = Block(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LameEncode(in));
  Realtime(state);
}

void BM_MP3xDecode(benchmark::State& state) {
  const auto& in = Block(static_cast<uint32_t>(state.range(0)));
  const auto payload = MP3xEncode(in);
  std::vector<std::vector<float>> out(in.size(), std::vector<float>(kSamples));
  std::vector<float*> ptrs;
  for (auto& c : out) ptrs.push_back(c.data());
  for (auto _ : state) {
    // Fresh work buffers in each iteration keep the per-stream set-up inside the timing, as on the
    // encode side.
    MP3Codec::WorkBuffers wb;
    MP3Codec::DecodeBlock(wb, ptrs.data(), kSamples, static_cast<uint32_t>(in.size()),
                          payload.data(), static_cast<int32_t>(payload.size()));
  }
  Realtime(state);
}

void BM_Mpg123Decode(benchmark::State& state) {
  const auto& in = Block(static_cast<uint32_t>(state.range(0)));
  // The peer decodes LAME's own streams, not the payload of the MP3x encoder.
  const auto streams = LameEncode(in);
  std::vector<std::vector<float>> out(in.size(), std::vector<float>(kSamples + 4096));
  // Older mpg123 versions need this before the first mpg123_new.
  mpg123_init();
  for (auto _ : state) Mpg123Decode(streams, out);
  Realtime(state);
}

BENCHMARK(BM_MP3xEncode)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LameEncode)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MP3xDecode)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123Decode)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_MP3xEncode/(\\d) => BM_LameEncode/\\1;"
    "BM_MP3xDecode/(\\d) => BM_Mpg123Decode/\\1");

BENCHMARK_MAIN();
