// The DCT codec's kernel table and the field-block DCT under the kernel
// checker: every form a level adds against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/dct/kernels/DCTKernels.h"
#include "ipp/IppDCT248.h"
#include "kernels/KernelChecker.h"

using namespace zelkernels;

namespace DCTCodec {
namespace {

// Checks kernels by differential testing: the form at index 0 of a forms list is the reference,
// and the forms after it must give exactly the same result for the same input. Input comes from
// seeded random fills and fixed edge patterns, held in buffers that end where their allocation
// ends, while output goes to buffers whose guards are checked before the payloads are compared. A
// list with a single form runs no comparison, so its test passes without checking anything.
// Kernels that rewrite their operands get a fresh copy per form, or the second run would start
// from the first one's result. The benchmark at the end shares the form lists but compares
// nothing.
template <typename Pick>
auto DCTForms(Pick pick) {
  return Forms(BuildKernelSet, pick);
}

// Value ranges for random input: Full spans the whole int16_t range and so provokes overflow and
// saturation, Samples spans -128 to 127, and Small spans -2048 to 2047, which goes beyond a byte
// but stays far from the 16-bit limits.
enum class Fill { Full, Samples, Small };

// Draws n values from the caller's generator, one draw request per value, so the sequence of calls
// decides what later cases receive. Adding or reordering calls changes the cases a given seed
// produces.
void FillValues(std::mt19937& rng, int16_t* p, size_t n, Fill f) {
  // The distributions work in int; their bounds all fit int16_t, so the narrowing below loses
  // nothing.
  std::uniform_int_distribution<int> full(-32768, 32767), samples(-128, 127), small(-2048, 2047);
  for (size_t i = 0; i < n; ++i)
    p[i] = int16_t(f == Fill::Full ? full(rng) : f == Fill::Samples ? samples(rng) : small(rng));
}

// A plain copyable 8x8 block in row order: index i is row i / 8, column i % 8.
struct Block {
  int16_t v[64];
};

// Edge patterns: extremes, alternations, constants.
std::vector<Block> EdgeBlocks() {
  std::vector<Block> out;
  // Seven constant blocks come first, then the three patterns below, ten in total. Callers that
  // pair them with one another therefore run 100 edge cases.
  for (int16_t v : {int16_t(0), int16_t(-32768), int16_t(32767), int16_t(-128), int16_t(127),
                    int16_t(1), int16_t(-1)}) {
    Block b;
    std::fill(std::begin(b.v), std::end(b.v), v);
    out.push_back(b);
  }
  Block comb, checker, ramp;
  for (int i = 0; i < 64; ++i) {
    // Whole rows alternate: row 0 is -32768, row 1 is 32767. This is the largest possible
    // difference between neighbouring lines.
    comb.v[i] = ((i / 8) & 1) ? 32767 : -32768;
    // Adding row and column makes neighbours differ both ways: i = 0 gives -32768, i = 1 gives
    // 32767, and i = 8 (8 / 8 + 8 = 9, odd) gives 32767 again.
    checker.v[i] = ((i / 8 + i) & 1) ? 32767 : -32768;
    // The same gradient in each row, from -128 at column 0 to -128 + 16 * 7 = -16 at column 7.
    ramp.v[i] = int16_t(-128 + 16 * (i % 8));
  }
  out.push_back(comb);
  out.push_back(checker);
  out.push_back(ramp);
  return out;
}

// Random blocks of each fill, then every pair of edge blocks: (block, table, table2).
template <typename Check>
void ForEachBlockCase(std::mt19937& rng, int randomPerFill, Check check) {
  for (Fill f : {Fill::Full, Fill::Samples, Fill::Small})
    for (int i = 0; i < randomPerFill; ++i) {
      Block in, t1, t2;
      FillValues(rng, in.v, 64, f);
      // The two moduli mix table ranges: i = 0 makes both tables Full, i = 1 both Small, i = 2
      // only the second Full, and i = 3 only the first Full. Extreme and moderate tables thus meet
      // in the four possible combinations.
      FillValues(rng, t1.v, 64, i % 3 == 0 ? Fill::Full : Fill::Small);
      FillValues(rng, t2.v, 64, i % 2 == 0 ? Fill::Full : Fill::Small);
      check(in, t1, t2);
    }
  const std::vector<Block> edges = EdgeBlocks();
  // Here one edge block serves as both tables, so a two-table kernel sees equal tables in these
  // cases.
  for (const Block& e : edges)
    for (const Block& t : edges) check(e, t, t);
}

// A table of 64 values at the end of its allocation.
ExactInput<int16_t> Table(const Block& b) {
  // A heap copy rather than the Block itself, so that a kernel reading past the 64th value leaves
  // the allocation instead of reaching neighbouring stack data.
  ExactInput<int16_t> t(64, 0);
  std::memcpy(t.data(), b.v, sizeof b.v);
  return t;
}

// In-place block kernels with one or two tables: kernel(block, t1, t2).
template <typename Fn, typename Run>
void CheckBlockKernel(const char* name, const std::vector<Form<Fn>>& forms, Run run) {
  // The generator is seeded once, outside the loop over forms, so each further form is checked on
  // new random cases. With 2000 blocks per fill that is 6000 random and 100 edge cases per form.
  std::mt19937 rng(Seed());
  for (size_t i = 1; i < forms.size(); ++i)
    ForEachBlockCase(rng, 2000, [&](const Block& in, const Block& t1, const Block& t2) {
      // Both runs read the same tables, but each has its own copy of the block because the kernel
      // works in place.
      ExactInput<int16_t> a = Table(t1), b = Table(t2);
      GuardedOutput<int16_t> ref(64, in.v), got(64, in.v);
      run(forms[0].fn, ref.data(), a.data(), b.data());
      run(forms[i].fn, got.data(), a.data(), b.data());
      // A failed ASSERT returns from this lambda alone; the remaining cases still run and may
      // report too. Guards are checked first, as a write outside the block is a failure even when
      // the 64 values match.
      ASSERT_TRUE(got.GuardsIntact()) << name << " " << forms[i].level;
      ASSERT_EQ(ref.Payload(), got.Payload()) << name << " " << forms[i].level << " " << SeedText();
    });
}

using BlockFn = void (*)(int16_t*, const int16_t*);

// Five kernels share the signature (block, table) and are picked through a pointer to member. The
// adapter passed as run drops the second table for them; Requantize takes both and is called
// separately.
TEST(DCTKernels, TransformAndQuantisation) {
  struct Case {
    const char* name;
    BlockFn KernelSet::*member;
  };
  const Case cases[] = {{"ForwardDCTQuantize", &KernelSet::forwardDCTQuantize},
                        {"DequantizeInverseDCT", &KernelSet::dequantizeInverseDCT},
                        {"Quantize", &KernelSet::quantize},
                        {"QuantizeFieldBlock", &KernelSet::quantizeFieldBlock},
                        {"DequantizeFieldBlock", &KernelSet::dequantizeFieldBlock}};
  for (const Case& c : cases)
    CheckBlockKernel(c.name, DCTForms([&](const KernelSet& k) { return k.*c.member; }),
                     [](BlockFn f, int16_t* b, const int16_t* t, const int16_t*) { f(b, t); });
  CheckBlockKernel("Requantize", DCTForms([](const KernelSet& k) { return k.requantize; }),
                   [](auto f, int16_t* b, const int16_t* q, const int16_t* r) { f(b, q, r); });
}

// The 2-4-8 transforms come from a kernel table of their own and take just the block, so the
// adapter ignores both tables. The unary plus turns each lambda into a plain function pointer;
// without it the two pairs would have different types and could not share one braced list.
TEST(DCTKernels, FieldDCT248) {
  for (auto [name, pick] :
       {std::pair{"DCT248 forward", +[](const IppDCT248::Kernels& k) { return k.forward; }},
        std::pair{"DCT248 inverse", +[](const IppDCT248::Kernels& k) { return k.inverse; }}})
    CheckBlockKernel(name, Forms(IppDCT248::BuildKernels, pick),
                     [](auto f, int16_t* b, const int16_t*, const int16_t*) { f(b); });
}

// This kernel returns a value and writes no output, so the results are compared directly. It takes
// four consecutive blocks, 256 values, in one call.
TEST(DCTKernels, FieldBlockMask) {
  std::mt19937 rng(Seed());
  const auto forms = DCTForms([](const KernelSet& k) { return k.fieldBlockMask; });
  for (size_t f = 1; f < forms.size(); ++f) {
    auto check = [&](const int16_t* values) {
      ExactInput<int16_t> blocks(256, 0);
      // 512 bytes are the 256 values of two bytes each.
      std::memcpy(blocks.data(), values, 512);
      ASSERT_EQ(forms[0].fn(blocks.data()), forms[f].fn(blocks.data()))
          << forms[f].level << " " << SeedText();
    };
    for (int i = 0; i < 3000; ++i) {
      int16_t blocks[256];
      // Fills rotate with i. The draw also happens for iterations that the pattern below
      // overwrites, so the random sequence does not depend on that branch.
      Fill fill = i % 3 == 0 ? Fill::Full : i % 3 == 1 ? Fill::Samples : Fill::Small;
      FillValues(rng, blocks, 256, fill);
      // Rows alternate between -60 and 60 with a horizontal slope of i % 7 per column. For i = 5,
      // row 0 runs from -60 to -25 and row 1 from 60 to 95; for i = 0 the rows are flat. The
      // values stay within -60 to 102.
      if (i % 5 == 0)  // combs and gradients so that both answers occur
        for (int k = 0; k < 256; ++k)
          blocks[k] = int16_t(((k / 8) & 1 ? 60 : -60) + (i % 7) * (k % 8));
      check(blocks);
    }
    for (const Block& e : EdgeBlocks()) {
      int16_t blocks[256];
      // The same edge block fills the four positions, so these cases cover extreme values rather
      // than differences between blocks.
      for (int k = 0; k < 4; ++k) std::memcpy(blocks + 64 * k, e.v, sizeof e.v);
      check(blocks);
    }
  }
}

// Two rows of 8 values at the end of their allocations; the row kernels
// rewrite their inputs, so those are compared too.
struct RowPair {
  // The parameters hide the members of the same name, hence this-> in the body. Each memcpy moves
  // 16 bytes, that is eight values.
  RowPair(const int16_t* a, const int16_t* b) : a(8, 0), b(8, 0) {
    std::memcpy(this->a.data(), a, 16);
    std::memcpy(this->b.data(), b, 16);
  }
  // Joins both rows, a first, so that one comparison covers them.
  std::vector<int16_t> Values() {
    std::vector<int16_t> v(a.data(), a.data() + 8);
    v.insert(v.end(), b.data(), b.data() + 8);
    return v;
  }
  ExactInput<int16_t> a, b;
};

// Supplies two rows plus a block and a table, and callers use what they need. It makes 2000 cases
// per fill and then 100 edge pairs. The block is Full whatever the row fill is, since it serves as
// prior content of an output.
template <typename Check>
void ForEachRowCase(std::mt19937& rng, Check check) {
  for (Fill f : {Fill::Full, Fill::Samples, Fill::Small})
    for (int i = 0; i < 2000; ++i) {
      int16_t a[8], b[8];
      Block block, table;
      FillValues(rng, a, 8, f);
      FillValues(rng, b, 8, f);
      FillValues(rng, block.v, 64, Fill::Full);
      FillValues(rng, table.v, 64, i % 3 == 0 ? Fill::Full : Fill::Small);
      check(a, b, block, table);
    }
  const std::vector<Block> edges = EdgeBlocks();
  // Row a is row 0 of one edge block and row b is row 1 of the other. With the comb for both, a is
  // all -32768 and b is all 32767, the widest step between two rows.
  for (const Block& e : edges)
    for (const Block& t : edges) check(e.v, t.v + 8, t, t);
}

// The kernel set holds four variants of each row-pair kernel, indexed by id. The random sequence
// runs on from one id to the next, so the variants are tested on different cases.
TEST(DCTKernels, RowPairs) {
  std::mt19937 rng(Seed());
  for (int id = 0; id < 4; ++id) {
    const auto inverse = DCTForms([id](const KernelSet& k) { return k.inverseDCTRowPair[id]; });
    const auto forward =
        DCTForms([id](const KernelSet& k) { return k.forwardDCTRowPairQuantize[id]; });
    ForEachRowCase(rng, [&](const int16_t* a, const int16_t* b, const Block& block,
                            const Block& table) {
      for (size_t f = 1; f < inverse.size(); ++f) {
        // One RowPair per form: the first call may change its rows, and the second has to start
        // from the original values.
        RowPair pin(a, b), sin(a, b);
        GuardedOutput<int16_t> po(8), po2(8), so(8), so2(8);
        inverse[0].fn(po.data(), po2.data(), pin.a.data(), pin.b.data());
        inverse[f].fn(so.data(), so2.data(), sin.a.data(), sin.b.data());
        ASSERT_TRUE(so.GuardsIntact() && so2.GuardsIntact()) << "InverseDCTRowPair " << id;
        ASSERT_TRUE(po.Payload() == so.Payload() && po2.Payload() == so2.Payload())
            << "InverseDCTRowPair " << id << " " << inverse[f].level << " " << SeedText();
        ASSERT_EQ(pin.Values(), sin.Values()) << "InverseDCTRowPair inputs " << id;
      }
      for (size_t f = 1; f < forward.size(); ++f) {
        RowPair pin(a, b), sin(a, b);
        ExactInput<int16_t> t = Table(table);
        // Both blocks start with the same content. An entry that neither form writes compares
        // equal, while one that a single form writes shows up as a difference.
        GuardedOutput<int16_t> pblock(64, block.v), sblock(64, block.v);
        forward[0].fn(pblock.data(), t.data(), pin.a.data(), pin.b.data());
        forward[f].fn(sblock.data(), t.data(), sin.a.data(), sin.b.data());
        ASSERT_TRUE(sblock.GuardsIntact()) << "ForwardDCTRowPairQuantize " << id;
        ASSERT_EQ(pblock.Payload(), sblock.Payload())
            << "ForwardDCTRowPairQuantize " << id << " " << forward[f].level << " " << SeedText();
        ASSERT_EQ(pin.Values(), sin.Values()) << "ForwardDCTRowPairQuantize inputs " << id;
      }
    });
  }
}

// Two rows of eight values give 32 output values. The block and table of the shared case generator
// are not needed here.
TEST(DCTKernels, ChromaInterpolation) {
  std::mt19937 rng(Seed());
  const auto forms = DCTForms([](const KernelSet& k) { return k.interpolateChromaRows; });
  ForEachRowCase(rng, [&](const int16_t* a, const int16_t* b, const Block&, const Block&) {
    for (size_t f = 1; f < forms.size(); ++f) {
      // A single RowPair feeds both forms, unlike in the row-pair test, so the comparison relies
      // on the kernel leaving its input rows unchanged.
      RowPair in(a, b);
      GuardedOutput<int16_t> po(32), so(32);
      forms[0].fn(in.a.data(), in.b.data(), po.data());
      forms[f].fn(in.a.data(), in.b.data(), so.data());
      ASSERT_TRUE(so.GuardsIntact()) << "InterpolateChromaRows";
      ASSERT_EQ(po.Payload(), so.Payload())
          << "InterpolateChromaRows " << forms[f].level << " " << SeedText();
    }
  });
}

// Frame bytes of `lines` lines `stride` apart whose last line ends, after
// `lastLineBytes`, at the end of the allocation.
ExactInput<uint8_t> FrameInput(std::mt19937& rng, int lines, int32_t stride, int lastLineBytes,
                               int pattern) {
  // The last line counts without its stride padding: 16 lines with stride 80 and 64 used bytes
  // need 15 * 80 + 64 = 1264 bytes. Reading padding after the last line therefore leaves the
  // allocation. Zero lines give an empty buffer instead of a negative count.
  const size_t n = lines > 0 ? size_t(lines - 1) * size_t(stride) + size_t(lastLineBytes) : 0;
  ExactInput<uint8_t> f(n, 0);
  // Patterns 1 to 3: zeros, 255, alternating; else random.
  FillInput(f.data(), n, pattern >= 1 && pattern <= 3 ? pattern : 0, rng);
  return f;
}

// Loaders read frame lines into an array of 16-bit values. The table covers those with one
// interleaved plane; the planar loader has three planes and strides and gets its own loop below.
TEST(DCTKernels, Loaders) {
  std::mt19937 rng(Seed());
  using Loader = void (*)(int16_t*, int16_t*, const uint8_t* const*, const int32_t*, int);
  struct Case {
    const char* name;
    Loader KernelSet::*member;
    // Bytes one line of a 16-pixel macroblock occupies: 64 at four bytes per pixel, 32 for packed
    // 4:2:2 at two.
    int bytesPerLine;
  };
  const Case cases[] = {{"LoadMCU420FromVUYA", &KernelSet::loadMCU420FromVUYA, 64},
                        {"LoadMCU4420FromVUYA", &KernelSet::loadMCU4420FromVUYA, 64},
                        {"LoadMCU444FromVUYA", &KernelSet::loadMCU444FromVUYA, 64},
                        {"LoadMCU422FromPacked422", &KernelSet::loadMCU422FromPacked422, 32},
                        {"LoadMCU420FromPacked422", &KernelSet::loadMCU420FromPacked422, 32},
                        {"LoadMCU420FromBGRA", &KernelSet::loadMCU420FromBGRA, 64}};
  for (const Case& c : cases) {
    const auto forms = DCTForms([&](const KernelSet& k) { return k.*c.member; });
    for (size_t f = 1; f < forms.size(); ++f)
      for (int i = 0; i < 200; ++i) {
        // For 64-byte lines, i = 0, 1, 2, 3 give strides 64, 81, 96, 65. An odd stride puts
        // successive lines on different alignments.
        int32_t stride = c.bytesPerLine + 16 * (i % 3) + (i % 2);  // odd strides: unaligned form
        // Three of four cases load a full 16 rows; the fourth varies the count, with i = 3, 7, 11,
        // 15 giving 4, 8, 12, 16 rows.
        const int rows = i % 4 == 3 ? 1 + i % 16 : 16;
        // Passing i + 1 makes the first three cases use the fixed patterns 1 to 3; later ones are
        // random.
        ExactInput<uint8_t> frame = FrameInput(rng, rows, stride, c.bytesPerLine, i + 1);
        const uint8_t* p = frame.data();
        // Both outputs start from the same marker value, so entries a loader leaves alone compare
        // equal and a stray write by one form inside the buffer is caught. The buffer is passed
        // for both output pointers, so one payload holds what goes through either.
        const std::vector<int16_t> fill(768, 0x5A5A);
        GuardedOutput<int16_t> a(768, fill.data()), b(768, fill.data());
        (forms[0].fn)(a.data(), a.data(), &p, &stride, rows);
        (forms[f].fn)(b.data(), b.data(), &p, &stride, rows);
        ASSERT_TRUE(b.GuardsIntact()) << c.name << " rows " << rows;
        ASSERT_EQ(a.Payload(), b.Payload())
            << c.name << " " << forms[f].level << " rows " << rows << " " << SeedText();
      }
  }
  const auto forms = DCTForms([](const KernelSet& k) { return k.loadMCU420FromPlanar; });
  for (size_t f = 1; f < forms.size(); ++f)
    for (int i = 0; i < 200; ++i) {
      // The two chroma strides vary independently, so a form that uses one of them for both planes
      // gets caught: i = 5 gives strides 49, 8 and 13.
      int32_t strides[3] = {16 + 16 * (i % 3) + (i % 2), 8 + (i % 5), 8 + (i % 7)};
      const int rows = i % 4 == 3 ? 1 + i % 16 : 16;
      ExactInput<uint8_t> y = FrameInput(rng, rows, strides[0], 16, i);
      // Chroma has half the lines of luma. Each plane has its own allocation, so an overread in
      // one cannot land in another.
      ExactInput<uint8_t> u = FrameInput(rng, rows / 2, strides[1], 8, i);
      ExactInput<uint8_t> v = FrameInput(rng, rows / 2, strides[2], 8, i);
      const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
      // 384 values are the six 8x8 blocks of a 4:2:0 macroblock.
      const std::vector<int16_t> fill(384, 0x5A5A);
      GuardedOutput<int16_t> a(384, fill.data()), b(384, fill.data());
      forms[0].fn(a.data(), a.data(), planes, strides, rows);
      forms[f].fn(b.data(), b.data(), planes, strides, rows);
      ASSERT_TRUE(b.GuardsIntact()) << "LoadMCU420FromPlanar rows " << rows;
      ASSERT_EQ(a.Payload(), b.Payload())
          << "LoadMCU420FromPlanar " << forms[f].level << " rows " << rows << " " << SeedText();
    }
}

// A frame a store writes into: random bytes, the same for both forms.
GuardedOutput<uint8_t> FrameOutput(uint32_t seed, int lines, int32_t stride) {
  // A local generator built from the seed lets repeated calls rebuild the same frame without
  // advancing the test's own generator.
  std::mt19937 r(seed);
  std::vector<uint8_t> bytes(size_t(lines) * size_t(stride));
  FillInput(bytes.data(), bytes.size(), 0, r);
  return GuardedOutput<uint8_t>(bytes.size(), bytes.data());
}

// Stores write a macroblock into an existing frame, so the check covers the bytes that must stay
// as well as those written. Both forms start from identical frames and the whole frames are
// compared.
TEST(DCTKernels, Stores) {
  std::mt19937 rng(Seed());
  using Store4 = void (*)(int, const int16_t*, const int16_t*, const int16_t*, uint8_t* const*,
                          const int32_t*);
  const std::pair<const char*, Store4 KernelSet::*> vuyaStores[] = {
      {"StoreMCU420ToVUYA", &KernelSet::storeMCU420ToVUYA},
      {"StoreMCU4420ToVUYA", &KernelSet::storeMCU4420ToVUYA},
      {"StoreMCU420ToVUYASmooth", &KernelSet::storeMCU420ToVUYASmooth},
      {"StoreMCU4420ToVUYASmooth", &KernelSet::storeMCU4420ToVUYASmooth}};
  for (int i = 0; i < 300; ++i) {
    ExactInput<int16_t> mcu(768, 0);
    // Small reaches far outside what a byte can hold, so the forms must also agree on how they
    // narrow such values.
    FillValues(rng, mcu.data(), 768, i % 2 ? Fill::Small : Fill::Samples);
    const int rows = 1 + i % 16;
    int32_t stride = 64 + 16 * (i % 2) + (i % 3);
    // Drawn once per iteration, so the stores compared below start from the same frame content.
    const uint32_t frameSeed = rng();
    // Runs both forms of one store into copies of the same frame.
    auto compare = [&](const char* name, auto forms, auto store) {
      for (size_t f = 1; f < forms.size(); ++f) {
        // The frame has 16 lines even when rows is smaller. A form that writes further down than
        // the reference changes the payload and is caught there, before the guards would notice.
        GuardedOutput<uint8_t> a = FrameOutput(frameSeed, 16, stride);
        GuardedOutput<uint8_t> b = FrameOutput(frameSeed, 16, stride);
        store(forms[0].fn, a.data());
        store(forms[f].fn, b.data());
        ASSERT_TRUE(b.GuardsIntact()) << name << " rows " << rows;
        ASSERT_EQ(a.Payload(), b.Payload())
            << name << " " << forms[f].level << " rows " << rows << " " << SeedText();
      }
    };
    // This store and the next take the frame pointer and stride directly; the ones after them take
    // arrays of planes and strides.
    compare("StoreMCU422ToPacked422",
            DCTForms([](const KernelSet& k) { return k.storeMCU422ToPacked422; }),
            [&](auto fn, uint8_t* p) { fn(rows, mcu.data(), mcu.data(), p, stride); });
    compare("StoreMCU444ToVUYA", DCTForms([](const KernelSet& k) { return k.storeMCU444ToVUYA; }),
            [&](auto fn, uint8_t* p) { fn(rows, mcu.data(), p, stride); });
    for (auto [name, member] : vuyaStores)
      compare(name, DCTForms([m = member](const KernelSet& k) { return k.*m; }),
              [&](Store4 fn, uint8_t* p) {
                // The kernel expects an array of plane pointers; the address of this local acts as
                // an array of one, as &stride does for the strides.
                uint8_t* const frame = p;
                fn(rows, mcu.data(), mcu.data() + 256, mcu.data() + 512, &frame, &stride);
              });

    const auto planar = DCTForms([](const KernelSet& k) { return k.storeMCU420ToPlanarRows; });
    // Alternates with i, as the parity of rows does: i = 3 stores 4 rows with the flag set, i = 4
    // stores 5 rows with it clear.
    const bool lastChroma = i % 2;
    int32_t strides[3] = {16 + (i % 3), 8 + (i % 5), 8 + (i % 2)};
    for (size_t f = 1; f < planar.size(); ++f) {
      const uint32_t s = rng();
      GuardedOutput<uint8_t> ya = FrameOutput(s, 16, strides[0]),
                             yb = FrameOutput(s, 16, strides[0]);
      // Nine chroma lines leave one beyond the eight that 16 luma lines correspond to. The planes
      // use seeds s, s + 1 and s + 2, so their contents differ and mixed-up planes would show.
      GuardedOutput<uint8_t> ua = FrameOutput(s + 1, 9, strides[1]),
                             ub = FrameOutput(s + 1, 9, strides[1]);
      GuardedOutput<uint8_t> va = FrameOutput(s + 2, 9, strides[2]),
                             vb = FrameOutput(s + 2, 9, strides[2]);
      uint8_t* pa[3] = {ya.data(), ua.data(), va.data()};
      uint8_t* pb[3] = {yb.data(), ub.data(), vb.data()};
      planar[0].fn(rows, mcu.data(), mcu.data() + 256, pa, strides, lastChroma);
      planar[f].fn(rows, mcu.data(), mcu.data() + 256, pb, strides, lastChroma);
      ASSERT_TRUE(yb.GuardsIntact() && ub.GuardsIntact() && vb.GuardsIntact())
          << "StoreMCU420ToPlanarRows rows " << rows;
      ASSERT_EQ(ya.Payload(), yb.Payload()) << "StoreMCU420ToPlanarRows luma " << SeedText();
      ASSERT_EQ(ua.Payload(), ub.Payload()) << "StoreMCU420ToPlanarRows chroma " << SeedText();
      ASSERT_EQ(va.Payload(), vb.Payload()) << "StoreMCU420ToPlanarRows chroma " << SeedText();
    }
  }
}

// The seam kernels modify a frame in place around a boundary, so each form gets its own copy of
// the same bytes. The rotation writes to a separate output.
TEST(DCTKernels, SeamsAndRotation) {
  std::mt19937 rng(Seed());
  const auto rowsForms = DCTForms([](const KernelSet& k) { return k.smoothChromaSeamRows; });
  const auto columnForms = DCTForms([](const KernelSet& k) { return k.smoothChromaSeamColumns; });
  for (int i = 0; i < 300; ++i) {
    const int count = 1 + i % 37;
    // The smallest stride holds 40 units of four bytes, above the largest count of 37.
    const int32_t stride = 4 * 40 + (i % 3) * 4;
    std::vector<uint8_t> bytes(size_t(18) * stride);
    FillInput(bytes.data(), bytes.size(), i < 3 ? i + 1 : 0, rng);
    for (size_t f = 1; f < rowsForms.size(); ++f) {
      // The seam lies between lines 0 and 1.
      GuardedOutput<uint8_t> a(bytes.size(), bytes.data()), b(bytes.size(), bytes.data());
      // The kernel gets the address of the line below the seam, so a line has to exist above it;
      // hence the offset of one stride.
      rowsForms[0].fn(count, a.data() + stride, stride);
      rowsForms[f].fn(count, b.data() + stride, stride);
      ASSERT_TRUE(b.GuardsIntact()) << "SmoothChromaSeamRows count " << count;
      ASSERT_EQ(a.Payload(), b.Payload())
          << "SmoothChromaSeamRows " << rowsForms[f].level << " " << SeedText();
    }
    for (size_t f = 1; f < columnForms.size(); ++f) {
      GuardedOutput<uint8_t> a(bytes.size(), bytes.data()), b(bytes.size(), bytes.data());
      // The remainder keeps the line count between 0 and 16, inside the 18 lines of the frame. A
      // count of 17 gives 0, which covers the empty case. Starting at byte 64 leaves pixels on
      // both sides of the vertical seam.
      columnForms[0].fn(count % 17, a.data() + 64, stride);
      columnForms[f].fn(count % 17, b.data() + 64, stride);
      ASSERT_TRUE(b.GuardsIntact()) << "SmoothChromaSeamColumns lines " << count % 17;
      ASSERT_EQ(a.Payload(), b.Payload())
          << "SmoothChromaSeamColumns " << columnForms[f].level << " " << SeedText();
    }
  }
  const auto rotate = DCTForms([](const KernelSet& k) { return k.rotateMCUColumns; });
  for (size_t f = 1; f < rotate.size(); ++f)
    for (int s = 1; s < 16; ++s) {
      ExactInput<int16_t> m(384, 0);
      FillValues(rng, m.data(), 384, Fill::Full);
      GuardedOutput<int16_t> a(384), b(384);
      rotate[0].fn(a.data(), m.data(), s);
      rotate[f].fn(b.data(), m.data(), s);
      ASSERT_TRUE(b.GuardsIntact()) << "RotateMCUColumns " << s;
      ASSERT_EQ(a.Payload(), b.Payload()) << "RotateMCUColumns " << s << " " << SeedText();
    }
}

// Times the forms and checks no results. It is skipped in normal runs, and the fixed seed gives
// the same starting data from run to run.
TEST(DCTKernels, Bench) {
  if (!BenchMode()) GTEST_SKIP() << "run with --bench";
  std::mt19937 rng(3);
  std::vector<int16_t> blocks(64 * 64), table(64), mcu(768);
  FillValues(rng, blocks.data(), blocks.size(), Fill::Samples);
  // Table entries range from 32767 / 60 = 546 up to 32767.
  for (auto& t : table) t = int16_t(32767 / (1 + rng() % 60));
  FillValues(rng, mcu.data(), mcu.size(), Fill::Samples);
  std::vector<uint8_t> frame(64 * 18);
  FillInput(frame.data(), frame.size(), 0, rng);
  std::vector<int16_t> work(blocks.size());
  // Per call: one block (the copy that keeps inputs alike costs the same for every form).
  auto blockBench = [&](const char* name, auto forms, auto call) {
    size_t i = 0;
    BenchForms(
        name, forms,
        [&](auto fn) {
          // Walks through the 64 blocks in turn, so a form is not timed on one repeated block. The
          // offset of b in work is also its offset in blocks, which the copy below uses to restore
          // that block after an earlier in-place run.
          int16_t* b = work.data() + 64 * (i++ % 64);
          std::memcpy(b, blocks.data() + (b - work.data()), 128);
          call(fn, b);
        },
        20000);
  };
  blockBench("ForwardDCTQuantize",
             DCTForms([](const KernelSet& k) { return k.forwardDCTQuantize; }),
             [&](auto f, int16_t* b) { f(b, table.data()); });
  blockBench("DequantizeInverseDCT",
             DCTForms([](const KernelSet& k) { return k.dequantizeInverseDCT; }),
             [&](auto f, int16_t* b) { f(b, table.data()); });
  blockBench("Quantize", DCTForms([](const KernelSet& k) { return k.quantize; }),
             [&](auto f, int16_t* b) { f(b, table.data()); });
  blockBench("Requantize", DCTForms([](const KernelSet& k) { return k.requantize; }),
             [&](auto f, int16_t* b) { f(b, table.data(), table.data()); });
  // The mask needs four whole blocks, so the offset is rounded down to a multiple of 256: block 5
  // starts at 320 and gives 256. The last group starts at 3840 and ends exactly at the 4096 values
  // of work.
  blockBench("FieldBlockMask (4 blocks)",
             DCTForms([](const KernelSet& k) { return k.fieldBlockMask; }),
             [&](auto f, int16_t* b) { (void)f(work.data() + (b - work.data()) / 256 * 256); });
  blockBench("DCT248 forward",
             Forms(IppDCT248::BuildKernels, [](const IppDCT248::Kernels& k) { return k.forward; }),
             [&](auto f, int16_t* b) { f(b); });
  blockBench("DCT248 inverse",
             Forms(IppDCT248::BuildKernels, [](const IppDCT248::Kernels& k) { return k.inverse; }),
             [&](auto f, int16_t* b) { f(b); });
  // Scratch output shared by the row kernels: the inverse pair uses two rows of eight, the forward
  // pair a whole block, and the chroma interpolation 32 values.
  alignas(16) static int16_t out[64];
  for (int id = 0; id < 4; ++id) {
    // The temporary string lives until the whole call expression ends, so the pointer from c_str()
    // stays valid while blockBench runs.
    blockBench(("InverseDCTRowPair " + std::to_string(id)).c_str(),
               DCTForms([id](const KernelSet& k) { return k.inverseDCTRowPair[id]; }),
               [&](auto f, int16_t* b) { f(out, out + 8, b, b + 8); });
    blockBench(("ForwardDCTRowPairQuantize " + std::to_string(id)).c_str(),
               DCTForms([id](const KernelSet& k) { return k.forwardDCTRowPairQuantize[id]; }),
               [&](auto f, int16_t* b) { f(out, table.data(), b, b + 8); });
  }
  blockBench("InterpolateChromaRows",
             DCTForms([](const KernelSet& k) { return k.interpolateChromaRows; }),
             [&](auto f, int16_t* b) { f(b, b + 8, out); });
  // Per call: one macroblock.
  int32_t stride = 64;
  // Unlike blockBench, this restores nothing between calls: the stores and seam kernels below keep
  // rewriting the same frame, and the loaders overwrite the same mcu.
  auto mcuBench = [&](const char* name, auto forms, auto call) {
    BenchForms(name, forms, call, 20000);
  };
  mcuBench("LoadMCU420FromVUYA", DCTForms([](const KernelSet& k) { return k.loadMCU420FromVUYA; }),
           [&](auto f) {
             const uint8_t* p = frame.data();
             f(mcu.data(), mcu.data(), &p, &stride, 16);
           });
  mcuBench("LoadMCU420FromBGRA", DCTForms([](const KernelSet& k) { return k.loadMCU420FromBGRA; }),
           [&](auto f) {
             const uint8_t* p = frame.data();
             f(mcu.data(), mcu.data(), &p, &stride, 16);
           });
  mcuBench("LoadMCU420FromPlanar",
           DCTForms([](const KernelSet& k) { return k.loadMCU420FromPlanar; }), [&](auto f) {
             const uint8_t* p[3] = {frame.data(), frame.data() + 1024, frame.data() + 1024};
             const int32_t s[3] = {64, 32, 32};
             f(mcu.data(), mcu.data(), p, s, 16);
           });
  mcuBench("StoreMCU420ToVUYASmooth",
           DCTForms([](const KernelSet& k) { return k.storeMCU420ToVUYASmooth; }), [&](auto f) {
             uint8_t* const p = frame.data();
             f(16, nullptr, mcu.data(), mcu.data() + 256, &p, &stride);
           });
  mcuBench("StoreMCU422ToPacked422",
           DCTForms([](const KernelSet& k) { return k.storeMCU422ToPacked422; }),
           [&](auto f) { f(16, mcu.data(), mcu.data(), frame.data(), 64); });
  mcuBench("SmoothChromaSeamRows (16)",
           DCTForms([](const KernelSet& k) { return k.smoothChromaSeamRows; }),
           [&](auto f) { f(16, frame.data() + 64, 64); });
  mcuBench("SmoothChromaSeamColumns (16)",
           DCTForms([](const KernelSet& k) { return k.smoothChromaSeamColumns; }),
           [&](auto f) { f(16, frame.data() + 32, 64); });
}

}  // namespace
}  // namespace DCTCodec
