// PCMx against libFLAC on the same generated material, in memory. PCMx keeps
// the 16-bit grid, so 24-bit material is compared with libFLAC on the same
// samples reduced to 16 bits the way PCMx truncates; libFLAC at 24 bits is
// listed for orientation.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchPeers.h"
#include "codec/pcm/PCMCodec.h"
#include "moxcore/threads/Executor.h"

// Exported by libFLAC but left out of its public header.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder*, FLAC__bool);

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 65536;  // the client's audio block
constexpr uint32_t kBlocks = 8;
// 524288 samples per channel, about 10.9 s.
constexpr uint32_t kSamples = kBlock * kBlocks;
constexpr double kPi = 3.14159265358979323846;

// One test signal in three forms. The outer index of each vector is the channel and the inner one
// the sample, with kSamples entries everywhere.
struct Material {
  std::string name;
  uint32_t channels;
  uint32_t bits;
  std::vector<std::vector<float>> floats;    // what PCMx is given
  std::vector<std::vector<int32_t>> ints;    // the same samples as integers
  std::vector<std::vector<int32_t>> ints16;  // reduced to 16 bits as PCMx truncates
};

// Harmonic notes under decaying envelopes, a quiet chirp, a noise floor near
// -60 dBFS and a silent second in the middle; the LFE channel of 5.1 low only.
Material Make(uint32_t channels, uint32_t bits) {
  Material m;
  m.name = std::string(channels == 2 ? "stereo" : "5.1") + "/" + std::to_string(bits);
  m.channels = channels;
  m.bits = bits;
  // 32768 for 16 bits and 8388608 for 24 bits.
  const double full = static_cast<double>(1u << (bits - 1));
  // The xorshift state must not be zero, or it would stay zero. It runs on across the channels, so
  // their noise differs.
  uint32_t x = 2463534242u;
  for (uint32_t c = 0; c < channels; ++c) {
    std::vector<float> f(kSamples);
    std::vector<int32_t> q(kSamples), q16(kSamples);
    const bool lfe = channels == 6 && c == 3;
    for (uint32_t i = 0; i < kSamples; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const int note = static_cast<int>(t * 2);
      // Time within the current half-second note. Phase and envelope both start over with each
      // note.
      const double tn = t - note * 0.5;
      // Steps through two octaves of semitones: note 1 on channel 0 gives step 5, so 110 *
      // 2^(5/12), about 146.8 Hz. The low channel cycles through 40, 50 and 60 Hz.
      const double f0 =
          lfe ? 40.0 + 10 * (note % 3) : 110.0 * std::pow(2.0, ((note * 5 + c) % 24) / 12.0);
      double v = 0;
      for (int h = 1; h <= (lfe ? 2 : 6); ++h) v += std::sin(2 * kPi * f0 * h * tn) / h;
      v *= 0.35 * std::exp(-3.0 * tn);
      // The phase grows with t squared, so the pitch rises as 60 + 800 t and reaches about 8.8 kHz
      // at the end, well below half the sample rate.
      if (!lfe) v += 0.03 * std::sin(2 * kPi * (60.0 + 400.0 * t) * t);
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      v += (static_cast<double>(x) / 4294967296.0 - 0.5) * 0.0035;  // about -60 dBFS
      // Exact zeros from sample 240000 to 287999. The noise generator has already advanced, so the
      // signal after the gap does not depend on it.
      if (t >= 5.0 && t < 6.0) v = 0;
      // No clamp is needed: the harmonics sum to at most 2.45, so the peak stays below 0.35 * 2.45
      // + 0.03 + 0.002, about 0.89.
      const int32_t qi = static_cast<int32_t>(std::lround(v * full));
      q[i] = qi;
      // The division is exact, since the magnitude stays below 2^23 and full is a power of two. At
      // 16 bits the reduced value below therefore equals qi; at 24 bits -300 becomes -1, where a
      // shift by 8 would give -2.
      f[i] = static_cast<float>(qi / full);
      // PCMx: float times 32768, truncated toward zero.
      q16[i] = static_cast<int32_t>(f[i] * 32768.0f);
    }
    m.floats.push_back(std::move(f));
    m.ints.push_back(std::move(q));
    m.ints16.push_back(std::move(q16));
  }
  return m;
}

const std::vector<Material>& Materials() {
  // Benchmark arguments index this list, and MaterialArgs relies on the 24-bit entries being at 2
  // and 3.
  static const std::vector<Material> all = {Make(2, 16), Make(6, 16), Make(2, 24), Make(6, 24)};
  return all;
}

// Calls piece(w) until it returns something other than kSuccess, so the end of the work and a
// failure both stop the loop. Fewer than two workers stay on the calling thread, without the
// executor.
template <typename Piece>
void RunPieces(int workers, Piece piece) {
  auto task = [&](int w) {
    while (piece(w) == Olm::kSuccess) {
    }
  };
  if (workers < 2)
    task(0);
  else
    moxcore::threads::ExecuteCPUBoundTaskOnAllProcessors(task, workers);
}

// Output buffers are kept across runs, as a caller encoding block after block
// would keep them: fresh ones would time page faults and zero-filling that no
// codec does.
struct PCMxPayloads {
  // Each vector keeps its full capacity as its size; the valid length of block b is sizes[b].
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint32_t> sizes;
  size_t bytes = 0;
};

// Encodes block after block into out. The thread count is set before EncodeStart, the pieces run
// next, and the length is read only once EncodeFinish has returned.
void EncodePCMx(PCMCodec::Codec& codec, const Material& m, int workers, PCMxPayloads& out) {
  std::vector<const float*> ptrs(m.channels);
  out.blocks.resize(kBlocks);
  out.sizes.resize(kBlocks);
  out.bytes = 0;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    // Block b of each channel starts at sample b * kBlock, so no samples are copied.
    for (uint32_t c = 0; c < m.channels; ++c) ptrs[c] = m.floats[c].data() + b * kBlock;
    std::vector<uint8_t>& payload = out.blocks[b];
    // Sixteen pieces of 4096 samples per channel, so stereo gets 2 * 16 * 8264 + 24 = 264472
    // bytes. On later runs the size is unchanged and nothing is allocated.
    payload.resize(m.channels * (kBlock / 4096) * 8264 + 24);
    // Passed by address, and RunPieces uses the value it holds after the call rather than workers.
    int32_t n = workers;
    codec.SetEncodeThreadCount(&n);
    codec.EncodeStart(ptrs.data(), kBlock, payload.data(), static_cast<int32_t>(payload.size()),
                      kRate, static_cast<int32_t>(m.channels));
    RunPieces(n, [&](int w) { return codec.EncodeNextBlock(w); });
    codec.EncodeFinish();
    uint32_t size;
    // The payload carries its total length at byte 8. The copy avoids an unaligned read.
    std::memcpy(&size, payload.data() + 8, 4);
    out.sizes[b] = size;
    out.bytes += size;
  }
}

// Form for callers that need the payloads once, outside a timed loop.
PCMxPayloads EncodePCMx(PCMCodec::Codec& codec, const Material& m, int workers) {
  PCMxPayloads out;
  EncodePCMx(codec, m, workers, out);
  return out;
}

// Decodes the blocks into consecutive stretches of out, which must already have a vector of
// kSamples floats for each channel.
void DecodePCMx(PCMCodec::Codec& codec, const PCMxPayloads& in, uint32_t channels, int workers,
                std::vector<std::vector<float>>& out) {
  std::vector<float*> ptrs(channels);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t c = 0; c < channels; ++c) ptrs[c] = out[c].data() + b * kBlock;
    int32_t n = workers;
    codec.SetDecodeThreadCount(&n);
    // The length comes from sizes, because the block vectors are as long as their capacity.
    codec.DecodeStart(ptrs.data(), channels, kBlock, in.blocks[b].data(),
                      static_cast<int32_t>(in.sizes[b]));
    RunPieces(n, [&](int w) { return codec.DecodeNextBlock(w); });
  }
}

// libFLAC calls this for each chunk of finished stream; client is the output vector given to
// init_stream.
FLAC__StreamEncoderWriteStatus FlacWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                         size_t bytes, uint32_t, uint32_t, void* client) {
  auto* out = static_cast<std::vector<uint8_t>*>(client);
  out->insert(out->end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Into a buffer kept across runs, like the PCMx side.
void EncodeFlac(const std::vector<std::vector<int32_t>>& ints, uint32_t bits, int level,
                std::vector<uint8_t>& out) {
  // clear keeps the capacity, so the reservation of 3 bytes per sample, 3145728 for stereo,
  // allocates on the first run only.
  out.clear();
  out.reserve(kSamples * ints.size() * 3);
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  // All settings have to come before init_stream; the setters have no effect on an initialised
  // encoder.
  FLAC__stream_encoder_set_channels(enc, static_cast<uint32_t>(ints.size()));
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  FLAC__stream_encoder_set_sample_rate(enc, kRate);
  FLAC__stream_encoder_set_compression_level(enc, static_cast<uint32_t>(level));
  // Spares libFLAC the checksum over the input, so that it is not timed.
  FLAC__stream_encoder_set_do_md5(enc, false);
  FLAC__stream_encoder_set_total_samples_estimate(enc, kSamples);
  // The null callbacks are seek, tell and metadata. The encoder can then only append, and does not
  // go back to update the stream header.
  FLAC__stream_encoder_init_stream(enc, FlacWrite, nullptr, nullptr, nullptr, &out);
  std::vector<const FLAC__int32*> ptrs;
  for (auto& c : ints) ptrs.push_back(c.data());
  FLAC__stream_encoder_process(enc, ptrs.data(), kSamples);
  // Writes out the last, possibly partial, block, so the output is complete only after this call.
  FLAC__stream_encoder_finish(enc);
  FLAC__stream_encoder_delete(enc);
}

std::vector<uint8_t> EncodeFlac(const std::vector<std::vector<int32_t>>& ints, uint32_t bits,
                                int level) {
  std::vector<uint8_t> out;
  EncodeFlac(ints, bits, level, out);
  return out;
}

// State shared by the decoder callbacks: a read position in the compressed data and a write
// position in samples per channel. DecodeFlac initialises it by position, so the order of the
// members matters.
struct FlacSource {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
  std::vector<std::vector<float>>* out;
  size_t written = 0;
  float scale;
};

FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* client) {
  auto* s = static_cast<FlacSource*>(client);
  // Hands over what the decoder asks for or what is left, whichever is less; zero bytes left is
  // reported as the end of the stream.
  const size_t n = std::min(*bytes, s->data->size() - s->pos);
  std::memcpy(buffer, s->data->data() + s->pos, n);
  s->pos += n;
  *bytes = n;
  return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
           : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// The client wants float channels, so the decoded integers are converted as PCMx does.
FLAC__StreamDecoderWriteStatus FlacDecoded(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* client) {
  auto* s = static_cast<FlacSource*>(client);
  const uint32_t n = frame->header.blocksize;
  for (uint32_t c = 0; c < frame->header.channels; ++c) {
    // Nothing here limits n, so out needs room for every decoded sample. All channels of a frame
    // start at the same position, and written moves on only after the last of them.
    float* dst = (*s->out)[c].data() + s->written;
    for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<float>(buffer[c][i]) * s->scale;
  }
  s->written += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialise a decoder without an error callback. Errors reported here leave no
// trace in the results.
void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void DecodeFlac(const std::vector<uint8_t>& data, uint32_t bits,
                std::vector<std::vector<float>>& out) {
  // The scale maps full range to -1 to 1: at 16 bits -32768 becomes -1.0.
  FlacSource s{&data, 0, &out, 0, 1.0f / static_cast<float>(1u << (bits - 1))};
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(dec, false);
  // The callbacks use s through a plain pointer, so it has to outlive the decoder, which is
  // deleted before this function returns.
  FLAC__stream_decoder_init_stream(dec, FlacRead, nullptr, nullptr, nullptr, nullptr, FlacDecoded,
                                   nullptr, FlacError, &s);
  FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  FLAC__stream_decoder_delete(dec);
}

void Realtime(benchmark::State& state, uint32_t channels) {
  (void)channels;
  // About 10.9 s of audio per iteration, however many channels it has.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSamples) / kRate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// Arguments are the material index and the worker count. The codec and the payload buffers live
// across iterations, so later runs reuse their memory.
void BM_PCMxEncode(benchmark::State& state) {
  const Material& m = Materials()[static_cast<size_t>(state.range(0))];
  const int workers = static_cast<int>(state.range(1));
  PCMCodec::Codec codec;
  PCMxPayloads payloads;
  for (auto _ : state) EncodePCMx(codec, m, workers, payloads);
  state.SetLabel(m.name + " workers " + std::to_string(workers));
  state.counters["bytes"] = static_cast<double>(payloads.bytes);
  Realtime(state, m.channels);
}

void BM_PCMxDecode(benchmark::State& state) {
  const Material& m = Materials()[static_cast<size_t>(state.range(0))];
  const int workers = static_cast<int>(state.range(1));
  PCMCodec::Codec codec;
  // Encoded once with one worker, before timing starts, whatever the decode worker count is.
  const auto payloads = EncodePCMx(codec, m, 1);
  std::vector<std::vector<float>> out(m.channels, std::vector<float>(kSamples));
  for (auto _ : state) DecodePCMx(codec, payloads, m.channels, workers, out);
  state.SetLabel(m.name + " workers " + std::to_string(workers));
  Realtime(state, m.channels);
}

// range(2): 16 for the material reduced as PCMx reduces it, 24 for the 24-bit original.
void BM_FlacEncode(benchmark::State& state) {
  const Material& m = Materials()[static_cast<size_t>(state.range(0))];
  const int level = static_cast<int>(state.range(1));
  // Picks samples and bit depth together, as libFLAC must be told the depth the integers really
  // have.
  const bool original = state.range(2) == 24;
  const auto& ints = original ? m.ints : m.ints16;
  const uint32_t bits = original ? 24 : 16;
  std::vector<uint8_t> out;
  for (auto _ : state) EncodeFlac(ints, bits, level, out);
  state.SetLabel(m.name + " level " + std::to_string(level) + " at " + std::to_string(bits));
  state.counters["bytes"] = static_cast<double>(out.size());
  Realtime(state, m.channels);
}

void BM_FlacDecode(benchmark::State& state) {
  const Material& m = Materials()[static_cast<size_t>(state.range(0))];
  const int level = static_cast<int>(state.range(1));
  const bool original = state.range(2) == 24;
  const uint32_t bits = original ? 24 : 16;
  const auto data = EncodeFlac(original ? m.ints : m.ints16, bits, level);
  // The extra 65536 samples exceed FLAC's largest block of 65535.
  std::vector<std::vector<float>> out(m.channels, std::vector<float>(kSamples + 65536));
  for (auto _ : state) DecodeFlac(data, bits, out);
  state.SetLabel(m.name + " level " + std::to_string(level) + " at " + std::to_string(bits));
  Realtime(state, m.channels);
}

// Gives PCMx 8 cases, each material with 1 and 4 workers, and FLAC 12: levels 0 and 5 at 16 bits
// for each material, and at 24 bits for the last two. The peer pattern at the end relies on this
// argument order and sets both worker counts against FLAC level 0 at 16 bits.
void MaterialArgs(benchmark::internal::Benchmark* b, bool flac) {
  for (int mat = 0; mat < 4; ++mat) {
    if (flac) {
      for (int level : {0, 5}) {
        b->Args({mat, level, 16});
        if (mat >= 2) b->Args({mat, level, 24});
      }
    } else {
      b->Args({mat, 1});
      b->Args({mat, 4});
    }
  }
}

// Wall time is needed because work done on other threads is missing from the main thread's CPU
// time. It also adds the real_time suffix that the peer pattern expects.
BENCHMARK(BM_PCMxEncode)->Apply([](auto* b) {
                          MaterialArgs(b, false);
                        }) -> UseRealTime() -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacEncode)->Apply([](auto* b) {
                          MaterialArgs(b, true);
                        }) -> UseRealTime() -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCMxDecode)->Apply([](auto* b) {
                          MaterialArgs(b, false);
                        }) -> UseRealTime() -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacDecode)->Apply([](auto* b) {
                          MaterialArgs(b, true);
                        }) -> UseRealTime() -> Unit(benchmark::kMillisecond);

// Sizes do not depend on timing: print the ratio table once, before the runs.
void PrintSizes() {
  std::printf("%-10s %10s %10s %10s %10s  %s\n", "material", "PCMx", "FLAC-0", "FLAC-5",
              "FLAC-5@24", "PCMx/FLAC-0  PCMx/FLAC-5");
  for (const auto& m : Materials()) {
    PCMCodec::Codec codec;
    const double p = static_cast<double>(EncodePCMx(codec, m, 1).bytes);
    const double f0 = static_cast<double>(EncodeFlac(m.ints16, 16, 0).size());
    const double f5 = static_cast<double>(EncodeFlac(m.ints16, 16, 5).size());
    // The 24-bit column shows 0 for 16-bit material.
    const double f24 = m.bits == 24 ? static_cast<double>(EncodeFlac(m.ints, 24, 5).size()) : 0;
    // A ratio below 1 means the PCMx payload is the smaller one.
    std::printf("%-10s %10.0f %10.0f %10.0f %10.0f  %.3f        %.3f\n", m.name.c_str(), p, f0, f5,
                f24, p / f0, p / f5);
  }
}

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_PCMx(Encode|Decode)/(\\d)/(\\d)/real_time => BM_Flac\\1/\\2/0/16/real_time");

int main(int argc, char** argv) {
  // Runs before the arguments are parsed, so the table appears whatever filter is given. It also
  // builds the materials ahead of the first benchmark.
  PrintSizes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
