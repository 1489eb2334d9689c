// The audio road and the source's identifier under concurrent host threads:
// players that seek over two sources while the node delays, refuses and
// splits its answers; and copies of the identifier taken while the importer
// preferences change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "SourceTestSupport.h"
#include "source/AudioPrefetchRequest.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"
#include "support/AudioSignal.h"

namespace {

using namespace zeltest;
using ZelMedia::ZelMediaSource;
using SourceRef = Olm::InterfaceRef<ZelMediaSource>;
using Clock = std::chrono::steady_clock;

TEST(ZelMediaSourceIdentifierConcurrency, CopiesNeverSeeHalfAChange) {
  SourceFixture f;
  SourceRef s = f.MakeSource(AssetID(), StereoAt48k(), VideoAt(64, 36, 25), Seconds(10));
  const Kw::BinaryData a(std::vector<uint8_t>{1, 2, 3}), b(std::vector<uint8_t>(64, 9));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      const Tn::FrameFormat format = Format(64, 36);
      while (!stop.load()) {
        const auto id = s->GetRenderableSourceIdentifier();
        const Kw::BinaryData& prefs = id.GetLocatorData();
        if (!(prefs == a || prefs == b || prefs == Kw::BinaryData())) ++torn;
        moxcore::utility::Guid g;
        s->GetVideoFrameIdentifier(g, Seconds(1), format, prefs);
        s->GetIdentifierForSourceAudio(Seconds(0), StereoAt48k().mAudioFrameRate, 0);
      }
    });
  for (int i = 0; i < 2000; ++i) s->SetImporterPrefs(i % 2 ? a : b);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

// Players read in host-sized calls from random places; each call ends within
// a block's wait per block it needs, and what arrives is the signal or, where
// the node failed, silence.
TEST(ZelMediaSourceAudioConcurrency, PlayersSeekingOverTwoSourcesGetExactAudioOrSilence) {
  TempDir documents;
  SourceFixture f{LiveCluster{documents.Path()}};
  ASSERT_EQ(f.Failure(), "");
  auto script = [&](const char* fault, double chance, int delayMs, int delayMaxMs) {
    auto s = ser::MakeObject();
    ser::AddToObject(s, "method", ser::MakeValue("PrefetchAudio"));
    if (*fault) ser::AddToObject(s, "fault", ser::MakeValue(fault));
    ser::AddToObject(s, "chance", ser::MakeValue(chance));
    ser::AddToObject(s, "delayMs", ser::MakeValue(int64_t(delayMs)));
    ser::AddToObject(s, "delayMaxMs", ser::MakeValue(int64_t(delayMaxMs)));
    return f.Node()->Script(s);
  };
  ASSERT_TRUE(script("", 1.0, 0, 80));
  ASSERT_TRUE(script("error", 0.05, 0, 0));
  ASSERT_TRUE(script("perblock", 0.3, 0, 0));
  ZelMedia::Utils::SetMostRecentLocalRenderContext({3, 1.0, 1.0});

  // Two catalogued 48 kHz stereo assets of the lossless codec.
  const char* names[] = {"demo", "ntsc"};
  std::vector<SourceRef> sources;
  std::vector<AudioAsset> assets;
  for (const char* name : names) {
    const CatalogAsset& c = SourceFixture::Catalog().Named(name);
    ASSERT_EQ(c.audioCodec, "PCMx");
    sources.push_back(f.MakeCatalogSource(name));
    sources.back()->SetMediaOnlineStatus(100, false);
    assets.push_back(
        AudioAsset{c.name.c_str(), c.audioSampleRate, c.audioChannels, "PCMx", c.AudioSamples()});
  }
  constexpr uint32_t kCall = 4096;
  // 60 s of audio between the four players.
  constexpr int kCallsPerPlayer = 15 * 48000 / kCall;
  // Per block a disk read and a node wait at most, and a call touches two blocks.
  const auto bound = std::chrono::milliseconds(4 * ZelMedia::kAudioWaitMs + 5000);
  std::atomic<int> wrong{0}, slow{0}, silent{0};
  std::vector<std::thread> players;
  for (int p = 0; p < 4; ++p)
    players.emplace_back([&, p] {
      std::mt19937 rng(20261228 + p);
      const size_t which = p % 2;
      ZelMediaSource& s = *sources[which];
      const AudioAsset& a = assets[which];
      const auto rate =
          moxmediatypes::FrameRate::Create(TickTime::kTicksPerSecond / int64_t(a.rate));
      uint64_t at = 0;
      auto out = std::make_unique<Pk::AudioBuffer>(kCall, false);
      for (int i = 0; i < kCallsPerPlayer; ++i) {
        if (i % 40 == 0) at = std::uniform_int_distribution<uint64_t>(0, a.samples - 1)(rng);
        out->Init(a.channels, kCall);
        const auto start = Clock::now();
        s.GetAudio(0, *out, TickTime::TicksToTime(int64_t(at) * rate.GetTicksPerFrame()));
        if (Clock::now() - start > bound) ++slow;
        std::vector<const float*> got;
        for (uint32_t c = 0; c < a.channels; ++c) got.push_back(out->GetChannel(c));
        bool zero = true;
        for (uint32_t c = 0; c < a.channels && zero; ++c)
          for (uint32_t n = 0; n < kCall && zero; ++n) zero = got[c][n] == 0.0f;
        if (zero)
          ++silent;
        else if (!CompareAudioExact(ExpectedAudio(a, at, kCall), got).empty())
          ++wrong;
        at += kCall;
      }
    });
  for (auto& p : players) p.join();
  ZelMedia::Utils::SetMostRecentLocalRenderContext({-1, 1.0, 0.0});
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(slow.load(), 0);
  EXPECT_LT(silent.load(), 4 * kCallsPerPlayer) << "some audio arrived";
  f.Node()->ClearScripts();
}

}  // namespace
