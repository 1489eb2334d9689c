/*
 * Converts between times, samples and blocks, and builds the records that describe a prefetch. The
 * conversions clamp or saturate at the ends of their ranges instead of wrapping. The block map
 * ties the other functions together: it is stored in the shared request, hashed into the request's
 * id and copied into the wire record.
 */
#include "source/AudioPrefetchRequest.h"

#include <limits>

#include "cluster/HashGuidBuilder.h"

namespace ZelMedia {

using moxmediatypes::FrameRate;
using moxmediatypes::TickTime;

// Sample 200000 falls in block 3, which begins at 196608, at offset 3392.
AudioBlockPosition GetAudioBlockPosition(TickTime time, FrameRate rate) {
  const int64_t index = time.ToFrame64(rate.GetTicksPerFrame());
  AudioBlockPosition p;
  p.sample = index < 0 ? 0 : static_cast<uint64_t>(index);
  // Past 2^48 samples (years of audio) the block saturates rather than wraps.
  const uint64_t block = p.sample >> kAudioBlockShift;
  p.block = block > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(block);
  // The mask works as a remainder because a block is a power of two. The offset comes from the
  // real sample even when the block index has saturated.
  p.offset = static_cast<uint32_t>(p.sample & (kAudioBlockSamples - 1));
  return p;
}

TickTime AudioSampleTime(uint64_t sample, FrameRate rate) {
  const int64_t perSample = rate.GetTicksPerFrame();
  if (perSample <= 0) return moxmediatypes::kTime_Zero;
  // The largest sample whose time still fits. At 10 ticks per sample that is 922337203685477580,
  // and anything above it gets the largest tick count. The check above also keeps this division
  // from dividing by zero.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / perSample);
  if (sample > limit) return TickTime::TicksToTime(std::numeric_limits<int64_t>::max());
  return TickTime::TicksToTime(static_cast<int64_t>(sample) * perSample);
}

TickTime AudioBlockTime(uint32_t block, FrameRate rate) {
  return AudioSampleTime(uint64_t(block) << kAudioBlockShift, rate);
}

TickTime AdvanceBySamples(TickTime time, uint64_t samples, FrameRate rate) {
  const TickTime span = AudioSampleTime(samples, rate);
  // An invalid time counts as 0.
  const int64_t ticks = time.IsValid() ? time.GetTicks() : 0;
  // Compares by subtraction, since the sum itself could overflow. The span is never negative, so a
  // start at or below zero needs no check.
  if (ticks > 0 && span.GetTicks() > std::numeric_limits<int64_t>::max() - ticks)
    return TickTime::TicksToTime(std::numeric_limits<int64_t>::max());
  return TickTime::TicksToTime(ticks + span.GetTicks());
}

std::shared_ptr<AudioPrefetchRequest> AudioPrefetchRequest::Create(AudioBlockMap blocks) {
  auto r = std::make_shared<AudioPrefetchRequest>();
  r->mBlockMap = std::move(blocks);
  // Each request gets its own closed gate, and mSent keeps its default of false until a caller
  // sets it.
  r->mGate = std::make_shared<moxcore::threads::OpenOnceGate>();
  return r;
}

moxcore::utility::Guid MakeAudioPrefetchRequestID(const moxcore::utility::Guid& clusterSourceID,
                                                  const AudioBlockMap& blocks) {
  static const HashGuidBuilder seeded("ZelMediaSource::PrefetchAudioRequestID");
  // The seeded builder is made once and copied for each call, so mixing never alters the shared
  // one. The map iterates in index order, which makes the id independent of the order of
  // insertion; only the block ids are mixed in, not their indexes.
  HashGuidBuilder h = seeded;
  h.MixGuid(clusterSourceID);
  for (const auto& [index, block] : blocks) h.MixGuid(block.id);
  return h.ToGuid();
}

ZelMediaProtocol::ZelMediaPrefetchAudioRequest MakePrefetchAudioRequest(
    const ZelMediaProtocol::RenderableSourceIdentifier& source, FrameRate rate,
    const std::vector<moxmediatypes::AudioChannelDescription>& channelLayout,
    const AudioBlockMap& blocks, const moxcore::utility::Guid& requestID, uint32_t streamGroup,
    ZelMediaProtocol::Priority priority) {
  ZelMediaProtocol::ZelMediaPrefetchAudioRequest r;
  r.source = source;
  r.rate = rate;
  r.channelLayout = channelLayout;
  r.blockMap = blocks;
  // Counts samples over all channels together: two channels give 131072.
  r.samplesPerBuffer = kAudioBlockSamples * static_cast<uint32_t>(channelLayout.size());
  r.id = requestID;
  r.streamgroup = streamGroup;
  r.priority = priority;
  return r;
}

}  // namespace ZelMedia
