#include <gtest/gtest.h>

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
