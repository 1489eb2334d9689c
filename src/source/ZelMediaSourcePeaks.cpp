// Peaks of the source's audio, block by block: from the disk cache when a
// block was reduced before on this machine, otherwise reduced from the decoded
// block (fetched at a low priority when needed) and kept on disk.
#include "cluster/ZelMediaCache.h"
#include "moxcore/trace/Trace.h"
#include "source/AudioDiskRead.h"
#include "source/PeakAudio.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;

namespace {
// Turns a position, a peak rate and a count into a buffer of peaks. GetPeakAudio leaves the walk
// over the blocks to CopyPeaksFromBlocks and hands it a callback that fills one block:
// LoadPeakAudioFromDiskCache is tried first, then the decoded blocks in mAudioCache, with a
// prefetch between two lookups. Peaks reduced here are stored under the key that the disk read
// builds, so block time, rate and index must be formed alike on both sides.
constexpr const char* kChannel = "ZelMediaSource.Audio";
}  // namespace

Olm::InterfaceRef<Pk::IAudioWaveformBuffer> ZelMediaSource::GetPeakAudio(
    int64_t, const TickTime& position, const moxmediatypes::FrameRate& peakRate, uint64_t count) {
  MOX_TRACE(kChannel, 6, "GetPeakAudio");
  const uint32_t channels = mAudioChannelCount;
  const moxmediatypes::FrameRate rate = mAudioStreamDescription.mAudioFrameRate;
  Olm::InterfaceRef<Pk::IAudioWaveformBuffer> result =
      Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
  // Room for the peaks of a single block; the walk uses it for block after block while result
  // collects the requested range.
  Olm::InterfaceRef<Pk::IAudioWaveformBuffer> scratch =
      Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
  // A count no buffer can hold answers an empty buffer rather than throwing.
  if (!result || !scratch || result->Resize(channels, count) != Olm::kSuccess ||
      scratch->Resize(channels, kPeaksPerBlock) != Olm::kSuccess)
    return result;

  const uint32_t b = GetAudioBlockPosition(position, rate).block;
  // The mask yields the offset inside the block and equals a remainder only while kPeaksPerBlock
  // is a power of two: with 8 peaks per block, peak frame 21 would give 21 & 7 = 5.
  const uint32_t o =
      static_cast<uint32_t>(position.ToFrame64(peakRate.GetTicksPerFrame()) & (kPeaksPerBlock - 1));
  const bool measured = IsPerformanceMeasurementEnabled();
  AudioStopwatch watch;
  if (measured) watch.Start();
  // Without a cluster there is no disk cache; blocks then come from decoded audio alone and
  // nothing is stored.
  Kw::DataCachePtr cache = mCluster ? mCluster->GetAudioCache() : nullptr;

  const PeakCopyResult walked = CopyPeaksFromBlocks(
      *result, b, o, count, mAudioBlockCount, *scratch,
      [&](uint32_t block, Pk::IAudioWaveformBuffer& peaks) {
        const TickTime t = AudioBlockTime(block, rate);
        if (cache) {
          RecycledMemory::Ptr bytes;
          if (Olm::ResultSucceeded(LoadPeakAudioFromDiskCache(t, rate, block, bytes)) && bytes &&
              DecodePeakItem(bytes->GetData(), bytes->GetSize(), channels, peaks))
            return true;
          // An item of another length counts as missing and is made again below.
        }
        std::shared_ptr<Pk::AudioBuffer> decoded;
        if (!mAudioCache.Find(block, decoded)) {
          AudioStopwatch fetch;
          if (measured) fetch.Start();
          // The outcome of the prefetch is not looked at: the second Find decides whether the
          // block is there.
          PrefetchAudio(t, kAudioBlockSamples, kAudioPeakPriority, true);
          mAudioCache.Find(block, decoded);
          if (measured) {
            fetch.Stop();
            MOX_TRACE(kChannel, 6,
                      "GetPeakAudio PrefetchAudio for block #"
                          << block << " took " << fetch.ElapsedSeconds() << " sec.");
          }
        }
        // Nothing is stored for a block that has no decoded audio, so a later call tries it again.
        if (!decoded) return false;
        ReducePeaks(*decoded, peaks);
        if (cache) {
          ImmutableString key, subKey;
          // Same time, rate and block index as in LoadPeakAudioFromDiskCache; a change to one side
          // alone would make stored items unfindable.
          Cache::CreatePeakCacheItemKey(GetIdentifierForSourceAudio(t, rate, block), key, subKey);
          cache->Store(key, subKey,
                       RecycledMemory::CreateFromVector(EncodePeakItem(peaks, channels)));
        }
        return true;
      });
  if (measured && walked.any) {
    watch.Stop();
    MOX_TRACE(kChannel, 6,
              "GetPeakAudio took for audio block #" << walked.firstBlock << " to audio block #"
                                                    << walked.lastBlock << " "
                                                    << watch.ElapsedSeconds() << " sec.");
  }
  return result;
}

Olm::Result ZelMediaSource::LoadPeakAudioFromDiskCache(const TickTime& blockTime,
                                                       const moxmediatypes::FrameRate& rate,
                                                       uint32_t blockIndex,
                                                       RecycledMemory::Ptr& bytes) {
  const Guid id = GetIdentifierForSourceAudio(blockTime, rate, blockIndex);
  Kw::DataCachePtr cache = mCluster ? mCluster->GetAudioCache() : nullptr;
  if (!cache) return Olm::kResultFailure;
  ImmutableString key, subKey;
  Cache::CreatePeakCacheItemKey(id, key, subKey);
  // A read that comes back after the wait fills only what it shares with
  // this call, never the caller's out value.
  const DiskCacheReadResult read =
      ReadDiskCacheItem(cache, key, subKey, kAudioWaitMs,
                        [](Olm::Result r, const ImmutableString& k, const ImmutableString& s,
                           const RecycledMemory::Ptr&) { ReceiveCachedPeakBuffer(r, k, s); });
  // A refused read passes its own answer on, while one that was accepted but did not arrive within
  // kAudioWaitMs becomes a plain failure. In both cases bytes keeps what the caller put there.
  if (!Olm::ResultSucceeded(read.answer)) return read.answer;
  if (!read.arrived) return Olm::kResultFailure;
  bytes = read.bytes;
  return read.answer;
}

// Called from a lambda that captures nothing, so a read that answers late needs no living source.
// It just traces a failure; the bytes themselves travel through the result of ReadDiskCacheItem.
void ZelMediaSource::ReceiveCachedPeakBuffer(Olm::Result result, const ImmutableString& itemKey,
                                             const ImmutableString& subKey) {
  if (!Olm::ResultSucceeded(result))
    MOX_TRACE(kChannel, 0,
              "ReceiveCachedPeakBuffer Error getting cached buffer: " << itemKey.c_str() << "."
                                                                      << subKey.c_str());
}

}  // namespace ZelMedia
