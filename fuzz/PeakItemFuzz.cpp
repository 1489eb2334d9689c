// Peak items come back from the disk cache: whatever bytes one holds, a peak
// request answers every entry it asked for, and an item is used only when it
// is exactly one block's peaks of every channel; any other counts as missing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "olm/DirectoryRegistry.h"
#include "source/AudioPrefetchRequest.h"
#include "source/PeakAudio.h"
#include "source/ZelMediaSource.h"

namespace {

using moxmediatypes::TickTime;
constexpr uint32_t kChannels = 2;
constexpr int64_t kTicksPerSample = TickTime::kTicksPerSecond / 48000;

// A stereo source two blocks long that is not online, so that nothing is
// fetched and a block without a usable item keeps its entries 0.
ZelMedia::ZelMediaSource& Source() {
  static Olm::InterfaceRef<ZelMedia::ZelMediaSource> source = [] {
    const auto folder =
        std::filesystem::temp_directory_path() / ("zelfuzz-peaks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Olm::DirectoryRegistry::OverrideDirectory("moxshared.documents", folder);
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "true");
    ZelMedia::InitializeZelCluster({});
    ZelMedia::AudioStreamDescription audio;
    audio.mAudioFrameRate = moxmediatypes::FrameRate::Create(kTicksPerSample);
    audio.mAudioChannelLayout = {{100}, {101}};
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> s;
    ZelMedia::ZelMediaSource::Create(
        s, ZelMediaProtocol::RenderableSourceIdentifier("p", "v", "peaks", 0), audio, {},
        TickTime::TicksToTime(65536 * kTicksPerSample), moxcore::utility::ImmutableString("fuzz"),
        0, moxcore::utility::Guid::CreateUnique());
    return s;
  }();
  return *source;
}

}  // namespace

// Layout: the item of block 0 as it lies on disk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZelMedia::ZelMediaSource& source = Source();
  const auto rate = moxmediatypes::FrameRate::Create(kTicksPerSample);
  Kw::ImmutableString key, sub;
  ZelMedia::Cache::CreatePeakCacheItemKey(
      source.GetIdentifierForSourceAudio(TickTime::TicksToTime(0), rate, 0), key, sub);
  auto cache = ZelMedia::ZelCluster::GetInstance()->GetAudioCache();
  if (!cache) std::abort();
  cache->Store(key, sub, moxcore::utility::RecycledMemory::CreateCopy(data, size));
  // From entry 100 of block 0 into block 1, and past the end.
  const uint64_t count = 700;
  auto result = source.GetPeakAudio(0, TickTime::TicksToTime(100 * 256 * kTicksPerSample),
                                    moxmediatypes::FrameRate::Create(256 * kTicksPerSample), count);
  if (!result || result->GetNumChannels() != kChannels || result->GetNumEntries() != count)
    std::abort();
  const bool used = size == ZelMedia::kPeakItemBytesPerChannel * kChannels;
  for (uint32_t c = 0; c < kChannels; ++c)
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t want = 0;
      if (used && i < 156) std::memcpy(&want, data + c * 1024 + (100 + i) * 4, 4);
      if (result->GetChannel(c)[i] != want) std::abort();
    }
  return 0;
}
