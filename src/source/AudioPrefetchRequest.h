#pragma once
// The pieces of a source's audio road that need no source: where a time falls
// in the 65536-sample blocks, the record of one outstanding prefetch, its
// request id and the call that asks a node for its blocks.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Export.h"
#include "cluster/RenderRequests.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "moxcore/threads/Gate.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelMedia {

inline constexpr uint32_t kAudioBlockSamples = 65536;
inline constexpr uint32_t kAudioBlockShift = 16;
// The longest a caller waits for one block, or for one audio or peak disk read.
inline constexpr int64_t kAudioWaitMs = 5000;
inline constexpr ZelMediaProtocol::Priority kAudioPlaybackPriority = 5000;
inline constexpr ZelMediaProtocol::Priority kAudioPeakPriority = -1000;

// A time's sample at the audio rate (before 0 counts as 0), its block and the
// sample inside the block.
struct AudioBlockPosition {
  uint64_t sample = 0;
  uint32_t block = 0;
  uint32_t offset = 0;
};
ZELMEDIA_EXPORT AudioBlockPosition GetAudioBlockPosition(moxmediatypes::TickTime time,
                                                         moxmediatypes::FrameRate rate);
// The time of a sample; of a block's first sample for sample = block << 16.
ZELMEDIA_EXPORT moxmediatypes::TickTime AudioSampleTime(uint64_t sample,
                                                        moxmediatypes::FrameRate rate);
ZELMEDIA_EXPORT moxmediatypes::TickTime AudioBlockTime(uint32_t block,
                                                       moxmediatypes::FrameRate rate);
// time advanced by n samples at the rate.
ZELMEDIA_EXPORT moxmediatypes::TickTime AdvanceBySamples(moxmediatypes::TickTime time,
                                                         uint64_t samples,
                                                         moxmediatypes::FrameRate rate);

using AudioBlockMap = std::map<uint32_t, ZelMediaProtocol::ZelMediaAudioBlock>;

// One outstanding PrefetchAudio request of a source, shared by every caller
// that needs its blocks.
struct ZELMEDIA_EXPORT AudioPrefetchRequest {
  AudioBlockMap mBlockMap;  // ascending by block index
  // Closed until the answer, a failure or a cancel; every waiter sleeps on it.
  std::shared_ptr<moxcore::threads::OpenOnceGate> mGate;
  // Whether an RPC client took the request. An entry made while no node could
  // be reached would otherwise never be asked for and make every later caller
  // wait out its time for nothing. Guarded by the source lock.
  bool mSent = false;

  static std::shared_ptr<AudioPrefetchRequest> Create(AudioBlockMap blocks);
};
using AudioPrefetchRequestPtr = std::shared_ptr<AudioPrefetchRequest>;
using AudioPrefetchRequestMap = std::map<moxcore::utility::Guid, AudioPrefetchRequestPtr>;

// The id of a request for these blocks. The same blocks of the same source
// always give the same id, so concurrent callers share one request; the
// source's cluster id keeps two media infos of one asset apart, since the
// cluster routes an answer to the last source that registered its id. Frozen:
// the node sees the id only as an opaque value, but tests pin it.
ZELMEDIA_EXPORT moxcore::utility::Guid MakeAudioPrefetchRequestID(
    const moxcore::utility::Guid& clusterSourceID, const AudioBlockMap& blocks);

// The wire record of one request. "samplesPerBuffer" is a whole block for
// every channel.
ZELMEDIA_EXPORT ZelMediaProtocol::ZelMediaPrefetchAudioRequest MakePrefetchAudioRequest(
    const ZelMediaProtocol::RenderableSourceIdentifier& source, moxmediatypes::FrameRate rate,
    const std::vector<moxmediatypes::AudioChannelDescription>& channelLayout,
    const AudioBlockMap& blocks, const moxcore::utility::Guid& requestID, uint32_t streamGroup,
    ZelMediaProtocol::Priority priority);

}  // namespace ZelMedia
