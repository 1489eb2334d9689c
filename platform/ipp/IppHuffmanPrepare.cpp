#include "ipp/IppHuffmanPrepare.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include "ipp/IppJpegTables.h"
#include "olm/CpuFeatures.h"

namespace IppHuffmanKernels {
namespace {
constexpr uint8_t kOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Byte shuffles that move the zero flags of natural rows 2s and 2s + 1 to
// their zig-zag places in output vector j (0x80: from another pair).
struct FlagShuffles {
  uint8_t m[4][4][16];
  bool used[4][4];
};
constexpr FlagShuffles MakeFlagShuffles() {
  FlagShuffles f{};
  for (int j = 0; j < 4; ++j)
    for (int s = 0; s < 4; ++s)
      for (int b = 0; b < 16; ++b) {
        int n = kOrder[16 * j + b];
        bool here = n / 16 == s;
        f.m[j][s][b] = here ? uint8_t(n % 16) : 0x80;
        f.used[j][s] |= here;
      }
  return f;
}
constexpr FlagShuffles kFlagShuffles = MakeFlagShuffles();

// Largest magnitude of eight vectors, compared as biased signed values.
inline int MaxOf(__m128i best) {
  best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0x4E));
  best = _mm_max_epi16(best, _mm_shuffle_epi32(best, 0xB1));
  best = _mm_max_epi16(best, _mm_shufflelo_epi16(best, 0xB1));
  return int(uint16_t(_mm_extract_epi16(best, 0)) ^ 0x8000u);
}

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
  *mask = ~zeros & ~uint64_t(1);
  return MaxOf(best);
}
}  // namespace

int PreparePlain(const int16_t* natural, uint64_t* mask) {
  uint64_t m = 0;
  int maxAc = 0;
  for (int k = 1; k < 64; ++k) {
    int16_t v = natural[IppJpeg::kZigZagToNatural[k]];
    int a = v < 0 ? -int(v) : v;
    maxAc = a > maxAc ? a : maxAc;
    m |= uint64_t(v != 0) << k;
  }
  *mask = m;
  return maxAc;
}

int PrepareSSE2(const int16_t* natural, uint64_t* mask) {
  alignas(16) int16_t zz[64];
  // Constant indices: plain moves, no table loads.
#pragma GCC unroll 64
  for (int k = 0; k < 64; ++k) zz[k] = natural[kOrder[k]];
  return Summarise(zz, mask);
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
// The magnitudes need no order, so only the zero flags, one byte each, are
// shuffled into zig-zag order.
int PrepareSSSE3(const int16_t* natural, uint64_t* mask) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(int16_t(0x8000));
  __m128i best = bias;  // unsigned 0, biased
  __m128i flags[4];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(natural + 16 * s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(natural + 16 * s + 8));
    if (s == 0) a = _mm_insert_epi16(a, 0, 0);  // DC is not an AC value
    flags[s] = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    // abs(-32768) stays 0x8000: 32768 as unsigned.
    best = _mm_max_epi16(best, _mm_xor_si128(_mm_abs_epi16(a), bias));
    best = _mm_max_epi16(best, _mm_xor_si128(_mm_abs_epi16(b), bias));
  }
  uint64_t zeros = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    __m128i out = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s)
      if (kFlagShuffles.used[j][s])
        out = _mm_or_si128(
            out, _mm_shuffle_epi8(flags[s], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                kFlagShuffles.m[j][s]))));
    zeros |= uint64_t(uint32_t(_mm_movemask_epi8(out))) << (16 * j);
  }
  *mask = ~zeros & ~uint64_t(1);
  return MaxOf(best);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

PrepareFn BuildPrepare(uint32_t features) {
  PrepareFn f = PreparePlain;
  if (!(features & Olm::kCpuSSE2)) return f;
  f = PrepareSSE2;
  if (!(features & Olm::kCpuSSSE3)) return f;
  f = PrepareSSSE3;
  return f;
}

PrepareFn Prepare() {
  static const PrepareFn chosen = BuildPrepare(Olm::KernelFeatures());
  return chosen;
}

}  // namespace IppHuffmanKernels
