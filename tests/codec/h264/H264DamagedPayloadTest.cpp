// Streams as render nodes and the disk cache hand them over: the bytes end
// where the payload ends, with nothing readable after them. Every input that
// once crashed the decoder is replayed here and must answer an error, again
// and again, without spoiling the decodes that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "support/GuardedBytes.h"

using MainConceptH264Codec::Codec;
using namespace h264test;

namespace {

using zeltest::GuardedBytes;

struct Outcome {
  Olm::Result start = 0;
  Olm::Result last = 0;  // the answer that ended the decode
  std::vector<Frame420> frames;
};

// Frames of the payload until the decoder answers an error or `limit` came.
Outcome DecodeGuarded(const GuardedBytes& payload, uint32_t width, uint32_t height,
                      uint32_t limit) {
  Outcome out;
  Codec codec;
  out.start = codec.DecodeStart(payload.Data(), payload.Size());
  if (out.start != 0) return out;
  for (uint32_t i = 0; i < limit; ++i) {
    Frame420 f(width, height);
    out.last = codec.DecodeFrame420(f.Pointers(), f.strides, width, height);
    if (out.last != 0) break;
    out.frames.push_back(std::move(f));
  }
  codec.DecodeFinish();
  return out;
}

// The payload the H.264 fuzz target makes of its input: a 64 x 64 header and
// the input bytes as the stream.
std::vector<uint8_t> AsFuzzPayload(const std::vector<uint8_t>& stream) {
  H264EncoderSettings s;
  s.width = 64;
  s.height = 64;
  s.gopSize = 15;
  std::vector<uint8_t> payload(H264Payload::kHeaderSize + stream.size());
  H264Payload::WriteHeader(payload.data(), s);
  const uint32_t size = static_cast<uint32_t>(stream.size());
  std::memcpy(payload.data() + 8, &size, 4);
  std::copy(stream.begin(), stream.end(), payload.begin() + H264Payload::kHeaderSize);
  return payload;
}

std::vector<std::filesystem::path> KnownCrashes() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir =
      std::filesystem::path(ZEL_SOURCE_DIR) / "fuzz" / "known-crashes" / "H264Payload";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

EncodeResult EncodeSmallGOP(uint32_t frames) {
  std::vector<Frame420> pictures;
  for (uint32_t i = 0; i < frames; ++i) pictures.push_back(MakeTestFrame(64, 64, int(i)));
  EncodeResult e = Encode(MakeSettings(64, 64, 25, int32_t(frames), 0, 70), pictures, false);
  e.payload.resize(e.size);
  return e;
}

TEST(H264DamagedPayload, StreamEndingAtThePayloadsEndDecodesWhole) {
  SetDecoderThreads(1);
  EncodeResult e = EncodeSmallGOP(8);
  ASSERT_EQ(e.start, 0);
  ASSERT_GT(e.size, H264Payload::kHeaderSize);
  Olm::Result failure;
  std::vector<Frame420> expected = Decode(e.payload, 8, &failure);
  ASSERT_EQ(failure, 0);

  GuardedBytes guarded(e.payload);
  ASSERT_NE(guarded.Data(), nullptr);
  Outcome o = DecodeGuarded(guarded, 64, 64, 9);
  ASSERT_EQ(o.start, 0);
  ASSERT_EQ(o.frames.size(), 8u);
  EXPECT_EQ(o.last, Olm::kResultFailure);  // the ninth: nothing left
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(SamePixels(expected[i], o.frames[i])) << "frame " << i;
}

TEST(H264DamagedPayload, KnownCrashesAnswerAnErrorEveryTime) {
  SetDecoderThreads(1);
  const auto files = KnownCrashes();
  ASSERT_FALSE(files.empty());
  EncodeResult valid = EncodeSmallGOP(4);
  ASSERT_EQ(valid.start, 0);
  GuardedBytes validGuarded(valid.payload);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    GuardedBytes guarded(AsFuzzPayload(ReadFile(file)));
    ASSERT_NE(guarded.Data(), nullptr);
    for (int run = 0; run < 20; ++run) {
      TraceCapture traces;
      // At most one picture a frame call: the loop ends on the decoder's own answer.
      Outcome o = DecodeGuarded(guarded, 64, 64, 64);
      ASSERT_EQ(o.start, 0) << "run " << run;
      EXPECT_TRUE(o.last == Olm::kResultFailure || o.last == H264Payload::kResultResolutionChange)
          << "run " << run << " ended with " << o.last;
      EXPECT_TRUE(traces.Contains("Codec::DecodeFrame420() ")) << "run " << run;
      // A damaged stream leaves nothing behind for the next one.
      Outcome next = DecodeGuarded(validGuarded, 64, 64, 4);
      EXPECT_EQ(next.frames.size(), 4u) << "run " << run;
    }
  }
}

}  // namespace
