/*
 * Exercises the PCM codec from outside: tests build float channels, encode them to a byte payload,
 * inspect that payload at fixed offsets and decode it again. Encode and Decode below drive the
 * codec's protocol: set the thread count, start, let workers pull blocks until none are left, and
 * for encoding finish. Samples are multiples of 1/32768 in the round-trip tests, so results are
 * compared for exact equality. Other tests feed damaged payloads or refused sizes, try the bit
 * stream alone, and read the statistics, which are shared by all codecs in the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "codec/pcm/PCMCodec.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"

namespace {

using PCMCodec::Codec;

// Lies outside the -1 to 1 range of the test samples, so a float that still holds it was not
// written by the decoder.
constexpr float kCanary = -7.0f;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Assembles the value from single bytes, so offsets need no alignment and the host's byte order
// does not matter.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) { return LE16(p) | (static_cast<uint32_t>(LE16(p + 2)) << 16); }

// Runs an engine's pieces the way the wrapper does: serially below two workers,
// else one task per worker on the CPU pool, keeping a failure.
template <typename Piece>
Olm::Result RunPieces(int workers, Piece piece) {
  // Shared by all workers. Only failures are stored, so a worker that ends normally cannot hide
  // one; if several fail, the last store wins.
  std::atomic<Olm::Result> result{Olm::kSuccess};
  auto task = [&](int w) {
    for (;;) {
      Olm::Result r = piece(w);
      // This status is the normal end for a worker and is tested before the failure check. Other
      // non-negative results mean a piece was done and the worker asks for the next.
      if (r == PCMCodec::kStatusPCMNoMoreBlocks) return;
      if (r < 0) {
        result = r;
        return;
      }
    }
  };
  if (workers < 2)
    task(0);
  else
    moxcore::threads::ExecuteCPUBoundTaskOnAllProcessors(task, workers);
  return result;
}

// On entry the size of out is the capacity offered to the codec; on success out shrinks to the
// total length stored at offset 8 of the header. After a failure it keeps its size.
Olm::Result Encode(Codec& codec, const std::vector<std::vector<float>>& chans, uint32_t samples,
                   std::vector<uint8_t>& out, int workers = 1) {
  std::vector<const float*> ptrs;
  for (auto& c : chans) ptrs.push_back(c.data());
  int32_t count = workers;
  // The count goes in by address and the same variable then sets the number of workers, so a value
  // changed by the codec is the one used.
  codec.SetEncodeThreadCount(&count);
  Olm::Result r =
      codec.EncodeStart(ptrs.data(), samples, out.data(), static_cast<int32_t>(out.size()), 48000,
                        static_cast<int32_t>(chans.size()));
  if (r != Olm::kSuccess) return r;
  r = RunPieces(count, [&](int w) { return codec.EncodeNextBlock(w); });
  if (r != Olm::kSuccess) return r;
  // Reached only when every piece succeeded, because the total length read on the next line has to
  // cover all stored blocks.
  r = codec.EncodeFinish();
  if (r == Olm::kSuccess) out.resize(LE32(out.data() + 8));
  return r;
}

// The channel vectors must already have room for the wanted samples, since only their raw pointers
// are passed. Unlike encoding there is no finishing call.
Olm::Result Decode(Codec& codec, const std::vector<uint8_t>& payload,
                   std::vector<std::vector<float>>& chans, uint32_t samples, int workers = 1) {
  std::vector<float*> ptrs;
  for (auto& c : chans) ptrs.push_back(c.data());
  int32_t count = workers;
  codec.SetDecodeThreadCount(&count);
  Olm::Result r = codec.DecodeStart(ptrs.data(), static_cast<uint32_t>(chans.size()), samples,
                                    payload.data(), static_cast<int32_t>(payload.size()));
  if (r != Olm::kSuccess) return r;
  return RunPieces(count, [&](int w) { return codec.DecodeNextBlock(w); });
}

// The frozen payload's channel 1, as its generator defines it.
std::vector<int32_t> FreezeChannel1() {
  // 4097 samples are one full block of 4096 plus a block with a single sample. The stretches
  // differ on purpose in shape: a ramp from 100 to 289, swings between 20000 and -20000, a
  // constant run, and noise.
  std::vector<int32_t> out;
  uint64_t x = 12345;
  for (int i = 0; i < 4097; ++i) {
    int32_t v;
    if (i < 64)
      v = 100 + 3 * i;
    else if (i < 80)
      v = i % 2 == 0 ? 20000 : -20000;
    else if (i >= 2000 && i < 2100)
      v = -777;
    else if (i == 4096)
      v = 8192;
    else {
      // The generator advances only for noise samples, so moving a range boundary above changes
      // all the noise after it. The state stays below 2^31, so the product fits 64 bits. The
      // result lies between -1000 and 1000.
      x = (x * 1103515245 + 12345) % (1ull << 31);
      v = static_cast<int32_t>((x >> 16) % 2001) - 1000;
    }
    out.push_back(v);
  }
  return out;
}

TEST(PCMCodecFormat, EncoderReproducesFrozenPayloadAndDecoderReadsIt) {
  const auto frozen = ReadFile(std::string(ZEL_SOURCE_DIR) + "/tests/data/audio/pcmx-2ch-4097.bin");
  ASSERT_EQ(frozen.size(), LE32(frozen.data() + 8));
  const auto ints = FreezeChannel1();
  // Channel 0 stays silent, which gives the payload its smallest kind of block next to the varied
  // ones of channel 1.
  std::vector<std::vector<float>> chans(2, std::vector<float>(4097, 0.0f));
  for (size_t i = 0; i < ints.size(); ++i) chans[1][i] = static_cast<float>(ints[i]) / 32768.0f;

  Codec codec;
  // The spare 4096 bytes let an encoder that produces too much still finish; the comparison then
  // reports the difference in length or content.
  std::vector<uint8_t> out(frozen.size() + 4096, 0);
  ASSERT_EQ(Encode(codec, chans, 4097, out), Olm::kSuccess);
  EXPECT_EQ(out, frozen);
  // Silence: sample and flag in one word behind the block header.
  EXPECT_EQ(LE16(frozen.data() + 24 + 2), 8);

  std::vector<std::vector<float>> back(2, std::vector<float>(4097, kCanary));
  ASSERT_EQ(Decode(codec, frozen, back, 4097), Olm::kSuccess);
  EXPECT_EQ(back, chans);
}

TEST(PCMCodecFormat, OneWorkerStoresBlocksInIndexOrderAndFourDecodeTheSame) {
  // 12388 samples need four blocks per channel, the last holding 100 samples, so three channels
  // make the 12 blocks walked below.
  const uint32_t n = 3 * 4096 + 100;
  std::vector<std::vector<float>> chans(3, std::vector<float>(n));
  for (size_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < n; ++i)
      chans[c][i] =
          static_cast<float>(static_cast<int32_t>((i * 2654435761u + c) >> 17) - 16384) / 32768.0f;
  Codec codec;
  std::vector<uint8_t> one(200000), four(200000);
  ASSERT_EQ(Encode(codec, chans, n, one, 1), Olm::kSuccess);
  ASSERT_EQ(Encode(codec, chans, n, four, 4), Olm::kSuccess);
  // Only the sizes are compared, because four workers may store the same blocks in a different
  // order.
  EXPECT_EQ(one.size(), four.size());
  // Walks the stored blocks from behind the 24-byte header. Each begins with a 16-bit index and a
  // 16-bit length, and the length includes these four bytes, so adding it lands on the next block.
  size_t at = 24;
  for (uint32_t b = 0; b < 12; ++b) {
    ASSERT_LT(at + 4, one.size());
    EXPECT_EQ(LE16(one.data() + at), b);
    at += LE16(one.data() + at + 2);
  }
  EXPECT_EQ(at, one.size());
  for (const auto* payload : {&one, &four}) {
    std::vector<std::vector<float>> back(3, std::vector<float>(n, kCanary));
    ASSERT_EQ(Decode(codec, *payload, back, n, 4), Olm::kSuccess);
    EXPECT_EQ(back, chans);
  }
}

TEST(PCMCodecBitStream, ReadsStopAtTheEndOfTheBlock) {
  uint8_t buf[8];
  PCMCodec::BitStream w;
  w.InitWriter(buf, sizeof buf);
  const int widths[] = {1, 16, 5, 14, 3, 16, 7};
  const uint32_t values[] = {1, 0xBEEF, 0x13, 0x2ABC, 5, 0x8001, 0x7F};
  // The widths 1, 16, 5 and 14 add up to 36 bits, so the third value sits wholly in the first
  // 32-bit word and the fourth crosses into the second.
  for (int i = 0; i < 4; ++i) w.PutBits(values[i], widths[i]);
  EXPECT_EQ(w.BytesUsed(), 8);  // 36 bits: one word stored, four pending
  // Stores the four pending bits as a whole word, which fills the 8-byte buffer exactly without
  // overrunning it.
  w.Flush();
  EXPECT_FALSE(w.Overrun());
  w.PutBits(values[5], 16);
  w.PutBits(values[5], 16);  // a third word does not fit
  EXPECT_TRUE(w.Overrun());

  PCMCodec::BitStream r;
  r.InitReader(buf, 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.GetBits(widths[i]), values[i]);
  EXPECT_FALSE(r.Overrun());
  r.InitReader(buf, 8);
  // The top bit of the field is its sign: a single 1 bit reads as -1, and 0xBEEF in 16 bits reads
  // as -16657.
  EXPECT_EQ(r.GetSignedBits(1), -1);
  EXPECT_EQ(r.GetSignedBits(16), static_cast<int16_t>(0xBEEF));
  // The two signed reads took 17 bits; these two bring the total to 49 of the 64 available. The
  // next 16 would need 65.
  r.GetBits(16);
  r.GetBits(16);
  EXPECT_FALSE(r.Overrun());
  r.GetBits(16);  // needs a third word
  EXPECT_TRUE(r.Overrun());
  // A partial trailing word is never read.
  r.InitReader(buf, 6);
  // Six bytes hold one whole word. Two reads use up its 32 bits, so the third fails although two
  // more bytes exist.
  r.GetBits(16);
  r.GetBits(16);
  r.GetBits(16);
  EXPECT_TRUE(r.Overrun());
}

TEST(PCMCodecEncode, RefusesWhatTheFormatCannotCarry) {
  Codec codec;
  std::vector<float> ch(65536, 0.1f);
  // All 33 entries point at the same samples, which works because the encoder only reads them.
  std::vector<const float*> ptrs(33, ch.data());
  std::vector<uint8_t> out(1 << 20);
  // 32 channels of 65,536 samples are 512 blocks; one more channel is too many.
  EXPECT_EQ(codec.EncodeStart(ptrs.data(), 65536, out.data(), 1 << 20, 44100, 32), 0);
  EXPECT_EQ(codec.EncodeStart(ptrs.data(), 65536, out.data(), 1 << 20, 44100, 33),
            PCMCodec::kResultPCMSize);
  // Adding 4095 to this count to round up to blocks would wrap to 4094 in 32 bits. The array holds
  // only 65536 floats, so the refusal must come before samples are read.
  EXPECT_EQ(codec.EncodeStart(ptrs.data(), 0xFFFFFFFFu, out.data(), 1 << 20, 44100, 1),
            PCMCodec::kResultPCMSize);
  // 23 bytes is one less than the header needs.
  EXPECT_EQ(codec.EncodeStart(ptrs.data(), 10, out.data(), 23, 44100, 1), PCMCodec::kResultPCMSize);
  // Output too small for the blocks.
  std::vector<std::vector<float>> noise(1, std::vector<float>(4096));
  for (int i = 0; i < 4096; ++i) noise[0][i] = static_cast<float>((i * 7919) % 30000) / 32768.0f;
  // Behind the header 576 bytes remain, little more than one bit for each of the 4096 scattered
  // samples.
  std::vector<uint8_t> small(600);
  EXPECT_EQ(Encode(codec, noise, 4096, small), PCMCodec::kResultPCMSize);
}

TEST(PCMCodecEncode, ZeroSamplesGiveTheBareHeader) {
  Codec codec;
  std::vector<std::vector<float>> chans(2);
  // The filler makes bytes the encoder skips recognizable afterwards.
  std::vector<uint8_t> out(64, 0xEE);
  ASSERT_EQ(Encode(codec, chans, 0, out), Olm::kSuccess);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(LE32(out.data() + 8), 24u);
  EXPECT_EQ(LE16(out.data() + 12), 2u);
  EXPECT_EQ(out[14], 0xEE) << "reserved bytes are not written";
  std::vector<std::vector<float>> back(2, std::vector<float>(1, kCanary));
  ASSERT_EQ(Decode(codec, out, back, 0), Olm::kSuccess);
  EXPECT_EQ(back[0][0], kCanary);
}

// Damaged payloads fail with the engine's code and leave the caller's arrays
// alone beyond what was wanted.
TEST(PCMCodecDecode, DamagedPayloadsFailCleanly) {
  // Each channel takes two blocks, so valid block indices run from 0 to 3 and the case that writes
  // index 4 is just past the end.
  const uint32_t n = 4096 + 50;
  std::vector<std::vector<float>> chans(2, std::vector<float>(n));
  for (uint32_t i = 0; i < n; ++i) {
    chans[0][i] = static_cast<float>(static_cast<int32_t>(i % 3000) - 1500) / 32768.0f;
    chans[1][i] = static_cast<float>(static_cast<int32_t>((i * 31) % 20000) - 10000) / 32768.0f;
  }
  Codec codec;
  std::vector<uint8_t> good(100000);
  ASSERT_EQ(Encode(codec, chans, n, good), Olm::kSuccess);
  // Offset 26 is the length field of the first stored block. One worker encoded the payload, so
  // that is block 0 and the second block starts right behind it.
  const uint32_t len0 = LE16(good.data() + 26);
  const size_t block1 = 24 + len0;

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    Olm::Result expected;
  };
  auto put16 = [](std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const Case cases[] = {
      {"below header", [](auto& p) { p.resize(23); }, PCMCodec::kResultPCMSize},
      {"tag", [](auto& p) { p[3] = 'y'; }, PCMCodec::kResultPCMTag},
      {"version", [](auto& p) { p[6] = 3; }, PCMCodec::kResultPCMVersion},
      {"header only", [](auto& p) { p.resize(24); }, PCMCodec::kResultPCMSize},
      {"cut inside a block", [&](auto& p) { p.resize(block1 + 100); }, PCMCodec::kResultPCMSize},
      {"cut before the last block", [](auto& p) { p.erase(p.end() - 8, p.end()); },
       PCMCodec::kResultPCMSize},
      {"more blocks than bytes",
       [](auto& p) {
         p[20] = 0xFF;
         p[21] = 0xFF;
         p[22] = 0xFF;
       },
       PCMCodec::kResultPCMSize},
      {"length below 8", [&](auto& p) { put16(p, 26, 4); }, PCMCodec::kResultPCMSize},
      {"length 0", [&](auto& p) { put16(p, 26, 0); }, PCMCodec::kResultPCMSize},
      {"length past end", [&](auto& p) { put16(p, block1 + 2, 0xFFF0); }, PCMCodec::kResultPCMSize},
      {"index too large", [&](auto& p) { put16(p, block1, 4); }, PCMCodec::kResultPCMSize},
      // Blocks are stored in the order workers finish: repeat the first stored index.
      {"index repeated", [&](auto& p) { put16(p, block1, LE16(p.data() + 24)); },
       PCMCodec::kResultPCMSize},
      {"bitstream shorter than its samples",
       [&](auto& p) {
         // Shrink block 0 to one word: its groups would read past it.
         const uint16_t len = LE16(p.data() + 26);
         // Eight bytes are the block header plus one word. Erasing the rest keeps the following
         // blocks adjacent, so the walk over lengths still works and the fault shows only when the
         // samples are read.
         put16(p, 26, 8);
         p.erase(p.begin() + 24 + 8, p.begin() + 24 + len);
       },
       Olm::kResultFailure},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    // Eight canaries behind the wanted samples reveal writes past the end. Samples before n are
    // not checked, since good blocks may be decoded before a bad one is met.
    std::vector<std::vector<float>> back(2, std::vector<float>(n + 8, kCanary));
    std::vector<float*> ptrs = {back[0].data(), back[1].data()};
    Codec dec;
    int32_t workers = 4;
    dec.SetDecodeThreadCount(&workers);
    Olm::Result r =
        dec.DecodeStart(ptrs.data(), 2, n, bad.data(), static_cast<int32_t>(bad.size()));
    // A payload may be refused at the start or only while its blocks are decoded; either way the
    // first failure is what the case compares.
    if (r == Olm::kSuccess) r = RunPieces(workers, [&](int w) { return dec.DecodeNextBlock(w); });
    EXPECT_EQ(r, c.expected) << c.name;
    for (auto& ch : back)
      for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(ch[i], kCanary) << c.name;
  }
}

TEST(PCMCodecDecode, WritesOnlyTheWantedChannelsAndSamples) {
  const uint32_t n = 2 * 4096 + 10;
  std::vector<std::vector<float>> chans(3, std::vector<float>(n));
  for (size_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < n; ++i)
      chans[c][i] =
          static_cast<float>(static_cast<int32_t>((i * 977 + c * 13) % 4000) - 2000) / 32768.0f;
  Codec codec;
  std::vector<uint8_t> payload(200000);
  ASSERT_EQ(Encode(codec, chans, n, payload), Olm::kSuccess);
  // The counts sit around block edges: nothing, one sample, one short of a block, exactly one
  // block, part of a second block, and everything.
  for (uint32_t wanted : {0u, 1u, 4095u, 4096u, 5000u, n}) {
    for (uint32_t wantedChannels : {0u, 1u, 2u, 3u}) {
      std::vector<std::vector<float>> back(wantedChannels, std::vector<float>(wanted + 4, kCanary));
      std::vector<float*> ptrs;
      for (auto& b : back) ptrs.push_back(b.data());
      int32_t workers = 4;
      codec.SetDecodeThreadCount(&workers);
      ASSERT_EQ(codec.DecodeStart(ptrs.data(), wantedChannels, wanted, payload.data(),
                                  static_cast<int32_t>(payload.size())),
                Olm::kSuccess);
      ASSERT_EQ(RunPieces(workers, [&](int w) { return codec.DecodeNextBlock(w); }), Olm::kSuccess);
      for (uint32_t c = 0; c < wantedChannels; ++c) {
        for (uint32_t i = 0; i < wanted; ++i) ASSERT_EQ(back[c][i], chans[c][i]);
        for (uint32_t i = wanted; i < wanted + 4; ++i) ASSERT_EQ(back[c][i], kCanary);
      }
    }
  }
  // The payload holds three channels of n samples, so a fourth channel and one extra sample are
  // each refused.
  std::vector<float> one(n + 1);
  std::vector<float*> ptrs(4, one.data());
  EXPECT_EQ(
      codec.DecodeStart(ptrs.data(), 4, n, payload.data(), static_cast<int32_t>(payload.size())),
      PCMCodec::kResultPCMSize);
  EXPECT_EQ(codec.DecodeStart(ptrs.data(), 1, n + 1, payload.data(),
                              static_cast<int32_t>(payload.size())),
            PCMCodec::kResultPCMSize);
}

TEST(PCMCodecStatistics, CountsEveryDecodeAndTracesTheRatio) {
  std::vector<std::vector<float>> chans(2, std::vector<float>(8192, 0.0f));
  Codec codec;
  std::vector<uint8_t> payload(100000);
  ASSERT_EQ(Encode(codec, chans, 8192, payload), Olm::kSuccess);
  // Two silent channels of two blocks each give four blocks of 8 bytes behind the header, 56 bytes
  // in all.
  ASSERT_EQ(payload.size(), 24u + 4 * 8);

  std::vector<std::string> lines;
  std::mutex m;
  moxcore::trace::SetSink([&](const std::string& cat, int level, const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    if (cat == "ZelMediaSource" && level == 0) lines.push_back(line);
  });
  moxcore::trace::Configure("ZelMediaSource=0");
  // The totals belong to the class and include decodes by earlier tests, so only the differences
  // are checked.
  const uint64_t bytes = Codec::StatisticsBytes(), samples = Codec::StatisticsSamples();
  std::vector<std::vector<float>> back(2, std::vector<float>(8192));
  ASSERT_EQ(Decode(codec, payload, back, 8192), Olm::kSuccess);
  ASSERT_EQ(codec.TraceStatistics(), Olm::kSuccess);
  moxcore::trace::Configure("");
  // The sink refers to local variables, so it is removed before they go out of scope.
  moxcore::trace::SetSink({});
  EXPECT_EQ(Codec::StatisticsBytes() - bytes, 56u);
  // Samples count once for all channels: 8192, not 16384.
  EXPECT_EQ(Codec::StatisticsSamples() - samples, 8192u);
  ASSERT_EQ(lines.size(), 1u);
  // The search text is six characters long, so adding 6 skips the trace prefix and leaves the
  // message.
  const std::string text = lines[0].substr(lines[0].find("> <0> ") + 6);
  // 8192 samples of two channels at two bytes are 32768 bytes, and 32768 / 56 is 585.143.
  // Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(text.rfind("PCM comp Ratio : 585.143:1 = 32768/56 Bps ", 0), 0u) << text;
}

}  // namespace
