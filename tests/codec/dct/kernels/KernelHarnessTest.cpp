// Every SIMD variant against the plain reference, byte for byte, on random
// full-range values, random samples and the edge patterns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/dct/kernels/DCTKernels.h"
#include "ipp/IppDCT248.h"
#include "ipp/IppHuffmanPrepare.h"

namespace DCTCodec {
namespace {

struct alignas(16) Block {
  int16_t v[64];
};

// Full reaches saturation and wrap-around, Samples spans byte samples less 128, and Small spans
// -2048 to 2047, where ordinary rounding decides the outcome.
enum class Fill { Full, Samples, Small };

void FillValues(std::mt19937& rng, int16_t* p, int n, Fill f) {
  // The generator comes in by reference and moves on with each fill, so successive blocks differ
  // while the caller's fixed seed repeats the whole sequence on the next run.
  std::uniform_int_distribution<int> full(-32768, 32767), samples(-128, 127), small(-2048, 2047);
  for (int i = 0; i < n; ++i)
    p[i] = int16_t(f == Fill::Full ? full(rng) : f == Fill::Samples ? samples(rng) : small(rng));
}

// Edge patterns: extremes, alternations, constants.
std::vector<Block> EdgeBlocks() {
  std::vector<Block> out;
  for (int16_t v : {int16_t(0), int16_t(-32768), int16_t(32767), int16_t(-128), int16_t(127),
                    int16_t(1), int16_t(-1)}) {
    Block b;
    for (auto& x : b.v) x = v;
    out.push_back(b);
  }
  Block comb, checker, ramp;
  // The comb flips sign from line to line and the checker from sample to sample as well, because i
  // / 8 + i has the parity of line plus column. The ramp is the same on all lines.
  for (int i = 0; i < 64; ++i) {
    comb.v[i] = ((i / 8) & 1) ? 32767 : -32768;
    checker.v[i] = ((i / 8 + i) & 1) ? 32767 : -32768;
    ramp.v[i] = int16_t(-128 + 16 * (i % 8));
  }
  out.push_back(comb);
  out.push_back(checker);
  out.push_back(ramp);
  return out;
}

std::vector<KernelLevel> SimdLevels() {
  // A level the CPU lacks is left out, since its instructions could not run there. If neither is
  // present, the loops over this list do nothing and their tests pass without a comparison.
  std::vector<KernelLevel> l;
  if (__builtin_cpu_supports("sse2")) l.push_back(KernelLevel::SSE2);
  if (__builtin_cpu_supports("ssse3")) l.push_back(KernelLevel::SSSE3);
  return l;
}

const char* Name(KernelLevel l) { return l == KernelLevel::SSE2 ? "sse2" : "ssse3"; }

template <typename Run>
void CompareBlocks(const char* kernel, Run run) {
  // The seed is set once per kernel, so all the kernels meet the same blocks and tables, while
  // each SIMD level continues the sequence where the one before it stopped.
  std::mt19937 rng(1234);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    auto check = [&](const Block& in, const Block& tab, const Block& tab2) {
      // The kernels work in place, so both variants start from their own copy of the input.
      Block a = in, b = in;
      run(plain, a, tab, tab2);
      run(simd, b, tab, tab2);
      // The assertion returns from the lambda alone, so the loops carry on with further blocks
      // after a mismatch.
      ASSERT_EQ(0, std::memcmp(a.v, b.v, sizeof a.v)) << kernel << " at " << Name(level);
    };
    for (Fill f : {Fill::Full, Fill::Samples, Fill::Small})
      for (int i = 0; i < 2000; ++i) {
        Block in, t1, t2;
        FillValues(rng, in.v, 64, f);
        // The two tables switch to full range with periods 3 and 2, so six rounds bring every
        // combination of full and small tables.
        FillValues(rng, t1.v, 64, i % 3 == 0 ? Fill::Full : Fill::Small);
        FillValues(rng, t2.v, 64, i % 2 == 0 ? Fill::Full : Fill::Small);
        check(in, t1, t2);
      }
    // Ten patterns against ten tables give 100 pairs, among them -32768 multiplied by -32768,
    // where a 16-bit rounding multiply overflows.
    for (const Block& e : EdgeBlocks())
      for (const Block& t : EdgeBlocks()) check(e, t, t);
  }
}

TEST(KernelHarness, TransformAndQuantisation) {
  CompareBlocks("ForwardDCTQuantize", [](const KernelSet& k, Block& b, const Block& t,
                                         const Block&) { k.forwardDCTQuantize(b.v, t.v); });
  CompareBlocks("DequantizeInverseDCT", [](const KernelSet& k, Block& b, const Block& t,
                                           const Block&) { k.dequantizeInverseDCT(b.v, t.v); });
  CompareBlocks("Quantize", [](const KernelSet& k, Block& b, const Block& t, const Block&) {
    k.quantize(b.v, t.v);
  });
  CompareBlocks("QuantizeFieldBlock", [](const KernelSet& k, Block& b, const Block& t,
                                         const Block&) { k.quantizeFieldBlock(b.v, t.v); });
  CompareBlocks("DequantizeFieldBlock", [](const KernelSet& k, Block& b, const Block& t,
                                           const Block&) { k.dequantizeFieldBlock(b.v, t.v); });
  // This kernel takes two tables, the multipliers first and the reciprocals second, which is why
  // CompareBlocks hands two to each run.
  CompareBlocks("Requantize", [](const KernelSet& k, Block& b, const Block& q, const Block& r) {
    k.requantize(b.v, q.v, r.v);
  });
}

TEST(KernelHarness, FieldBlockMask) {
  std::mt19937 rng(99);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    for (int i = 0; i < 3000; ++i) {
      alignas(16) int16_t blocks[256];
      Fill f = i % 3 == 0 ? Fill::Full : i % 3 == 1 ? Fill::Samples : Fill::Small;
      FillValues(rng, blocks, 256, f);
      // Neighbouring lines then differ by 120, and a slope of 0 to 6 per column is laid over them,
      // so the comb does not always appear on a flat ground.
      if (i % 5 == 0)  // combs and gradients so that both answers occur
        for (int k = 0; k < 256; ++k)
          blocks[k] = int16_t(((k / 8) & 1 ? 60 : -60) + (i % 7) * (k % 8));
      ASSERT_EQ(plain.fieldBlockMask(blocks), simd.fieldBlockMask(blocks)) << Name(level);
    }
    for (const Block& e : EdgeBlocks()) {
      alignas(16) int16_t blocks[256];
      // One pattern fills all four places, so the answer for the macroblock depends on that
      // pattern alone.
      for (int k = 0; k < 4; ++k) std::memcpy(blocks + 64 * k, e.v, sizeof e.v);
      ASSERT_EQ(plain.fieldBlockMask(blocks), simd.fieldBlockMask(blocks));
    }
  }
}

TEST(KernelHarness, FieldDCT248) {
  // The SSE2 functions are called directly here and not through a kernel set, so the CPU has to be
  // checked first.
  if (!__builtin_cpu_supports("sse2")) GTEST_SKIP();
  std::mt19937 rng(5);
  auto check = [](const Block& in) {
    Block a = in, b = in;
    IppDCT248::ForwardPlain(a.v);
    IppDCT248::ForwardSSE2(b.v);
    ASSERT_EQ(0, std::memcmp(a.v, b.v, sizeof a.v)) << "forward";
    // The inverse starts from the raw input again and not from the forward result, so its values
    // are not limited to what a forward transform yields.
    a = in;
    b = in;
    IppDCT248::InversePlain(a.v);
    IppDCT248::InverseSSE2(b.v);
    ASSERT_EQ(0, std::memcmp(a.v, b.v, sizeof a.v)) << "inverse";
  };
  for (Fill f : {Fill::Full, Fill::Samples, Fill::Small})
    for (int i = 0; i < 3000; ++i) {
      Block in;
      FillValues(rng, in.v, 64, f);
      check(in);
    }
  for (const Block& e : EdgeBlocks()) check(e);
}

// Eight values at the very end of their own allocation, so that AddressSanitizer
// catches a row kernel reading or writing past its row.
struct Row {
  // The allocation is exactly 16 bytes and starts out uninitialised, so a row must be filled or
  // used as an output before it is read. On x86-64 the default alignment of new is 16, which also
  // suits aligned SSE access.
  Row() : v(new int16_t[8]) {}
  // The owning pointer cannot be copied, so a copy gets an allocation of its own and then the
  // values. Assignment likewise copies the values and keeps the pointer, so no two rows ever share
  // storage.
  Row(const Row& o) : Row() { *this = o; }
  Row& operator=(const Row& o) {
    std::memcpy(v.get(), o.v.get(), 16);
    return *this;
  }
  bool operator==(const Row& o) const { return std::memcmp(v.get(), o.v.get(), 16) == 0; }
  std::unique_ptr<int16_t[]> v;
};

TEST(KernelHarness, RowPairsAndChromaInterpolation) {
  std::mt19937 rng(21);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  const std::vector<Block> edges = EdgeBlocks();
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    auto check = [&](const Row& a, const Row& b, const Block& block, const Block& table) {
      for (int i = 0; i < 4; ++i) {
        // Both variants get their own copies of the rows, because these kernels rewrite their
        // inputs as well as their outputs.
        Row pa = a, pb = b, sa = a, sb = b, po, po2, so, so2;
        plain.inverseDCTRowPair[i](po.v.get(), po2.v.get(), pa.v.get(), pb.v.get());
        simd.inverseDCTRowPair[i](so.v.get(), so2.v.get(), sa.v.get(), sb.v.get());
        ASSERT_TRUE(po == so && po2 == so2) << "InverseDCTRowPair " << i << " " << Name(level);
        // What a kernel leaves in its inputs is part of its result, so it must agree between the
        // variants too.
        ASSERT_TRUE(pa == sa && pb == sb) << "InverseDCTRowPair inputs " << i;

        // The blocks begin with the same contents, so a row that one variant writes and the other
        // leaves alone shows up as a difference.
        Block pblock = block, sblock = block;
        // The rows are restored first, as the inverse kernels have just reordered them.
        pa = a, pb = b, sa = a, sb = b;
        plain.forwardDCTRowPairQuantize[i](pblock.v, table.v, pa.v.get(), pb.v.get());
        simd.forwardDCTRowPairQuantize[i](sblock.v, table.v, sa.v.get(), sb.v.get());
        ASSERT_EQ(0, std::memcmp(pblock.v, sblock.v, sizeof pblock.v))
            << "ForwardDCTRowPairQuantize " << i << " " << Name(level);
        ASSERT_TRUE(pa == sa && pb == sb) << "ForwardDCTRowPairQuantize inputs " << i;
      }
      // Interpolation only reads its rows, so it can take the originals where the transforms
      // needed copies.
      alignas(16) int16_t po[32], so[32];
      plain.interpolateChromaRows(a.v.get(), b.v.get(), po);
      simd.interpolateChromaRows(a.v.get(), b.v.get(), so);
      ASSERT_EQ(0, std::memcmp(po, so, sizeof po)) << "InterpolateChromaRows " << Name(level);
    };
    for (Fill f : {Fill::Full, Fill::Samples, Fill::Small})
      for (int i = 0; i < 2000; ++i) {
        Row a, b;
        Block block, table;
        FillValues(rng, a.v.get(), 8, f);
        FillValues(rng, b.v.get(), 8, f);
        FillValues(rng, block.v, 64, Fill::Full);
        FillValues(rng, table.v, 64, i % 3 == 0 ? Fill::Full : Fill::Small);
        check(a, b, block, table);
      }
    for (const Block& e : edges)
      for (const Block& t : edges) {
        Row a, b;
        std::memcpy(a.v.get(), e.v, 16);
        // The second line of a comb or checker is the first with its extremes exchanged, so when
        // both patterns are the comb this pairs -32768 with 32767.
        std::memcpy(b.v.get(), t.v + 8, 16);
        check(a, b, t, t);
      }
  }
}

// A frame with guard bytes around the area a kernel may touch.
struct Frame {
  explicit Frame(int stride, int lines, std::mt19937& rng)
      : stride(stride), bytes((lines + 2) * stride + 64) {
    std::uniform_int_distribution<int> d(0, 255);
    // Random guard bytes let a copied frame reveal any write by one variant that the other does
    // not make, when the whole buffers are compared.
    for (auto& b : bytes) b = uint8_t(d(rng));
  }
  uint8_t* at(int line) { return bytes.data() + 32 + (line + 1) * stride; }
  int stride;
  std::vector<uint8_t> bytes;
};

void ExtremeBytes(std::vector<uint8_t>& bytes, int pattern) {
  // Pattern 2 alternates 0 and 255 and changes phase after every fourth byte, so four-byte pixels
  // side by side hold opposite values in each channel.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = pattern == 0 ? 0 : pattern == 1 ? 255 : ((i / 4 + i) & 1 ? 255 : 0);
}

TEST(KernelHarness, Loaders) {
  std::mt19937 rng(7);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  using Loader = void (*)(int16_t*, int16_t*, const uint8_t* const*, const int32_t*, int);
  // The pointer to member names one slot of the table, so the same loop can call that slot in the
  // plain and the SIMD set.
  struct Case {
    const char* name;
    Loader KernelSet::*member;
    int bytesPerLine;
  };
  const Case cases[] = {{"LoadMCU420FromVUYA", &KernelSet::loadMCU420FromVUYA, 64},
                        {"LoadMCU4420FromVUYA", &KernelSet::loadMCU4420FromVUYA, 64},
                        {"LoadMCU444FromVUYA", &KernelSet::loadMCU444FromVUYA, 64},
                        {"LoadMCU422FromPacked422", &KernelSet::loadMCU422FromPacked422, 32},
                        {"LoadMCU420FromPacked422", &KernelSet::loadMCU420FromPacked422, 32},
                        {"LoadMCU420FromBGRA", &KernelSet::loadMCU420FromBGRA, 64}};
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    for (const Case& c : cases)
      for (int i = 0; i < 200; ++i) {
        // Even rounds keep the stride a multiple of 16, so all lines share one alignment, and odd
        // rounds shift it from line to line.
        int stride = c.bytesPerLine + 16 * (i % 3) + (i % 2);  // odd strides: unaligned form
        Frame f(stride, 16, rng);
        if (i < 3) ExtremeBytes(f.bytes, i);
        // Every fourth round takes its height from i, which gives 4, 8, 12 or 16 lines; i = 3
        // gives 4. The other rounds load all 16.
        int rows = i % 4 == 3 ? 1 + i % 16 : 16;
        const uint8_t* p = f.at(0);
        alignas(16) int16_t a[768], b[768];
        // Both outputs start with the same filler, so values that both loaders leave untouched
        // compare equal, and a value written by one alone does not.
        std::memset(a, 0x5A, sizeof a);
        std::memset(b, 0x5A, sizeof b);
        (plain.*c.member)(a, a, &p, &stride, rows);
        (simd.*c.member)(b, b, &p, &stride, rows);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a))
            << c.name << " " << Name(level) << " rows " << rows;
      }
    for (int i = 0; i < 200; ++i) {
      // The three planes have strides with different periods, so a loader that used one plane's
      // stride for another would be caught.
      int strides[3] = {16 + 16 * (i % 3) + (i % 2), 8 + (i % 5), 8 + (i % 7)};
      Frame y(strides[0], 16, rng), u(strides[1], 8, rng), v(strides[2], 8, rng);
      const uint8_t* planes[3] = {y.at(0), u.at(0), v.at(0)};
      int rows = i % 4 == 3 ? 1 + i % 16 : 16;
      alignas(16) int16_t a[384], b[384];
      std::memset(a, 0x5A, sizeof a);
      std::memset(b, 0x5A, sizeof b);
      plain.loadMCU420FromPlanar(a, a, planes, strides, rows);
      simd.loadMCU420FromPlanar(b, b, planes, strides, rows);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "LoadMCU420FromPlanar " << Name(level);
    }
  }
}

TEST(KernelHarness, Stores) {
  std::mt19937 rng(8);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    for (int i = 0; i < 300; ++i) {
      alignas(16) int16_t mcu[768];
      // Small values often lie outside -128 to 127 and force the clamp to a byte, while Samples
      // checks the values that must pass through unclamped.
      FillValues(rng, mcu, 768, i % 2 ? Fill::Small : Fill::Samples);
      int rows = 1 + i % 16;
      int stride = 64 + 16 * (i % 2) + (i % 3);
      bool flag = i % 2;
      // Packed outputs.
      auto run = [&](const char* name, const std::function<void(const KernelSet&, uint8_t*)>& f) {
        // Seeding with the round number gives all the kernels of a round the same starting frame,
        // independent of how many ran before.
        std::mt19937 r2(i);
        Frame a(stride, 16, r2), b = a;
        f(plain, a.at(0));
        f(simd, b.at(0));
        // The guard bytes are compared too, so a store that passes the requested lines or the end
        // of a line is caught unless the plain one does the same.
        ASSERT_EQ(a.bytes, b.bytes) << name << " " << Name(level) << " rows " << rows;
      };
      run("StoreMCU422ToPacked422", [&](const KernelSet& k, uint8_t* p) {
        k.storeMCU422ToPacked422(rows, mcu, mcu, p, stride);
      });
      run("StoreMCU444ToVUYA",
          [&](const KernelSet& k, uint8_t* p) { k.storeMCU444ToVUYA(rows, mcu, p, stride); });
      using Store4 = void (*)(int, const int16_t*, const int16_t*, const int16_t*, uint8_t* const*,
                              const int32_t*);
      // All four share one signature, which lets the pairs form a single list and pass through the
      // same call.
      for (auto [name, member] :
           {std::pair{"StoreMCU420ToVUYA", &KernelSet::storeMCU420ToVUYA},
            std::pair{"StoreMCU4420ToVUYA", &KernelSet::storeMCU4420ToVUYA},
            std::pair{"StoreMCU420ToVUYASmooth", &KernelSet::storeMCU420ToVUYASmooth},
            std::pair{"StoreMCU4420ToVUYASmooth", &KernelSet::storeMCU4420ToVUYASmooth}}) {
        // An ordinary variable can be captured by the lambda in any standard, which a structured
        // binding could not before C++20.
        Store4 KernelSet::*m = member;
        run(name, [&](const KernelSet& k, uint8_t* p) {
          uint8_t* const frame = p;
          (k.*m)(rows, mcu, mcu + 256, mcu + 512, &frame, &stride);
        });
      }
      // Planar rows.
      int strides[3] = {16 + (i % 3), 8 + (i % 5), 8 + (i % 2)};
      std::mt19937 r3(i);
      // The chroma frames hold nine lines although a macroblock fills eight at most, which leaves
      // a further line between the data and the guard line.
      Frame ya(strides[0], 16, r3), ua(strides[1], 9, r3), va(strides[2], 9, r3);
      Frame yb = ya, ub = ua, vb = va;
      uint8_t* pa[3] = {ya.at(0), ua.at(0), va.at(0)};
      uint8_t* pb[3] = {yb.at(0), ub.at(0), vb.at(0)};
      plain.storeMCU420ToPlanarRows(rows, mcu, mcu + 256, pa, strides, flag);
      simd.storeMCU420ToPlanarRows(rows, mcu, mcu + 256, pb, strides, flag);
      ASSERT_EQ(ya.bytes, yb.bytes) << "StoreMCU420ToPlanarRows luma " << Name(level);
      ASSERT_EQ(ua.bytes, ub.bytes) << "StoreMCU420ToPlanarRows chroma " << Name(level);
      ASSERT_EQ(va.bytes, vb.bytes) << "StoreMCU420ToPlanarRows chroma " << Name(level);
    }
  }
}

TEST(KernelHarness, SeamsAndRotation) {
  std::mt19937 rng(9);
  const KernelSet plain = BuildKernelSet(KernelLevel::Plain);
  for (KernelLevel level : SimdLevels()) {
    const KernelSet simd = BuildKernelSet(level);
    for (int i = 0; i < 300; ++i) {
      int count = 1 + i % 37, stride = 4 * 40 + (i % 3) * 4;
      Frame a(stride, 18, rng);
      if (i < 3) ExtremeBytes(a.bytes, i);
      Frame b = a;
      plain.smoothChromaSeamRows(count, a.at(1), stride);
      simd.smoothChromaSeamRows(count, b.at(1), stride);
      ASSERT_EQ(a.bytes, b.bytes) << "SmoothChromaSeamRows " << Name(level);
      // The column kernel continues on the frames the row kernel has just left equal. The
      // remainder gives 0 to 16 lines, zero among them when count is 17 or 34, and the offset of
      // 64 bytes keeps the pixel left of the seam inside the line.
      plain.smoothChromaSeamColumns(count % 17, a.at(0) + 64, stride);
      simd.smoothChromaSeamColumns(count % 17, b.at(0) + 64, stride);
      ASSERT_EQ(a.bytes, b.bytes) << "SmoothChromaSeamColumns " << Name(level);
    }
    // Shifts 1 to 15 are all the column rotations of a 16-wide macroblock that move anything. The
    // source stays separate from the destination, so both variants can read the same one.
    for (int s = 1; s < 16; ++s) {
      alignas(16) int16_t m[384], a[384], b[384];
      FillValues(rng, m, 384, Fill::Full);
      plain.rotateMCUColumns(a, m, s);
      simd.rotateMCUColumns(b, m, s);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "RotateMCUColumns " << s;
    }
  }
}

// The process table follows the SIMD cap of the environment.
TEST(KernelHarness, ProcessTableFollowsCap) {
  const char* cap = std::getenv("ZELMEDIA_SIMD_CAP");
  if (!cap) GTEST_SKIP() << "runs under the caps through RunsUnderSimdCaps";
  // A cap other than none or sse2 leaves the expectation at the top level, and only then can a CPU
  // without SSSE3 lower it to SSE2.
  KernelLevel expected = KernelLevel::SSSE3;
  if (std::strcmp(cap, "none") == 0) expected = KernelLevel::Plain;
  if (std::strcmp(cap, "sse2") == 0) expected = KernelLevel::SSE2;
  if (!__builtin_cpu_supports("ssse3") && expected == KernelLevel::SSSE3)
    expected = KernelLevel::SSE2;
  EXPECT_EQ(expected, ActiveKernelLevel());
  // The field transform has a single SIMD form, so it must be in use at both SIMD levels and off
  // only when the cap asks for plain code.
  EXPECT_EQ(expected != KernelLevel::Plain, IppDCT248::UsesSSE2());
}

TEST(KernelHarnessCaps, RunsUnderSimdCaps) {
  // A cap in the environment means this process already runs under one, so starting children again
  // would add nothing.
  if (std::getenv("ZELMEDIA_SIMD_CAP")) GTEST_SKIP();
  for (const char* cap : {"none", "sse2"}) {
    // The cap is set in a child process, which leaves this one's environment alone and lets the
    // new program choose its kernels from the start.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZELMEDIA_SIMD_CAP", cap, 1);
      // The child replaces itself with this same test binary and runs only the filtered suites.
      // The filter names KernelHarness with a dot, so the suite that starts the children is not
      // among them. The argument list is variadic and needs a null pointer of the right type at
      // its end.
      execl("/proc/self/exe", "kernels", "--gtest_filter=KernelHarness.*:KernelCases*",
            "--gtest_brief=1", static_cast<char*>(nullptr));
      // This line is reached only if the exec fails. Leaving with _exit keeps the child from going
      // on with the parent's tests or running its exit handlers, and 127 makes the check below
      // fail.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has not exited normally, so a crash under a cap counts as a
    // failure just like a failing test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "under cap " << cap;
  }
}

}  // namespace
}  // namespace DCTCodec

namespace HuffmanPreparation {
TEST(KernelHarness, HuffmanBlockPreparation) {
  std::mt19937 rng(12);
  using IppHuffmanKernels::PrepareFn;
  std::vector<std::pair<const char*, PrepareFn>> variants;
  if (__builtin_cpu_supports("sse2")) variants.push_back({"sse2", IppHuffmanKernels::PrepareSSE2});
  if (__builtin_cpu_supports("ssse3"))
    variants.push_back({"ssse3", IppHuffmanKernels::PrepareSSSE3});
  for (int i = 0; i < 5000; ++i) {
    alignas(16) int16_t block[64];
    std::uniform_int_distribution<int> full(-32768, 32767), coin(0, 3);
    // About three values in four are zero, which gives sparse blocks, and the shift brings the
    // others down from full range to just 0 or -1 as i % 16 rises to 15.
    for (auto& v : block) v = int16_t(coin(rng) == 0 ? full(rng) >> (i % 16) : 0);
    // Rounds 0 and 1 replace the random block with the two extremes: all -32768, whose negation
    // does not fit in 16 bits, and all zero, where there is nothing to find.
    if (i == 0) std::fill(std::begin(block), std::end(block), int16_t(-32768));
    if (i == 1) std::fill(std::begin(block), std::end(block), int16_t(0));
    uint64_t ma = 0, mb = 0;
    int a = IppHuffmanKernels::PreparePlain(block, &ma);
    for (auto [name, f] : variants) {
      // Both the returned number and the 64-bit mask must match the plain version. All the
      // variants read the same block after it, so a preparation must leave the block as it found
      // it for this comparison to hold.
      int b = f(block, &mb);
      ASSERT_EQ(a, b) << name;
      ASSERT_EQ(ma, mb) << name;
    }
  }
}
}  // namespace HuffmanPreparation
