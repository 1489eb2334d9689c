#pragma once
// The walk of a source's audio getters over the 65536-sample blocks that a
// request straddles.
#include <cstdint>
#include <functional>
#include <memory>

#include "Export.h"
#include "pk/AudioBuffer.h"
#include "pk/pkRenderContext.h"
#include "source/AudioPrefetchRequest.h"

namespace ZelMedia {

// The decoded block, or null when it is not in memory.
using AudioBlockLookup = std::function<std::shared_ptr<Pk::AudioBuffer>(uint32_t block)>;
// Asks for a missing block and waits for it: the block, the first sample
// still to copy (in the asset) and how many of its samples are wanted.
using AudioBlockFetch = std::function<void(uint32_t block, uint64_t firstSample, uint32_t count)>;

struct AudioCopyResult {
  bool complete = true;    // every block the request touches was there
  bool silenced = false;   // a block stayed missing after its fetch: all of out is 0
  uint32_t lastBlock = 0;  // the last block touched
};

// Fills all of out from start. A block missing from memory is fetched when
// fetch is set; if it is still missing, out becomes silence at once (nothing
// is notified). Without fetch a missing block's part is 0 and the copy goes
// on. Samples past the last block are 0, and so is any part of a block that
// holds fewer samples than its place asks. Then out is notified. A caller that
// keeps its own views hands them in; otherwise the copy makes its own.
ZELMEDIA_EXPORT AudioCopyResult CopyAudioFromBlocks(Pk::AudioBuffer& out, uint32_t channels,
                                                    AudioBlockPosition start, uint32_t blockCount,
                                                    const AudioBlockLookup& lookup,
                                                    const AudioBlockFetch& fetch = {},
                                                    Pk::AudioSubBuffer* targetView = nullptr,
                                                    Pk::AudioSubBuffer* sourceView = nullptr);

// Whether a getter that ended in lastBlock reads ahead: the switch is on, a
// next block exists and is not in memory, the request ends before the asset
// does, and the host plays (a rate above 0 with intent 3 or 4).
ZELMEDIA_EXPORT bool AudioSpringWanted(bool enabled, uint32_t lastBlock, uint32_t blockCount,
                                       bool nextBlockInMemory, moxmediatypes::TickTime end,
                                       moxmediatypes::TickTime duration,
                                       const pkRenderContext& context);

}  // namespace ZelMedia
