/*
 * PCM audio blocks are encoded and decoded with several workers, and the results must match the
 * input exactly. The first test checks that a payload does not depend on the worker count of its
 * reader. The second runs more decodes on the shared pool than it has threads, so that a codec
 * waiting for a free thread would hang.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "codec/ZelCodec.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/threads/Executor.h"

namespace {

using Channels = std::vector<std::vector<float>>;
using CodecRef = Olm::InterfaceRef<ZelCodec::IZelAudioBlockCodec>;

// The entry is set before the factory call so that the new codec takes it. It stays set
// afterwards, so each caller passes its own value.
CodecRef MakePCM(int maxThread) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelCodec.PCMCodec.MaxThread",
                                                      std::to_string(maxThread));
  return ZelCodec::CreateAudioBlockCodec_PCM();
}

// Samples are whole multiples of 1/32768, which 16-bit storage returns unchanged, so DecodesTo can
// compare floats with ==. The state runs on from channel to channel, which makes the channels
// differ.
Channels Noise(uint32_t channels, uint32_t n) {
  Channels out(channels, std::vector<float>(n));
  uint32_t x = 99;
  for (auto& c : out)
    for (auto& v : c) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int16_t>(x >> 16)) / 32768.0f;
    }
  return out;
}

std::vector<uint8_t> Compress(const CodecRef& codec, const Channels& in, uint32_t n) {
  std::vector<const float*> ptrs;
  for (auto& c : in) ptrs.push_back(c.data());
  // Allows 8264 bytes per block of up to 4096 samples, 8192 of them for 16-bit samples, plus 24
  // bytes before the first block. Six channels of 65536 samples get 6 x 17 x 8264 + 24 = 842952
  // bytes.
  std::vector<uint8_t> out(in.size() * (n / 4096 + 1) * 8264 + 24);
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(codec->CompressAudioBlock(out.data(), &size, ptrs.data(), 48000, n,
                                      static_cast<uint32_t>(in.size()), nullptr),
            Olm::kSuccess);
  out.resize(size);
  return out;
}

bool DecodesTo(const CodecRef& codec, const std::vector<uint8_t>& payload, const Channels& in) {
  Channels out(in.size(), std::vector<float>(in[0].size()));
  std::vector<float*> ptrs;
  for (auto& c : out) ptrs.push_back(c.data());
  return codec->DecompressAudioBlock(payload.data(), static_cast<uint32_t>(payload.size()),
                                     ptrs.data(), static_cast<uint32_t>(in[0].size()),
                                     static_cast<uint32_t>(in.size())) == Olm::kSuccess &&
         out == in;
}

// Four workers share one engine; blocks land in any order and decode the same.
TEST(ZelAudioBlockCodecPCMConcurrency, FourWorkersEncodeAndDecode) {
  const uint32_t n = 65536;
  const auto in = Noise(6, n);
  auto codec = MakePCM(4);
  const auto payload = Compress(codec, in, n);
  EXPECT_TRUE(DecodesTo(codec, payload, in));
  EXPECT_TRUE(DecodesTo(MakePCM(1), payload, in));
}

// The client decodes its audio messages on the pool; the codec's own pieces
// then run on the same pool and must not wait for threads that wait on them.
TEST(ZelAudioBlockCodecPCMConcurrency, DecodeFromInsidePoolTasksCompletes) {
  const uint32_t n = 65536;
  const auto in = Noise(6, n);
  const auto payload = Compress(MakePCM(4), in, n);
  auto pool = moxcore::threads::GetCPUBoundExecutor();
  // Two more tasks than threads, for example 10 on a pool of 8, so every thread can be busy with
  // an outer decode while work is still queued.
  const int tasks = pool->GetThreadCount() + 2;
  std::vector<CodecRef> codecs;
  for (int t = 0; t < tasks; ++t) codecs.push_back(MakePCM(4));
  std::vector<std::promise<bool>> done(static_cast<size_t>(tasks));
  std::vector<std::future<bool>> results;
  for (auto& d : done) results.push_back(d.get_future());
  for (int t = 0; t < tasks; ++t) {
    // t is captured by value because the loop goes on changing it while tasks run.
    pool->Post([&, t] {
      done[static_cast<size_t>(t)].set_value(
          DecodesTo(codecs[static_cast<size_t>(t)], payload, in));
    });
  }
  for (auto& r : results) {
    // The time limit turns a deadlock into a failed test.
    ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
}

}  // namespace
