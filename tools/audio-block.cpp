// Codes one audio block as PCMx and as MP3x through the codec factories,
// decodes both, and reports sizes, ratios and the signal-to-noise ratio. The
// first MP3 stream of the MP3x payload is written out as a playable .mp3 file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "codec/ZelCodec.h"

namespace {

constexpr uint32_t kBlockSamples = 65536;
constexpr uint32_t kMaxChannels = 32;

struct Audio {
  uint32_t rate = 44100;
  std::vector<std::vector<float>> channels;
  uint32_t samples() const { return channels.empty() ? 0 : uint32_t(channels[0].size()); }
};

// Builds the value from the last byte down to the first, so the bytes 44 AC give 0xAC44 = 44100.
// More than four bytes would push the high ones out of the 32-bit result, and the caller must
// already know that the bytes exist.
uint32_t LE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Walks the RIFF chunks from byte 12 and returns at the first data chunk, so whatever follows it
// is not read. The fmt chunk has to come earlier: until one is seen, format is 0 and the data
// chunk is refused. On false, error holds the reason and audio may already carry the file's rate.
bool ReadWav(const std::string& path, Audio* audio, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return *error = "cannot open " + path, false;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return *error = "not a RIFF/WAVE file", false;
  uint32_t channels = 0, bits = 0, format = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t len = LE(&b[at + 4], 4);
    const size_t body = at + 8;
    // The length is compared with the bytes that are left instead of being added to body, so a
    // huge value cannot wrap around. The reads of the fmt and data bodies below rely on this
    // check.
    if (len > b.size() - body) return *error = "chunk runs past the end of the file", false;
    if (!std::memcmp(&b[at], "fmt ", 4) && len >= 16) {
      format = LE(&b[body], 2);
      channels = LE(&b[body + 2], 2);
      audio->rate = LE(&b[body + 4], 4);
      bits = LE(&b[body + 14], 2);
    } else if (!std::memcmp(&b[at], "data", 4)) {
      if (format != 1 || bits != 16) return *error = "only 16-bit PCM WAV files are read", false;
      if (channels == 0 || channels > kMaxChannels)
        return *error = "channel count must be 1 to " + std::to_string(kMaxChannels), false;
      // The division drops an incomplete last frame: 10 bytes of stereo give 10 / 4 = 2 frames and
      // the last two bytes are ignored. Anything beyond one block is cut off.
      const size_t frames = std::min<size_t>(len / (2 * channels), kBlockSamples);
      audio->channels.assign(channels, std::vector<float>(frames));
      for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
          audio->channels[c][i] =
              static_cast<int16_t>(LE(&b[body + 2 * (i * channels + c)], 2)) / 32768.0f;
      return true;
    }
    // RIFF chunks start on even offsets, so a body of 5 bytes is followed by a pad byte and the
    // walk advances by 6.
    at = body + len + (len & 1);
  }
  return *error = "no data chunk", false;
}

// Harmonic notes on a 16-bit grid, slightly different in each channel.
Audio Generate() {
  Audio a;
  a.channels.assign(2, std::vector<float>(kBlockSamples));
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < kBlockSamples; ++i) {
      const double t = i / 44100.0, f0 = c ? 220.0 : 329.6;
      double v = 0;
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * 3.14159265358979 * f0 * h * t) / h;
      // The five harmonics sum to less than 1 + 1/2 + ... + 1/5 = 2.29, so the factor 0.3 keeps
      // the peak below 0.69 and the rounding to 16 bits never clips. The decay restarts every 0.75
      // s, which puts two note onsets into the 1.49 s block.
      v *= 0.3 * std::exp(-1.5 * std::fmod(t, 0.75));
      a.channels[c][i] = static_cast<float>(std::lround(v * 32767)) / 32768.0f;
    }
  return a;
}

// Signal energy over error energy, summed across the channels together. An error energy of a
// thousandth of the signal gives 30 dB, and a bit-exact result gives infinity instead of a
// division by zero. out must have at least the shape of in.
double SnrDb(const Audio& in, const std::vector<std::vector<float>>& out) {
  double s = 0, e = 0;
  for (size_t c = 0; c < in.channels.size(); ++c)
    for (size_t i = 0; i < in.channels[c].size(); ++i) {
      const double d = double(in.channels[c][i]) - out[c][i];
      s += double(in.channels[c][i]) * in.channels[c][i];
      e += d * d;
    }
  return e == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(s / e);
}

bool RoundTrip(const char* name, Olm::InterfaceRef<ZelCodec::IZelAudioBlockCodec> encoder,
               const Audio& a, std::vector<uint8_t>* payload) {
  const uint32_t n = a.samples(), ch = static_cast<uint32_t>(a.channels.size());
  std::vector<const float*> in;
  for (auto& c : a.channels) in.push_back(c.data());
  // Room for the encoder to write into: a full stereo block gets 2 * 17 * 8264 + 8192 = 289,168
  // bytes, more than its 262,144 bytes of 16-bit samples. size passes this capacity in and comes
  // back as the bytes written, to which the payload is then cut.
  payload->assign(ch * (n / 4096 + 1) * 8264 + 8192, 0);
  uint32_t size = static_cast<uint32_t>(payload->size());
  Olm::Result r =
      encoder->CompressAudioBlock(payload->data(), &size, in.data(), a.rate, n, ch, nullptr);
  if (r != Olm::kSuccess) {
    std::fprintf(stderr, "%s: compression failed (0x%08X)\n", name, static_cast<unsigned>(r));
    return false;
  }
  payload->resize(size);
  // The decoder is chosen from the payload's own bytes rather than from the encoder used above, so
  // this also proves that the factory recognises what was written. No decoder counts as a failed
  // decompression.
  auto decoder = ZelCodec::CreateAudioBlockCodec(payload->data(), static_cast<int>(size));
  std::vector<std::vector<float>> out(ch, std::vector<float>(n));
  std::vector<float*> outs;
  for (auto& c : out) outs.push_back(c.data());
  r = decoder ? decoder->DecompressAudioBlock(payload->data(), size, outs.data(), n, ch)
              : Olm::kResultFailure;
  if (r != Olm::kSuccess) {
    std::fprintf(stderr, "%s: decompression failed (0x%08X)\n", name, static_cast<unsigned>(r));
    return false;
  }
  const double raw = 2.0 * n * ch;
  std::printf("%-5s %9u bytes  ratio %6.2f:1  SNR %7.2f dB\n", name, size, size ? raw / size : 0.0,
              SnrDb(a, out));
  return true;
}

constexpr const char* kUsage =
    "usage: audio-block [INPUT.wav] [-o FIRST.mp3]\n"
    "\n"
    "Codes one audio block with the two audio block codecs, PCMx (lossless) and MP3x, through\n"
    "the codec factories, decodes both and prints sizes, ratios and the signal-to-noise ratio.\n"
    "INPUT.wav is a 16-bit PCM WAV file of 1 to 32 channels, of which the first 65,536 samples\n"
    "per channel (one block, as the client requests them) are used; without it a generated\n"
    "two-channel signal is coded. The first MP3 stream of the MP3x payload is written as a\n"
    "playable file to FIRST.mp3, by default audio-block.mp3 in the current folder (the folder\n"
    "must exist; an existing file is replaced).\n"
    "\n"
    "  -o FILE      where the MP3 stream goes\n"
    "  -h, --help   this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::string wav, mp3Path = "audio-block.mp3";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An -o without a value after it fails this test and ends in the usage error below, with exit
    // status 2.
    if (arg == "-o" && i + 1 < argc) {
      mp3Path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg[0] == '-' || !wav.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      wav = arg;
    }
  }
  Audio audio;
  std::string error;
  if (wav.empty()) {
    audio = Generate();
  } else if (!ReadWav(wav, &audio, &error)) {
    std::fprintf(stderr, "%s: %s\n", wav.c_str(), error.c_str());
    return 1;
  }
  std::printf("%zu channels x %u samples at %u Hz (16-bit: %u bytes)\n", audio.channels.size(),
              audio.samples(), audio.rate,
              static_cast<unsigned>(2 * audio.samples() * audio.channels.size()));
  std::vector<uint8_t> pcm, mp3;
  if (!RoundTrip("PCMx", ZelCodec::CreateAudioBlockCodec_PCM(), audio, &pcm) ||
      !RoundTrip("MP3x", ZelCodec::CreateAudioBlockCodec_MP3(), audio, &mp3))
    return 1;
  // GetRawStream gets the payload's start and size by address and changes both to describe the MP3
  // stream. mp3 stays alive until the write below is done.
  uint8_t* raw = mp3.data();
  int32_t rawSize = static_cast<int32_t>(mp3.size());
  if (ZelCodec::CreateAudioBlockCodec_MP3()->GetRawStream(&raw, &rawSize) != Olm::kSuccess) {
    std::fprintf(stderr, "no MP3 stream in the payload\n");
    return 1;
  }
  std::ofstream out(mp3Path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(raw), rawSize);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", mp3Path.c_str());
    return 1;
  }
  std::error_code ec;
  std::printf("first MP3 stream: %d bytes written to %s\n", rawSize,
              std::filesystem::absolute(mp3Path, ec).c_str());
  return 0;
}
