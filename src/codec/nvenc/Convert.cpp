/*
 * Writes a CPU picture as NV12 rows through one shared driver, Run, which picks a path by kind and
 * calls one of two row kernels: packed pixels two rows at a time, or planar chroma one row at a
 * time. The scalar kernels take a start position, so the plain form runs them from zero and the
 * vector kernels use them to finish what is left of a row. Both forms must round alike to give the
 * same bytes. The processor's features decide the form once, and later calls reuse that choice.
 */
#include "codec/nvenc/Convert.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstddef>
#include <cstring>

#include "moxcore/trace/Trace.h"
#include "olm/CpuFeatures.h"

namespace NVidiaH264Codec {

namespace {

// Rounds halves up exactly as _mm_avg_epu8 does, so scalar and vector chroma agree; Avg(0, 1) is
// 1. The sum is held in 32 bits, so 255 + 255 + 1 does not wrap.
inline uint8_t Avg(uint32_t a, uint32_t b) { return uint8_t((a + b + 1) >> 1); }

// Both factors are widened to signed before multiplying, so a negative stride steps backwards:
// stride -64 at y = 2 gives -128.
inline const uint8_t* Row(const uint8_t* base, int32_t stride, uint32_t y) {
  return base + ptrdiff_t(stride) * ptrdiff_t(y);
}

Olm::Result Unsupported() {
  MOX_TRACE("NVidiaH264Codec", 0, "Convert() Unsupported pixel format");
  return Olm::kResultFailure;
}

void LumaRows(uint32_t w, uint32_t h, const uint8_t* src, int32_t stride, uint8_t* luma,
              uint32_t pitch) {
  // Row by row because source stride and pitch may differ; bytes between w and pitch are left
  // untouched.
  for (uint32_t y = 0; y < h; ++y) std::memcpy(luma + size_t(y) * pitch, Row(src, stride, y), w);
}

// Pairs from column x on of one chroma row.
void PlanarChromaTail(uint32_t x, uint32_t pairs, const uint8_t* cb, const uint8_t* cr,
                      uint8_t* out) {
  for (; x < pairs; ++x) {
    out[2 * x] = cb[x];
    out[2 * x + 1] = cr[x];
  }
}

// Luma and the (U, V) pairs of blocks from block bx on, for one pair of rows.
void PackedTail(uint32_t bx, uint32_t w, const uint8_t* top, const uint8_t* bottom,
                uint8_t* lumaTop, uint8_t* lumaBottom, uint8_t* chroma) {
  // Luma runs to w, so an odd last column is still copied, while the chroma loop below stops at w
  // / 2 whole blocks.
  for (uint32_t x = 2 * bx; x < w; ++x) {
    lumaTop[x] = top[4 * x + 2];
    if (lumaBottom) lumaBottom[x] = bottom[4 * x + 2];
  }
  for (uint32_t b = bx; b < w / 2; ++b) {
    const uint8_t* tl = top + 8 * b;
    const uint8_t* bl = bottom + 8 * b;
    for (int c = 0; c < 2; ++c) {
      int byte = 1 - c;  // U from byte 1 first, then V from byte 0
      // Averages vertically first, then horizontally, rounding at each step as the vector code
      // does. With 0 over 1 on the left and 0 over 0 on the right, the steps give 1, 0 and then 1,
      // where a single mean of the four would give 0. Another order could change bytes.
      chroma[2 * b + c] = Avg(Avg(tl[byte], bl[byte]), Avg(tl[4 + byte], bl[4 + byte]));
    }
  }
}

template <class PackedRows, class PlanarRow>
Olm::Result Run(uint32_t kind, uint32_t w, uint32_t h, const uint8_t* const planes[3],
                const int32_t strides[3], uint8_t* luma, uint8_t* chroma, uint32_t pitch,
                PackedRows packedRows, PlanarRow planarRow) {
  if (kind <= 1) {
    LumaRows(w, h, planes[0], strides[0], luma, pitch);
    // An odd height drops the last luma row's chroma here, whereas the packed path below writes (h
    // + 1) / 2 chroma rows.
    for (uint32_t y = 0; y < h / 2; ++y)
      planarRow(w / 2, Row(planes[1], strides[1], y), Row(planes[2], strides[2], y),
                chroma + size_t(y) * pitch);
    return Olm::kSuccess;
  }
  if (kind <= 3) {
    for (uint32_t y = 0; y < h; y += 2) {
      const uint8_t* top = Row(planes[0], strides[0], y);
      // A last row without a partner pairs with itself.
      const bool single = y + 1 >= h;
      const uint8_t* bottom = single ? top : Row(planes[0], strides[0], y + 1);
      packedRows(w, top, bottom, luma + size_t(y) * pitch,
                 single ? nullptr : luma + size_t(y + 1) * pitch, chroma + size_t(y / 2) * pitch);
    }
    return Olm::kSuccess;
  }
  return Unsupported();
}

// The target attribute lets this function use SSSE3 whatever the build's baseline, so it may run
// only on a processor that has it; BuildConvert checks that.
__attribute__((target("ssse3"))) void PackedRowsSSSE3(uint32_t w, const uint8_t* top,
                                                      const uint8_t* bottom, uint8_t* lumaTop,
                                                      uint8_t* lumaBottom, uint8_t* chroma) {
  // Each mask moves byte 2 of four pixels into its own quarter of the result. An index of -1
  // yields zero, so the four partial results can be joined with OR.
  const __m128i lumaMask[4] = {
      _mm_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, 2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 6, 10, 14, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 6, 10, 14)};
  const __m128i chromaMask[4] = {
      _mm_setr_epi8(1, 0, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, 1, 0, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 9, 8, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 9, 8)};
  uint32_t x = 0;
  // Sixteen pixels are 64 source bytes in four loads, and give 16 luma bytes per row and 8 chroma
  // pairs, also 16 bytes. That is why x indexes both luma and chroma.
  for (; x + 16 <= w; x += 16) {
    __m128i yt = _mm_setzero_si128(), yb = _mm_setzero_si128(), uv = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * x + 16 * k));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * x + 16 * k));
      yt = _mm_or_si128(yt, _mm_shuffle_epi8(t, lumaMask[k]));
      yb = _mm_or_si128(yb, _mm_shuffle_epi8(b, lumaMask[k]));
      __m128i v = _mm_avg_epu8(t, b);
      // Shifting by 4 bytes lays each pixel's right neighbour over it. Only pixels 0 and 2 then
      // hold block averages, and chromaMask reads just those, in the order byte 1, byte 0.
      __m128i hsum = _mm_avg_epu8(v, _mm_srli_si128(v, 4));
      uv = _mm_or_si128(uv, _mm_shuffle_epi8(hsum, chromaMask[k]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaTop + x), yt);
    if (lumaBottom) _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaBottom + x), yb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), uv);
  }
  // x is a multiple of 16, so x / 2 is a whole block index. For w = 20 the tail starts at block 8
  // and handles pixels 16 to 19.
  PackedTail(x / 2, w, top, bottom, lumaTop, lumaBottom, chroma);
}

__attribute__((target("sse2"))) void PlanarRowSSE2(uint32_t pairs, const uint8_t* cb,
                                                   const uint8_t* cr, uint8_t* out) {
  uint32_t x = 0;
  // Each step reads 16 bytes from both planes and writes 32; for 40 pairs, two steps run and the
  // tail does the last 8.
  for (; x + 16 <= pairs; x += 16) {
    __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(u, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(u, v));
  }
  PlanarChromaTail(x, pairs, cb, cr, out);
}

}  // namespace

Olm::Result ConvertPlain(uint32_t kind, uint32_t w, uint32_t h, const uint8_t* const planes[3],
                         const int32_t strides[3], uint8_t* luma, uint8_t* chroma, uint32_t pitch) {
  return Run(
      kind, w, h, planes, strides, luma, chroma, pitch,
      [](uint32_t width, const uint8_t* t, const uint8_t* b, uint8_t* lt, uint8_t* lb, uint8_t* c) {
        PackedTail(0, width, t, b, lt, lb, c);
      },
      [](uint32_t pairs, const uint8_t* cb, const uint8_t* cr, uint8_t* out) {
        PlanarChromaTail(0, pairs, cb, cr, out);
      });
}

Olm::Result ConvertSIMD(uint32_t kind, uint32_t w, uint32_t h, const uint8_t* const planes[3],
                        const int32_t strides[3], uint8_t* luma, uint8_t* chroma, uint32_t pitch) {
  return Run(kind, w, h, planes, strides, luma, chroma, pitch, PackedRowsSSSE3, PlanarRowSSE2);
}

ConvertFunction BuildConvert(uint32_t features) {
  ConvertFunction f = ConvertPlain;
  // One form for both kinds: SSE2 planar rows, SSSE3 packed rows.
  if (!(features & Olm::kCpuSSE2) || !(features & Olm::kCpuSSSE3)) return f;
  f = ConvertSIMD;
  return f;
}

// The static is initialised once even when threads race to the first call, so the features are
// read a single time per process.
ConvertFunction SelectConvert() {
  static const ConvertFunction chosen = BuildConvert(Olm::KernelFeatures());
  return chosen;
}

}  // namespace NVidiaH264Codec
