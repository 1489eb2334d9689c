// A frame decoded while its bytes arrive must end as the same frame decoded
// from the whole buffer: accepted exactly when the whole buffer is, with the
// same pixels. The damaged streams below are the frozen streams with their
// stated total size (or their segments) spoiled the ways a peer can spoil them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec/dct/DCTCodec.h"

namespace DCTCodec {
namespace {

const std::filesystem::path kGolden =
    std::filesystem::path(ZEL_SOURCE_DIR) / "tests/codec/dct/golden";

// Names a frozen stream and the layout to decode it into. The layout is kept here because the
// helper takes only the picture size from the header.
struct Stream {
  const char* name;
  int layout;
};

const Stream kStreams[] = {
    {"p420_planar_37x35", kLayoutPlanar420},
    {"p420_vuya_50x21", kLayoutVUYA},
    {"p422_45x27", kLayoutPacked422},
    {"p444_33x20", kLayoutVUYA},
    {"p4420_50x18", kLayoutVUYA},
    {"mbaff422_40x34", kLayoutPacked422},
    {"mbaff4420_41x37", kLayoutVUYA},
    {"field422_40x40", kLayoutPacked422},
    {"field420_40x34", kLayoutPlanar420},
    {"field444_40x34", kLayoutVUYA},
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value in the machine's byte order. Offset 8, used below, holds the stated total size.
void PutU32(std::vector<uint8_t>& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

// Any result other than kSuccess counts as a refusal, including a status that still waits for
// bytes.
struct Decoded {
  Olm::Result result = 0;
  std::vector<uint8_t> pixels;
};

// Decodes as the frame codec does; `chunk` 0 hands over the whole buffer at
// once, otherwise the bytes arrive `chunk` at a time after the stream header.
Decoded DecodeFed(const std::vector<uint8_t>& stream, int layout, size_t chunk) {
  // Width and height are read straight from the header, low byte first, so the stream must hold at
  // least 16 bytes; the size check in the test sees to that.
  const int width = stream[12] | stream[13] << 8, height = stream[14] | stream[15] << 8;
  int32_t pitches[3] = {layout == kLayoutPlanar420   ? width
                        : layout == kLayoutPacked422 ? 4 * ((width + 1) / 2)
                                                     : 4 * width,
                        0, 0};
  if (layout == kLayoutPlanar420) pitches[1] = pitches[2] = (width + 1) / 2;
  const size_t luma = size_t(pitches[0]) * size_t(height);
  // Packed layouts leave the chroma pitch at 0, which makes this 0 and keeps the two chroma
  // pointers null.
  const size_t chroma = size_t(pitches[1]) * size_t((height + 1) / 2);
  Decoded out;
  // Bytes no row writes keep a mark, so that a row written by one feed only shows.
  out.pixels.assign(luma + 2 * chroma, 0x5A);
  uint8_t* planes[3] = {out.pixels.data(), nullptr, nullptr};
  if (chroma) {
    planes[1] = out.pixels.data() + luma;
    planes[2] = planes[1] + chroma;
  }
  std::vector<uint8_t> buf = stream;
  Codec codec;
  int32_t threads = 1;
  EXPECT_EQ(Olm::kSuccess, codec.InitializeDecoder(&threads));
  const bool partial = chunk != 0;
  // The first feed covers at least the stream header, so with chunks of 1 the single-byte steps
  // begin after it.
  size_t have =
      partial ? std::min(buf.size(), std::max<size_t>(kStreamHeaderSize, chunk)) : buf.size();
  Olm::Result r =
      codec.DecodeStart(buf.data(), int32_t(have), layout, planes, pitches, width, height, partial);
  // Each turn decodes the segments that have arrived and then announces more bytes. The result of
  // DecodeStart or DecodeUpdateBitstream steers the loop: kSuccess means no more input is awaited,
  // another succeeding status asks for more.
  while (Olm::ResultSucceeded(r)) {
    Olm::Result d;
    while ((d = codec.DecodeSegment(0)) == Olm::kSuccess) {
    }
    if (d != kStatusNoSegmentLeft) {
      r = d;
      break;
    }
    // When the bytes run out first, r keeps its waiting status. That is how a total one byte past
    // the buffer ends as a refusal.
    if (r == Olm::kSuccess || have == buf.size()) break;
    have = std::min(buf.size(), have + chunk);
    r = codec.DecodeUpdateBitstream(int32_t(have), nullptr);
  }
  // Smoothing works across rows, so it is left until the whole frame has been accepted.
  if (r == Olm::kSuccess) {
    EXPECT_EQ(Olm::kSuccess, codec.SmoothRowBoundaries());
  }
  out.result = r;
  return out;
}

// A segment is eight fixed bytes, an optional field map and three parts whose 16-bit lengths sit
// at offsets 2, 4 and 6. Byte 19 of the stream header turns the map on; a width of 40 has 3
// macroblocks, so 12 bits and 2 bytes.
uint32_t SegmentLength(const std::vector<uint8_t>& s, size_t at) {
  const int width = s[12] | s[13] << 8;
  const uint32_t map = s[19] ? uint32_t(((width + 15) / 16 * 4 + 7) / 8) : 0;
  return 8 + map + uint32_t(s[at + 2] | s[at + 3] << 8) + uint32_t(s[at + 4] | s[at + 5] << 8) +
         uint32_t(s[at + 6] | s[at + 7] << 8);
}

TEST(DCTCodecPartialFeed, DamagedStreamsEndAsTheWholeBufferDoes) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    bool accepted;
  };
  // Each entry edits a fresh copy of a frozen stream and states whether a decode must accept it.
  // Totals of 0 or below the real segments are accepted, while a total beyond the available bytes
  // is not.
  const Damage damages[] = {
      {"intact", [](auto&) {}, true},
      {"total 0, as while the stream is produced", [](auto& s) { PutU32(s, 8, 0); }, true},
      {"total below the segments", [](auto& s) { PutU32(s, 8, 24); }, true},
      {"total 0x7FFFFFFF", [](auto& s) { PutU32(s, 8, 0x7FFFFFFF); }, false},
      {"total 0xFFFFFFFF", [](auto& s) { PutU32(s, 8, 0xFFFFFFFF); }, false},
      {"total 0x10000", [](auto& s) { PutU32(s, 8, 0x10000); }, false},
      {"total one byte past the buffer", [](auto& s) { PutU32(s, 8, uint32_t(s.size() + 1)); },
       false},
      {"total with a flipped high bit", [](auto& s) { s[11] ^= 0x01; }, false},
      // The last segment's bytes all arrive before the stated total does.
      {"trailing bytes the total counts",
       [](auto& s) {
         // The stream grows first, because the new total is taken from its size.
         s.resize(s.size() + 300, 0xEE);
         PutU32(s, 8, uint32_t(s.size()));
       },
       true},
      {"trailing bytes the total does not count", [](auto& s) { s.resize(s.size() + 300, 0xEE); },
       true},
      {"last segment cut short", [](auto& s) { s.resize(s.size() - 3); }, false},
      {"second segment repeats the first's row",
       [](auto& s) {
         // The first two bytes of a segment hold its row number. The shortest frozen picture has
         // 18 lines and so two rows, which means a second segment exists in each stream.
         const size_t second = kStreamHeaderSize + SegmentLength(s, kStreamHeaderSize);
         s[second] = s[kStreamHeaderSize];
         s[second + 1] = s[kStreamHeaderSize + 1];
       },
       false},
      {"garbage in the first segment's data",
       [](auto& s) {
         // The segment's length minus 6 lands on its last six bytes, so the lengths at its start
         // stay intact and the data itself is what fails.
         const size_t data = kStreamHeaderSize + SegmentLength(s, kStreamHeaderSize) - 6;
         std::memset(&s[data], 0xFF, 6);
       },
       false},
  };
  for (const Stream& st : kStreams) {
    const std::vector<uint8_t> golden = ReadFile(kGolden / (std::string(st.name) + ".dctx"));
    // A file that could not be read is empty and stops here, before the header bytes are indexed.
    ASSERT_GT(golden.size(), 64u) << st.name;
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(st.name) + ": " + d.name);
      std::vector<uint8_t> s = golden;
      d.apply(s);
      const Decoded whole = DecodeFed(s, st.layout, 0);
      EXPECT_EQ(d.accepted, whole.result == Olm::kSuccess) << std::hex << whole.result;
      // Single bytes stop at every possible position after the header, while 37 and 509 let feeds
      // end in the middle of headers and data at uneven places.
      for (size_t chunk : {size_t(1), size_t(37), size_t(509)}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        const Decoded fed = DecodeFed(s, st.layout, chunk);
        ASSERT_EQ(d.accepted, fed.result == Olm::kSuccess) << std::hex << fed.result;
        if (d.accepted) {
          // Pixels are compared for accepted streams; for refused ones the outcome alone has to
          // agree. The comparison covers the 0x5A marks too, so a row written by one of the two
          // decodes shows up.
          EXPECT_TRUE(fed.pixels == whole.pixels);
        }
      }
    }
  }
}

}  // namespace
}  // namespace DCTCodec
