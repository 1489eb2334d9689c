// The Huffman layer on real DCTx streams, against the JPEG library: every
// component chain of every segment is one baseline scan whose components are
// the chain's DC predictors (2x1 where two blocks of a macroblock share one).
// The library must read exactly the coefficients our decoder reads, and code
// them into exactly the segment's bytes.
#include <gtest/gtest.h>
#include <setjmp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JpegOracleSupport.h"
#include "codec/dct/DCTCodec.h"
#include "ipp/IppHuffman.h"
#include "ipp/IppJpegTables.h"
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

using JpegOracle::Block;
using JpegOracle::ErrorManager;
using JpegOracle::SilentErrors;

// A chain's scan: per JPEG component its DC predictor and its blocks per macroblock.
struct ChainLayout {
  std::vector<int> predictor, blocks;
  int table = 0;
};

// Neighbouring blocks with the same predictor merge into one JPEG component: predictors 0, 0, 1
// give predictor {0, 1} and blocks {2, 1}. A component that the format does not have gives empty
// lists, which CheckStream skips.
ChainLayout LayoutOf(int format, int component) {
  int count = 0;
  const DCTCodec::BlockEntry* t = DCTCodec::BlockTable(format, &count);
  ChainLayout l;
  l.table = component == 2 ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    if (t[i].component != component) continue;
    if (l.predictor.empty() || l.predictor.back() != t[i].predictor) {
      l.predictor.push_back(t[i].predictor);
      l.blocks.push_back(0);
    }
    ++l.blocks.back();
  }
  return l;
}

// One row of macroblocks as a JPEG file of 8 lines.
std::vector<uint8_t> WriteScan(const ChainLayout& l, int mbs,
                               const std::vector<std::vector<Block>>& comps) {
  jpeg_compress_struct c{};
  ErrorManager err{};
  c.err = SilentErrors(&err);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Library errors jump back to here, where the compressor and its output buffer are released. The
  // caller then gets an empty vector.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  const int n = int(l.predictor.size());
  int maxh = 1;
  for (int b : l.blocks) maxh = std::max(maxh, b);
  // The widest component has maxh blocks per macroblock, so a macroblock is 8 * maxh samples wide.
  // With blocks {2, 1} and 120 macroblocks the width is 1920, and the components hold 240 and 120
  // blocks.
  c.image_width = JDIMENSION(8 * maxh * mbs);
  c.image_height = 8;
  c.input_components = n;
  c.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  // This call fills comp_info with defaults, so the sampling factors and table numbers below must
  // be set after it.
  jpeg_set_colorspace(&c, JCS_UNKNOWN);
  // With optimisation on, the library would build Huffman tables from the data, and its bytes
  // could not be compared with those of the standard tables.
  c.optimize_coding = FALSE;
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  // The coefficients are passed in already quantized and are not divided again. The table of ones
  // is there because the file needs one.
  unsigned int ones[64];
  for (auto& o : ones) o = 1;
  jpeg_add_quant_table(&c, 0, ones, 100, TRUE);
  jvirt_barray_ptr arrays[4];
  for (int i = 0; i < n; ++i) {
    c.comp_info[i].h_samp_factor = l.blocks[size_t(i)];
    c.comp_info[i].v_samp_factor = 1;
    c.comp_info[i].quant_tbl_no = 0;
    c.comp_info[i].dc_tbl_no = l.table;
    c.comp_info[i].ac_tbl_no = l.table;
    // Arrays are requested first, then realized together, and only then can they be accessed. Each
    // has one row of blocks, zeroed in advance, so blocks that comps leaves out stay zero.
    arrays[i] = c.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
                                           JDIMENSION(mbs * l.blocks[size_t(i)]), 1, 1);
  }
  c.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&c));
  for (int i = 0; i < n; ++i) {
    JBLOCKARRAY row =
        c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c), arrays[i], 0, 1, TRUE);
    for (size_t b = 0; b < comps[size_t(i)].size(); ++b)
      for (int j = 0; j < 64; ++j) row[0][b][j] = comps[size_t(i)][b].v[j];
  }
  // This call writes the headers and keeps the arrays; the blocks are coded in
  // jpeg_finish_compress, which also sets the final size.
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  // The memory destination allocated this buffer with malloc, and destroying the compressor does
  // not release it.
  std::free(mem);
  return out;
}

// Reads the quantized coefficients without an inverse DCT, so nothing is rounded. Returns false
// when the library raises an error, and out may then be partly filled.
bool ReadScan(const std::vector<uint8_t>& file, const ChainLayout& l, int mbs,
              std::vector<std::vector<Block>>* out) {
  jpeg_decompress_struct d{};
  ErrorManager err{};
  d.err = SilentErrors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  out->assign(l.predictor.size(), {});
  for (size_t i = 0; i < l.predictor.size(); ++i) {
    JBLOCKARRAY row =
        d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[i], 0, 1, FALSE);
    for (int b = 0; b < mbs * l.blocks[i]; ++b) {
      Block k;
      // The rows belong to the library and go away with the decompressor, so each block is copied
      // out.
      for (int j = 0; j < 64; ++j) k.v[j] = row[0][b][j];
      (*out)[i].push_back(k);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Index 0 holds the luminance tables and index 1 the chrominance ones, matching
// ChainLayout::table. CheckStream makes one set per stream and uses its state for one chain after
// another.
struct Tables {
  IppiDecodeHuffmanSpec *dc[2] = {}, *ac[2] = {};
  IppiDecodeHuffmanState* state = nullptr;
  Tables() {
    using namespace IppJpeg;
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcLuminanceBits, kDcLuminanceValues, &dc[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcLuminanceBits, kAcLuminanceValues, &ac[0]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kDcChrominanceBits, kDcChrominanceValues, &dc[1]);
    ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(kAcChrominanceBits, kAcChrominanceValues, &ac[1]);
    ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&state);
  }
  ~Tables() {
    for (int t = 0; t < 2; ++t) {
      ippiDecodeHuffmanSpecFree_JPEG_8u(dc[t]);
      ippiDecodeHuffmanSpecFree_JPEG_8u(ac[t]);
    }
    ippiDecodeHuffmanStateFree_JPEG_8u(state);
  }
};

// Stream fields are little-endian: bytes 0x80, 0x07 read as 0x0780 = 1920.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Compares the shapes first, so a chain that stopped early counts as different and is not read
// past its end.
bool SameBlocks(const std::vector<std::vector<Block>>& a,
                const std::vector<std::vector<Block>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k)
      if (std::memcmp(a[i][k].v, b[i][k].v, sizeof a[i][k].v) != 0) return false;
  }
  return true;
}

// Checks every chain of every segment of a complete stream; the number checked.
int CheckStream(const std::vector<uint8_t>& s, const std::string& name) {
  SCOPED_TRACE(name);
  DCTCodec::HeaderInfo info;
  EXPECT_EQ(Olm::kSuccess, DCTCodec::Codec::GetHeaderInfo(&info, s.data(), int(s.size())));
  const int width = U16(&s[12]), height = U16(&s[14]);
  const bool mbaff = s[19] != 0;
  const int mbs = DCTCodec::MacroblocksPerRow(width);
  const int rows = DCTCodec::SegmentRows(height, DCTCodec::IsFieldMode(s[20], s[19]));
  Tables tables;
  int checked = 0;
  size_t at = DCTCodec::kStreamHeaderSize;
  for (int r = 0; r < rows; ++r) {
    EXPECT_LE(at + DCTCodec::kSegmentHeaderSize, s.size());
    // EXPECT_LE records the failure but does not stop, and an ASSERT cannot be used in a function
    // that returns int. This break prevents a read past the end.
    if (at + DCTCodec::kSegmentHeaderSize > s.size()) break;
    const uint8_t* seg = s.data() + at;
    const uint8_t* data =
        seg + DCTCodec::kSegmentHeaderSize + (mbaff ? DCTCodec::FieldMapBytes(mbs) : 0);
    for (int c = 0; c < 3; ++c) {
      // After the 16-bit row number come three 16-bit sizes, at offsets 2, 4 and 6. The chains lie
      // back to back in that order, after the field map if there is one.
      const int size = U16(seg + 2 + 2 * c);
      const ChainLayout l = LayoutOf(info.format, c);
      if (!l.predictor.empty()) {
        SCOPED_TRACE(testing::Message() << "row " << U16(seg) << " component " << c);
        // Our reading of the chain, with the decoder's calls.
        std::vector<std::vector<Block>> ours(l.predictor.size());
        // Predictors start at zero for every chain and are indexed by the predictor number of the
        // block table, not by the position i in the layout.
        int16_t dc[6] = {};
        int pos = 0;
        // Resetting the state drops bits left over from the chain before, as each chain starts on
        // a byte of its own.
        ippiDecodeHuffmanStateInit_JPEG_8u(tables.state);
        bool ok = true;
        for (int mb = 0; mb < mbs && ok; ++mb)
          for (size_t i = 0; i < l.predictor.size() && ok; ++i)
            for (int b = 0; b < l.blocks[i] && ok; ++b) {
              Block k;
              ok = ippiDecodeHuffman8x8_JPEG_1u16s_C1(data, size, &pos, k.v, &dc[l.predictor[i]],
                                                      tables.dc[l.table], tables.ac[l.table],
                                                      tables.state) == 0;
              ours[i].push_back(k);
            }
        EXPECT_TRUE(ok);
        const std::vector<uint8_t> bytes(data, data + size);
        std::vector<std::vector<Block>> theirs;
        // The zero blocks only serve to get a file with the right headers, dimensions and tables.
        // Its entropy bytes are then replaced by the segment's, so the library decodes our data.
        std::vector<std::vector<Block>> zeros(l.predictor.size());
        for (size_t i = 0; i < zeros.size(); ++i)
          zeros[i].assign(size_t(mbs * l.blocks[i]), Block{});
        const auto frame = JpegOracle::ReplaceEntropyBytes(WriteScan(l, mbs, zeros), bytes);
        EXPECT_TRUE(ReadScan(frame, l, mbs, &theirs));
        EXPECT_TRUE(SameBlocks(ours, theirs)) << "the library reads other coefficients";
        // Equal coefficients alone would not show that the coding is the same. Coding them again
        // also compares the padding of the last byte and the stuffing.
        EXPECT_EQ(bytes, JpegOracle::EntropyBytes(WriteScan(l, mbs, ours)))
            << "the library codes the coefficients otherwise";
        ++checked;
      }
      // The size is skipped even for a component without blocks, so the position stays right for
      // the next one.
      data += size;
    }
    at = size_t(data - s.data());
  }
  // The segments must fill the stream exactly, with no bytes left over and none missing.
  EXPECT_EQ(s.size(), at);
  return checked;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IppHuffmanDCTStream, GoldenStreams) {
  const auto dir = std::filesystem::path(ZEL_SOURCE_DIR) / "tests/codec/dct/golden";
  int streams = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".dctx") continue;
    EXPECT_GT(CheckStream(ReadFile(e.path()), e.path().filename().string()), 0);
    ++streams;
  }
  // A fixed count makes the test fail if golden files are missing, where a loop over fewer files
  // would pass unnoticed.
  EXPECT_EQ(10, streams);
}

// 1080p frames of texture in every stream format, MBAFF and by fields included.
TEST(IppHuffmanDCTStream, EncodedFullHDFrames) {
  struct Case {
    int layout, format, interlaced, mbaff;
  };
  const Case cases[] = {{DCTCodec::kLayoutPlanar420, DCTCodec::kFormatYUV420, 0, 0},
                        {DCTCodec::kLayoutPacked422, DCTCodec::kFormatYUV422, 1, 1},
                        {DCTCodec::kLayoutVUYA, DCTCodec::kFormatYUV444, 1, 0},
                        {DCTCodec::kLayoutVUYA, DCTCodec::kFormatYUV4420, 0, 0}};
  const int w = 1920, h = 1080;
  for (const Case& c : cases) {
    const int bpp = c.layout == DCTCodec::kLayoutPlanar420 ? 1 : c.layout == 1 ? 2 : 4;
    // Twice the first plane's size leaves room for the two smaller planes of the planar layout,
    // which needs only 1.5 times w * h.
    std::vector<uint8_t> mem(size_t(w) * h * bpp * 2);
    for (size_t i = 0; i < mem.size(); ++i) {
      const size_t x = i % size_t(w * bpp), y = i / size_t(w * bpp);
      mem[i] = uint8_t(128 + 70 * std::sin(double(x) * 0.031) * std::cos(double(y) * 0.023) +
                       int((i * 2654435761u) >> 28) - 8);
    }
    uint8_t* planes[3] = {mem.data(), nullptr, nullptr};
    int32_t pitches[3] = {w * bpp, 0, 0};
    if (c.layout == DCTCodec::kLayoutPlanar420) {
      // The planes follow each other without gaps: the second starts at 1920 * 1080 = 2073600, the
      // third 960 * 540 = 518400 bytes later.
      planes[1] = mem.data() + size_t(w) * h;
      planes[2] = planes[1] + size_t(w / 2) * (h / 2);
      pitches[1] = pitches[2] = w / 2;
    }
    DCTCodec::Codec codec;
    int32_t threads = 1;
    ASSERT_EQ(Olm::kSuccess, codec.InitializeEncoder(&threads, nullptr));
    codec.SetEncoderQuality(90, 85, 80);
    std::vector<uint8_t> out(size_t(w) * h * 8);
    Olm::Result r = codec.EncodeStart(c.layout, planes, pitches, w, h, out.data(),
                                      int32_t(out.size()), c.format, c.interlaced, c.mbaff);
    ASSERT_EQ(Olm::kSuccess, r);
    while (r == Olm::kSuccess) r = codec.EncodeSegment(0);
    // The loop ends on any status but success, so this tells the normal end from an encoding
    // error.
    ASSERT_EQ(DCTCodec::kStatusNoSegmentLeft, r);
    codec.FinishEncode();
    DCTCodec::HeaderInfo info;
    ASSERT_EQ(Olm::kSuccess, DCTCodec::Codec::GetHeaderInfo(&info, out.data(), 24));
    // Trimming to the header's total makes the last check of CheckStream compare that total with
    // the sum of the segments.
    out.resize(size_t(info.totalSize));
    // The lower bound catches a walk that stops after a few segments.
    EXPECT_GT(CheckStream(out, "format " + std::to_string(c.format)), 60);
  }
}

}  // namespace
