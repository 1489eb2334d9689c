// Box-filter row kernels. The SIMD variants produce 16 output bytes per step
// from source bytes that all lie inside the row and finish the row with the
// plain arithmetic, so every variant gives the same bytes and none reads past
// a row's last sample. Loads are unaligned: on current processors an aligned
// form gains nothing, so one function serves both alignments.
#include "codec/DownscaleKernels.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstring>

#include "olm/CpuFeatures.h"

namespace ZelDownscale {

namespace {

// ---- Plain reference -------------------------------------------------------

// Source byte taps of output byte j in a 4:2:2 row; the odd last pixel of a row
// repeats the one source pair it covers.
template <bool LumaFirst, bool Ratio4>
inline void Taps422For(int32_t j, bool oddTail, int32_t* taps) {
  // Output byte j belongs to output pair p and has role r in it. Luma first at ratio 2, j = 6
  // gives p = 1, r = 2, s = 8 and half = 4, so the taps are bytes 12 and 14: the luma of source
  // pixels 6 and 7, which make output pixel 3.
  const int32_t p = j >> 2, r = j & 3;
  // One output pair covers 4 source pixels at ratio 2 and 8 at ratio 4, at two bytes per pixel.
  const int32_t s = Ratio4 ? 16 * p : 8 * p;
  // Position of each role inside a pair: luma first Y0 C1 Y1 C2, else C1 Y0 C2 Y1.
  const bool luma = LumaFirst ? (r == 0 || r == 2) : (r == 1 || r == 3);
  const bool second = r >= 2;  // Y1' or C2'
  if (luma) {
    const int32_t y = LumaFirst ? 0 : 1;
    // Y0' from the first half of the pairs, Y1' from the second; the tail repeats Y0'.
    const int32_t half = (second && !oddTail) ? (Ratio4 ? 8 : 4) : 0;
    // Neighbouring luma samples lie two bytes apart.
    if (Ratio4) {
      taps[0] = s + half + y;
      taps[1] = s + half + y + 2;
      taps[2] = s + half + y + 4;
      taps[3] = s + half + y + 6;
    } else {
      taps[0] = s + half + y;
      taps[1] = s + half + y + 2;
    }
  } else {
    // Samples of the same chroma component lie four bytes apart, one per source pair, so a chroma
    // byte is averaged over the whole span of its output pair.
    const int32_t c = (LumaFirst ? 1 : 0) + (second ? 2 : 0);
    if (Ratio4) {
      taps[0] = s + c;
      taps[1] = s + c + 4;
      // At ratio 4 the odd last pixel covers only two source pairs, so their taps are used twice.
      // That keeps the number of samples at 16, and the divisor in Combine stays right.
      taps[2] = oddTail ? s + c : s + c + 8;
      taps[3] = oddTail ? s + c + 4 : s + c + 12;
    } else {
      taps[0] = s + c;
      taps[1] = oddTail ? s + c : s + c + 4;
    }
  }
}

// The reference arithmetic that the SIMD kernels must match bit for bit: sum everything first,
// then one truncating shift with no rounding term. With 100 in both taps of row 0 and 60 in both
// of row 1, Box2 gives 320 >> 2 = 80 and Field2 gives (3 * 200 + 120) >> 3 = 90.
template <Filter F>
inline uint8_t Combine(const uint8_t* const* rows, const int32_t* taps) {
  if constexpr (F == Filter::Box4) {
    int32_t sum = 0;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) sum += rows[r][taps[k]];
    // Sixteen samples of 255 sum to 4080, which shifts down to 255, so the narrowing loses
    // nothing.
    return uint8_t(sum >> 4);
  } else {
    const int32_t a = rows[0][taps[0]] + rows[0][taps[1]];
    const int32_t b = rows[1][taps[0]] + rows[1][taps[1]];
    return F == Filter::Box2 ? uint8_t((a + b) >> 2) : uint8_t((3 * a + b) >> 3);
  }
}

// Starts at any output sample, so it serves both as the whole plain kernel and as the tail of the
// SIMD ones. When from equals width it does nothing.
template <Filter F>
void PlainPlanarFrom(const uint8_t* const* rows, uint8_t* out, int32_t from, int32_t width) {
  constexpr int32_t n = F == Filter::Box4 ? 4 : 2;
  for (int32_t x = from; x < width; ++x) {
    int32_t taps[4];
    for (int k = 0; k < n; ++k) taps[k] = n * x + k;
    out[x] = Combine<F>(rows, taps);
  }
}

// Positions count pixels, not bytes. Taps stay within one channel: Box2 with x = 1 and c = 2 reads
// bytes 10 and 14 and writes byte 6.
template <Filter F>
void PlainPacked4From(const uint8_t* const* rows, uint8_t* out, int32_t fromPixel, int32_t width) {
  constexpr int32_t n = F == Filter::Box4 ? 4 : 2;
  for (int32_t x = fromPixel; x < width; ++x)
    for (int32_t c = 0; c < 4; ++c) {
      int32_t taps[4];
      for (int k = 0; k < n; ++k) taps[k] = 4 * (n * x + k) + c;
      out[4 * x + c] = Combine<F>(rows, taps);
    }
}

// Positions count output pairs of four bytes. Whole pairs come first, then the odd pixel if there
// is one.
template <bool LumaFirst, Filter F>
void Plain422From(const uint8_t* const* rows, uint8_t* out, int32_t fromPair, int32_t width) {
  const int32_t pairs = width / 2;
  for (int32_t j = 4 * fromPair; j < 4 * pairs; ++j) {
    int32_t taps[4];
    Taps422For<LumaFirst, F == Filter::Box4>(j, false, taps);
    out[j] = Combine<F>(rows, taps);
  }
  // An odd width still writes a full four-byte pair, with the last luma value in both places.
  // Width 5 has 2 whole pairs and writes bytes 8 to 11 here, so the output row needs room for 12
  // bytes.
  if (width & 1) {
    for (int32_t j = 4 * pairs; j < 4 * pairs + 4; ++j) {
      int32_t taps[4];
      Taps422For<LumaFirst, F == Filter::Box4>(j, true, taps);
      out[j] = Combine<F>(rows, taps);
    }
  }
}

// Entries 2 and 3 of off may be read for Box4 only, because PlaneDriver::RunPlane passes an array
// of just two offsets at ratio 2. The matching rows entries stay unset there.
template <Filter F>
inline void Rows(const uint8_t* base, const int32_t* off, const uint8_t** rows) {
  rows[0] = base + off[0];
  rows[1] = base + off[1];
  if constexpr (F == Filter::Box4) {
    rows[2] = base + off[2];
    rows[3] = base + off[3];
  }
}

// The plain kernels run the tail routines over the whole row, starting at 0, and so need no CPU
// feature.
template <Filter F>
void PlanarPlain(const uint8_t* base, const int32_t* off, uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  PlainPlanarFrom<F>(rows, out, 0, width);
}
template <Filter F>
void Packed4Plain(const uint8_t* base, const int32_t* off, uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  PlainPacked4From<F>(rows, out, 0, width);
}
template <bool LumaFirst, Filter F>
void Plain422(const uint8_t* base, const int32_t* off, uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  Plain422From<LumaFirst, F>(rows, out, 0, width);
}

// ---- Constants, written once at load time ----------------------------------

struct Constants {
  // The 16-byte alignment is required by the aligned load in ZD_CONST. The two masks that
  // alternate with 0 are read as 16-bit words, low byte first.
  alignas(16) uint8_t mask00FF[16];
  alignas(16) uint8_t ones8[16];
  alignas(16) uint8_t threes8[16];
  alignas(16) uint8_t ones16[16];
  alignas(16) uint8_t shuf2LumaFirst[16];
  alignas(16) uint8_t shuf2LumaSecond[16];
  alignas(16) uint8_t shuf4LumaFirst[16];
  alignas(16) uint8_t shuf4LumaSecond[16];
  Constants() {
    for (int i = 0; i < 16; ++i) {
      mask00FF[i] = (i & 1) ? 0 : 0xFF;
      ones8[i] = 1;
      threes8[i] = 3;
      ones16[i] = (i & 1) ? 0 : 1;
    }
    // Each table moves the bytes that Taps422For picks for one output byte next to each other,
    // with the groups in output order. Adding neighbours then yields finished sums without another
    // shuffle. A change to the taps needs the same change here.
    static const uint8_t s2f[16] = {0, 2, 1, 5, 4, 6, 3, 7, 8, 10, 9, 13, 12, 14, 11, 15};
    static const uint8_t s2s[16] = {0, 4, 1, 3, 2, 6, 5, 7, 8, 12, 9, 11, 10, 14, 13, 15};
    static const uint8_t s4f[16] = {0, 2, 4, 6, 1, 5, 9, 13, 8, 10, 12, 14, 3, 7, 11, 15};
    static const uint8_t s4s[16] = {0, 4, 8, 12, 1, 3, 5, 7, 2, 6, 10, 14, 9, 11, 13, 15};
    std::memcpy(shuf2LumaFirst, s2f, 16);
    std::memcpy(shuf2LumaSecond, s2s, 16);
    std::memcpy(shuf4LumaFirst, s4f, 16);
    std::memcpy(shuf4LumaSecond, s4s, 16);
  }
};
// Filled by a constructor at run time, so a kernel must not be called from another file's static
// initializer, which may run earlier.
const Constants kC;

// Source rows may start at any address and need the unaligned load; only the aligned members of kC
// go through ZD_CONST.
#define ZD_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define ZD_CONST(name) _mm_load_si128(reinterpret_cast<const __m128i*>(kC.name))

// ---- SSE2 ------------------------------------------------------------------

__attribute__((target("sse2"))) inline __m128i PairSumsSSE2(__m128i v, __m128i mask) {
  // Adds each even byte to the odd byte after it, giving eight words of at most 510. The bytes 10
  // and 20 form the word 0x140A; the mask leaves 10, the shift leaves 20, and the sum is 30.
  return _mm_add_epi16(_mm_and_si128(v, mask), _mm_srli_epi16(v, 8));
}

// Field2 forms 3a + b by additions alone. The shift is left to the caller, so that a kernel which
// still has to add horizontally can divide once at the very end.
template <Filter F>
__attribute__((target("sse2"))) inline __m128i Vertical2Unshifted(__m128i a, __m128i b) {
  if constexpr (F == Filter::Box2) return _mm_add_epi16(a, b);
  return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), a), b);
}
// For inputs that are already horizontal pair sums: 3 * 510 + 510 = 2040 fits a word, and the
// shift brings it back to at most 255.
template <Filter F>
__attribute__((target("sse2"))) inline __m128i Vertical2(__m128i a, __m128i b) {
  return _mm_srli_epi16(Vertical2Unshifted<F>(a, b), F == Filter::Box2 ? 2 : 3);
}

// Makes 16 output bytes per step from 64 source bytes per row at ratio 4 or 32 at ratio 2. The
// loop test on output samples also bounds the loads: the last byte read is 4 * (x + 16) - 1, which
// lies inside a row of 4 * width bytes.
template <Filter F>
__attribute__((target("sse2"))) void PlanarSSE2(const uint8_t* base, const int32_t* off,
                                                uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  const __m128i mask = ZD_CONST(mask00FF);
  int32_t x = 0;
  if constexpr (F == Filter::Box4) {
    const __m128i ones16 = ZD_CONST(ones16);
    for (; x + 16 <= width; x += 16) {
      __m128i acc[4];
      // Each acc[k] gathers the pair sums of 16 source bytes over four rows, so its words hold 4 x
      // 2 blocks of at most 2040.
      for (int k = 0; k < 4; ++k) {
        acc[k] = PairSumsSSE2(ZD_LOAD(rows[0] + 4 * x + 16 * k), mask);
        for (int r = 1; r < 4; ++r)
          acc[k] = _mm_add_epi16(acc[k], PairSumsSSE2(ZD_LOAD(rows[r] + 4 * x + 16 * k), mask));
      }
      __m128i q[4];
      // Multiplying by 1 and adding neighbours is used as a horizontal add, which turns two 4 x 2
      // sums into one 4 x 4 sum in 32 bits. After the shift the values are at most 255, so neither
      // saturating pack alters them.
      for (int k = 0; k < 4; ++k) q[k] = _mm_srli_epi32(_mm_madd_epi16(acc[k], ones16), 4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
    }
  } else {
    for (; x + 16 <= width; x += 16) {
      __m128i a0 = PairSumsSSE2(ZD_LOAD(rows[0] + 2 * x), mask);
      __m128i a1 = PairSumsSSE2(ZD_LOAD(rows[0] + 2 * x + 16), mask);
      __m128i b0 = PairSumsSSE2(ZD_LOAD(rows[1] + 2 * x), mask);
      __m128i b1 = PairSumsSSE2(ZD_LOAD(rows[1] + 2 * x + 16), mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(Vertical2<F>(a0, b0), Vertical2<F>(a1, b1)));
    }
  }
  // Finishes from where the vector loop stopped: at width 20 the loop makes samples 0 to 15 and
  // this makes 16 to 19. Rows shorter than 16 are done here entirely.
  PlainPlanarFrom<F>(rows, out, x, width);
}

// Four source pixels as two word vectors summed: [p0 + p2, p1 + p3].
__attribute__((target("sse2"))) inline __m128i Fold4(__m128i v) {
  // Interleaving with zero widens the bytes to words, keeping the four channels of each pixel in
  // separate lanes.
  const __m128i z = _mm_setzero_si128();
  return _mm_add_epi16(_mm_unpacklo_epi8(v, z), _mm_unpackhi_epi8(v, z));
}
// [p0 p1] and [p2 p3] words to [p0 + p1, p2 + p3].
__attribute__((target("sse2"))) inline __m128i PairPixels(__m128i l, __m128i h) {
  // Adds whole pixels, not neighbouring words, so channels never mix.
  return _mm_add_epi16(_mm_unpacklo_epi64(l, h), _mm_unpackhi_epi64(l, h));
}

// Four output pixels per step. Channels are interleaved, so neighbouring bytes must not be added;
// samples are widened and summed pixel against pixel instead.
template <Filter F>
__attribute__((target("sse2"))) void Packed4SSE2(const uint8_t* base, const int32_t* off,
                                                 uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  const __m128i z = _mm_setzero_si128();
  int32_t x = 0;  // output pixels, 4 per step
  if constexpr (F == Filter::Box4) {
    for (; x + 4 <= width; x += 4) {
      __m128i acc[4];
      for (int k = 0; k < 4; ++k) {
        // Over four rows each word reaches at most 8 * 255 = 2040, and 4080 after the pairing
        // below, so 16 bits are enough.
        acc[k] = Fold4(ZD_LOAD(rows[0] + 16 * x + 16 * k));
        for (int r = 1; r < 4; ++r)
          acc[k] = _mm_add_epi16(acc[k], Fold4(ZD_LOAD(rows[r] + 16 * x + 16 * k)));
      }
      // Fold4 gave [p0 + p2, p1 + p3]; pairing the halves sums all four.
      __m128i o01 = _mm_srli_epi16(PairPixels(acc[0], acc[1]), 4);
      __m128i o23 = _mm_srli_epi16(PairPixels(acc[2], acc[3]), 4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(o01, o23));
    }
  } else {
    for (; x + 4 <= width; x += 4) {
      __m128i va0 = ZD_LOAD(rows[0] + 8 * x), va1 = ZD_LOAD(rows[0] + 8 * x + 16);
      __m128i vb0 = ZD_LOAD(rows[1] + 8 * x), vb1 = ZD_LOAD(rows[1] + 8 * x + 16);
      // Rows are combined first and pixels second, with a single shift after both. Shifting at
      // each stage would drop low bits: samples 3, 0 and 1, 0 sum to 4 and give 1, but halving
      // twice gives 0 and would differ from Combine.
      __m128i l0 = Vertical2Unshifted<F>(_mm_unpacklo_epi8(va0, z), _mm_unpacklo_epi8(vb0, z));
      __m128i h0 = Vertical2Unshifted<F>(_mm_unpackhi_epi8(va0, z), _mm_unpackhi_epi8(vb0, z));
      __m128i l1 = Vertical2Unshifted<F>(_mm_unpacklo_epi8(va1, z), _mm_unpacklo_epi8(vb1, z));
      __m128i h1 = Vertical2Unshifted<F>(_mm_unpackhi_epi8(va1, z), _mm_unpackhi_epi8(vb1, z));
      constexpr int shift = F == Filter::Box2 ? 2 : 3;
      __m128i o01 = _mm_srli_epi16(PairPixels(l0, h0), shift);
      __m128i o23 = _mm_srli_epi16(PairPixels(l1, h1), shift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(o01, o23));
    }
  }
  // Here x counts pixels, which is the unit PlainPacked4From expects.
  PlainPacked4From<F>(rows, out, x, width);
}

// ---- SSSE3 -----------------------------------------------------------------

template <Filter F>
__attribute__((target("ssse3"))) void PlanarSSSE3(const uint8_t* base, const int32_t* off,
                                                  uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  // The multiply-add takes its first operand as unsigned and its second as signed, so the samples
  // must come first and the small weights second.
  const __m128i ones = ZD_CONST(ones8);
  int32_t x = 0;
  if constexpr (F == Filter::Box4) {
    for (; x + 16 <= width; x += 16) {
      __m128i acc[4];
      for (int k = 0; k < 4; ++k) {
        // One instruction does the work of PairSumsSSE2, and the sums are identical.
        acc[k] = _mm_maddubs_epi16(ZD_LOAD(rows[0] + 4 * x + 16 * k), ones);
        for (int r = 1; r < 4; ++r)
          acc[k] =
              _mm_add_epi16(acc[k], _mm_maddubs_epi16(ZD_LOAD(rows[r] + 4 * x + 16 * k), ones));
      }
      // Adjacent word pairs complete each 4 x 4 sum (at most 4080: no overflow).
      __m128i lo = _mm_srli_epi16(_mm_hadd_epi16(acc[0], acc[1]), 4);
      __m128i hi = _mm_srli_epi16(_mm_hadd_epi16(acc[2], acc[3]), 4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
  } else {
    // The weight applies to row 0 only. For Field2 the words reach 3 * 510 + 510 = 2040, far below
    // the point where the signed multiply-add would saturate.
    const __m128i wa = F == Filter::Box2 ? ones : ZD_CONST(threes8);
    constexpr int shift = F == Filter::Box2 ? 2 : 3;
    for (; x + 16 <= width; x += 16) {
      // Both rows are summed unshifted and divided once, as in Combine.
      __m128i s0 = _mm_add_epi16(_mm_maddubs_epi16(ZD_LOAD(rows[0] + 2 * x), wa),
                                 _mm_maddubs_epi16(ZD_LOAD(rows[1] + 2 * x), ones));
      __m128i s1 = _mm_add_epi16(_mm_maddubs_epi16(ZD_LOAD(rows[0] + 2 * x + 16), wa),
                                 _mm_maddubs_epi16(ZD_LOAD(rows[1] + 2 * x + 16), ones));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(_mm_srli_epi16(s0, shift), _mm_srli_epi16(s1, shift)));
    }
  }
  PlainPlanarFrom<F>(rows, out, x, width);
}

template <bool LumaFirst, Filter F>
__attribute__((target("ssse3"))) void SSSE3_422(const uint8_t* base, const int32_t* off,
                                                uint8_t* out, int32_t width) {
  const uint8_t* rows[4];
  Rows<F>(base, off, rows);
  const __m128i ones = ZD_CONST(ones8);
  // Rounds down for odd widths, so the vector loop never touches the half pair at the end;
  // Plain422From handles it from the full width.
  const int32_t pairs = width / 2;
  int32_t p = 0;  // output pairs, 4 per step
  if constexpr (F == Filter::Box4) {
    const __m128i shuf = LumaFirst ? ZD_CONST(shuf4LumaFirst) : ZD_CONST(shuf4LumaSecond);
    // Four output pairs take 64 source bytes per row. The last load ends at byte 16 * (p + 4) - 1,
    // inside the 16 * pairs bytes that the whole pairs cover.
    for (; p + 4 <= pairs; p += 4) {
      __m128i acc[4];
      // One load of 16 bytes yields exactly one output pair at this ratio, so k numbers the pair
      // within the step.
      for (int k = 0; k < 4; ++k) {
        acc[k] = _mm_setzero_si128();
        for (int r = 0; r < 4; ++r)
          acc[k] = _mm_add_epi16(
              acc[k],
              _mm_maddubs_epi16(_mm_shuffle_epi8(ZD_LOAD(rows[r] + 16 * (p + k)), shuf), ones));
      }
      // Adjacent words hold the two halves of each output sample's sum.
      __m128i lo = _mm_srli_epi16(_mm_hadd_epi16(acc[0], acc[1]), 4);
      __m128i hi = _mm_srli_epi16(_mm_hadd_epi16(acc[2], acc[3]), 4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * p), _mm_packus_epi16(lo, hi));
    }
  } else {
    const __m128i shuf = LumaFirst ? ZD_CONST(shuf2LumaFirst) : ZD_CONST(shuf2LumaSecond);
    const __m128i wa = F == Filter::Box2 ? ones : ZD_CONST(threes8);
    constexpr int shift = F == Filter::Box2 ? 2 : 3;
    // At ratio 2 a load of 16 bytes yields two output pairs, so two loads fill the 16 output
    // bytes.
    for (; p + 4 <= pairs; p += 4) {
      __m128i s[2];
      for (int k = 0; k < 2; ++k) {
        // The shuffle puts the two taps of each output byte side by side, so the multiply-add
        // leaves one word per output byte and no horizontal add is needed.
        __m128i a = _mm_shuffle_epi8(ZD_LOAD(rows[0] + 8 * p + 16 * k), shuf);
        __m128i b = _mm_shuffle_epi8(ZD_LOAD(rows[1] + 8 * p + 16 * k), shuf);
        s[k] = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(a, wa), _mm_maddubs_epi16(b, ones)),
                              shift);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * p), _mm_packus_epi16(s[0], s[1]));
    }
  }
  // Takes the remaining whole pairs from p on, and then the odd pixel.
  Plain422From<LumaFirst, F>(rows, out, p, width);
}

// ---- Table -----------------------------------------------------------------

template <Filter F>
void InstallPlain(RowKernels& t) {
  // Sets all four layouts for F, the base that the SIMD installers overwrite in part.
  t.kernel[int(Layout::Planar)][int(F)] = &PlanarPlain<F>;
  t.kernel[int(Layout::Packed4)][int(F)] = &Packed4Plain<F>;
  t.kernel[int(Layout::LumaFirst422)][int(F)] = &Plain422<true, F>;
  t.kernel[int(Layout::LumaSecond422)][int(F)] = &Plain422<false, F>;
}
template <Filter F>
void InstallSSE2(RowKernels& t) {
  // There are no SSE2 kernels for 4:2:2, so those two layouts keep the plain ones.
  t.kernel[int(Layout::Planar)][int(F)] = &PlanarSSE2<F>;
  t.kernel[int(Layout::Packed4)][int(F)] = &Packed4SSE2<F>;
}
template <Filter F>
void InstallSSSE3(RowKernels& t) {
  // Replaces the planar SSE2 kernel and adds the 4:2:2 ones; Packed4 stays on the SSE2 kernel.
  t.kernel[int(Layout::Planar)][int(F)] = &PlanarSSSE3<F>;
  t.kernel[int(Layout::LumaFirst422)][int(F)] = &SSSE3_422<true, F>;
  t.kernel[int(Layout::LumaSecond422)][int(F)] = &SSSE3_422<false, F>;
}

}  // namespace

// The order matters, since each later install overwrites slots of the earlier one and the best
// supported kernel must come last. The feature levels build on each other: with the SSSE3 bit but
// no SSE2 bit the table stays plain.
RowKernels BuildRowKernels(uint32_t features) {
  RowKernels t{};
  InstallPlain<Filter::Box2>(t);
  InstallPlain<Filter::Field2>(t);
  InstallPlain<Filter::Box4>(t);
  if (!(features & Olm::kCpuSSE2)) return t;
  InstallSSE2<Filter::Box2>(t);
  InstallSSE2<Filter::Field2>(t);
  InstallSSE2<Filter::Box4>(t);
  if (!(features & Olm::kCpuSSSE3)) return t;
  InstallSSSE3<Filter::Box2>(t);
  InstallSSSE3<Filter::Field2>(t);
  InstallSSSE3<Filter::Box4>(t);
  return t;
}

// PlaneDriver::Run calls this once and uses the result for all planes of that pass. The two field
// passes of a frame each ask again, and may mix variants only because the variants give the same
// bytes.
RowKernel SelectRowKernel(Layout layout, Filter filter) {
  // Built per call: a run-time ForceNoSIMD reaches the next frame. The
  // table is a few pointers, nothing next to a frame's rows.
  return BuildRowKernels(Olm::KernelFeatures()).At(layout, filter);
}

}  // namespace ZelDownscale
