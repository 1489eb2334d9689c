#include "ipp/IppHuffmanPrepare.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include "ipp/IppJpegTables.h"
#include "olm/SystemInfo.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
namespace IppHuffmanKernels {
namespace {
// Byte shuffles that move natural row r's values to their zig-zag places in
// output vector j (0x80: zero).
struct Shuffles {
  uint8_t m[8][8][16];
  bool used[8][8];
};
constexpr uint8_t kZz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr Shuffles MakeShuffles() {
  Shuffles s{};
  for (int j = 0; j < 8; ++j)
    for (int r = 0; r < 8; ++r) {
      for (int b = 0; b < 16; ++b) s.m[j][r][b] = 0x80;
      for (int i = 0; i < 8; ++i) {
        int n = kZz[8 * j + i];
        if (n / 8 != r) continue;
        s.m[j][r][2 * i] = uint8_t(2 * (n % 8));
        s.m[j][r][2 * i + 1] = uint8_t(2 * (n % 8) + 1);
        s.used[j][r] = true;
      }
    }
  return s;
}
constexpr Shuffles kShuffles = MakeShuffles();
}  // namespace

void GatherSSSE3(const int16_t* natural, int16_t* zz) {
  __m128i rows[8];
  for (int r = 0; r < 8; ++r)
    rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(natural + 8 * r));
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    __m128i out = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      if (kShuffles.used[j][r])
        out = _mm_or_si128(
            out,
            _mm_shuffle_epi8(rows[r],
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffles.m[j][r]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(zz + 8 * j), out);
  }
}
}  // namespace IppHuffmanKernels
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace IppHuffmanKernels {

int PreparePlain(const int16_t* natural, int16_t* zz, uint64_t* mask) {
  uint64_t m = 0;
  int maxAc = 0;
  zz[0] = natural[0];
  for (int k = 1; k < 64; ++k) {
    int16_t v = natural[IppJpeg::kZigZagToNatural[k]];
    zz[k] = v;
    int a = v < 0 ? -int(v) : v;
    maxAc = a > maxAc ? a : maxAc;
    m |= uint64_t(v != 0) << k;
  }
  *mask = m;
  return maxAc;
}

namespace {
constexpr uint8_t kOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Mask, maximum and bitmap of an already ordered block.
inline int Summarise(const int16_t* zz, uint64_t* mask) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(int16_t(0x8000));
  __m128i best = _mm_set1_epi16(int16_t(0x8000));  // unsigned 0, biased
  uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + 16 * i + 8));
    if (i == 0) a = _mm_insert_epi16(a, 0, 0);  // DC is not an AC value
    __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= uint64_t(uint32_t(_mm_movemask_epi8(eq))) << (16 * i);
    // |v| as unsigned 16 bits, compared biased as signed.
    __m128i sa = _mm_srai_epi16(a, 15), sb = _mm_srai_epi16(b, 15);
    __m128i absA = _mm_sub_epi16(_mm_xor_si128(a, sa), sa);
    __m128i absB = _mm_sub_epi16(_mm_xor_si128(b, sb), sb);
    best = _mm_max_epi16(best, _mm_xor_si128(absA, bias));
    best = _mm_max_epi16(best, _mm_xor_si128(absB, bias));
  }
  best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0x4E));
  best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0xB1));
  best = _mm_max_epi16(best, _mm_shufflelo_epi16(best, 0xB1));
  *mask = ~zeros & ~uint64_t(1);
  return int(uint16_t(_mm_extract_epi16(best, 0)) ^ 0x8000u);
}
}  // namespace

int PrepareSSE2(const int16_t* natural, int16_t* zz, uint64_t* mask) {
  // Constant indices: plain moves, no table loads.
#pragma GCC unroll 64
  for (int k = 0; k < 64; ++k) zz[k] = natural[kOrder[k]];
  return Summarise(zz, mask);
}

int PrepareSSSE3(const int16_t* natural, int16_t* zz, uint64_t* mask) {
  GatherSSSE3(natural, zz);
  return Summarise(zz, mask);
}

PrepareFn Prepare() {
  static const PrepareFn chosen = Olm::SystemInfo::ProcessorSupportsMNI()    ? PrepareSSSE3
                                  : Olm::SystemInfo::ProcessorSupportsSSE2() ? PrepareSSE2
                                                                             : PreparePlain;
  return chosen;
}

}  // namespace IppHuffmanKernels
