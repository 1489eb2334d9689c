#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "source/AudioMessage.h"
#include "support/AudioSignal.h"
#include "support/TestSupport.h"

namespace {

using moxcore::utility::Guid;
using ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader;
namespace zp = ZelMediaProtocol;

const zeltest::AudioAsset& kStereo = zeltest::kStereoPCMxAsset;

Guid BlockID(uint32_t b) { return Guid(0xB10C0000u + b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }

// Whole PCMx blocks of the stereo asset, made once: the codec is not quick.
const std::vector<uint8_t>& PCMBlock(uint32_t b) {
  static std::vector<std::vector<uint8_t>> blocks = [] {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = 0; i < 4; ++i)
      out.push_back(zeltest::CompressAudioChannels(
          "PCMx", zeltest::AudioSignalBlock(kStereo.rate, 2, kStereo.samples, i), kStereo.rate));
    return out;
  }();
  return blocks.at(b);
}

std::vector<uint8_t> StereoMessage(std::vector<uint32_t> blocks) {
  std::vector<zeltest::AudioMessageBlock> list;
  for (uint32_t b : blocks) list.push_back({b, BlockID(b), PCMBlock(b)});
  return zeltest::MakeAudioMessage(Guid("A0D10000-0000-0000-0000-000000000001"), 2,
                                   zeltest::kAudioBlockSamples, list);
}

// The same payload under a header the test changed.
std::vector<uint8_t> Rewrite(
    const std::vector<uint8_t>& message,
    const std::function<void(ZelMediaAudioBinaryTransferResponseHeader&)>& change) {
  ZelMediaAudioBinaryTransferResponseHeader h;
  uint64_t offset = 0;
  EXPECT_TRUE(
      ZelCluster::ReadAudioBinaryTransferResponseHeader(message.data(), message.size(), offset, h));
  change(h);
  return zp::MakeBinaryTransferMessage(zp::ToSerializerWrappedJSON(h), message.data() + offset,
                                       message.size() - offset);
}

std::vector<const float*> Pointers(const Pk::AudioBuffer& b) {
  std::vector<const float*> out;
  for (uint32_t c = 0; c < b.GetNumChannels(); ++c) out.push_back(b.GetChannel(c));
  return out;
}

// Everything a peer can get wrong in the header refuses the whole message,
// with the fault named; what merely looks odd (a short block) is taken.
TEST(AudioMessageRead, RefusesBlocksThatDoNotFitTheMessageOrTheSource) {
  const std::vector<uint8_t> good = StereoMessage({0, 1});
  const uint32_t payload = static_cast<uint32_t>(PCMBlock(0).size() + PCMBlock(1).size());
  using H = ZelMediaAudioBinaryTransferResponseHeader;
  auto block = [](H& h, size_t i) -> zp::ZelMediaAudioBlockInfo& {
    return h.mPrefetchAudioResponseHeader.mAudioBlocks.at(i);
  };
  struct Case {
    const char* name;
    std::function<void(H&)> change;
    const char* why;  // "" for a message that is taken
  };
  const Case cases[] = {
      {"as sent", [](H&) {}, ""},
      {"a short size", [](H& h) { h.mPrefetchAudioResponseHeader.size = 1000; }, ""},
      {"a block reaching one byte past the payload", [&](H& h) { block(h, 1).size += 1; },
       "lies outside the payload"},
      {"an offset past the payload", [&](H& h) { block(h, 0).offset = payload + 1; },
       "lies outside the payload"},
      {"offset + size wrapping in 32 bits",
       [&](H& h) {
         block(h, 1).offset = 0xFFFFFF00u;
         block(h, 1).size = 0x200u;
       },
       "lies outside the payload"},
      {"size 65537", [](H& h) { h.mPrefetchAudioResponseHeader.size = 65537; },
       "more than a block"},
      {"a wrong channel count", [](H& h) { h.mPrefetchAudioResponseHeader.channels = 6; },
       "the source has 2"},
      {"a block index past the end", [&](H& h) { block(h, 1).block = 4; }, "names block 4 of 4"},
      {"not an audio message",
       [](H& h) { h.mBinaryTransferResponseHeader.mType = zp::kBinaryTransferSessionType_Video; },
       "is not audio"},
  };
  for (const Case& c : cases) {
    zeltest::AssertionCapture assertions;
    const auto message = Rewrite(good, c.change);
    ZelMedia::AudioMessage m;
    std::string why;
    const Olm::Result r = ZelMedia::ReadAudioMessage(message.data(), message.size(), 2, 4, m, why);
    if (*c.why == 0) {
      EXPECT_EQ(r, Olm::kSuccess) << c.name << ": " << why;
      EXPECT_EQ(m.header.mPrefetchAudioResponseHeader.mAudioBlocks.size(), 2u) << c.name;
    } else {
      EXPECT_EQ(r, Olm::kResultFailure) << c.name;
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
      EXPECT_TRUE(m.header.mPrefetchAudioResponseHeader.mAudioBlocks.empty()) << c.name;
    }
    // Only a message of the wrong kind is a fault of ours to report; the rest
    // is the peer's and goes to the trace.
    const bool wrongType = std::string(c.name) == "not an audio message";
    EXPECT_EQ(assertions.CountCondition(
                  "audioBinaryTransferResponseHeader.mBinaryTransferResponseHeader.mType == "
                  "ZelMediaProtocol::kBinaryTransferSessionType_Audio"),
              wrongType ? 1u : 0u)
        << c.name;
    EXPECT_EQ(assertions.Count(), wrongType ? 1u : 0u) << c.name;
  }

  zeltest::AssertionCapture assertions;
  ZelMedia::AudioMessage m;
  std::string why;
  const uint8_t truncated[] = {200, 0, 0, 0, '{'};
  EXPECT_EQ(ZelMedia::ReadAudioMessage(truncated, sizeof truncated, 2, 4, m, why),
            Olm::kResultFailure);
  EXPECT_EQ(assertions.CountCondition("result"), 1u);
}

// A three-block message becomes three messages that each stand alone: each
// reads, names only its block at offset 0, keeps the rest of the header and
// decodes to the same samples as the block did inside the whole.
TEST(AudioMessageSplit, EachBlockBecomesAMessageThatDecodesAlone) {
  const std::vector<uint8_t> whole = StereoMessage({1, 2, 3});
  ZelMedia::AudioMessage m;
  std::string why;
  ASSERT_EQ(ZelMedia::ReadAudioMessage(whole.data(), whole.size(), 2, 4, m, why), 0) << why;
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t b = static_cast<uint32_t>(i + 1);
    const auto single = ZelMedia::MakeSingleBlockAudioMessage(m, whole.data(), i);
    ZelMedia::AudioMessage s;
    ASSERT_EQ(ZelMedia::ReadAudioMessage(single.data(), single.size(), 2, 4, s, why), 0) << why;
    const auto& blocks = s.header.mPrefetchAudioResponseHeader.mAudioBlocks;
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].offset, 0u);
    EXPECT_EQ(blocks[0].block, b);
    EXPECT_EQ(blocks[0].id, BlockID(b));
    EXPECT_EQ(single.size(), s.payloadOffset + PCMBlock(b).size());
    EXPECT_EQ(s.header.mBinaryTransferResponseHeader, m.header.mBinaryTransferResponseHeader);
    // The header text is the bare object, as every record is written.
    EXPECT_EQ(single[4], '{');
    EXPECT_EQ(std::string(single.begin() + 4, single.begin() + s.payloadOffset)
                  .find("SerializerWrappedObject"),
              std::string::npos);

    auto alone = ZelMedia::DecodeAudioBlock(s, single.data(), 0);
    auto inWhole = ZelMedia::DecodeAudioBlock(m, whole.data(), i);
    ASSERT_TRUE(alone && inWhole);
    const auto want = zeltest::AudioSignalBlock(kStereo.rate, 2, kStereo.samples, b);
    EXPECT_EQ(zeltest::CompareAudioExact(want, Pointers(*alone)), "") << "block " << b;
    EXPECT_EQ(zeltest::CompareAudioExact(want, Pointers(*inWhole)), "") << "block " << b;
  }
}

TEST(AudioMessageDecode, AsksTheHeadersCountsAndSkipsWhatNoCodecTakes) {
  // A short "size" decodes only that many samples: the buffer is no larger.
  auto shortMessage = Rewrite(StereoMessage({0}), [](ZelMediaAudioBinaryTransferResponseHeader& h) {
    h.mPrefetchAudioResponseHeader.size = 1000;
  });
  ZelMedia::AudioMessage m;
  std::string why;
  ASSERT_EQ(ZelMedia::ReadAudioMessage(shortMessage.data(), shortMessage.size(), 2, 4, m, why), 0);
  auto b = ZelMedia::DecodeAudioBlock(m, shortMessage.data(), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetNumSamples(), 1000u);
  EXPECT_EQ(b->GetNumChannels(), 2u);
  auto want = zeltest::ExpectedAudio(kStereo, 0, 1000);
  EXPECT_EQ(zeltest::CompareAudioExact(want, Pointers(*b)), "");

  // An unknown tag and bytes that do not decompress both give no block.
  std::vector<uint8_t> unknown = PCMBlock(0);
  unknown[0] = 'Q';
  std::vector<uint8_t> cut(PCMBlock(0).begin(), PCMBlock(0).begin() + 100);
  auto bad = zeltest::MakeAudioMessage(
      Guid(), 2, zeltest::kAudioBlockSamples,
      {{0, BlockID(0), unknown}, {1, BlockID(1), cut}, {2, BlockID(2), PCMBlock(2)}});
  ASSERT_EQ(ZelMedia::ReadAudioMessage(bad.data(), bad.size(), 2, 4, m, why), 0);
  EXPECT_FALSE(ZelMedia::DecodeAudioBlock(m, bad.data(), 0));
  EXPECT_FALSE(ZelMedia::DecodeAudioBlock(m, bad.data(), 1));
  EXPECT_TRUE(ZelMedia::DecodeAudioBlock(m, bad.data(), 2));  // the others are still used
}

// MP3x on six channels comes back time-aligned within the stated ratio.
TEST(AudioMessageDecode, MP3xSurroundKeepsTheSignal) {
  const auto& asset = zeltest::kSurroundMP3xAsset;
  const auto want = zeltest::AudioSignalBlock(asset.rate, 6, asset.samples, 1);
  auto message = zeltest::MakeAudioMessage(
      Guid(), 6, zeltest::kAudioBlockSamples,
      {{1, BlockID(1), zeltest::CompressAudioChannels("MP3x", want, asset.rate)}});
  ZelMedia::AudioMessage m;
  std::string why;
  ASSERT_EQ(ZelMedia::ReadAudioMessage(message.data(), message.size(), 6, 4, m, why), 0) << why;
  auto b = ZelMedia::DecodeAudioBlock(m, message.data(), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(zeltest::CompareAudio(asset, want, Pointers(*b)), "");
  EXPECT_NE(zeltest::CompareAudioExact(want, Pointers(*b)), "");  // lossy after all
}

}  // namespace
