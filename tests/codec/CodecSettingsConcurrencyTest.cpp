/*
 * Runs codec construction and RunEnginePieces on several threads at once, to check that settings
 * can be refreshed while others read them and that no piece of work is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/CodecSettings.h"
#include "codec/ZelCodec.h"
#include "moxcore/debug/DebugDatabase.h"

using namespace ZelCodec;

TEST(CodecSettingsConcurrency, ConstructorsRefreshingAtOnce) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, db] {
      for (int i = 0; i < 50; ++i) {
        // One thread cycles the setting through 1, 2 and 3 while the others construct, so a reader
        // must see at least 1 at any moment.
        if (t == 0) db->SetEntry("ZelCodec.DCTCodec.MaxThread", std::to_string(1 + i % 3));
        auto dct = CreateVideoFrameCodec_DCT();
        auto pcm = CreateAudioBlockCodec_PCM();
        EXPECT_TRUE(dct && pcm);
        EXPECT_GE(CodecSettings::DCTMaxThread(), 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  db->Clear();
}

TEST(CodecSettingsEnginePiecesConcurrency, ParallelPiecesAndOneFailure) {
  for (int failAt : {-1, 40}) {
    std::atomic<int> next{0}, done{0};
    auto piece = [&](int32_t) -> Olm::Result {
      int i = next.fetch_add(1);
      if (i >= 400) return kPCMStatus_NoMoreBlocks;
      if (i == failAt) return kPCMResult_InvalidTag;
      done.fetch_add(1);
      return Olm::kSuccess;
    };
    Olm::Result r = RunEnginePieces(4, piece, kPCMStatus_NoMoreBlocks);
    EXPECT_EQ(r, failAt < 0 ? Olm::kSuccess : Olm::kResultFailure);
    // With a failure at index 40 the other 399 of the 400 pieces still run.
    EXPECT_EQ(done.load(), failAt < 0 ? 400 : 399);
  }
}
