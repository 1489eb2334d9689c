/*
 * The PCMx and MP3x block codecs are driven through one interface, first with good input and then
 * with damaged payloads. Signals are compressed, decoded into arrays with eight spare samples per
 * channel, and compared with the value 16-bit storage should give, while the spare samples reveal
 * writes past the end. MP3x is checked through its header fields, stream offset and return codes,
 * not sample by sample. Damage is done by writing at fixed byte offsets, so those cases depend on
 * both payload layouts. The worker limit is a process-wide debug entry that has to be set before a
 * PCM codec is created.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "codec/ZelAudioBlockCodec_PCM.h"
#include "codec/ZelCodec.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"

namespace {

using ZelCodec::IZelAudioBlockCodec;
using Channels = std::vector<std::vector<float>>;
using CodecRef = Olm::InterfaceRef<IZelAudioBlockCodec>;

// PCMx decodes to values from -1 to just under 1, so a decoded sample cannot be mistaken for this
// one.
constexpr float kCanary = 4321.0f;
constexpr double kPi = 3.14159265358979323846;

CodecRef MakePCM(int maxThread) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelCodec.PCMCodec.MaxThread",
                                                      std::to_string(maxThread));
  return ZelCodec::CreateAudioBlockCodec_PCM();
}

std::vector<const float*> Pointers(const Channels& c) {
  std::vector<const float*> p;
  for (auto& x : c) p.push_back(x.data());
  return p;
}

// Settings may be null, which the round-trip test relies on. The buffer is trimmed to the size the
// codec reports, so the cuts in the damage test count from the true end.
std::vector<uint8_t> Compress(const CodecRef& codec, const Channels& in, uint32_t n,
                              const ZelCodec::AudioBlockCompressionSettings* settings = nullptr) {
  auto ptrs = Pointers(in);
  // Room for the largest PCMx blocks; MP3x needs far less.
  std::vector<uint8_t> out(in.size() * (n / 4096 + 1) * 8264 + 10000);
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(codec->CompressAudioBlock(out.data(), &size, ptrs.data(), 48000, n,
                                      static_cast<uint32_t>(in.size()), settings),
            Olm::kSuccess);
  out.resize(size);
  return out;
}

// Picks the codec by tag and decodes into arrays of `channels` x (n + 8);
// whatever lies beyond the wanted counts keeps the canary.
Olm::Result Decompress(std::vector<uint8_t> payload, uint32_t channels, uint32_t n, Channels& out,
                       CodecRef codec = {}) {
  if (!codec)
    codec = ZelCodec::CreateAudioBlockCodec(payload.data(), static_cast<int>(payload.size()));
  // Gives a missing codec a result of its own, apart from the kResultFailure that a decoder
  // returns for bad data.
  if (!codec) return Olm::kResultNotFound;
  out.assign(channels, std::vector<float>(n + 8, kCanary));
  std::vector<float*> ptrs;
  for (auto& c : out) ptrs.push_back(c.data());
  return codec->DecompressAudioBlock(payload.data(), static_cast<uint32_t>(payload.size()),
                                     ptrs.data(), n, channels);
}

// The grid value PCMx carries for a float: truncated toward zero, clipped to
// 16 bits, NaN as 0.
float OnGrid(float f) {
  // NaN has to go first: it fails both comparisons below and would reach the integer cast, where
  // its result is undefined.
  if (std::isnan(f)) return 0.0f;
  const float x = f * 32768.0f;
  // Clipping comes before the cast because infinity or 1e10 does not fit an int32_t. Full scale is
  // lopsided: 1.0 becomes 32767/32768, while -1.0 stays exact.
  if (x >= 32767.0f) return 32767.0f / 32768.0f;
  if (x <= -32768.0f) return -1.0f;
  // The cast drops the fraction toward zero on both sides: 0.00005 x 32768 = 1.638 gives 1/32768,
  // and -0.00005 gives -1/32768.
  return static_cast<float>(static_cast<int32_t>(x)) / 32768.0f;
}

struct Signal {
  const char* name;
  std::function<float(uint32_t c, uint32_t i)> at;
};

// Each generator depends only on channel and index, so samples can be produced in any order and
// again with the same result. Most vary with the channel too, so swapped channels are noticed. The
// list is built on the first call and the reference stays valid afterwards.
const std::vector<Signal>& Signals() {
  static const std::vector<Signal> all = {
      {"silence", [](uint32_t, uint32_t) { return 0.0f; }},
      {"one sample", [](uint32_t c, uint32_t i) { return i == 1000 + c ? 0.5f : 0.0f; }},
      {"ramp",
       [](uint32_t c, uint32_t i) {
         // Runs from -30000 up to 29999 plus the channel number, so with six channels it peaks at
         // 30004 and never clips.
         return (static_cast<int>(i % 60000) - 30000 + static_cast<int>(c)) / 32768.0f;
       }},
      {"random 16-bit",
       [](uint32_t c, uint32_t i) {
         uint32_t x = (i + 1) * 2654435761u ^ (c + 1) * 40503u;
         x ^= x >> 13;
         x *= 0x5bd1e995u;
         x ^= x >> 15;
         return static_cast<float>(static_cast<int16_t>(x)) / 32768.0f;
       }},
      {"full scale", [](uint32_t c, uint32_t i) { return ((i / 7 + c) % 2) ? 1.0f : -1.0f; }},
      {"beyond full scale",
       [](uint32_t, uint32_t i) {
         const float v[] = {1.5f,
                            -3.0f,
                            1e10f,
                            -1e10f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1.0f,
                            0.25f};
         return v[i % 8];
       }},
      {"off grid",
       [](uint32_t c, uint32_t i) {
         // The added term reaches at most 0.000012, less than half a 16-bit step, so values fall
         // between grid points and test the truncation.
         return static_cast<float>(0.9 * std::sin(0.001 * i * (c + 1)) + 1e-6 * (i % 13));
       }},
      {"NaN",
       [](uint32_t, uint32_t i) {
         return i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : (i % 5) / 8.0f;
       }},
  };
  return all;
}

TEST(ZelAudioBlockCodecPCM, RoundTripThroughTheFactories) {
  for (int workers : {1, 4}) {
    auto pcm = MakePCM(workers);
    for (uint32_t channels : {1u, 2u, 6u}) {
      // The counts sit around the 4096-sample block: nothing, one sample, one short of a block,
      // exactly one, one plus a single sample, and sixteen full blocks.
      for (uint32_t n : {0u, 1u, 4095u, 4096u, 4097u, 65536u}) {
        for (const auto& signal : Signals()) {
          Channels in(channels, std::vector<float>(n));
          for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i) in[c][i] = signal.at(c, i);
          auto payload = Compress(pcm, in, n);
          ASSERT_EQ(std::memcmp(payload.data(), "PCMx", 4), 0);
          Channels out;
          // No codec is passed, so the factory has to recognise the PCMx tag checked just above.
          ASSERT_EQ(Decompress(payload, channels, n, out), Olm::kSuccess)
              << signal.name << " " << channels << "x" << n << " workers " << workers;
          for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < n; ++i)
              ASSERT_EQ(out[c][i], OnGrid(in[c][i]))
                  << signal.name << " " << channels << "x" << n << " channel " << c << " at " << i;
            for (int k = 0; k < 8; ++k) ASSERT_EQ(out[c][n + k], kCanary);
          }
        }
      }
    }
  }
}

TEST(ZelAudioBlockCodecPCM, WorkerCountFollowsTheSwitch) {
  for (int maxThread : {1, 4}) {
    auto pcm = MakePCM(maxThread);
    void* self = nullptr;
    // No reference is added, so the object lives only as long as pcm holds it.
    ASSERT_EQ(pcm->QueryInterfaceNoAddRef(ZelCodec::ZelAudioBlockCodec_PCM::ClassID(), &self), 0);
    // The void pointer goes back to the interface type first and then down to the class; casting
    // it straight to the class would skip any pointer adjustment between the two.
    auto* object =
        static_cast<ZelCodec::ZelAudioBlockCodec_PCM*>(static_cast<IZelAudioBlockCodec*>(self));
    const int threads = moxcore::threads::GetCPUBoundExecutor()->GetThreadCount();
    // The pool size caps the count: a limit of 4 on a pool of 2 threads gives 2. A limit of 1 uses
    // no executor at all.
    EXPECT_EQ(object->GetWorkerCount(), maxThread == 1 ? 1 : std::min(4, threads));
    EXPECT_EQ(object->HasExecutor(), maxThread > 1);
  }
}

// One steady tone per channel, from 300 Hz in steps of 70 Hz, so the sixth channel has 650 Hz. The
// pitch is worked out for 44100 Hz, although Compress passes 48000.
Channels Tones(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n));
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < n; ++i)
      out[c][i] = static_cast<float>(0.4 * std::sin(2 * kPi * (300.0 + 70 * c) * i / 44100.0));
  return out;
}

struct CodecCase {
  const char* name;
  // A function rather than a codec, so each test gets a new object and none is created during
  // static initialisation.
  std::function<CodecRef()> make;
  const char* tag;
};

const CodecCase kCodecs[] = {
    {"PCM", [] { return MakePCM(4); }, "PCMx"},
    {"MP3", [] { return ZelCodec::CreateAudioBlockCodec_MP3(); }, "MP3x"},
};

TEST(ZelAudioBlockCodecWrappers, ChannelModeQualityBlockInfoAndRawStream) {
  const uint32_t n = 5000;
  const auto six = Tones(6, n);
  auto ptrs = Pointers(six);
  for (const auto& cc : kCodecs) {
    auto codec = cc.make();
    // Mode 0 keeps all six channels, mode 1 brings them down to two, and mode 2 is not supported.
    const ZelCodec::AudioBlockCompressionSettings all{0}, two{1}, bad{2};
    auto p0 = Compress(codec, six, n, &all);
    auto p1 = Compress(codec, six, n, &two);
    ZelCodec::AudioBlockInfo info{};
    ASSERT_EQ(codec->GetBlockInfo(p0.data(), static_cast<uint32_t>(p0.size()), &info), 0);
    EXPECT_EQ(info.channelCount, 6u) << cc.name;
    EXPECT_EQ(info.samplesPerChannel, n);
    EXPECT_EQ(info.totalSize, p0.size()) << cc.name;
    // Both were given 48000; the PCMx block reports that rate, while the MP3x block reports 44100.
    EXPECT_EQ(info.sampleRate, std::string(cc.tag) == "PCMx" ? 48000u : 44100u);
    ASSERT_EQ(codec->GetBlockInfo(p1.data(), static_cast<uint32_t>(p1.size()), &info), 0);
    EXPECT_EQ(info.channelCount, 2u) << cc.name;

    std::vector<uint8_t> out(100000, 0xAB);
    uint32_t size = 100000;
    // The mode must be refused before anything is written, so the size and the first byte keep
    // their starting values.
    EXPECT_EQ(codec->CompressAudioBlock(out.data(), &size, ptrs.data(), 48000, n, 6, &bad),
              Olm::kResultUnsupported);
    EXPECT_EQ(size, 100000u);
    EXPECT_EQ(out[0], 0xAB);

    // Requests above the header's counts; a count of 2^31 or more too.
    Channels back;
    EXPECT_EQ(Decompress(p1, 3, n, back, codec), Olm::kResultFailure) << cc.name;
    EXPECT_EQ(Decompress(p1, 2, n + 1, back, codec), Olm::kResultFailure) << cc.name;
    // With null outputs, a count of 2^31 has to be refused before any sample is stored. Read as a
    // signed number it would be negative and could slip under a simple upper limit.
    std::vector<float*> none(2, nullptr);
    EXPECT_EQ(codec->DecompressAudioBlock(p1.data(), static_cast<uint32_t>(p1.size()), none.data(),
                                          0x80000000u, 2),
              Olm::kResultFailure);
    EXPECT_EQ(codec->DecompressAudioBlock(p1.data(), static_cast<uint32_t>(p1.size()), none.data(),
                                          n, 0x80000000u),
              Olm::kResultFailure);
    // The same codec object still decodes a valid request after four refusals.
    EXPECT_EQ(Decompress(p1, 2, n, back, codec), Olm::kSuccess) << cc.name;

    // Starts at 99 so that the zeros expected from PCM prove the fields were written.
    ZelCodec::QualityInfo q{99, 99};
    EXPECT_EQ(codec->GetQualityInfo(p0.data(), static_cast<uint32_t>(p0.size()), &q), 0);
    if (std::string(cc.tag) == "MP3x") {
      EXPECT_EQ(q.level, 32u);
      EXPECT_EQ(q.codecConstant, 16u);
    } else {
      EXPECT_EQ(q.level, 0u);
      EXPECT_EQ(q.codecConstant, 0u);
    }
    uint8_t* raw = p0.data();
    int32_t rawSize = static_cast<int32_t>(p0.size());
    const Olm::Result r = codec->GetRawStream(&raw, &rawSize);
    if (std::string(cc.tag) == "MP3x") {
      EXPECT_EQ(r, Olm::kSuccess);
      // The first stream's length is at 28 and takes four bytes, so its data begins at 32.
      EXPECT_EQ(raw, p0.data() + 32);
    } else {
      EXPECT_EQ(r, Olm::kResultUnsupported);
      EXPECT_EQ(raw, p0.data());
      EXPECT_EQ(rawSize, static_cast<int32_t>(p0.size()));
    }
  }
}

// The top byte is widened to unsigned before the shift, since a value of 128 or more shifted by 24
// does not fit an int.
uint32_t LE32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Put16 keeps only the low 16 bits of its value, so v can be passed whole for the lower half.
// 0x00FFFFFF is stored as FF FF FF 00.
void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  Put16(p, at, v);
  Put16(p, at + 2, v >> 16);
}

// Damaged payloads from either codec: each fails with 0xA00F0001, nothing
// beyond the wanted counts is written, and nothing is traced.
TEST(ZelAudioBlockCodecWrappers, DamagedPayloadsFailCleanly) {
  const uint32_t n = 4096 + 900;
  struct Damage {
    const char* name;
    const char* tag;  // the codec it applies to; null for both
    uint32_t channels;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  // PCMx with 2 channels: blocks 0 and 1 full, 2 and 3 short. MP3x with 2
  // channels is one stereo stream; with 3, three mono streams.
  const Damage damages[] = {
      {"cut in header", nullptr, 2, [](auto& p) { p.resize(20); }},
      {"cut at a quarter", nullptr, 2, [](auto& p) { p.resize(p.size() / 4); }},
      {"cut at half", nullptr, 3, [](auto& p) { p.resize(p.size() / 2); }},
      {"cut by one", nullptr, 3, [](auto& p) { p.resize(p.size() - 1); }},
      {"block length below 8", "PCMx", 2, [](auto& p) { Put16(p, 26, 7); }},
      {"block length past the end", "PCMx", 2, [](auto& p) { Put16(p, 26, 0xFFFF); }},
      {"block index too large", "PCMx", 2, [](auto& p) { Put16(p, 24, 4); }},
      // Workers store blocks in the order they finish, so copy the first
      // stored index rather than assume it is 0.
      {"block index repeated", "PCMx", 2,
       [](auto& p) { Put16(p, 24 + (p[26] | (p[27] << 8)), p[24] | (p[25] << 8)); }},
      {"more blocks than bytes", "PCMx", 2, [](auto& p) { Put32(p, 20, 0x00FFFFFF); }},
      {"more channels than bytes", "PCMx", 2, [](auto& p) { Put16(p, 12, 0xFFFF); }},
      {"stream size too large", "MP3x", 3, [](auto& p) { Put32(p, 28, 0x7FFFFFF0); }},
      {"last stream size too large", "MP3x", 3,
       [](auto& p) {
         // Steps over two streams, each a four-byte length followed by its data, to reach the
         // third length. One byte more makes the last stream run just past the end.
         size_t at = 28;
         at += 4 + LE32(&p[at]);
         at += 4 + LE32(&p[at]);
         Put32(p, at, LE32(&p[at]) + 1);
       }},
      {"stream count against channels", "MP3x", 3, [](auto& p) { p[8] = 2; }},
      {"channels per stream 3", "MP3x", 3, [](auto& p) { p[8] = 1, p[10] = 3; }},
      {"channels per stream 0", "MP3x", 3, [](auto& p) { p[8] = 0, p[10] = 0; }},
      {"stream ends before the wanted samples", "MP3x", 3,
       [](auto& p) { Put32(p, 12, 0x00100000); }},
      {"stream of garbage", "MP3x", 2,
       [](auto& p) {
         for (size_t i = 32; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37);
       }},
  };
  std::mutex m;
  int traced = 0;
  // The codec may call the sink from several pool threads, hence the lock around the counter.
  moxcore::trace::SetSink([&](const std::string&, int, const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    ++traced;
  });
  moxcore::trace::Configure("*=9");
  for (const auto& cc : kCodecs) {
    for (const auto& d : damages) {
      if (d.tag && std::string(d.tag) != cc.tag) continue;
      // Each case gets a new payload, because the damage is done in place.
      auto payload = Compress(cc.make(), Tones(d.channels, n), n);
      d.apply(payload);
      Channels out;
      // The codec is passed in, so a payload cut inside its header still reaches the decoder
      // instead of ending as kResultNotFound.
      const Olm::Result r = Decompress(payload, d.channels, n, out, cc.make());
      EXPECT_EQ(r, Olm::kResultFailure) << cc.name << ": " << d.name;
      for (auto& c : out)
        for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(c[n + k], kCanary) << cc.name << ": " << d.name;
    }
  }
  moxcore::trace::Configure("");
  moxcore::trace::SetSink({});
  EXPECT_EQ(traced, 0);
}

}  // namespace
