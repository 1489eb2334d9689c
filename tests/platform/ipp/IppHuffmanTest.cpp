// The Huffman layer against the JPEG library on the same blocks and tables,
// and its behaviour on full areas, bad values and bad data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "JpegOracleSupport.h"
#include "ipp/IppHuffman.h"
#include "ipp/IppJpegTables.h"

namespace {
using JpegOracle::Block;

// Encoder and decoder specs built from the same lists, index 0 for luminance and 1 for
// chrominance. The number in Scan::tables picks the index.
struct Tables {
  IppiEncodeHuffmanSpec* encDc[2];
  IppiEncodeHuffmanSpec* encAc[2];
  IppiDecodeHuffmanSpec* decDc[2];
  IppiDecodeHuffmanSpec* decAc[2];
  Tables() {
    using namespace IppJpeg;
    const Ipp8u* dcBits[2] = {kDcLuminanceBits, kDcChrominanceBits};
    const Ipp8u* dcVals[2] = {kDcLuminanceValues, kDcChrominanceValues};
    const Ipp8u* acBits[2] = {kAcLuminanceBits, kAcChrominanceBits};
    const Ipp8u* acVals[2] = {kAcLuminanceValues, kAcChrominanceValues};
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(0, ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(dcBits[t], dcVals[t], &encDc[t]));
      EXPECT_EQ(0, ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(acBits[t], acVals[t], &encAc[t]));
      EXPECT_EQ(0, ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(dcBits[t], dcVals[t], &decDc[t]));
      EXPECT_EQ(0, ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(acBits[t], acVals[t], &decAc[t]));
    }
  }
  ~Tables() {
    for (int t = 0; t < 2; ++t) {
      ippiEncodeHuffmanSpecFree_JPEG_8u(encDc[t]);
      ippiEncodeHuffmanSpecFree_JPEG_8u(encAc[t]);
      ippiDecodeHuffmanSpecFree_JPEG_8u(decDc[t]);
      ippiDecodeHuffmanSpecFree_JPEG_8u(decAc[t]);
    }
  }
};

// Built at the first call and shared by the tests until the program ends. The coding state is not
// part of it: each coding run allocates its own, so no bits pass from one test to another.
const Tables& T() {
  static Tables t;
  return t;
}

// Our coding of a scan: blocks interleaved component by component, one DC
// predictor per component, flushed at the end.
std::vector<uint8_t> Encode(const JpegOracle::Scan& s) {
  std::vector<uint8_t> out(1 << 20);
  IppiEncodeHuffmanState* st = nullptr;
  EXPECT_EQ(0, ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st));
  int pos = 0;
  Ipp16s dc[4] = {};
  // The count of the first component drives the loop, so all components must have the same number
  // of blocks. Each turn codes one block of every component.
  for (size_t k = 0; k < s.blocks[0].size(); ++k)
    for (size_t c = 0; c < s.blocks.size(); ++c) {
      int t = s.tables[c];
      EXPECT_EQ(
          0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(s.blocks[c][k].v, out.data(), int(out.size()), &pos,
                                                &dc[c], T().encDc[t], T().encAc[t], st, 0));
    }
  // The call with a null block and a last argument of 1 writes out the bits still held in the
  // state. Without it the end of the scan would be missing from out.
  EXPECT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, out.data(), int(out.size()), &pos,
                                                  nullptr, nullptr, nullptr, st, 1));
  ippiEncodeHuffmanStateFree_JPEG_8u(st);
  // pos has moved on with each call and is now the number of bytes written.
  out.resize(size_t(pos));
  return out;
}

// Our decoding, from a buffer of exactly the given bytes.
bool Decode(const std::vector<uint8_t>& bytes, const JpegOracle::Scan& shape,
            std::vector<std::vector<Block>>* out) {
  // The copy has no spare bytes behind it, so a read past the data leaves the allocation and a
  // memory checker can report it.
  auto exact = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  IppiDecodeHuffmanState* st = nullptr;
  ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&st);
  int pos = 0;
  Ipp16s dc[4] = {};
  // Only the block counts and table numbers of shape are used; its coefficients play no part in
  // decoding.
  out->assign(shape.blocks.size(), std::vector<Block>(shape.blocks[0].size()));
  bool ok = true;
  for (size_t k = 0; ok && k < shape.blocks[0].size(); ++k)
    for (size_t c = 0; ok && c < shape.blocks.size(); ++c) {
      int t = shape.tables[c];
      // The loops stop at the first error, and the blocks after it keep their initial contents.
      ok = ippiDecodeHuffman8x8_JPEG_1u16s_C1(exact.get(), int(bytes.size()), &pos, (*out)[c][k].v,
                                              &dc[c], T().decDc[t], T().decAc[t], st) == 0;
    }
  ippiDecodeHuffmanStateFree_JPEG_8u(st);
  return ok;
}

bool SameBlocks(const std::vector<std::vector<Block>>& a,
                const std::vector<std::vector<Block>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return false;
    for (size_t k = 0; k < a[c].size(); ++k)
      if (std::memcmp(a[c][k].v, b[c][k].v, sizeof(Block))) return false;
  }
  return true;
}

Block Zero() {
  Block b;
  std::memset(b.v, 0, sizeof b.v);
  return b;
}

// Returns 40 blocks that cover the coder's special cases. Their order matters because DC is coded
// as the difference from the block before.
std::vector<Block> Kinds(std::mt19937& rng) {
  std::vector<Block> out;
  std::uniform_int_distribution<int> small(-40, 40), pos(1, 63), big(-1023, 1023);
  for (int i = 0; i < 24; ++i) {  // random, mostly sparse
    Block b = Zero();
    b.v[0] = int16_t(big(rng));
    // Every fourth block gets 63 draws, the others 1 to 7. Positions can repeat, so the number of
    // non-zero values may be smaller. Position 0 is left out to keep the DC value set above.
    int n = i % 4 == 0 ? 63 : i % 8;
    for (int j = 0; j < n; ++j) b.v[pos(rng)] = int16_t(i % 3 ? small(rng) : big(rng));
    out.push_back(b);
  }
  // Category 11 holds differences of magnitude 1024 to 2047. The 0 between 2047 and -2047 is
  // needed: going straight from one to the other would be a difference of 4094, which the encoder
  // refuses.
  for (int dc : {0, 2047, 0, -2047, 0, 1024, -1023}) {  // DC differences up to category 11
    Block b = Zero();
    b.v[0] = int16_t(dc);
    out.push_back(b);
  }
  Block ac = Zero();
  ac.v[1] = 1023;
  ac.v[8] = -1023;
  ac.v[63] = 1023;  // non-zero last coefficient: no end of block
  out.push_back(ac);
  for (int run : {15, 16, 31, 32, 47, 62}) {  // ZRL
    Block b = Zero();
    // Index 1 + run leaves exactly run zeros after the DC. A run of 15 still fits in one code, 16
    // takes one ZRL and then run 0, and 62 takes three ZRL and run 14, ending on the last
    // coefficient.
    b.v[IppJpeg::kZigZagToNatural[1 + run]] = 3;
    out.push_back(b);
  }
  out.push_back(Zero());
  Block ff = Zero();  // long runs of 1-bits: 0xFF bytes
  // 1023 is coded as ten 1-bits after its Huffman code, so whole bytes of ones turn up and need a
  // stuffed 0x00.
  for (int k = 1; k < 64; ++k) ff.v[IppJpeg::kZigZagToNatural[k]] = 1023;
  out.push_back(ff);
  return out;
}

// Checks both directions: our bytes must equal the library's, the library must read our bytes back
// to the input, and our decoder must do the same with the library's bytes. A failed ASSERT leaves
// only this function, not the calling test.
void ExpectAgreement(const JpegOracle::Scan& scan) {
  std::vector<uint8_t> file = JpegOracle::WriteFile(scan);
  // An empty file means that the library refused the scan, so there would be nothing to compare
  // with.
  ASSERT_FALSE(file.empty());
  std::vector<uint8_t> theirs = JpegOracle::EntropyBytes(file);
  std::vector<uint8_t> ours = Encode(scan);
  ASSERT_EQ(theirs, ours);
  std::vector<std::vector<Block>> read;
  ASSERT_TRUE(JpegOracle::ReadCoefficients(JpegOracle::ReplaceEntropyBytes(file, ours),
                                           int(scan.blocks.size()), int(scan.blocks[0].size()),
                                           &read));
  EXPECT_TRUE(SameBlocks(read, scan.blocks));
  std::vector<std::vector<Block>> decoded;
  ASSERT_TRUE(Decode(theirs, scan, &decoded));
  EXPECT_TRUE(SameBlocks(decoded, scan.blocks));
}

TEST(IppHuffmanAgainstJpegLibrary, OneChainPerTable) {
  std::mt19937 rng(1);
  for (int t = 0; t < 2; ++t) {
    JpegOracle::Scan s{{Kinds(rng)}, {t}};
    ExpectAgreement(s);
  }
}

TEST(IppHuffmanAgainstJpegLibrary, InterleavedChains) {
  std::mt19937 rng(2);
  for (int n : {2, 4}) {
    JpegOracle::Scan s;
    for (int c = 0; c < n; ++c) {
      // A rotation creates one new pair of neighbours: the last block of Kinds, with DC 0,
      // followed by its first, with a DC within 1023. All other differences stay as they were.
      std::vector<Block> b = Kinds(rng);
      // Rotated, not shuffled: neighbouring DC values stay within category 11.
      std::rotate(b.begin(), b.begin() + long(rng() % b.size()), b.end());
      s.blocks.push_back(b);
      s.tables.push_back(c == 0 ? 0 : 1);
    }
    ExpectAgreement(s);
  }
}

TEST(IppHuffmanAgainstJpegLibrary, ManyRandomBlocks) {
  std::mt19937 rng(3);
  // DC values within 1023 differ by at most 2046, which is still category 11.
  std::uniform_int_distribution<int> v(-200, 200), dc(-1023, 1023), coin(0, 3);
  JpegOracle::Scan s{{{}, {}}, {0, 1}};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 64 * 20; ++k) {
      Block b = Zero();
      b.v[0] = int16_t(dc(rng));
      // About one coefficient in four is set, and its size shrinks with each row: row 0 keeps up
      // to 200 in magnitude, while row 7 shifts by 7 and leaves -2 to 1.
      for (int j = 1; j < 64; ++j)
        if (coin(rng) == 0) b.v[j] = int16_t(v(rng) >> (j / 8));
      s.blocks[size_t(c)].push_back(b);
    }
  ExpectAgreement(s);
}

TEST(IppHuffmanAgainstJpegLibrary, EveryAcValue) {
  JpegOracle::Scan s{{{}}, {0}};
  for (int x = -1023; x <= 1023;) {
    Block b = Zero();
    // The step is read after x++, so positions go 1, 2, 4, 5, 7, 8 and so on, which mixes
    // neighbours with gaps. A block takes 42 values, and the 2047 values need 49 blocks. The inner
    // test on x stops the last block at 1023.
    for (int j = 1; j < 64 && x <= 1023; j += 1 + (x & 1)) b.v[j] = int16_t(x++);
    s.blocks[0].push_back(b);
  }
  ExpectAgreement(s);
}

TEST(IppHuffmanAgainstJpegLibrary, FinalPaddedFF) {
  // Find a short chain whose last byte, padded with 1-bits, is 0xFF.
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> v(-3, 3);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    JpegOracle::Scan s{{{}}, {0}};
    for (int k = 0; k < 3; ++k) {
      Block b = Zero();
      for (int j = 0; j < 6; ++j) b.v[j] = int16_t(v(rng));
      b.v[63] = 1023;  // ten 1-bits and no end of block
      s.blocks[0].push_back(b);
    }
    std::vector<uint8_t> ours = Encode(s);
    // A final 0xFF must be followed by a stuffed 0x00 even though no data comes after it, so the
    // pair at the very end marks the wanted case.
    if (ours.size() >= 2 && ours[ours.size() - 2] == 0xFF && ours.back() == 0) {
      ExpectAgreement(s);
      return;
    }
  }
  FAIL() << "no chain ends in a padded 0xFF";
}

// Errors of the encoder.
TEST(IppHuffmanEncoderErrors, FullAreaLeavesGuardBytes) {
  std::mt19937 rng(5);
  std::vector<Block> blocks = Kinds(rng);
  for (int cap : {0, 1, 7, 40, 200}) {
    // The encoder is told only about cap bytes. The 16 bytes behind them keep the pattern 0xA5
    // unless it writes too far.
    std::vector<uint8_t> buf(size_t(cap) + 16, 0xA5);
    IppiEncodeHuffmanState* st = nullptr;
    ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
    int pos = 0;
    Ipp16s dc = 0;
    IppStatus status = 0;
    for (const Block& b : blocks) {
      status = ippiEncodeHuffman8x8_JPEG_16s1u_C1(b.v, buf.data(), cap, &pos, &dc, T().encDc[0],
                                                  T().encAc[0], st, 0);
      if (status) break;
    }
    // The encoder holds bits back in its state, so a lack of room may show only when they are
    // flushed.
    if (!status)
      status = ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, buf.data(), cap, &pos, nullptr, nullptr,
                                                  nullptr, st, 1);
    EXPECT_EQ(ippStsJPEGOutOfBufErr, status) << cap;
    EXPECT_LE(pos, cap);
    for (size_t i = size_t(cap); i < buf.size(); ++i) ASSERT_EQ(0xA5, buf[i]) << cap;
    ippiEncodeHuffmanStateFree_JPEG_8u(st);
  }
}

// Every area size from the exact need up codes the same bytes and keeps
// within its area, whether or not a block's worst case still fits in it.
TEST(IppHuffmanEncoder, AreaSizeDoesNotChangeTheBytes) {
  std::mt19937 rng(6);
  std::vector<Block> blocks = Kinds(rng);
  Block worst = Zero();  // longest codes, and 1-bits that need stuffing
  for (int j = 0; j < 64; ++j) worst.v[j] = int16_t(j & 1 ? 1023 : -1023);
  worst.v[0] = 1023;
  Block flip = worst;
  flip.v[0] = -1023;  // DC difference 2046
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(worst);
    blocks.push_back(flip);
  }
  // Codes all blocks into an area of cap bytes and returns the first error, or the status of the
  // flush. The guard bytes are checked on failing runs too, and out is cut to the bytes written.
  auto code = [&](int cap, std::vector<uint8_t>* out) {
    // A block needs at most 63 * 26 bits for AC and 20 for DC, about 208 bytes, or 416 if every
    // byte were stuffed. The 512 guard bytes therefore catch even a whole block written past the
    // area.
    out->assign(size_t(cap) + 512, 0xA5);
    IppiEncodeHuffmanState* st = nullptr;
    ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
    int pos = 0;
    Ipp16s dc = 0;
    IppStatus status = 0;
    for (const Block& b : blocks) {
      status = ippiEncodeHuffman8x8_JPEG_16s1u_C1(b.v, out->data(), cap, &pos, &dc, T().encDc[0],
                                                  T().encAc[0], st, 0);
      if (status) break;
    }
    if (!status)
      status = ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, out->data(), cap, &pos, nullptr, nullptr,
                                                  nullptr, st, 1);
    ippiEncodeHuffmanStateFree_JPEG_8u(st);
    for (size_t i = size_t(cap); i < out->size(); ++i) EXPECT_EQ(0xA5, (*out)[i]) << cap;
    out->resize(size_t(pos));
    return status;
  };
  std::vector<uint8_t> roomy, tight;
  ASSERT_EQ(0, code(1 << 16, &roomy));
  // The size of the roomy result is the exact need, and the sizes below are set around it.
  const int need = int(roomy.size());
  for (int cap : {need, need + 1, need + 7, need + 100, need + 450, need + 1000}) {
    ASSERT_EQ(0, code(cap, &tight)) << cap;
    EXPECT_EQ(roomy, tight) << cap;
  }
  // One byte too few must fail just as 700 too few do, whether the area runs out in a block or in
  // the flush.
  for (int cap : {need - 1, need - 9, need - 60, need - 300, need - 700})
    EXPECT_EQ(ippStsJPEGOutOfBufErr, code(cap, &tight)) << cap;
}

TEST(IppHuffmanEncoderErrors, CategoriesOutOfRangeWriteNothing) {
  // lastDc is the predictor before the call, and acPos 0 means that no AC value is set.
  struct Case {
    int lastDc, dc, acPos, ac;
  };
  // The DC difference counts, not the value: 1024 after -1024 gives 2048, category 12. AC values
  // stop at category 10, so 1024 is already too large. The last case has a difference of 65535,
  // which does not fit in 16 bits.
  const Case cases[] = {{0, 2048, 0, 0},      {-1024, 1024, 0, 0}, {0, -2048, 0, 0},
                        {0, 0, 5, 1024},      {0, 0, 63, -1024},   {0, 0, 1, -32768},
                        {-32768, 32767, 0, 0}};
  for (const Case& c : cases) {
    Block b = Zero();
    b.v[0] = int16_t(c.dc);
    if (c.acPos) b.v[c.acPos] = int16_t(c.ac);
    uint8_t buf[256];
    std::memset(buf, 0xA5, sizeof buf);
    IppiEncodeHuffmanState* st = nullptr;
    ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
    int pos = 0;
    Ipp16s dc = int16_t(c.lastDc);
    EXPECT_EQ(ippStsJPEGDCTRangeErr,
              ippiEncodeHuffman8x8_JPEG_16s1u_C1(b.v, buf, sizeof buf, &pos, &dc, T().encDc[0],
                                                 T().encAc[0], st, 0));
    // Flushing after the error shows bits that a half-coded block would have left in the state. In
    // the AC cases the DC is valid, yet its code must not appear either.
    EXPECT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, buf, sizeof buf, &pos, nullptr,
                                                    nullptr, nullptr, st, 1));
    EXPECT_EQ(0, pos);  // no code and no pending bits
    // The predictor must not move when a block is refused.
    EXPECT_EQ(c.lastDc, dc);
    ippiEncodeHuffmanStateFree_JPEG_8u(st);
  }
}

// Errors of the decoder; every buffer is exactly as large as its data.
IppStatus DecodeAll(const std::vector<uint8_t>& data, int blocks, int* decoded) {
  auto exact = std::make_unique<uint8_t[]>(data.size() ? data.size() : 1);
  if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
  IppiDecodeHuffmanState* st = nullptr;
  ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&st);
  int pos = 0;
  Ipp16s dc = 0;
  IppStatus status = 0;
  *decoded = 0;
  Block b;
  for (int i = 0; i < blocks && status == 0; ++i) {
    status = ippiDecodeHuffman8x8_JPEG_1u16s_C1(exact.get(), int(data.size()), &pos, b.v, &dc,
                                                T().decDc[0], T().decAc[0], st);
    if (status == 0) ++*decoded;
  }
  // Holds after errors too: the position must not pass the end of the data.
  EXPECT_LE(pos, int(data.size()));
  ippiDecodeHuffmanStateFree_JPEG_8u(st);
  return status;
}

TEST(IppHuffmanDecoderErrors, TruncatedData) {
  std::mt19937 rng(6);
  JpegOracle::Scan s{{Kinds(rng)}, {0}};
  std::vector<uint8_t> full = Encode(s);
  int n = int(s.blocks[0].size()), decoded = 0;
  ASSERT_EQ(0, DecodeAll(full, n, &decoded));
  // The loop never drops just the last byte. The last block of Kinds ends in ten 1-bits, so that
  // byte is the stuffed 0x00, and the data still decodes without it, as
  // TrailingFFWithOrWithoutStuffing checks.
  for (size_t cut = 0; cut + 1 < full.size(); cut += 3) {
    std::vector<uint8_t> part(full.begin(), full.begin() + long(cut));
    IppStatus st = DecodeAll(part, n, &decoded);
    EXPECT_NE(0, st) << cut;
    EXPECT_LT(decoded, n);
  }
}

// In the first case each 0xFF 0x00 pair stands for one data byte 0xFF, so the decoder sees sixteen
// 1-bits. In the second the byte 0x00 gives DC 0 and two AC values of -1, and the block still
// needs bits when it meets 0xFF 0xD0.
TEST(IppHuffmanDecoderErrors, BadCodesAndMarkers) {
  int decoded = 0;
  // Nine 1-bits are no DC luminance code.
  EXPECT_EQ(ippStsJPEGBadCodeErr, DecodeAll({0xFF, 0x00, 0xFF, 0x00}, 1, &decoded));
  // A marker inside the data.
  EXPECT_EQ(ippStsJPEGMarkerErr, DecodeAll({0x00, 0xFF, 0xD0, 0x00, 0x00}, 2, &decoded));
  // A run past the end of the block: DC 0, then 0xF1 (run 15, size 1) four times.
  std::vector<uint8_t> run;
  {
    std::vector<uint8_t> buf(64);
    IppiEncodeHuffmanState* st = nullptr;
    ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
    Block b = Zero();
    // The values at zig-zag 16, 32 and 48 each follow fifteen zeros and are coded as 0xF1. With
    // the one at 63 the block ends on its last coefficient, so it has no end of block code and
    // must decode without error.
    b.v[IppJpeg::kZigZagToNatural[16]] = 1;
    b.v[IppJpeg::kZigZagToNatural[32]] = 1;
    b.v[IppJpeg::kZigZagToNatural[48]] = 1;
    b.v[63] = 1;  // zig-zag 63: run 14 after 48
    int pos = 0;
    Ipp16s dc = 0;
    ASSERT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(b.v, buf.data(), 64, &pos, &dc, T().encDc[0],
                                                    T().encAc[0], st, 1 - 1));
    ASSERT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, buf.data(), 64, &pos, nullptr, nullptr,
                                                    nullptr, st, 1));
    buf.resize(size_t(pos));
    ippiEncodeHuffmanStateFree_JPEG_8u(st);
    EXPECT_EQ(0, DecodeAll(buf, 1, &decoded));
  }
}

TEST(IppHuffmanDecoderErrors, TrailingFFWithOrWithoutStuffing) {
  // Find a block whose coding ends in a padded 0xFF, then drop the 0x00.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> v(-3, 3);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    JpegOracle::Scan s{{{}}, {0}};
    for (int k = 0; k < 2; ++k) {
      Block b = Zero();
      for (int j = 0; j < 6; ++j) b.v[j] = int16_t(v(rng));
      // The last value ends the data in ten 1-bits, which with padding by 1-bits fill the last
      // byte.
      b.v[63] = 1023;
      s.blocks[0].push_back(b);
    }
    std::vector<uint8_t> ours = Encode(s);
    if (ours.size() < 2 || ours[ours.size() - 2] != 0xFF || ours.back() != 0) continue;
    std::vector<std::vector<Block>> out;
    EXPECT_TRUE(Decode(ours, s, &out));
    EXPECT_TRUE(SameBlocks(out, s.blocks));
    // What remains ends in a lone 0xFF. At the end of the data it has to count as data, not as the
    // start of a marker, since it holds bits of the last value.
    ours.pop_back();
    EXPECT_TRUE(Decode(ours, s, &out));
    EXPECT_TRUE(SameBlocks(out, s.blocks));
    return;
  }
  FAIL();
}

TEST(IppHuffmanDecoderErrors, DcWrapsIn16Bits) {
  // DC difference +1 from 32767 wraps to -32768.
  uint8_t buf[16];
  IppiEncodeHuffmanState* st = nullptr;
  ippiEncodeHuffmanStateInitAlloc_JPEG_8u(&st);
  Block b = Zero();
  // Coded against predictor 0, this gives a difference of +1, which the decoder below adds to a
  // predictor of its own.
  b.v[0] = 1;
  int pos = 0;
  Ipp16s dc = 0;
  ASSERT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(b.v, buf, 16, &pos, &dc, T().encDc[0],
                                                  T().encAc[0], st, 0));
  ASSERT_EQ(0, ippiEncodeHuffman8x8_JPEG_16s1u_C1(nullptr, buf, 16, &pos, nullptr, nullptr, nullptr,
                                                  st, 1));
  ippiEncodeHuffmanStateFree_JPEG_8u(st);
  IppiDecodeHuffmanState* ds = nullptr;
  ippiDecodeHuffmanStateInitAlloc_JPEG_8u(&ds);
  int rp = 0;
  Ipp16s last = 32767;
  // The length passed is pos, the bytes really coded, not the size of buf. b is used again to take
  // the result.
  EXPECT_EQ(0, ippiDecodeHuffman8x8_JPEG_1u16s_C1(buf, pos, &rp, b.v, &last, T().decDc[0],
                                                  T().decAc[0], ds));
  EXPECT_EQ(-32768, last);
  EXPECT_EQ(-32768, b.v[0]);
  ippiDecodeHuffmanStateFree_JPEG_8u(ds);
}

TEST(IppHuffmanTables, InvalidListsAreRefused) {
  Ipp8u vals[256];
  for (int i = 0; i < 256; ++i) vals[i] = Ipp8u(i);
  struct Case {
    const char* name;
    // Entry i is the number of codes of length i + 1, and entries not listed are zero.
    Ipp8u bits[16];
    bool ok;
  };
  // Length 1 has room for two codes, so {3} fails and {2} is complete. In {1, 3} the one short
  // code leaves two of length 2, one too few. The third list holds 255 values and is accepted. The
  // fourth has plenty of code space and fails only because it holds 257 values.
  const Case cases[] = {
      {"three codes of length 1", {3}, false},
      {"over-subscribed at 2", {1, 3}, false},
      {"more than 256 values", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, true},
      {"257 values", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 255}, false},
      {"complete at 1", {2}, true},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    IppiEncodeHuffmanSpec* e = nullptr;
    IppiDecodeHuffmanSpec* d = nullptr;
    IppStatus se = ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(c.bits, vals, &e);
    IppStatus sd = ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(c.bits, vals, &d);
    EXPECT_EQ(c.ok ? ippStsNoErr : ippStsJPEGHuffTableErr, se) << c.name;
    // Both sides must judge a list alike, or data could be coded with a table that the decoder
    // refuses.
    EXPECT_EQ(se, sd) << c.name;
    // A refused list leaves the pointer null, while even the empty list gives a spec. The frees
    // below run in both cases.
    EXPECT_EQ(c.ok, e != nullptr);
    ippiEncodeHuffmanSpecFree_JPEG_8u(e);
    ippiDecodeHuffmanSpecFree_JPEG_8u(d);
  }
}

}  // namespace
