/*
 * Tests how the decoder vets a JXR container before passing it to the coding library. A good
 * payload is encoded, a lambda damages one spot in it, and Decode returns both the result and the
 * trace text, which must name the reason expected. The helpers walk the container as a TIFF-like
 * directory: offsets count from the container's start and each entry has 12 bytes. The last test
 * replays stored payloads through the full video frame codec.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodecResults.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "codec/jxr/JXRCodec.h"
#include "kw/VideoFrame.h"
#include "moxcore/trace/Trace.h"

using namespace JXRCodec;

namespace {

// Offsets stored inside the container are relative to this position, so each has to be shifted by
// it to index the payload.
constexpr size_t kContainer = StreamHeader::kSize;

// Puts the bytes together in little-endian order whatever the host's order is, matching Put32 and
// Put16. None of the three checks bounds.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// Bytes 4 to 7 of the container hold the offset of the first directory.
size_t Ifd(const std::vector<uint8_t>& b) { return kContainer + Get32(b, kContainer + 4); }

// Payload index of the directory entry holding tag.
size_t EntryOf(const std::vector<uint8_t>& b, uint16_t tag) {
  const size_t ifd = Ifd(b);
  const uint16_t n = uint16_t(b[ifd] | b[ifd + 1] << 8);
  for (size_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if ((b[e] | b[e + 1] << 8) == tag) return e;
  }
  ADD_FAILURE() << "no tag " << tag;
  // The failure is already recorded; the directory's start merely gives the caller an index that
  // exists.
  return ifd;
}

size_t ImageAt(const std::vector<uint8_t>& b) {
  return kContainer + Get32(b, EntryOf(b, 0xBCC0) + 8);
}

// Works for packed layouts of four bytes a pixel only, since the other two planes are null. Rows
// have no padding.
std::vector<uint8_t> Encoded(const FormatDescriptor& d, uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t(w) * 4 * h);
  std::mt19937 rng(3);
  for (auto& v : p) v = uint8_t(rng());
  uint8_t* planes[3] = {p.data(), nullptr, nullptr};
  const int32_t strides[3] = {int32_t(w * 4), 0, 0};
  std::vector<uint8_t> out(p.size() * 2 + 4096);
  Codec c;
  EXPECT_EQ(c.Encode(out.data(), int32_t(out.size()), planes, strides, w, h, d, 90), Olm::kSuccess);
  out.resize(Get32(out, 8));
  return out;
}

// Decodes b and gives the result with the refusal's reason from the trace.
Olm::Result Decode(std::vector<uint8_t> b, const FormatDescriptor& d, std::string* trace) {
  // Holds 64 by 64 pixels of four bytes, which is the largest frame these tests may decode.
  std::vector<uint8_t> pixels(64 * 4 * 64);
  uint8_t* planes[3] = {pixels.data(), nullptr, nullptr};
  const int32_t strides[3] = {64 * 4, 0, 0};
  // Cleared on each call so that the reason from an earlier case cannot satisfy the next one.
  trace->clear();
  moxcore::trace::SetSink(
      [&](const std::string&, int, const std::string& line) { *trace += line; });
  moxcore::trace::Configure("JXRCodec=0");
  Codec c;
  const Olm::Result r = c.Decode(b.data(), int32_t(b.size()), planes, strides, 0, 0, d);
  // Tracing is switched off and the sink removed before returning, because the sink refers to the
  // caller's string and would outlive it.
  moxcore::trace::Configure("");
  moxcore::trace::SetSink({});
  return r;
}

using Mutation = std::function<void(std::vector<uint8_t>&)>;
struct Case {
  const char* reason;  // what the refusal names
  Mutation mutate;
};

void ExpectRefused(const std::vector<uint8_t>& good, const FormatDescriptor& d,
                   const std::vector<Case>& cases) {
  std::string trace;
  // The untouched payload must decode first; otherwise a refusal below would prove nothing about
  // the mutation.
  ASSERT_EQ(Decode(good, d, &trace), Olm::kSuccess) << trace;
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.mutate(b);
    EXPECT_EQ(Decode(b, d, &trace), ZelCodec::kJXRResult_CodecCall) << c.reason;
    // The reason may be just the beginning of the traced text, so "directory runs past" also
    // matches a longer message. Checking it shows that the intended check fired and not another
    // one with the same result code.
    EXPECT_NE(trace.find(std::string("Container refused: ") + c.reason), std::string::npos)
        << c.reason << " / " << trace;
  }
}

}  // namespace

TEST(JXRContainer, MalformedDirectoriesAreRefusedBeforeTheLibrary) {
  const FormatDescriptor rgb{};
  const std::vector<uint8_t> good = Encoded(rgb, 64, 48);
  // Makes a mutation that overwrites the value field of one entry. The arguments are captured by
  // copy because the mutation runs after this call has returned.
  auto value = [](uint16_t tag, uint32_t v) {
    return [=](std::vector<uint8_t>& b) { Put32(b, EntryOf(b, tag) + 8, v); };
  };
  // Retagging an entry serves two purposes: 0xBC81 turned into 0xBC80 makes a duplicate, and
  // 0xBCC1 turned into 0xBCC9 takes a required tag away. The pixel format case flips a bit at 20 +
  // 15 = 35 past the stored offset, the last byte of the 16-byte GUID behind the 20-byte header.
  ExpectRefused(
      good, rgb,
      {
          {"no container file header", [](auto& b) { b[kContainer + 1] = 'M'; }},
          {"first directory outside", [](auto& b) { Put32(b, kContainer + 4, 0xFFFFFF00u); }},
          {"directory runs past", [](auto& b) { Put16(b, Ifd(b), 0xFFFF); }},
          {"tag 0xbc80 has unknown type", [](auto& b) { Put16(b, EntryOf(b, 0xBC80) + 2, 13); }},
          {"tag 0xbc80 has no values", [](auto& b) { Put32(b, EntryOf(b, 0xBC80) + 4, 0); }},
          {"tag 0xbc01 values lie outside", value(0xBC01, 0xFFFFFFF0u)},
          {"tag 0xbc02 is no orientation", value(0xBC02, 8)},
          {"tag 0xbc02 is no orientation", value(0xBC02, 0x011008B0u)},
          {"tag 0xbc80 appears twice", [](auto& b) { Put16(b, EntryOf(b, 0xBC81), 0xBC80); }},
          {"tag 0xbcc4 discards more",
           [](auto& b) {
             // The good payload has an entry to spare in 0xBC02, so it is turned into 0xBCC4
             // instead of growing the directory.
             const size_t e = EntryOf(b, 0xBC02);
             Put16(b, e, 0xBCC4);
             Put32(b, e + 8, 4);
           }},
          {"more than one image",
           [](auto& b) {
             // Right after the last entry comes the offset of the next directory, and any nonzero
             // value there announces a second image.
             const size_t ifd = Ifd(b);
             Put32(b, ifd + 2 + 12 * size_t(b[ifd] | b[ifd + 1] << 8), 8);
           }},
          {"a required tag is missing", [](auto& b) { Put16(b, EntryOf(b, 0xBCC1), 0xBCC9); }},
          {"size differs from the header", value(0xBC80, 65)},
          {"pixel format differs", [](auto& b) { b[Get32(b, EntryOf(b, 0xBC01) + 8) + 35] ^= 1; }},
          {"image outside the payload", value(0xBCC1, 0x7FFFFFFF)},
          {"image outside the payload", value(0xBCC0, 0xFFFFFFF0u)},
      });
}

TEST(JXRContainer, CodestreamHeadersThatDisagreeAreRefused) {
  const FormatDescriptor rgb{};
  const std::vector<uint8_t> good = Encoded(rgb, 64, 48);
  // Our encoder writes short headers without tiling or windowing: flags at
  // bytes 8 to 11, sizes at 12 to 15, the plane header at 16.
  auto at = [](size_t offset, uint8_t mask, uint8_t bits) {
    return [=](std::vector<uint8_t>& b) {
      uint8_t& v = b[ImageAt(b) + offset];
      v = uint8_t((v & ~mask) | bits);
    };
  };
  // The codestream stores sizes minus one, high byte first. For 64 by 48 the low bytes are 63 and
  // 47, so writing 64 and 48 claims one column or one row too many.
  ExpectRefused(good, rgb,
                {
                    {"codestream signature missing", at(0, 0xFF, 'X')},
                    {"codestream version 2", at(8, 0xF0, 0x20)},
                    {"reserved overlap mode", at(9, 0x03, 0x03)},
                    {"reserved overlap mode or flag", at(10, 0x08, 0x08)},
                    {"alpha plane inside the codestream", at(10, 0x01, 0x01)},
                    {"windowed codestream", at(10, 0x20, 0x20)},
                    {"codestream output format differs", at(11, 0xF0, 0x30)},
                    {"codestream output format differs", at(11, 0x0F, 0x02)},
                    {"codestream size differs", at(13, 0xFF, 64)},
                    {"codestream size differs", at(15, 0xFF, 48)},
                    {"plane colour format differs", at(16, 0xE0, 0x20)},
                    {"reserved band presence", at(16, 0x0F, 0x04)},
                    {"codestream header truncated",
                     [](auto& b) {
                       // Shortens the recorded byte count to 10, less than the 16 bytes that
                       // precede the plane header, while the bytes themselves stay in place.
                       const size_t e = EntryOf(b, 0xBCC1);
                       Put32(b, e + 8, 10);
                     }},
                });
}

TEST(JXRContainer, AlphaImageIsCheckedLikeTheImage) {
  FormatDescriptor bgra{};
  bgra.alpha = 2;
  const std::vector<uint8_t> good = Encoded(bgra, 32, 32);
  // Entry 0xBCC2 holds the offset of the separate alpha image and 0xBCC3 its byte count. Both
  // exist only because the descriptor asks for alpha.
  auto alphaAt = [](std::vector<uint8_t>& b) {
    return kContainer + Get32(b, EntryOf(b, 0xBCC2) + 8);
  };
  ExpectRefused(good, bgra,
                {
                    {"alpha image: codestream signature missing",
                     [&](auto& b) { b[alphaAt(b) + 2] ^= 0xFF; }},
                    {"alpha image: codestream output format differs",
                     [&](auto& b) { b[alphaAt(b) + 11] = 0x71; }},
                    {"alpha image outside", [](auto& b) { Put32(b, EntryOf(b, 0xBCC2) + 8, ~0u); }},
                    {"alpha offset without byte count",
                     [](auto& b) { Put16(b, EntryOf(b, 0xBCC3), 0xBCCA); }},
                });
}

// Payloads that once crashed the library or leaked its decoder, each behind
// the frame header the fuzz target builds for it.
TEST(JXRContainer, PayloadsThatBrokeTheLibraryFailCleanly) {
  const std::filesystem::path dir =
      std::filesystem::path(ZEL_SOURCE_DIR) / "tests/codec/jxr/crashes";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    // The stream header is 20 bytes, and bytes 12 to 17 are read below.
    ASSERT_GE(data.size(), 20u);
    using H = ZelCodec::CompressedVideoFrameHeader;
    // Width and height come from the stored stream header, so the frame header built around it
    // states the same size.
    const int32_t w = data[12] | data[13] << 8, h = data[14] | data[15] << 8;
    // The field mode is bits 6 to 8 of the format word at byte 16, so it straddles two bytes. With
    // 0x40 and 0x01 it is (1 | 4) & 7 = 5.
    const uint32_t mode = (data[16] >> 6 | data[17] << 2) & 7;
    // Sized exactly, so that a read past the payload leaves the allocation.
    std::vector<uint8_t> buffer(H::kSize + data.size());
    H::Write(buffer.data(), Kw::kPixelFormat_BGRA_4444_8u, {0, 0, w, h}, mode, {}, {},
             moxmediatypes::PixelAspectRatio(1, 1), 0, 0);
    std::memcpy(buffer.data() + H::kSize, data.data(), data.size());
    auto codec = ZelCodec::CreateVideoFrameCodec_JXR();
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    EXPECT_EQ(codec->DecompressVideoFrame(&frame, buffer.data(), uint32_t(buffer.size()), false),
              ZelCodec::kJXRResult_CodecCall);
    ++seen;
  }
  // An empty directory would otherwise let the test pass without decoding anything.
  EXPECT_GT(seen, 0u);
}
