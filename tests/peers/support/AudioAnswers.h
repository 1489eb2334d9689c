#pragma once
// What the render-node simulator sends for a PrefetchAudio request: the
// catalogued asset's signal (tests/support/AudioSignal.h), every block a full
// 65536 samples padded with silence past the asset's end, in the asset's codec,
// as type-14 messages; and the ways a script makes those answers wrong.
//
// Faults: "perblock" (one message per block), "mp3" (MP3x whatever the
// catalog says), "unknowntag" (the first block's bytes start with an unknown
// tag), "outside" (the first block reaches past the payload), "wrap" (its
// offset + size wraps in 32 bits), "size65537" (the header's sample count),
// "channels" (one channel more than asked), "blockpastend" (a block index far
// past the asset), "shortsize" (the header says 1000 samples per block).
#include <cstdint>
#include <string>
#include <vector>

#include "../../support/AudioSignal.h"
#include "AssetCatalog.h"
#include "RenderAnswers.h"
#include "cluster/BinaryTransferHeaders.h"
#include "cluster/RenderRequests.h"
#include "moxcore/trace/Trace.h"

namespace zeltest {

inline constexpr uint32_t kShortAudioBlockSamples = 1000;

// The messages answering r; empty when the request is not one the node
// takes (a "samplesPerBuffer" other than a block for every channel) or the
// coding failed.
inline std::vector<std::vector<uint8_t>> AudioAnswers(const zp::ZelMediaPrefetchAudioRequest& r,
                                                      const CatalogAsset& asset,
                                                      const std::string& fault) {
  const uint32_t channels = static_cast<uint32_t>(r.channelLayout.size());
  if (channels == 0 || channels != asset.audioChannels ||
      r.samplesPerBuffer != kAudioBlockSamples * channels) {
    MOX_TRACE("RenderNodeSimulator", 5,
              "PrefetchAudio refused: " << channels << " channels, samplesPerBuffer "
                                        << r.samplesPerBuffer << ", the asset has "
                                        << asset.audioChannels << " channels");
    return {};
  }
  const std::string codec = fault == "mp3" ? "MP3x" : asset.audioCodec;

  zp::ZelMediaAudioBinaryTransferResponseHeader h;
  auto& common = h.mBinaryTransferResponseHeader;
  common.id = r.id;
  common.mType = zp::kBinaryTransferSessionType_Audio;
  common.qos = AcceptedReport(r.id, r.source, zp::ZelMediaQualityOfService::kTypeAudio);
  auto& audio = h.mPrefetchAudioResponseHeader;
  audio.channels = fault == "channels" ? channels + 1 : channels;
  audio.size = fault == "size65537"   ? kAudioBlockSamples + 1
               : fault == "shortsize" ? kShortAudioBlockSamples
                                      : kAudioBlockSamples;

  struct Coded {
    zp::ZelMediaAudioBlockInfo info;
    std::vector<uint8_t> bytes;
  };
  std::vector<Coded> coded;
  for (const auto& [index, block] : r.blockMap) {
    Coded c;
    c.bytes = CompressAudioChannels(
        codec, AudioSignalBlock(asset.audioSampleRate, channels, asset.AudioSamples(), index),
        asset.audioSampleRate);
    if (c.bytes.empty()) {
      MOX_TRACE("RenderNodeSimulator", 5, codec << " compression failed for block " << index);
      return {};
    }
    c.info = {0, static_cast<uint32_t>(c.bytes.size()), index, block.id};
    coded.push_back(std::move(c));
  }
  if (coded.empty()) return {};
  if (fault == "unknowntag") std::copy_n("XXXX", 4, coded.front().bytes.begin());
  if (fault == "blockpastend") coded.front().info.block = 100000;

  auto message = [&](size_t first, size_t end) {
    zp::ZelMediaAudioBinaryTransferResponseHeader m = h;
    std::vector<uint8_t> payload;
    for (size_t i = first; i < end; ++i) {
      zp::ZelMediaAudioBlockInfo info = coded[i].info;
      info.offset = static_cast<uint32_t>(payload.size());
      payload.insert(payload.end(), coded[i].bytes.begin(), coded[i].bytes.end());
      m.mPrefetchAudioResponseHeader.mAudioBlocks.push_back(info);
    }
    auto& firstBlock = m.mPrefetchAudioResponseHeader.mAudioBlocks.front();
    if (fault == "outside") firstBlock.size = static_cast<uint32_t>(payload.size()) + 1;
    if (fault == "wrap") {
      firstBlock.offset = 0xFFFFFF00u;
      firstBlock.size = 0x200u;
    }
    m.mBinaryTransferResponseHeader.payload = static_cast<uint32_t>(payload.size());
    return zp::MakeBinaryTransferMessage(zp::ToSerializerWrappedJSON(m), payload.data(),
                                         payload.size());
  };
  std::vector<std::vector<uint8_t>> out;
  if (fault == "perblock")
    for (size_t i = 0; i < coded.size(); ++i) out.push_back(message(i, i + 1));
  else
    out.push_back(message(0, coded.size()));
  return out;
}

}  // namespace zeltest
