/*
 * Encodes generated signals with the block codec, then checks the payload bytes, the decoded
 * samples and the refusals. Small generators build one vector per channel, Encode packs them into
 * a payload, and Decode unpacks it into arrays whose tail holds a marker value, so that writes
 * past the wanted samples show. Delay asks the encoder library for its own latency, and the tests
 * expect a padding of twice that many samples. SnrDb and PeakLag judge the size of the error and
 * the shift in time. One test also hands the first stream to the mpg123 program, which must be on
 * the path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "codec/mp3/MP3Codec.h"
#include "codec/ZelCodec.h"
#include "mp3kit/MP3Kit.h"

namespace {

// Far outside the range of the generated signals, which stay below 1 in magnitude, so a decoded
// sample is not mistaken for an untouched slot.
constexpr float kCanary = 1234.5f;
constexpr double kPi = 3.14159265358979323846;

using Channels = std::vector<std::vector<float>>;

// The top byte is widened before the shift, because as a plain int a value of 0x80 or more would
// shift into the sign bit. The bytes 00 00 01 00 give 0x00010000.
uint32_t LE32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Opens a mono encoder at 44100 Hz just to read the latency it reports, so the tests follow the
// library instead of a fixed number.
uint32_t Delay() {
  MP3Kit::EncoderHandle enc = nullptr;
  MP3Kit::EncoderOpen(&enc, 44100, 96000, 1, 0, 0);
  MP3Kit::EncoderInfoRecord info;
  MP3Kit::EncoderInfo(enc, &info);
  MP3Kit::EncoderClose(enc);
  return info.delay;
}

std::vector<uint8_t> Encode(const Channels& in, uint32_t n, Olm::Result* result = nullptr,
                            uint32_t rate = 44100) {
  std::vector<const float*> ptrs;
  for (auto& c : in) ptrs.push_back(c.data());
  // Sized well above the codec's own capacity estimate: 6 channels of 65536 samples get 6 * (32768
  // + 20000) + 8192 = 324800 bytes, where the estimate is 111093.
  std::vector<uint8_t> out(in.size() * (n / 2 + 20000) + 8192);
  uint32_t size = 0;
  MP3Codec::WorkBuffers wb;
  Olm::Result r =
      MP3Codec::EncodeBlock(wb, ptrs.data(), n, out.data(), static_cast<int32_t>(out.size()), &size,
                            rate, static_cast<uint32_t>(in.size()));
  if (result) *result = r;
  EXPECT_EQ(r, Olm::kSuccess);
  // A failed encode returns an empty payload, so a caller cannot go on with the unused part of the
  // buffer.
  out.resize(r == Olm::kSuccess ? size : 0);
  return out;
}

// Decodes into arrays of `channels` x (n + 16), canaries behind the wanted part.
Olm::Result Decode(const std::vector<uint8_t>& payload, uint32_t channels, uint32_t n,
                   Channels& out) {
  // The arrays are filled before their pointers are taken, since assigning afterwards could move
  // the storage.
  out.assign(channels, std::vector<float>(n + 16, kCanary));
  std::vector<float*> ptrs;
  for (auto& c : out) ptrs.push_back(c.data());
  MP3Codec::WorkBuffers wb;
  return MP3Codec::DecodeBlock(wb, ptrs.data(), n, channels, payload.data(),
                               static_cast<int32_t>(payload.size()));
}

// Harmonic tones under envelopes, a soft noise floor: roughly like music.
Channels MusicLike(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n));
  uint32_t x = 1;
  for (uint32_t c = 0; c < channels; ++c) {
    // Gives 110, 330, 330, 165, 220 and 495 Hz for channels 0 to 5. Channels 1 and 2 share a pitch
    // but differ in phase, because c is added inside the sines.
    const double f0 = 110.0 * (1 + c % 3) * (c % 2 ? 1.5 : 1.0);
    for (uint32_t i = 0; i < n; ++i) {
      const double t = i / 44100.0;
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * kPi * f0 * h * t + c) / (h * h);
      const double env = 0.5 + 0.5 * std::sin(2 * kPi * 2.0 * t + c);
      // A generator with a fixed seed that wraps at 32 bits, so each run yields the same noise.
      // Its state carries on from channel to channel, which gives them different noise. The upper
      // 24 bits are scaled to about -0.001 to 0.001.
      x = x * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(x >> 8) / (1 << 24) - 0.5) * 0.002;
      out[c][i] = static_cast<float>(0.4 * env * v + noise);
    }
  }
  return out;
}

Channels Sines(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n));
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < n; ++i)
      out[c][i] = static_cast<float>(0.5 * std::sin(2 * kPi * (440.0 + 150 * c) * i / 44100.0));
  return out;
}

Channels ImpulseTrain(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n, 0.0f));
  // Each channel starts 37 samples after the one before. If two neighbours were swapped, the
  // correlation would peak at lag 37 or -37, inside the 40 that the alignment test searches.
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 200 + 37 * c; i < n; i += 2205) out[c][i] = 0.8f;
  return out;
}

Channels Chirp(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n));
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < n; ++i) {
      const double t = i / 44100.0;
      // The phase grows with the square of t, so the momentary frequency is (100 + 50c) * (1 +
      // 40t). Channel 0 climbs from 100 Hz to about 1900 Hz in 20000 samples, and without a fixed
      // period a shifted copy does not match.
      out[c][i] = static_cast<float>(0.6 * std::sin(2 * kPi * (100 + c * 50) * t * (1 + 20 * t)));
    }
  return out;
}

double SnrDb(const std::vector<float>& ref, const std::vector<float>& got, uint32_t n) {
  double s = 0, e = 0;
  for (uint32_t i = 0; i < n; ++i) {
    s += double(ref[i]) * ref[i];
    e += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
  }
  // The floor under the error keeps identical signals from dividing by zero. A silent reference
  // gives minus infinity, which fails any lower bound.
  return 10 * std::log10(s / std::max(e, 1e-30));
}

// A positive result means that got runs late against ref. On equal sums the smallest lag wins,
// because the comparison is strict.
int PeakLag(const std::vector<float>& ref, const std::vector<float>& got, uint32_t n, int range) {
  int best = 0;
  double bestValue = -1e300;
  for (int lag = -range; lag <= range; ++lag) {
    double sum = 0;
    // Leaves range samples out at both ends so that i + lag stays inside the block. With n = 20000
    // and range = 40, i runs from 40 to 19959 and the index into got from 0 to 19999.
    for (uint32_t i = range; i + range < n; ++i) sum += double(ref[i]) * got[i + lag];
    if (sum > bestValue) bestValue = sum, best = lag;
  }
  return best;
}

TEST(MP3CodecHeader, LayoutFollowsTheChannelCount) {
  const uint32_t d = Delay();
  EXPECT_GT(d, 1000u);
  EXPECT_LT(d, 1200u);
  struct Row {
    uint32_t channels, rate, streams, perStream, bitRate;
  };
  // Stereo shares one stream of two channels, while six channels become six mono streams. The last
  // row feeds 48000 Hz input.
  for (const Row& row : {Row{1, 44100, 1, 1, 96000}, Row{2, 44100, 1, 2, 128000},
                         Row{6, 44100, 6, 1, 96000}, Row{2, 48000, 1, 2, 128000}}) {
    const uint32_t n = 3000;
    auto payload = Encode(Sines(row.channels, n), n, nullptr, row.rate);
    ASSERT_GE(payload.size(), 28u);
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "MP3x");
    EXPECT_EQ(LE32(&payload[4]), 0x00010000u);
    EXPECT_EQ(payload[8], row.streams);
    EXPECT_EQ(payload[9], row.channels);
    EXPECT_EQ(payload[10], row.perStream);
    EXPECT_EQ(LE32(&payload[12]), 2 * d);
    EXPECT_EQ(LE32(&payload[16]), row.bitRate);
    // Expected for the 48000 Hz row too: the header states 44100 whatever rate was passed in.
    EXPECT_EQ(LE32(&payload[20]), 44100u);
    EXPECT_EQ(LE32(&payload[24]), n);
    // The stream records fill the payload exactly.
    size_t at = 28;
    // Each record is a 4-byte length followed by that many bytes.
    for (uint32_t k = 0; k < row.streams; ++k) at += 4 + LE32(&payload[at]);
    EXPECT_EQ(at, payload.size());
    // The first field is preset to 77 and must come back unchanged, as ReadHeader leaves the total
    // size to its caller.
    ZelCodec::AudioBlockInfo info{77, 0, 0, 0};
    ASSERT_EQ(MP3Codec::ReadHeader(payload.data(), static_cast<int32_t>(payload.size()), &info), 0);
    EXPECT_EQ(info.totalSize, 77u);
    EXPECT_EQ(info.samplesPerChannel, n);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.channelCount, row.channels);
  }
}

TEST(MP3CodecEncode, CapacityBelowTheEstimateFailsBeforeAnyEncoderOpens) {
  const uint32_t n = 65536;
  auto in = Sines(6, n);
  std::vector<const float*> ptrs;
  for (auto& c : in) ptrs.push_back(c.data());
  // 6 mono streams at 96 kbit/s: 96000 * 6 * 65536 / 352800 + 4096.
  const int32_t estimate = static_cast<int32_t>(96000ull * 6 * n / (8 * 44100) + 4096);
  std::vector<uint8_t> out(static_cast<size_t>(estimate), 0xCD);
  const uint64_t opens = MP3Kit::EncoderOpenCount();
  MP3Codec::WorkBuffers wb;
  uint32_t size = 99;
  EXPECT_EQ(MP3Codec::EncodeBlock(wb, ptrs.data(), n, out.data(), estimate - 1, &size, 44100, 6),
            Olm::kResultFailure);
  EXPECT_EQ(MP3Kit::EncoderOpenCount(), opens);
  // A refusal leaves both the size and the output bytes as they were.
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(out[0], 0xCD);
  // More channels than the header's byte counts carry.
  std::vector<const float*> many(256, in[0].data());
  std::vector<uint8_t> big(1 << 20);
  // By the same formula 256 channels of 100 samples need about 11061 bytes, so the 1 MiB buffer
  // rules out capacity as the cause of the failure.
  EXPECT_EQ(MP3Codec::EncodeBlock(wb, many.data(), 100, big.data(), 1 << 20, &size, 44100, 256),
            Olm::kResultFailure);
  EXPECT_EQ(MP3Kit::EncoderOpenCount(), opens);
}

// The padding and the leading drop line the decoded block up with its input to
// the sample: the cross-correlation peaks at lag 0 in every channel.
TEST(MP3CodecRoundTrip, DecodedBlockIsTimeAligned) {
  const uint32_t n = 20000;
  for (uint32_t channels : {1u, 2u, 6u}) {
    for (auto make : {ImpulseTrain, Chirp}) {
      auto in = make(channels, n);
      auto payload = Encode(in, n);
      Channels out;
      ASSERT_EQ(Decode(payload, channels, n, out), Olm::kSuccess);
      for (uint32_t c = 0; c < channels; ++c) {
        EXPECT_EQ(PeakLag(in[c], out[c], n, 40), 0) << channels << " channels, channel " << c;
        EXPECT_EQ(out[c][n], kCanary);
      }
    }
  }
}

TEST(MP3CodecRoundTrip, QualityStaysAboveTheFloor) {
  const uint32_t n = 65536;
  for (uint32_t channels : {1u, 2u, 6u}) {
    for (auto make : {Sines, MusicLike}) {
      auto in = make(channels, n);
      auto payload = Encode(in, n);
      Channels out;
      ASSERT_EQ(Decode(payload, channels, n, out), Olm::kSuccess);
      for (uint32_t c = 0; c < channels; ++c) {
        // 25 dB means that the error holds less than about 1/316 of the signal's energy.
        EXPECT_GT(SnrDb(in[c], out[c], n), 25.0) << channels << " channels, channel " << c;
        for (int i = 0; i < 16; ++i) ASSERT_EQ(out[c][n + i], kCanary);
      }
    }
  }
}

TEST(MP3CodecRoundTrip, FewerSamplesOrChannelsFillOnlyThose) {
  const uint32_t n = 10000;
  auto in = MusicLike(6, n);
  auto payload = Encode(in, n);
  Channels full;
  // The complete decode is the reference: a shorter or narrower one must give exactly the same
  // floats, not just similar ones.
  ASSERT_EQ(Decode(payload, 6, n, full), Olm::kSuccess);
  // With 0 channels the pointer list is empty and the call still has to succeed.
  for (uint32_t channels : {0u, 1u, 2u, 5u}) {
    for (uint32_t wanted : {0u, 1u, 1152u, 5000u, n}) {
      Channels out;
      ASSERT_EQ(Decode(payload, channels, wanted, out), Olm::kSuccess);
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t i = 0; i < wanted; ++i) ASSERT_EQ(out[c][i], full[c][i]);
        for (uint32_t i = wanted; i < wanted + 16; ++i) ASSERT_EQ(out[c][i], kCanary);
      }
    }
  }
  // Only the left channel of a stereo stream.
  auto stereo = Encode(Chirp(2, n), n);
  Channels both, left;
  ASSERT_EQ(Decode(stereo, 2, n, both), Olm::kSuccess);
  ASSERT_EQ(Decode(stereo, 1, 3000, left), Olm::kSuccess);
  EXPECT_TRUE(std::equal(left[0].begin(), left[0].begin() + 3000, both[0].begin()));
  EXPECT_EQ(left[0][3000], kCanary);
  // More than the header holds.
  Channels over;
  EXPECT_EQ(Decode(stereo, 3, n, over), Olm::kResultFailure);
  EXPECT_EQ(Decode(stereo, 2, n + 1, over), Olm::kResultFailure);
}

// Blocks shorter than the padding: the mirror folds into the block.
TEST(MP3CodecRoundTrip, ShortBlocks) {
  const uint32_t d = Delay();
  // The lengths sit on both sides of the delay and of the full padding, where the mirrored part is
  // longer than, or just as long as, the block.
  for (uint32_t n : {0u, 1u, 2u, d - 1, d, 2 * d - 1, 2 * d}) {
    for (uint32_t channels : {1u, 2u}) {
      // At least one sample is generated so that the vector owns storage. Shrinking it to 0 keeps
      // that storage, and data() stays a real pointer.
      auto in = Sines(channels, std::max(n, 1u));
      for (auto& c : in) c.resize(n);  // exactly n samples: ASan sees any overreach
      std::vector<const float*> ptrs;
      for (auto& c : in) ptrs.push_back(c.data());
      std::vector<uint8_t> out(40000);
      uint32_t size = 0;
      MP3Codec::WorkBuffers wb;
      ASSERT_EQ(
          MP3Codec::EncodeBlock(wb, ptrs.data(), n, out.data(), 40000, &size, 44100, channels),
          Olm::kSuccess)
          << n;
      out.resize(size);
      Channels back;
      ASSERT_EQ(Decode(out, channels, n, back), Olm::kSuccess) << n;
      for (auto& c : back) EXPECT_EQ(c[n], kCanary);
      // Below one delay just success and the canary are checked. This also keeps n = 0, whose
      // ratio would be minus infinity, out of the comparison.
      if (n < d) continue;
      for (uint32_t c = 0; c < channels; ++c) EXPECT_GT(SnrDb(in[c], back[c], n), 10.0) << n;
    }
  }
}

TEST(MP3CodecRawStream, FirstStreamPlaysInAStandardDecoder) {
  const uint32_t n = 30000, d = Delay();
  auto in = Chirp(6, n);
  auto payload = Encode(in, n);
  uint8_t* p = payload.data();
  int32_t size = static_cast<int32_t>(payload.size());
  ASSERT_EQ(MP3Codec::GetRawStream(&p, &size), Olm::kSuccess);
  // The raw stream begins after the 28-byte header and its own 4-byte length, which is the size
  // handed back.
  EXPECT_EQ(p, payload.data() + 32);
  EXPECT_EQ(static_cast<uint32_t>(size), LE32(payload.data() + 28));

  // The process id keeps test processes running side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("mp3raw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto mp3 = dir / "first.mp3", raw = dir / "first.raw";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // decoder reads it.
  std::ofstream(mp3, std::ios::binary).write(reinterpret_cast<char*>(p), size);
  const std::string cmd = "mpg123 -q -e f32 -s " + mp3.string() + " > " + raw.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove_all(dir);
  std::vector<float> decoded(bytes.size() / 4);
  std::memcpy(decoded.data(), bytes.data(), decoded.size() * 4);
  ASSERT_GE(decoded.size(), n + 2 * d);
  // The outside decoder knows nothing of the block's padding, so the 2 * d leading samples are
  // skipped by hand here. The first of six streams is mono and holds channel 0.
  std::vector<float> block(decoded.begin() + 2 * d, decoded.begin() + 2 * d + n);
  EXPECT_GT(SnrDb(in[0], block, n), 20.0);

  std::vector<uint8_t> other = payload;
  uint8_t* q = other.data();
  // One byte short of the header. Each case below first undoes the previous damage, so one fault
  // at a time decides the result.
  size = 27;
  EXPECT_EQ(MP3Codec::GetRawStream(&q, &size), MP3Codec::kResultMP3Size);
  size = static_cast<int32_t>(other.size());
  other[0] = 'X';
  EXPECT_EQ(MP3Codec::GetRawStream(&q, &size), MP3Codec::kResultMP3Tag);
  other[0] = 'M';
  // Byte 5 belongs to the version word, which turns from 0x00010000 into 0x00010900.
  other[5] = 9;
  EXPECT_EQ(MP3Codec::GetRawStream(&q, &size), MP3Codec::kResultMP3Version);
  other[5] = 0;
  other[31] = 0x7F;  // first stream larger than the payload
  EXPECT_EQ(MP3Codec::GetRawStream(&q, &size), MP3Codec::kResultMP3Size);
  EXPECT_EQ(q, other.data());
}

}  // namespace
