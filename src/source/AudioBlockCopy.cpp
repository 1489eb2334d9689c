/*
 * Assembles a stretch of audio from fixed-size blocks, walking a target view over the output and a
 * source view over one block at a time. Each step looks the block up, fetches it if allowed,
 * copies what it holds and silences the remainder of that step. A separate predicate decides
 * whether reading ahead is worthwhile, taking the last block the walk reached as one of its
 * inputs.
 */
#include "source/AudioBlockCopy.h"

#include <algorithm>
#include <cstring>

namespace ZelMedia {

namespace {

// Zeroes samples [from, to) of channels [first, end) of a view, as far as it reaches.
void ZeroPart(Pk::AudioSubBuffer& view, uint32_t first, uint32_t from, uint32_t to) {
  // Clamping keeps the write inside the view; a start at or past the clamped end writes nothing.
  to = std::min(to, view.GetNumSamples());
  if (from >= to) return;
  for (uint32_t c = first; c < view.GetNumChannels(); ++c)
    std::memset(view.GetChannel(c) + from, 0, sizeof(float) * (to - from));
}

}  // namespace

AudioCopyResult CopyAudioFromBlocks(Pk::AudioBuffer& out, uint32_t channels,
                                    AudioBlockPosition start, uint32_t blockCount,
                                    const AudioBlockLookup& lookup, const AudioBlockFetch& fetch,
                                    Pk::AudioSubBuffer* targetView,
                                    Pk::AudioSubBuffer* sourceView) {
  AudioCopyResult result;
  Pk::AudioSubBuffer ownTarget, ownSource;
  Pk::AudioSubBuffer& target = targetView ? *targetView : ownTarget;
  Pk::AudioSubBuffer& source = sourceView ? *sourceView : ownSource;
  target.Init(channels);
  target.Assign(out, 0);
  source.Init(channels);
  uint32_t remaining = out.GetNumSamples();
  uint32_t b = start.block, o = start.offset;
  result.lastBlock = b;
  while (remaining > 0 && b < blockCount) {
    result.lastBlock = b;
    // Only the first block can start partway. From offset 65000, a request for 1000 samples takes
    // 536 here and 464 from the start of the next block.
    const uint32_t n = std::min(kAudioBlockSamples - o, remaining);
    std::shared_ptr<Pk::AudioBuffer> block = lookup(b);
    if (!block && fetch) {
      // The index is widened before the shift, as block 65536 would already overflow 32 bits.
      // Block 2 at offset 100 asks from sample 131172.
      fetch(b, (uint64_t(b) << kAudioBlockShift) + o, n);
      // The fetch returns nothing, so only a second lookup tells whether the block came.
      block = lookup(b);
      if (!block) {
        out.Zero();
        result.complete = false;
        result.silenced = true;
        return result;
      }
    }
    uint32_t copied = 0, have = 0;
    if (block) {
      source.Assign(*block, o);
      copied = target.CopyFrom(source, n);
      have = std::min(source.GetNumChannels(), channels);
    } else {
      result.complete = false;
    }
    // What a short block, or one of fewer channels, does not hold is silence,
    // never what the buffer held before.
    Pk::AudioSubBuffer part;
    part.Init(have);
    part.Assign(out, target.GetOffset());
    ZeroPart(part, 0, copied, n);
    // Channels the block lacks are silenced for the entire step. With no block, have is 0, so this
    // covers every channel of the target.
    ZeroPart(target, have, 0, n);
    remaining -= n;
    if (remaining == 0) break;
    target.ShiftOffset(n);
    ++b;
    o = 0;
  }
  // Reached with samples left only when the blocks ran out; complete is not cleared for that.
  if (remaining > 0) target.Zero();
  out.NotifySamplesWritten();
  return result;
}

bool AudioSpringWanted(bool enabled, uint32_t lastBlock, uint32_t blockCount,
                       bool nextBlockInMemory, moxmediatypes::TickTime end,
                       moxmediatypes::TickTime duration, const pkRenderContext& context) {
  // Widened so that adding 1 to the largest block index cannot wrap to 0.
  return enabled && uint64_t(lastBlock) + 1 < blockCount && !nextBlockInMemory &&
         duration.IsValid() && end < duration && context.rate > 0.0 &&
         (context.intent == 3 || context.intent == 4);
}

}  // namespace ZelMedia
