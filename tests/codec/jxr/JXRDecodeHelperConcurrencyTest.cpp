// Decodes from many threads at once share the helper processes: each gets its
// own pixels, whether helpers are waited for or started alongside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "codec/jxr/JXRCodec.h"
#include "codec/jxr/JXRDecodeHelper.h"

using namespace JXRCodec;

namespace {

// Planes are packed without padding and chroma sizes round down, so width and height have to be
// even. ptr points into the vectors' storage: moving a Frame keeps it valid because the storage
// moves along, while a copy would still point into its source.
struct Frame {
  std::vector<uint8_t> planes[3];
  int32_t stride[3];
  uint8_t* ptr[3];
  Frame(uint32_t w, uint32_t h) : stride{int32_t(w), int32_t(w / 2), int32_t(w / 2)} {
    planes[0].assign(size_t(w) * h, 0);
    planes[1].assign(size_t(w / 2) * (h / 2), 0);
    planes[2].assign(planes[1].size(), 0);
    for (int i = 0; i < 3; ++i) ptr[i] = planes[i].data();
  }
};

FormatDescriptor Planar420() {
  FormatDescriptor d;
  d.colourModel = 1;
  d.layout = 5;
  return d;
}

}  // namespace

// Noise from a seeded generator, so different seeds give payloads whose pixels differ and a mix-up
// between threads shows. An encode that fails gives an empty vector, which callers assert against.
std::vector<uint8_t> Payload(uint32_t w, uint32_t h, uint32_t quality, uint32_t seed) {
  Frame in(w, h);
  std::mt19937 rng(seed);
  for (auto& p : in.planes)
    for (auto& b : p) b = uint8_t(rng());
  std::vector<uint8_t> out(1 << 20);
  Codec enc;
  if (enc.Encode(out.data(), int32_t(out.size()), in.ptr, in.stride, w, h, Planar420(), quality) !=
      Olm::kSuccess)
    return {};
  // The stream header holds the total size at byte 8; the 1 MiB buffer is cut to it so that the
  // size passed to Decode is the payload's.
  uint32_t total;
  std::memcpy(&total, out.data() + 8, 4);
  out.resize(total);
  return out;
}

TEST(JXRDecodeHelperConcurrency, ThreadsDecodeTheirOwnFramesThroughSharedHelpers) {
  constexpr uint32_t kW = 96, kH = 64;
  constexpr int kPayloads = 3, kThreads = 8, kRounds = 12;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<Frame> expected;
  for (int i = 0; i < kPayloads; ++i) {
    std::vector<uint8_t> out = Payload(kW, kH, 70 + 10 * uint32_t(i), uint32_t(i) + 1);
    ASSERT_FALSE(out.empty());
    const uint32_t total = uint32_t(out.size());
    Frame ref(kW, kH);
    Codec dec;
    // The reference comes from this process, not from a helper. The input noise would not serve,
    // as qualities 70, 80 and 90 need not give it back.
    dec.SetDecodeRoad(DecodeRoad::InProcess);
    ASSERT_EQ(dec.Decode(out.data(), int32_t(total), ref.ptr, ref.stride, 0, 0, Planar420()),
              Olm::kSuccess);
    payloads.push_back(std::move(out));
    expected.push_back(std::move(ref));
  }
  for (unsigned processes : {2u, 0u}) {
    SCOPED_TRACE(processes);
    HelperSettings s;
    s.maxProcesses = processes;
    DecodeHelperPool::Instance().Configure(s);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // Thread 0 takes payloads 0, 1, 2, 0 and thread 1 takes 1, 2, 0, 1, so threads with
          // neighbouring numbers hold different payloads in the same round.
          const int k = (t + r) % kPayloads;
          Frame out(kW, kH);
          Codec c;
          if (c.Decode(payloads[k].data(), int32_t(payloads[k].size()), out.ptr, out.stride, 0, 0,
                       Planar420()) != Olm::kSuccess) {
            // A failed decode counts once and its planes are not compared; a decode with wrong
            // pixels counts once for each differing plane.
            ++wrong;
            continue;
          }
          for (int p = 0; p < 3; ++p)
            if (out.planes[p] != expected[k].planes[p]) ++wrong;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    if (processes) {
      EXPECT_LE(DecodeHelperPool::Instance().IdleProcessIds().size(), processes);
    }
  }
  // The pool is one instance for the whole process, so settings left here would reach later tests.
  DecodeHelperPool::Instance().Configure({});
}

// Settings changed while decodes run: helpers of the old settings are stopped
// as they come back, and the pool keeps its count, so a pool of one still
// serves the next decode.
TEST(JXRDecodeHelperConcurrency, SettingsChangedWhileDecodingLeaveThePoolUsable) {
  constexpr uint32_t kW = 64, kH = 48;
  const std::vector<uint8_t> payload = Payload(kW, kH, 80, 3);
  ASSERT_FALSE(payload.empty());
  // Each call has its own Frame and Codec and only reads payload, so several threads can run it at
  // once.
  auto decode = [&] {
    Frame out(kW, kH);
    Codec c;
    return c.Decode(payload.data(), int32_t(payload.size()), out.ptr, out.stride, 0, 0,
                    Planar420());
  };
  HelperSettings one;
  one.maxProcesses = 1;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop)
        if (decode() != Olm::kSuccess) ++failed;
    });
  for (int i = 0; i < 20; ++i) {
    HelperSettings s;
    // The limit runs 1, 2, 3, 1 and so on, so it both grows and shrinks under the running decodes.
    s.maxProcesses = 1 + unsigned(i % 3);
    DecodeHelperPool::Instance().Configure(s);
    std::this_thread::yield();
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Nothing is busy now: every helper still counted must be waiting for work.
  ASSERT_EQ(DecodeHelperPool::Instance().RunningProcesses(),
            DecodeHelperPool::Instance().IdleProcessIds().size());
  DecodeHelperPool::Instance().Configure(one);
  // Run on another thread so that the wait can be bounded; called directly, a decode stuck waiting
  // for a helper would give the test no chance to report it.
  auto last = std::async(std::launch::async, decode);
  ASSERT_EQ(last.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a decode waited for a helper of a pool of one";
  EXPECT_EQ(last.get(), Olm::kSuccess);
  DecodeHelperPool::Instance().Configure({});
}
