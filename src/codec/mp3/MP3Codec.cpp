/*
 * Packs separate float channels into a block of one header and several MP3 streams, one per
 * channel or one for a stereo pair, each behind its 4-byte length, and unpacks such blocks.
 * EncodeBlock feeds every stream extra samples before and after the block, and the header records
 * how many decoded samples DecodeBlock has to drop to get back to the first real one. Decoding
 * steps from stream to stream by the stored lengths. Both directions keep their frames in the
 * caller's WorkBuffers, so two encodes or two decodes must not share one at the same time.
 */
#include "codec/mp3/MP3Codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/ZelCodec.h"
#include "mp3kit/MP3Kit.h"

namespace MP3Codec {

namespace {

uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes 28 bytes field by field; the offsets must stay in step with ParseHeader.
void WriteHeader(uint8_t* p, const MP3BlockHeader& h) {
  std::memcpy(p, h.tag, 4);
  WriteLE32(p + 4, h.version);
  p[8] = h.streamCount;
  p[9] = h.channelCount;
  p[10] = h.channelsPerStream;
  p[11] = h.reserved;
  WriteLE32(p + 12, h.leadingDrop);
  WriteLE32(p + 16, h.bitRate);
  WriteLE32(p + 20, h.sampleRate);
  WriteLE32(p + 24, h.samplesPerChannel);
}

// Size, tag and version; the code of each is the caller's.
enum class HeaderCheck { kOk, kSize, kTag, kVersion };
// h is filled only on kOk. The stream and channel counts are copied unchecked; DecodeBlock tests
// whether they agree.
HeaderCheck ParseHeader(const uint8_t* p, int32_t size, MP3BlockHeader* h) {
  if (!p || size < kHeaderBytes) return HeaderCheck::kSize;
  if (std::memcmp(p, "MP3x", 4) != 0) return HeaderCheck::kTag;
  if (ReadLE32(p + 4) != kMP3Version) return HeaderCheck::kVersion;
  std::memcpy(h->tag, p, 4);
  h->version = kMP3Version;
  h->streamCount = p[8];
  h->channelCount = p[9];
  h->channelsPerStream = p[10];
  h->reserved = p[11];
  h->leadingDrop = ReadLE32(p + 12);
  h->bitRate = ReadLE32(p + 16);
  h->sampleRate = ReadLE32(p + 20);
  h->samplesPerChannel = ReadLE32(p + 24);
  return HeaderCheck::kOk;
}

// Mirror index folded into [0, n): reflection about both edges without
// repeating them, so a block shorter than the padding still feeds only its
// own samples (a one-sample block repeats its sample).
int64_t Fold(int64_t i, int64_t n) {
  // The period below would be 0 and the remainder undefined.
  if (n == 1) return 0;
  const int64_t period = 2 * (n - 1);
  // For n = 4 the period is 6: index -1 gives 1, 3 stays 3, 4 gives 2 and 6 gives 0.
  int64_t m = (i < 0 ? -i : i) % period;
  return m < n ? m : period - m;
}

// Grows the buffer when needed and never shrinks it, so later blocks reuse it. frameSize counts
// samples per channel, not floats, and stays kFrameSamples even if the buffer is larger.
bool Allocate(std::vector<float>& buffer, int32_t* frameSize, uint32_t channelsPerStream) {
  const size_t need = static_cast<size_t>(channelsPerStream) * kFrameSamples;
  if (buffer.size() < need) {
    try {
      buffer.resize(need);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  *frameSize = kFrameSamples;
  return true;
}

// Feeds samples [from, from + count) of the padded stream into frame:
// D mirrored samples, the block, D more.
void FillFrame(const float* const* ch, uint32_t cps, int64_t n, int64_t d, int64_t from, int count,
               float* frame) {
  auto mirrored = [&](int64_t src, int at, int len) {
    // src, src - 1, ..., src - len + 1, folded when they leave the block.
    if (n == 0) {
      // An empty block has nothing to mirror, so its padding is silence.
      std::fill(frame + at * cps, frame + (at + len) * cps, 0.0f);
    } else if (src < n && src - len + 1 >= 0) {
      if (cps == 2)
        InterleaveStereoReversed(ch[0] + src, ch[1] + src, frame + 2 * at, len);
      else
        for (int i = 0; i < len; ++i) frame[at + i] = ch[0][src - i];
    } else {
      for (int i = 0; i < len; ++i)
        for (uint32_t c = 0; c < cps; ++c) frame[(at + i) * cps + c] = ch[c][Fold(src - i, n)];
    }
  };
  int at = 0;
  while (at < count) {
    const int64_t t = from + at;
    if (t < d) {
      const int len = static_cast<int>(std::min<int64_t>(count - at, d - t));
      // With d = 3 the leading samples are 3, 2, 1, followed by the block's own sample 0, which is
      // not repeated.
      mirrored(d - t, at, len);
      at += len;
    } else if (t < d + n) {
      const int len = static_cast<int>(std::min<int64_t>(count - at, d + n - t));
      const float* src0 = ch[0] + (t - d);
      if (cps == 2)
        InterleaveStereo(src0, ch[1] + (t - d), frame + 2 * at, len);
      else
        std::memcpy(frame + at, src0, static_cast<size_t>(len) * sizeof(float));
      at += len;
    } else {
      const int len = count - at;
      mirrored(n - d - (t - d - n), at, len);
      at += len;
    }
  }
}

}  // namespace

void InterleaveStereo(const float* left, const float* right, float* pairs, int count) {
  for (int i = 0; i < count; ++i) {
    pairs[2 * i] = left[i];
    pairs[2 * i + 1] = right[i];
  }
}

// left and right point at the last sample in time and are read downwards, so count - 1 samples
// must lie before them.
void InterleaveStereoReversed(const float* left, const float* right, float* pairs, int count) {
  for (int i = 0; i < count; ++i) {
    pairs[2 * i] = left[-i];
    pairs[2 * i + 1] = right[-i];
  }
}

void DeinterleaveStereo(const float* pairs, float* left, float* right, int count) {
  if (left)
    for (int i = 0; i < count; ++i) left[i] = pairs[2 * i];
  if (right)
    for (int i = 0; i < count; ++i) right[i] = pairs[2 * i + 1];
}

Olm::Result EncodeBlock(WorkBuffers& buffers, const float* const* channels,
                        uint32_t samplesPerChannel, uint8_t* output, int32_t capacity,
                        uint32_t* size, uint32_t, uint32_t channelCount) {
  // The header's counts are single bytes.
  if (!output || !size || channelCount > 255) return Olm::kResultFailure;
  if (channelCount > 0 && !channels) return Olm::kResultFailure;
  for (uint32_t c = 0; c < channelCount; ++c)
    if (!channels[c]) return Olm::kResultFailure;
  MP3BlockHeader header{};
  std::memcpy(header.tag, "MP3x", 4);
  header.version = kMP3Version;
  header.channelCount = static_cast<uint8_t>(channelCount);
  // Only exactly two channels share a stream: 6 channels become 6 mono streams, and 0 channels
  // give a block that is just the header.
  header.channelsPerStream = channelCount == 2 ? 2 : 1;
  header.streamCount = static_cast<uint8_t>(channelCount / header.channelsPerStream);
  header.bitRate = channelCount == 2 ? kStereoBitRate : kMonoBitRate;
  header.sampleRate = kSampleRate;
  header.samplesPerChannel = samplesPerChannel;

  // Per stream, one second of samples costs bitRate / 8 bytes; the 4096 are allowance on top. The
  // test comes before any write, and EncodeStream is still bound by the real space left.
  const uint64_t estimate = static_cast<uint64_t>(header.bitRate) * header.streamCount *
                                samplesPerChannel / (8ull * kSampleRate) +
                            4096;
  if (capacity < 0 || estimate > static_cast<uint64_t>(capacity)) return Olm::kResultFailure;
  WriteHeader(output, header);
  if (!Allocate(buffers.encoderFrame, &buffers.encoderFrameSize, header.channelsPerStream))
    return Olm::kResultOutOfMemory;

  int32_t offset = kHeaderBytes;
  for (uint32_t k = 0; k < header.streamCount; ++k) {
    int32_t streamSize = 0;
    if (EncodeStream(buffers, channels + k * header.channelsPerStream, samplesPerChannel,
                     output + offset, capacity - offset, &streamSize, header) != Olm::kSuccess)
      return Olm::kResultFailure;
    offset += streamSize;
  }
  // EncodeStream has filled in leadingDrop by now, so the header is written a second time. size is
  // set only on this success path.
  WriteHeader(output, header);
  *size = static_cast<uint32_t>(offset);
  return Olm::kSuccess;
}

// Writes one stream as a 4-byte length and the MP3 data; streamSize counts both. It also sets
// header.leadingDrop, which the caller still has to store.
Olm::Result EncodeStream(WorkBuffers& buffers, const float* const* streamChannels,
                         uint32_t samplesPerChannel, uint8_t* streamStart, int32_t bytesLeft,
                         int32_t* streamSize, MP3BlockHeader& header) {
  const uint32_t cps = header.channelsPerStream;
  if (bytesLeft < 4 || !streamSize || (cps != 1 && cps != 2)) return Olm::kResultFailure;
  if (!Allocate(buffers.encoderFrame, &buffers.encoderFrameSize, cps))
    return Olm::kResultOutOfMemory;
  MP3Kit::EncoderHandle enc = nullptr;
  if (MP3Kit::EncoderOpen(&enc, kSampleRate, header.bitRate, cps, 0, 0) != MP3Kit::kOk)
    return Olm::kResultFailure;
  MP3Kit::EncoderQueryRecord query;
  MP3Kit::EncoderInfoRecord info;
  if (MP3Kit::EncoderConfigure(enc, 16) != MP3Kit::kOk ||
      MP3Kit::EncoderQuery(enc, &query) != MP3Kit::kOk ||
      MP3Kit::EncoderInfo(enc, &info) != MP3Kit::kOk) {
    MP3Kit::EncoderClose(enc);
    return Olm::kResultFailure;
  }
  const int64_t d = info.delay;
  // One d covers the padding fed in front of the block, the other the encoder's own delay. With d
  // = 1000 and 5000 samples, 7000 are fed and 2000 dropped, which leaves the 5000.
  header.leadingDrop = static_cast<uint32_t>(2 * d);

  const int64_t n = samplesPerChannel;
  const int64_t total = n + 2 * d;
  uint8_t* out = streamStart + 4;
  int32_t left = bytesLeft - 4;
  int32_t written = 0;
  float* frame = buffers.encoderFrame.data();
  bool ok = true;
  for (int64_t fed = 0; ok && fed < total;) {
    const int count = static_cast<int>(std::min<int64_t>(buffers.encoderFrameSize, total - fed));
    FillFrame(streamChannels, cps, n, d, fed, count, frame);
    int32_t values = count * static_cast<int32_t>(cps);
    const int32_t all = values;
    // Encode may take part of the frame; values comes back as the count still to be fed, in floats
    // over both channels, so all - values is where to go on.
    while (ok && values > 0) {
      int32_t bytes = 0;
      ok = MP3Kit::Encode(enc, frame + (all - values), &values, out, left, &bytes) == MP3Kit::kOk;
      if (ok) out += bytes, left -= bytes, written += bytes;
    }
    fed += count;
  }
  // Without new input the encoder hands out what it still holds; an empty answer ends the loop,
  // and bytes starts at 1 only to enter it.
  for (int32_t bytes = 1; ok && bytes > 0;) {
    int32_t none = 0;
    bytes = 0;
    ok = MP3Kit::Encode(enc, frame, &none, out, left, &bytes) == MP3Kit::kOk;
    if (ok) out += bytes, left -= bytes, written += bytes;
  }
  MP3Kit::EncoderClose(enc);
  if (!ok) return Olm::kResultFailure;
  WriteLE32(streamStart, static_cast<uint32_t>(written));
  *streamSize = written + 4;
  return Olm::kSuccess;
}

// A caller may ask for fewer channels or samples than the block holds, but not for more. On a
// failure in a later stream the channels of earlier ones are already written.
Olm::Result DecodeBlock(WorkBuffers& buffers, float* const* channels, uint32_t samplesWanted,
                        uint32_t channelsWanted, const uint8_t* payload, int32_t size) {
  MP3BlockHeader header;
  if (ParseHeader(payload, size, &header) != HeaderCheck::kOk) return Olm::kResultFailure;
  const uint32_t cps = header.channelsPerStream;
  if ((cps != 1 && cps != 2) || header.streamCount * cps != header.channelCount)
    return Olm::kResultFailure;
  if (channelsWanted > header.channelCount || samplesWanted > header.samplesPerChannel)
    return Olm::kResultFailure;
  if (channelsWanted > 0 && samplesWanted > 0) {
    if (!channels) return Olm::kResultFailure;
    for (uint32_t c = 0; c < channelsWanted; ++c)
      if (!channels[c]) return Olm::kResultFailure;
  }
  if (!Allocate(buffers.decoderFrame, &buffers.decoderFrameSize, cps))
    return Olm::kResultOutOfMemory;
  int32_t offset = kHeaderBytes;
  for (uint32_t k = 0; k < header.streamCount; ++k) {
    float* outs[2] = {nullptr, nullptr};
    // Channels beyond channelsWanted stay null. For a pair with one channel wanted, the right side
    // is decoded and thrown away.
    for (uint32_t c = 0; c < cps; ++c)
      if (k * cps + c < channelsWanted) outs[c] = channels[k * cps + c];
    int32_t used = 0;
    if (DecodeStream(buffers, outs, samplesWanted, payload + offset, size - offset, &used,
                     header) != Olm::kSuccess)
      return Olm::kResultFailure;
    offset += used;
  }
  return Olm::kSuccess;
}

Olm::Result DecodeStream(WorkBuffers& buffers, float* const* streamChannels, uint32_t samplesWanted,
                         const uint8_t* streamStart, int32_t bytesLeft, int32_t* bytesUsed,
                         const MP3BlockHeader& header) {
  const uint32_t cps = header.channelsPerStream;
  if (!bytesUsed || bytesLeft < 4 || (cps != 1 && cps != 2)) return Olm::kResultFailure;
  const uint32_t stored = ReadLE32(streamStart);
  // bytesLeft is at least 4 here, so the subtraction is not negative, and the unsigned comparison
  // also refuses lengths above the int32_t range.
  if (stored > static_cast<uint32_t>(bytesLeft - 4)) return Olm::kResultFailure;
  // The next stream starts behind this one however much of it the decoder used.
  *bytesUsed = static_cast<int32_t>(stored) + 4;
  bool wanted = false;
  for (uint32_t c = 0; c < cps; ++c) wanted = wanted || streamChannels[c];
  // A stream nobody asked for is stepped over without opening a decoder; bytesUsed is already set.
  if (!wanted || samplesWanted == 0) return Olm::kSuccess;
  if (!Allocate(buffers.decoderFrame, &buffers.decoderFrameSize, cps))
    return Olm::kResultOutOfMemory;

  MP3Kit::DecoderHandle dec = nullptr;
  if (MP3Kit::DecoderOpen(&dec, cps) != MP3Kit::kOk) return Olm::kResultFailure;
  const uint8_t* in = streamStart + 4;
  int32_t left = static_cast<int32_t>(stored);
  MP3Kit::DecoderInfoRecord info;
  if (MP3Kit::DecoderSetInput(dec, in, left) != MP3Kit::kOk ||
      MP3Kit::DecoderInfo(dec, &info) != MP3Kit::kOk) {
    MP3Kit::DecoderClose(dec);
    return Olm::kResultFailure;
  }
  float* frame = buffers.decoderFrame.data();
  uint64_t drop = header.leadingDrop;
  uint32_t w = samplesWanted;
  uint32_t pos = 0;
  bool ok = true;
  // Calls that neither take input nor give output: a decoder that stalls
  // must not hold the caller forever.
  int stalled = 0;
  for (;;) {
    int32_t consumed = 0, decoded = 0;
    const int r =
        MP3Kit::Decode(dec, in, left, &consumed, frame, buffers.decoderFrameSize, &decoded);
    if (r == MP3Kit::kEndOfStream) break;
    // The counts move pointers and sizes below, so they are held to their ranges first.
    if (r != MP3Kit::kOk || consumed < 0 || consumed > left || decoded < 0 ||
        decoded % static_cast<int32_t>(cps) != 0) {
      ok = false;
      break;
    }
    const uint32_t k = static_cast<uint32_t>(decoded) / cps;
    // drop may span several calls: with 1500 to drop and 1152 samples a call, the first is skipped
    // whole and the second loses 348, leaving 804.
    const uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(k, drop));
    drop -= skip;
    const uint32_t take = std::min(k - skip, w);
    if (take > 0) {
      if (cps == 2) {
        DeinterleaveStereo(frame + 2 * skip, streamChannels[0] ? streamChannels[0] + pos : nullptr,
                           streamChannels[1] ? streamChannels[1] + pos : nullptr,
                           static_cast<int>(take));
      } else {
        std::memcpy(streamChannels[0] + pos, frame + skip, take * sizeof(float));
      }
      pos += take;
      w -= take;
    }
    // Any progress resets the count; the 65th idle call in a row gives up.
    stalled = consumed == 0 && decoded == 0 ? stalled + 1 : 0;
    if (stalled > 64) {
      ok = false;
      break;
    }
    in += consumed;
    left -= consumed;
    if (left > 0) continue;
    // True only for the call that took the last input, so the decoder is told of the end once.
    if (consumed > 0 && MP3Kit::DecoderEndOfInput(dec) != MP3Kit::kOk) {
      ok = false;
      break;
    }
    // Reached only once all input is taken, so having enough samples does not end the loop
    // earlier.
    if (w == 0) break;
  }
  MP3Kit::DecoderClose(dec);
  // A stream that ends short leaves the rest of the caller's arrays unwritten.
  return ok && w == 0 ? Olm::kSuccess : Olm::kResultFailure;
}

// info may be null, which leaves just the validity check. The counts are reported as stored.
Olm::Result ReadHeader(const uint8_t* payload, int32_t size, ZelCodec::AudioBlockInfo* info) {
  MP3BlockHeader header;
  if (ParseHeader(payload, size, &header) != HeaderCheck::kOk) return Olm::kResultFailure;
  if (info) {
    info->samplesPerChannel = header.samplesPerChannel;
    info->sampleRate = header.sampleRate;
    info->channelCount = header.channelCount;
  }
  return Olm::kSuccess;
}

// Narrows payload and size to the first stream's MP3 data inside the same memory, without a copy.
// Both stay unchanged on failure, and further streams are not reached.
Olm::Result GetRawStream(uint8_t** payload, int32_t* size) {
  if (!payload || !size) return kResultMP3Size;
  MP3BlockHeader header;
  switch (ParseHeader(*payload, *size, &header)) {
    case HeaderCheck::kSize:
      return kResultMP3Size;
    case HeaderCheck::kTag:
      return kResultMP3Tag;
    case HeaderCheck::kVersion:
      return kResultMP3Version;
    case HeaderCheck::kOk:
      break;
  }
  // A payload without a whole first stream has nothing to hand out.
  if (header.streamCount == 0 || *size < kHeaderBytes + 4) return kResultMP3Size;
  const uint32_t stored = ReadLE32(*payload + kHeaderBytes);
  if (stored > static_cast<uint32_t>(*size - kHeaderBytes - 4)) return kResultMP3Size;
  *payload += kHeaderBytes + 4;
  *size = static_cast<int32_t>(stored);
  return Olm::kSuccess;
}

}  // namespace MP3Codec
