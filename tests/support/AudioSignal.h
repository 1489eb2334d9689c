#pragma once
// The audio every test asset carries, made the same way by the simulated
// render node and by the tests that check what a source delivers: channel c
// is a sine of 440 * (c + 1) Hz at amplitude 0.5 on the 1/32768 grid (so the
// lossless codec gives it back bit for bit), the first sample of every block
// holds the block index / 32768 on channel 0 (so a misplaced block shows),
// and everything from the asset's end on is silence. No test framework here:
// the simulator uses it too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/BinaryTransferHeaders.h"
#include "codec/ZelCodec.h"

namespace zeltest {

inline constexpr uint32_t kAudioBlockSamples = 65536;
// What MP3x must keep of the signal, per channel, time-aligned to the sample.
inline constexpr double kMP3xMinSNRdB = 20.0;

struct AudioAsset {
  const char* name;
  uint32_t rate;  // samples per second
  uint32_t channels;
  const char* codec;  // "PCMx" or "MP3x"
  uint64_t samples;   // the asset's length; silence after
};

// Both are a few blocks long, with a partial last block.
inline constexpr AudioAsset kStereoPCMxAsset{"stereo-pcm", 48000, 2, "PCMx",
                                             3 * kAudioBlockSamples + 20000};
inline constexpr AudioAsset kSurroundMP3xAsset{"surround-mp3", 48000, 6, "MP3x",
                                               3 * kAudioBlockSamples + 20000};

inline float AudioSignalSample(uint32_t rate, uint64_t assetSamples, uint32_t channel, uint64_t n) {
  if (n >= assetSamples || rate == 0) return 0.0f;
  if (channel == 0 && n % kAudioBlockSamples == 0)
    return static_cast<float>(n / kAudioBlockSamples) / 32768.0f;
  constexpr double kPi = 3.14159265358979323846;
  // The phase from n mod the rate keeps the argument small for long assets;
  // 440 Hz multiples make a whole number of turns per second.
  const double t = static_cast<double>(n % rate) / rate;
  const double v = 0.5 * std::sin(2 * kPi * 440.0 * (channel + 1) * t);
  return static_cast<float>(std::round(v * 32768.0) / 32768.0);
}

using AudioChannels = std::vector<std::vector<float>>;

// count samples per channel from sample `first` of the asset.
inline AudioChannels ExpectedAudio(const AudioAsset& asset, uint64_t first, uint32_t count) {
  AudioChannels out(asset.channels, std::vector<float>(count));
  for (uint32_t c = 0; c < asset.channels; ++c)
    for (uint32_t i = 0; i < count; ++i)
      out[c][i] = AudioSignalSample(asset.rate, asset.samples, c, first + i);
  return out;
}

// Block b as a node sends it: always a full block, padded with silence.
inline AudioChannels AudioSignalBlock(uint32_t rate, uint32_t channels, uint64_t assetSamples,
                                      uint32_t block) {
  const AudioAsset a{"", rate, channels, "", assetSamples};
  return ExpectedAudio(a, uint64_t(block) * kAudioBlockSamples, kAudioBlockSamples);
}

// "" when got holds expected bit for bit, else where it first differs.
// got[c] must hold expected[c].size() samples.
inline std::string CompareAudioExact(const AudioChannels& expected,
                                     const std::vector<const float*>& got) {
  if (got.size() < expected.size())
    return std::to_string(got.size()) + " channels, " + std::to_string(expected.size()) +
           " expected";
  for (size_t c = 0; c < expected.size(); ++c)
    for (size_t i = 0; i < expected[c].size(); ++i)
      if (got[c][i] != expected[c][i]) {
        std::ostringstream s;
        s.precision(9);
        s << "channel " << c << " sample " << i << ": " << got[c][i] << ", expected "
          << expected[c][i];
        return s.str();
      }
  return "";
}

// Signal-to-noise ratio of got against expected in dB; silence against
// silence counts as perfect.
inline double AudioSNRdB(const std::vector<float>& expected, const float* got) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double d = double(expected[i]) - got[i];
    signal += double(expected[i]) * expected[i];
    noise += d * d;
  }
  if (noise == 0) return 1000.0;
  return 10 * std::log10(std::max(signal, 1e-30) / noise);
}

// "" when every channel keeps at least minDb, else the first that does not.
inline std::string CompareAudioSNR(const AudioChannels& expected,
                                   const std::vector<const float*>& got,
                                   double minDb = kMP3xMinSNRdB) {
  if (got.size() < expected.size())
    return std::to_string(got.size()) + " channels, " + std::to_string(expected.size()) +
           " expected";
  for (size_t c = 0; c < expected.size(); ++c) {
    const double snr = AudioSNRdB(expected[c], got[c]);
    if (snr < minDb) {
      std::ostringstream s;
      s << "channel " << c << ": " << snr << " dB, at least " << minDb << " expected";
      return s.str();
    }
  }
  return "";
}

// The comparison a codec calls for.
inline std::string CompareAudio(const AudioAsset& asset, const AudioChannels& expected,
                                const std::vector<const float*>& got) {
  return std::string(asset.codec) == "MP3x" ? CompareAudioSNR(expected, got)
                                            : CompareAudioExact(expected, got);
}

// Channels compressed as the node does it, "PCMx" or "MP3x"; empty when the
// codec refuses.
inline std::vector<uint8_t> CompressAudioChannels(const std::string& codec, const AudioChannels& in,
                                                  uint32_t rate) {
  auto c = codec == "MP3x" ? ZelCodec::CreateAudioBlockCodec_MP3()
                           : ZelCodec::CreateAudioBlockCodec_PCM();
  const uint32_t n = in.empty() ? 0 : static_cast<uint32_t>(in[0].size());
  std::vector<const float*> ptrs;
  for (const auto& ch : in) ptrs.push_back(ch.data());
  // Room for the largest PCMx blocks; MP3x needs far less.
  std::vector<uint8_t> out(in.size() * (n / 4096 + 1) * 8264 + 10000);
  uint32_t size = static_cast<uint32_t>(out.size());
  if (!c || c->CompressAudioBlock(out.data(), &size, ptrs.data(), rate, n,
                                  static_cast<uint32_t>(in.size()), nullptr) != Olm::kSuccess)
    return {};
  out.resize(size);
  return out;
}

// One block of an audio message, and the whole message: type 14, the blocks'
// bytes back to back in the order given.
struct AudioMessageBlock {
  uint32_t block;
  moxcore::utility::Guid id;
  std::vector<uint8_t> bytes;
};
inline std::vector<uint8_t> MakeAudioMessage(const moxcore::utility::Guid& requestID,
                                             uint32_t channels, uint32_t samples,
                                             const std::vector<AudioMessageBlock>& blocks) {
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader h;
  h.mBinaryTransferResponseHeader.id = requestID;
  h.mBinaryTransferResponseHeader.mType = ZelMediaProtocol::kBinaryTransferSessionType_Audio;
  h.mPrefetchAudioResponseHeader.channels = channels;
  h.mPrefetchAudioResponseHeader.size = samples;
  std::vector<uint8_t> payload;
  for (const auto& b : blocks) {
    h.mPrefetchAudioResponseHeader.mAudioBlocks.push_back({static_cast<uint32_t>(payload.size()),
                                                           static_cast<uint32_t>(b.bytes.size()),
                                                           b.block, b.id});
    payload.insert(payload.end(), b.bytes.begin(), b.bytes.end());
  }
  return ZelMediaProtocol::MakeBinaryTransferMessage(ZelMediaProtocol::ToSerializerWrappedJSON(h),
                                                     payload.data(), payload.size());
}

}  // namespace zeltest
