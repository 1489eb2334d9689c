/*
 * Checks that engine loading, encoding and decoding hold up when several threads use them at once.
 * One test races the three loaders; the other makes serial results first, repeats the same work on
 * four threads and compares decoded pixels. Results are checked only after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"

using MainConceptH264Codec::Codec;
using namespace h264test;

namespace {

TEST(H264EngineConcurrency, FirstLoadsRaceSafely) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&failures, i] {
      // Threads 0, 3 and 6 load the encoder, 1, 4 and 7 the decoder, 2 and 5 the muxer, so each
      // loader races itself as well as the others.
      Olm::Result r = i % 3 == 0   ? Codec::LoadEncoder()
                      : i % 3 == 1 ? Codec::LoadDecoder()
                                   : Codec::LoadMuxer();
      if (r != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(H264EngineConcurrency, ParallelEncodesAndDecodesMatchSerialOnes) {
  constexpr uint32_t w = 320, h = 192;
  const int count = 6;
  // On the decoder's default threads: under the race detector each decode then
  // stays on its caller's thread, so any report here is a race of ours.
  std::vector<Frame420> frames;
  for (int i = 0; i < count; ++i) frames.push_back(MakeTestFrame(w, h, i));
  H264EncoderSettings a = MakeSettings(w, h, 30, count, 0, 70);
  H264EncoderSettings b = MakeSettings(w, h, 30, count, 2000000, 0);
  b.fieldOrder = 1;

  EncodeResult aloneA = Encode(a, frames, false), aloneB = Encode(b, frames, true);
  ASSERT_GT(aloneA.size, 36u);
  ASSERT_GT(aloneB.size, 36u);
  aloneA.payload.resize(aloneA.size);
  aloneB.payload.resize(aloneB.size);
  std::vector<Frame420> decodedA = Decode(aloneA.payload, count);
  std::vector<Frame420> decodedB = Decode(aloneB.payload, count);
  ASSERT_EQ(decodedA.size(), static_cast<size_t>(count));
  ASSERT_EQ(decodedB.size(), static_cast<size_t>(count));

  EncodeResult encA, encB;
  std::vector<Frame420> decA, decB;
  // Each thread writes to its own result variable. No assertion may stand between here and the
  // joins: a fatal one returns from the test, and destroying a joinable std::thread ends the
  // process.
  std::thread t1([&] { encA = Encode(a, frames, false); });
  std::thread t2([&] { encB = Encode(b, frames, true); });
  std::thread t3([&] { decA = Decode(aloneA.payload, count); });
  std::thread t4([&] { decB = Decode(aloneB.payload, count); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();

  encA.payload.resize(encA.size);
  encB.payload.resize(encB.size);
  // Decoded one at a time after the joins, so a mismatch here points to the parallel encode, while
  // decA and decB put the parallel decode to the test.
  std::vector<Frame420> fromParallelA = Decode(encA.payload, count);
  std::vector<Frame420> fromParallelB = Decode(encB.payload, count);
  ASSERT_EQ(decA.size(), static_cast<size_t>(count));
  ASSERT_EQ(decB.size(), static_cast<size_t>(count));
  ASSERT_EQ(fromParallelA.size(), static_cast<size_t>(count));
  ASSERT_EQ(fromParallelB.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(SamePixels(decA[i], decodedA[i]));
    EXPECT_TRUE(SamePixels(decB[i], decodedB[i]));
    EXPECT_TRUE(SamePixels(fromParallelA[i], decodedA[i]));
    EXPECT_TRUE(SamePixels(fromParallelB[i], decodedB[i]));
  }
}

}  // namespace
