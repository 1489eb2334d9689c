// Frozen streams: small pictures re-encoded must give the stored stream byte
// for byte, and the stored stream must decode to the stored pixel hash, in
// every build and under every SIMD cap. A change of either is a change of the
// format other render nodes read, so it has to be deliberate:
//   ZEL_GOLDEN_WRITE=1 test_codec_dct --gtest_filter='DCTCodecGolden.*'
// rewrites the files, the list and the decode fuzz seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/dct/DCTCodec.h"

namespace DCTCodec {
namespace {

// The directory comes from the source tree, so a rewrite changes the checked-in files and not
// copies in the build directory.
const std::filesystem::path kGolden =
    std::filesystem::path(ZEL_SOURCE_DIR) / "tests/codec/dct/golden";
const std::filesystem::path kSeeds =
    std::filesystem::path(ZEL_SOURCE_DIR) / "fuzz/corpus/DCTDecode";

// RFC 1321, so the list can be checked with any md5 tool as well.
std::string Md5(const std::vector<uint8_t>& data) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::vector<uint8_t> m = data;
  // The length is taken from the unpadded input, as the digest covers the original bit count.
  const uint64_t bits = uint64_t(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then eight length bytes, low byte first.
  // Three input bytes thus fill one block with 52 zeros, while 80 bytes need 39 zeros and fill two
  // blocks. An input of 56 bytes already spills into a second block.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; ++i) m.push_back(uint8_t(bits >> (8 * i)));
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t w[16];
    // Words are assembled byte by byte, low byte first, which gives the same digest whatever the
    // byte order of the machine.
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(m[at + 4 * i]) | uint32_t(m[at + 4 * i + 1]) << 8 |
             uint32_t(m[at + 4 * i + 2]) << 16 | uint32_t(m[at + 4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t t = d;
      d = c;
      c = b;
      uint32_t x = a + f + k[i] + w[g];
      // The rotation amounts lie between 4 and 23, so neither shift reaches 32, which would be
      // undefined.
      b = b + (x << r[i] | x >> (32 - r[i]));
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  // Sixteen bytes make 32 digits plus the terminator. Each snprintf writes two digits and a NUL
  // that the next one overwrites, and the last NUL ends the string.
  char out[33];
  for (int i = 0; i < 16; ++i)
    std::snprintf(out + 2 * i, 3, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

// One row of the table. The single quality value is used for all three quality settings, and comb
// selects the line-inverting content of Picture::Fill.
struct Case {
  const char* name;
  int layout, format, width, height, interlaced, mbaff, quality;
  bool comb;
};

// Sizes off the macroblock grid, every stream format, and the three codings:
// progressive, MBAFF on comb content, and by fields (two rows of each field
// at 40 lines, a short second row at 34).
const Case kCases[] = {
    {"p420_planar_37x35", kLayoutPlanar420, kFormatYUV420, 37, 35, 0, 0, 75, false},
    {"p420_vuya_50x21", kLayoutVUYA, kFormatYUV420, 50, 21, 0, 0, 90, false},
    {"p422_45x27", kLayoutPacked422, kFormatYUV422, 45, 27, 0, 0, 80, false},
    {"p444_33x20", kLayoutVUYA, kFormatYUV444, 33, 20, 0, 0, 85, false},
    {"p4420_50x18", kLayoutVUYA, kFormatYUV4420, 50, 18, 0, 0, 70, false},
    {"mbaff422_40x34", kLayoutPacked422, kFormatYUV422, 40, 34, 1, 1, 80, true},
    {"mbaff4420_41x37", kLayoutVUYA, kFormatYUV4420, 41, 37, 2, 1, 90, true},
    {"field422_40x40", kLayoutPacked422, kFormatYUV422, 40, 40, 1, 0, 80, true},
    {"field420_40x34", kLayoutPlanar420, kFormatYUV420, 40, 34, 1, 0, 60, true},
    {"field444_40x34", kLayoutVUYA, kFormatYUV444, 40, 34, 2, 0, 95, true},
};

// A tightly packed picture in one of the engine's layouts.
struct Picture {
  int layout, width, height;
  int32_t pitch[3] = {0, 0, 0};
  int lines[3] = {0, 0, 0};
  std::vector<uint8_t> bytes;
  size_t start[3] = {0, 0, 0};

  // Odd sizes round up: a planar 37x35 picture has a 37x35 luma plane and two 19x18 chroma planes,
  // 1979 bytes in all. Packed 4:2:2 stores two pixels in four bytes, so a width of 45 gives a
  // pitch of 92.
  Picture(int layout_, int width_, int height_) : layout(layout_), width(width_), height(height_) {
    const int planes = layout == kLayoutPlanar420 ? 3 : 1;
    size_t total = 0;
    for (int p = 0; p < planes; ++p) {
      pitch[p] = layout == kLayoutPlanar420   ? (p ? (width + 1) / 2 : width)
                 : layout == kLayoutPacked422 ? 4 * ((width + 1) / 2)
                                              : 4 * width;
      lines[p] = p ? (height + 1) / 2 : height;
      start[p] = total;
      total += size_t(pitch[p]) * size_t(lines[p]);
    }
    // The zero fill makes decoded output repeatable even for bytes that a decode might leave
    // alone.
    bytes.assign(total, 0);
  }
  // The pointers lead into the bytes vector, so they must be fetched again after it is reassigned
  // or resized. Planes that the layout lacks get null and pitch 0.
  void Planes(uint8_t* planes[3], int32_t pitches[3]) {
    for (int p = 0; p < 3; ++p) {
      planes[p] = pitch[p] ? bytes.data() + start[p] : nullptr;
      pitches[p] = pitch[p];
    }
  }
  // Gradients, an edge and hashed detail; the comb inverts every other line,
  // as two fields caught at different moments do.
  void Fill(bool comb) {
    // A pitch of 0 marks the end of the planes. Here x counts bytes, so in packed layouts x % 4
    // picks the channel within a four-byte group.
    for (int p = 0; p < 3 && pitch[p]; ++p)
      for (int y = 0; y < lines[p]; ++y)
        for (int x = 0; x < pitch[p]; ++x) {
          int ch = layout == kLayoutPlanar420 ? p : x % 4;
          // The unsigned factors make the multiplications wrap in a defined way, so the pattern is
          // the same in every build.
          uint32_t hash = uint32_t(x * 73856093u ^ y * 19349663u ^ (ch + 1) * 83492791u);
          // The sum lies between 40 and 211, or up to 246 with the edge added; inversion turns
          // that into 9 to 215.
          int v = 40 + (x * 5 + y * 3 + ch * 40) % 150 + int(hash % 23);
          if (x > pitch[p] / 2) v += 35;
          if (comb && (y & 1)) v = 255 - v;
          bytes[start[p] + size_t(y) * size_t(pitch[p]) + size_t(x)] = uint8_t(v < 0     ? 0
                                                                               : v > 255 ? 255
                                                                                         : v);
        }
  }
};

// A file that cannot be opened gives an empty vector, which the callers catch with their size
// checks.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs the whole encoder sequence on one thread and trims the stream to its real length. Any
// status other than success or the end of the segments is returned as it is.
Olm::Result Encode(Picture& pic, const Case& c, std::vector<uint8_t>* stream) {
  Codec codec;
  int32_t threads = 1;
  Olm::Result r = codec.InitializeEncoder(&threads, nullptr);
  if (r != Olm::kSuccess) return r;
  codec.SetEncoderQuality(c.quality, c.quality, c.quality);
  // The buffer is generous, four times the picture plus 4096 bytes, so that even tiny pictures
  // have room for headers and tables of segments.
  stream->assign(size_t(pic.bytes.size()) * 4 + 4096, 0);
  uint8_t* planes[3];
  int32_t pitches[3];
  pic.Planes(planes, pitches);
  r = codec.EncodeStart(c.layout, planes, pitches, c.width, c.height, stream->data(),
                        int32_t(stream->size()), c.format, c.interlaced, c.mbaff);
  while (r == Olm::kSuccess) r = codec.EncodeSegment(0);
  // Running out of segments is the normal way out of the loop; kSuccess means that another segment
  // may follow.
  if (r != kStatusNoSegmentLeft) return r;
  if ((r = codec.FinishEncode()) != Olm::kSuccess) return r;
  HeaderInfo info;
  if ((r = Codec::GetHeaderInfo(&info, stream->data(), kStreamHeaderSize)) != Olm::kSuccess)
    return r;
  // The length comes from the header, read after FinishEncode has succeeded. Without the trim the
  // unused tail of the buffer would enter the MD5 and the stored file.
  stream->resize(size_t(info.totalSize));
  return Olm::kSuccess;
}

// The full stream is handed over at once, and the picture must already have the size and layout of
// the case. Row boundaries are smoothed after the last segment, so the pixel hash covers that step
// too.
Olm::Result Decode(const std::vector<uint8_t>& stream, const Case& c, Picture* out) {
  Codec codec;
  int32_t threads = 1;
  Olm::Result r = codec.InitializeDecoder(&threads);
  if (r != Olm::kSuccess) return r;
  uint8_t* planes[3];
  int32_t pitches[3];
  out->Planes(planes, pitches);
  r = codec.DecodeStart(stream.data(), int32_t(stream.size()), c.layout, planes, pitches, c.width,
                        c.height, false);
  while (r == Olm::kSuccess) r = codec.DecodeSegment(0);
  if (r != kStatusNoSegmentLeft) return r;
  return codec.SmoothRowBoundaries();
}

// Lines with fewer than three words are dropped and a repeated name replaces the earlier entry.
// Either makes the map smaller than the case table, which the test notices by comparing counts.
std::map<std::string, std::pair<std::string, std::string>> ReadList() {
  std::map<std::string, std::pair<std::string, std::string>> list;
  std::ifstream in(kGolden / "golden.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, stream, pixels;
    if (words >> name >> stream >> pixels) list[name] = {stream, pixels};
  }
  return list;
}

// Returns void because the ASSERT macros need that. A failed one leaves the list ending at the
// case before it.
void WriteGolden() {
  std::filesystem::create_directories(kGolden);
  std::ofstream list(kGolden / "golden.txt");
  list << "# name, MD5 of <name>.dctx, MD5 of its decoded pixels (the source's layout, tight "
          "rows)\n";
  for (const Case& c : kCases) {
    Picture src(c.layout, c.width, c.height);
    src.Fill(c.comb);
    std::vector<uint8_t> stream;
    ASSERT_EQ(Olm::kSuccess, Encode(src, c, &stream)) << c.name;
    Picture out(c.layout, c.width, c.height);
    ASSERT_EQ(Olm::kSuccess, Decode(stream, c, &out)) << c.name;
    // The source pixels are stored as well, so later runs encode these bytes and do not depend on
    // Fill giving the same picture again.
    WriteFile(kGolden / (std::string(c.name) + ".yuv"), src.bytes);
    WriteFile(kGolden / (std::string(c.name) + ".dctx"), stream);
    list << c.name << " " << Md5(stream) << " " << Md5(out.bytes) << "\n";
    // Fuzz seeds: the first byte picks the layout (3 for VUYA) and, in bits
    // 3..6, one of the chunk sizes the stream is fed in (bit 2 is not read).
    const uint8_t layoutBits = c.layout == kLayoutVUYA ? 3 : uint8_t(c.layout);
    // Bit 2 serves here to tell the two file names apart, which requires the layout bits to stay
    // below 4. For VUYA the control bytes are 3 and 47.
    for (uint8_t control : {layoutBits, uint8_t(layoutBits | 4 | 5 << 3)}) {
      std::vector<uint8_t> seed{control};
      seed.insert(seed.end(), stream.begin(), stream.end());
      WriteFile(kSeeds / ("golden_" + std::string(c.name) + (control & 4 ? "_partial" : "")), seed);
    }
  }
}

TEST(DCTCodecGolden, Md5Reference) {
  // RFC 1321 test suite values.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5({}));
  const std::string abc = "abc";
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5({abc.begin(), abc.end()}));
  // These 80 digits take two blocks, so the chaining from one block to the next is covered as
  // well.
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a", Md5({digits.begin(), digits.end()}));
}

TEST(DCTCodecGolden, StreamsAndPixelsAreFrozen) {
  // Rewriting comes before reading, so the same run then checks the new files.
  if (std::getenv("ZEL_GOLDEN_WRITE")) WriteGolden();
  const auto list = ReadList();
  ASSERT_EQ(std::size(kCases), list.size()) << "golden.txt and the case table disagree";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This has to precede list.at(), which would throw for a name that is not listed.
    ASSERT_TRUE(list.count(c.name));
    const auto& [streamMd5, pixelsMd5] = list.at(c.name);
    Picture src(c.layout, c.width, c.height);
    const std::vector<uint8_t> raw = ReadFile(kGolden / (std::string(c.name) + ".yuv"));
    ASSERT_EQ(src.bytes.size(), raw.size());
    src.bytes = raw;
    const std::vector<uint8_t> golden = ReadFile(kGolden / (std::string(c.name) + ".dctx"));
    // Comparing the stored file with the list first separates a damaged or half-updated file from
    // a change in the codec.
    ASSERT_EQ(streamMd5, Md5(golden)) << "the stored stream is not the listed one";

    std::vector<uint8_t> stream;
    ASSERT_EQ(Olm::kSuccess, Encode(src, c, &stream));
    EXPECT_EQ(streamMd5, Md5(stream));
    EXPECT_EQ(golden.size(), stream.size());

    Picture out(c.layout, c.width, c.height);
    // The stored stream is decoded, not the one just encoded, so a change in the encoder cannot
    // hide or cause a decoder failure.
    ASSERT_EQ(Olm::kSuccess, Decode(golden, c, &out));
    EXPECT_EQ(pixelsMd5, Md5(out.bytes));
  }
}

}  // namespace
}  // namespace DCTCodec
