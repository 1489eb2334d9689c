// The client frame hash (a seed and six pieces, about 100 bytes) against one
// XXH3-128 call over the same bytes laid end to end; and a memory-cache hit
// under the client hash against a mutex-guarded hash-map lookup of the same
// entries.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "BenchPeers.h"
#include "cluster/ZelCluster.h"
#include "jd/Jd.h"
#include "jd/SharedVideoFrameCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaSource.h"

namespace {

using moxcore::utility::Guid;
namespace P = ZelMediaProtocol;

// Times the making of a frame identifier and the lookup of a cached frame, each beside a plain
// baseline. The state they need lives in one object that TheSetup builds on first use, before the
// timed loops begin. Its constructor puts 1000 small frames under the same keys into both the
// shared cache and the map, so the two lookups go through identical entries in the same order.
struct Setup {
  Setup() {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
    ZelMedia::InitializeZelCluster({});
    ZelMedia::ZelMediaSource::Create(source, id, {}, {}, moxmediatypes::kTime_Invalid,
                                     moxcore::utility::ImmutableString("bench"), 0,
                                     Guid::CreateUnique());
    format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
    format.frameRect = {0, 0, 1920, 1080};
    for (int i = 0; i < 1000; ++i) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, 8, 8,
                           moxmediatypes::kPixelAspectRatio_Square, false, false);
      keys.push_back(Guid::CreateUnique());
      Jd::SharedVideoFrameCache::InsertIntoCache(frame, keys.back());
      map[keys.back()] = std::make_shared<Olm::InterfaceRef<Kw::IVideoFrame>>(frame);
    }
  }
  P::RenderableSourceIdentifier id{"production", "version", "asset", 0};
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
  Tn::FrameFormat format;
  Kw::BinaryData prefs;
  std::vector<Guid> keys;
  std::mutex mutex;
  std::unordered_map<Guid, std::shared_ptr<Olm::InterfaceRef<Kw::IVideoFrame>>> map;
};
// The first caller pays for the construction, which is why the benchmarks that need the setup ask
// for it ahead of their loops.
Setup& TheSetup() {
  static Setup s;
  return s;
}

void BM_ClientFrameHash(benchmark::State& state) {
  Setup& s = TheSetup();
  int64_t ticks = 0;
  for (auto _ : state) {
    // The time moves on by a fixed step, so each call in a run hashes a new value and cannot
    // repeat an earlier result.
    Guid g = s.source->GetIdentifierForSourceVideo(
        s.id, moxmediatypes::TickTime::TicksToTime(ticks += 5880000), s.format, s.prefs);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ClientFrameHash);

void BM_XXH3_128_SameBytes(benchmark::State& state) {
  // Seed text, time, format, content state, prefs identity, online byte, identifier hash.
  std::vector<uint8_t> bytes(
      sizeof("ZelMediaSource::GetIdentifierForSourceVideo") - 1 + 8 + 40 + 16 + 16 + 1 + 16, 0x5A);
  for (auto _ : state) {
    // The text takes 43 bytes and the other pieces 97, 140 in all. Index 50 is the last byte of
    // the 8-byte time behind the text; flipping its low bit changes the input, so the hash cannot
    // be computed once and reused.
    bytes[50] ^= 1;
    XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(h);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_XXH3_128_SameBytes);

void BM_MemoryCacheHit(benchmark::State& state) {
  Setup& s = TheSetup();
  size_t i = 0;
  for (auto _ : state) {
    Guid remote;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    // The index wraps after the 1000 keys. The frame reference is declared inside the loop, so its
    // release is timed too, as in the map benchmark.
    Olm::Result r = ZelMedia::ZelMediaSource::RetrieveFrameFromVFMemoryCache(
        s.keys[i++ % s.keys.size()], ZelMedia::Asynchronous, remote, frame);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemoryCacheHit);

void BM_MutexUnorderedMapHit(benchmark::State& state) {
  Setup& s = TheSetup();
  size_t i = 0;
  for (auto _ : state) {
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    {
      // The lock covers the lookup and the copy of the reference, and ends before DoNotOptimize.
      // One thread runs the loop, so the mutex is uncontended.
      std::lock_guard<std::mutex> lock(s.mutex);
      auto it = s.map.find(s.keys[i++ % s.keys.size()]);
      if (it != s.map.end()) frame = *it->second;
    }
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MutexUnorderedMapHit);

}  // namespace

const bool kPeers = zelbench::DeclarePeers(
    "BM_ClientFrameHash => BM_XXH3_128_SameBytes; BM_MemoryCacheHit => BM_MutexUnorderedMapHit");

BENCHMARK_MAIN();
