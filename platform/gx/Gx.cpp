/*
 * Converts video frames between packed 4:4:4, packed 4:2:2 and planar 4:2:0 pixel formats, and
 * computes their sizes and plane addresses. The general road decodes the source into four
 * full-size 8-bit planes, changes their colour space in place and encodes them into the target
 * layout. Gx_Convert tries cheaper roads first: plain row copies, reordering of 4:2:2 bytes, plane
 * copies and a row-wise packed conversion. Every road relies on the same sorting of codes into
 * layouts, and a code without a layout is refused. The colour kernels are picked once per process,
 * by CPU features.
 */
#include "gx/Gx.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "gx/GxPlanes.h"
#include "olm/CpuFeatures.h"

using std::ptrdiff_t;

namespace {

// Gives the next multiple of 64 and leaves exact multiples alone: 64 stays 64, 65 becomes 128. The
// wide type keeps the addition from overflowing for any int32_t width.
constexpr int64_t RoundUp64(int64_t v) { return (v + 63) & ~int64_t(63); }

enum class Layout { Unknown, Packed4, UYVY, YUYV, Planar };

// The single place that decides which codes are supported; a new code must be added here before
// any other function accepts it. Packed codes are matched whole, planar ones by their low 24 bits
// once Gx_IsPlanar420 agrees.
Layout LayoutOf(uint32_t code) {
  switch (code) {
    case kGx_VUYA:
    case kGx_VUYA_709:
    case kGx_VUYX:
    case kGx_VUYX_709:
    case kGx_BGRA:
    case kGx_BGRX:
      return Layout::Packed4;
    case kGx_UYVY:
    case kGx_UYVY_709:
      return Layout::UYVY;
    case kGx_YUYV:
    case kGx_YUYV_709:
      return Layout::YUYV;
    default:
      break;
  }
  uint32_t low = code & 0x00FFFFFF;
  if (Gx_IsPlanar420(code) && (low == 0x031 || low == 0x831 || low == 0xA31)) return Layout::Planar;
  return Layout::Unknown;
}

bool SizeOk(int32_t w, int32_t h) { return w > 0 && h > 0; }

inline uint8_t Clamp8(float v) {
  v += 0.5f;
  // Written as a negated comparison so that NaN also lands here and gives 0, as converting NaN to
  // int is undefined. The half added above makes the cast round: 99.6 becomes 100.1 and then 100.
  if (!(v > 0.f)) return 0;
  if (v >= 255.f) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// The luma weights of red and blue; green's weight is what remains, 1 - kr - kb.
struct Matrix {
  float kr, kb;
};
// Every space other than YCC709 gets the 601 weights, RGB included, so callers deal with RGB
// before they ask.
Matrix MatrixOf(Gx::Space s) {
  return s == Gx::Space::YCC709 ? Matrix{0.2126f, 0.0722f} : Matrix{0.299f, 0.114f};
}

// Centred chroma: the up filter puts 3/4 on the sample that covers the pixel
// and 1/4 on the neighbour on the pixel's side, edges repeated.
inline int Near(int x, int n) { return std::min(x >> 1, n - 1); }
// For pixel 2 the neighbour is sample 0, for pixel 3 it is sample 2. Pixel 0 would ask for sample
// -1 and is clamped to 0, so it takes its full weight from its own sample.
inline int Side(int x, int n) {
  int k = x >> 1;
  int s = (x & 1) ? k + 1 : k - 1;
  return std::clamp(s, 0, n - 1);
}

}  // namespace

namespace Gx {

void Planes444::Allocate(int32_t w, int32_t h) {
  width = w;
  height = h;
  for (auto& p : plane) p.assign(size_t(w) * size_t(h), 0);
}

// Bit 0 of the code separates YCC from RGB; the variant test matters only when that bit is set.
Space SpaceOf(uint32_t code) {
  if (!(code & 1)) return Space::RGB;
  return Gx_IsVariant(code) ? Space::YCC709 : Space::YCC601;
}

// Planes come out as Y, U, V or R, G, B, with alpha last. An unknown code or an empty size returns
// false before out is touched. Planar input ignores the pitch argument, as its pitches follow from
// the width.
bool Decode(const void* src, int32_t pitch, uint32_t code, int32_t w, int32_t h, Planes444& out) {
  Layout layout = LayoutOf(code);
  if (layout == Layout::Unknown || !SizeOk(w, h)) return false;
  out.Allocate(w, h);
  out.space = SpaceOf(code);
  uint8_t* P0 = out.plane[0].data();
  uint8_t* P1 = out.plane[1].data();
  uint8_t* P2 = out.plane[2].data();
  uint8_t* A = out.plane[3].data();
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const auto* base = static_cast<const uint8_t*>(src);
  if (layout == Layout::Packed4) {
    const bool alpha = Gx_HasAlpha(code);
    for (int y = 0; y < h; ++y) {
      // Widening before the multiplication avoids 32-bit overflow on large frames and lets a
      // negative pitch walk upwards through memory.
      const uint8_t* s = base + ptrdiff_t(y) * pitch;
      size_t o = size_t(y) * w;
      for (int x = 0; x < w; ++x, s += 4, ++o) {
        // Both families keep their first component at byte 2 and their last at byte 0.
        P0[o] = s[2];
        P1[o] = s[1];
        P2[o] = s[0];
        A[o] = alpha ? s[3] : 255;
      }
    }
    return true;
  }
  if (layout == Layout::UYVY || layout == Layout::YUYV) {
    // A UYVY group holds luma at bytes 1 and 3 and chroma at 0 and 2; YUYV swaps those positions.
    // In both, V lies two bytes after U.
    const int yo = layout == Layout::UYVY ? 1 : 0, uo = layout == Layout::UYVY ? 0 : 1;
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = base + ptrdiff_t(y) * pitch;
      size_t o = size_t(y) * w;
      for (int x = 0; x < w; ++x) {
        int k = Near(x, cw), n = Side(x, cw);
        P0[o + x] = s[4 * (x >> 1) + yo + 2 * (x & 1)];
        // With neighbouring samples 100 and 200, pixel 1 gets (300 + 200 + 2) >> 2 = 125 and pixel
        // 2 gets (600 + 100 + 2) >> 2 = 175. The added 2 rounds to nearest.
        P1[o + x] = uint8_t((3 * s[4 * k + uo] + s[4 * n + uo] + 2) >> 2);
        P2[o + x] = uint8_t((3 * s[4 * k + uo + 2] + s[4 * n + uo + 2] + 2) >> 2);
        A[o + x] = 255;
      }
    }
    return true;
  }
  uint8_t* planes[3];
  int32_t pitches[3];
  if (Gx_GetPlanarBuffers(const_cast<void*>(src), code, w, h, planes, pitches) != 0) return false;
  for (int y = 0; y < h; ++y) {
    std::memcpy(P0 + size_t(y) * w, planes[0] + ptrdiff_t(y) * pitches[0], size_t(w));
    std::memset(A + size_t(y) * w, 255, size_t(w));
  }
  for (int c = 1; c <= 2; ++c) {
    uint8_t* dst = out.plane[c].data();
    const uint8_t* cp = planes[c];
    const int32_t cpitch = pitches[c];
    for (int y = 0; y < h; ++y) {
      const uint8_t* rk = cp + ptrdiff_t(Near(y, ch)) * cpitch;
      const uint8_t* rn = cp + ptrdiff_t(Side(y, ch)) * cpitch;
      for (int x = 0; x < w; ++x) {
        int k = Near(x, cw), n = Side(x, cw);
        // The 3/4 and 1/4 weights applied in both directions give 9, 3, 3 and 1 sixteenths. They
        // are summed before the one rounding shift, so a flat area keeps its value exactly.
        int v = 9 * rk[k] + 3 * rk[n] + 3 * rn[k] + rn[n];
        dst[size_t(y) * w + x] = uint8_t((v + 8) >> 4);
      }
    }
  }
  return true;
}

// The planes must already be in the colour space of the target code, since only the layout changes
// here. For planar targets the pitch argument is not used.
bool Encode(const Planes444& in, void* dst, int32_t pitch, uint32_t code) {
  Layout layout = LayoutOf(code);
  const int w = in.width, h = in.height;
  if (layout == Layout::Unknown || !SizeOk(w, h)) return false;
  const uint8_t* P0 = in.plane[0].data();
  const uint8_t* P1 = in.plane[1].data();
  const uint8_t* P2 = in.plane[2].data();
  const uint8_t* A = in.plane[3].data();
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto* base = static_cast<uint8_t*>(dst);
  if (layout == Layout::Packed4) {
    const bool alpha = Gx_HasAlpha(code);
    for (int y = 0; y < h; ++y) {
      uint8_t* d = base + ptrdiff_t(y) * pitch;
      size_t o = size_t(y) * w;
      for (int x = 0; x < w; ++x, d += 4, ++o) {
        d[0] = P2[o];
        d[1] = P1[o];
        d[2] = P0[o];
        d[3] = alpha ? A[o] : 255;
      }
    }
    return true;
  }
  if (layout == Layout::UYVY || layout == Layout::YUYV) {
    const int yo = layout == Layout::UYVY ? 1 : 0, uo = layout == Layout::UYVY ? 0 : 1;
    for (int y = 0; y < h; ++y) {
      uint8_t* d = base + ptrdiff_t(y) * pitch;
      size_t o = size_t(y) * w;
      for (int k = 0; k < cw; ++k) {
        // For an odd width the last pair has one real pixel: at width 5, k = 2 gives x0 = x1 = 4,
        // so its chroma is averaged with itself.
        int x0 = 2 * k, x1 = std::min(2 * k + 1, w - 1);
        d[4 * k + yo] = P0[o + x0];
        // The padding luma of an odd last pair repeats its neighbour.
        d[4 * k + yo + 2] = P0[o + x1];
        d[4 * k + uo] = uint8_t((P1[o + x0] + P1[o + x1] + 1) >> 1);
        d[4 * k + uo + 2] = uint8_t((P2[o + x0] + P2[o + x1] + 1) >> 1);
      }
    }
    return true;
  }
  uint8_t* planes[3];
  int32_t pitches[3];
  if (Gx_GetPlanarBuffers(dst, code, w, h, planes, pitches) != 0) return false;
  for (int y = 0; y < h; ++y)
    std::memcpy(planes[0] + ptrdiff_t(y) * pitches[0], P0 + size_t(y) * w, size_t(w));
  for (int c = 1; c <= 2; ++c) {
    const uint8_t* sp = in.plane[c].data();
    for (int r = 0; r < ch; ++r) {
      const uint8_t* r0 = sp + size_t(2 * r) * w;
      // With an odd height the last chroma row has a single luma row under it, which is then used
      // twice.
      const uint8_t* r1 = sp + size_t(std::min(2 * r + 1, h - 1)) * w;
      uint8_t* d = planes[c] + ptrdiff_t(r) * pitches[c];
      for (int k = 0; k < cw; ++k) {
        int x0 = 2 * k, x1 = std::min(2 * k + 1, w - 1);
        d[k] = uint8_t((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
      }
    }
  }
  return true;
}

// Works in place on n samples per plane and goes through RGB in floating point. RGB uses the full
// 0 to 255 range; YCC has luma from 16 to 235 and chroma centred on 128. For example Y 235 with
// both chroma at 128 gives ey = 1, so r, g and b all become 255.
void ToSpacePlain(uint8_t* c0, uint8_t* c1, uint8_t* c2, size_t n, Space from, Space target) {
  for (size_t i = 0; i < n; ++i) {
    float r, g, b;  // 0..1, unclamped between matrices
    if (from == Space::RGB) {
      r = c0[i] / 255.f;
      g = c1[i] / 255.f;
      b = c2[i] / 255.f;
    } else {
      Matrix m = MatrixOf(from);
      float ey = (c0[i] - 16) / 219.f, pb = (c1[i] - 128) / 224.f, pr = (c2[i] - 128) / 224.f;
      r = ey + 2.f * (1.f - m.kr) * pr;
      b = ey + 2.f * (1.f - m.kb) * pb;
      // Green follows from the luma equation, so red and blue must be computed first.
      g = (ey - m.kr * r - m.kb * b) / (1.f - m.kr - m.kb);
    }
    if (target == Space::RGB) {
      c0[i] = Clamp8(r * 255.f);
      c1[i] = Clamp8(g * 255.f);
      c2[i] = Clamp8(b * 255.f);
    } else {
      Matrix m = MatrixOf(target);
      float ey = m.kr * r + (1.f - m.kr - m.kb) * g + m.kb * b;
      c0[i] = Clamp8(16.f + 219.f * ey);
      // Dividing by 2 * (1 - kb) undoes the factor used when decoding blue; the next line does the
      // same for red.
      c1[i] = Clamp8(128.f + 224.f * (b - ey) / (2.f * (1.f - m.kb)));
      c2[i] = Clamp8(128.f + 224.f * (r - ey) / (2.f * (1.f - m.kr)));
    }
  }
}

// The choice is made on the first call and kept. The plain kernel is used when the CPU lacks SSE2
// or when the SSE2 getter returns null.
SpaceKernel ActiveSpaceKernel() {
  static const SpaceKernel kernel = [] {
    SpaceKernel simd = (Olm::KernelFeatures() & Olm::kCpuSSE2) ? SSE2SpaceKernel() : nullptr;
    return simd ? simd : &ToSpacePlain;
  }();
  return kernel;
}

void ConvertPacked4Plain(const uint8_t* src, uint8_t* dst, size_t n, Space from, Space to,
                         bool keepAlpha) {
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    // The three components are copied out before anything is written, so a pixel can be converted
    // onto itself.
    uint8_t c[3] = {src[2], src[1], src[0]};
    if (from != to) ToSpacePlain(c, c + 1, c + 2, 1, from, to);
    dst[0] = c[2];
    dst[1] = c[1];
    dst[2] = c[0];
    dst[3] = keepAlpha ? src[3] : 255;
  }
}

PackedSpaceKernel ActivePackedSpaceKernel() {
  static const PackedSpaceKernel kernel = [] {
    PackedSpaceKernel simd =
        (Olm::KernelFeatures() & Olm::kCpuSSE2) ? SSE2PackedSpaceKernel() : nullptr;
    return simd ? simd : &ConvertPacked4Plain;
  }();
  return kernel;
}

// Equal spaces return early, which spares the samples a lossy round trip. The tag is updated with
// the samples, so a second call for the same target does nothing.
void ToSpace(Planes444& p, Space target) {
  if (p.space == target) return;
  ActiveSpaceKernel()(p.plane[0].data(), p.plane[1].data(), p.plane[2].data(),
                      size_t(p.width) * size_t(p.height), p.space, target);
  p.space = target;
}

}  // namespace Gx

namespace {

// Whether two frames' bytes share any address; the row road below reads a row
// while it writes one.
bool Overlap(const void* a, int32_t aPitch, const void* b, int32_t bPitch, int32_t w, int32_t h) {
  auto span = [&](const void* p, int32_t pitch) {
    const auto base = reinterpret_cast<uintptr_t>(p);
    // With a negative pitch the first row has the highest address: pitch -64 and three rows give
    // last = -128, so the span starts 128 bytes below the base. Gaps between rows count as part of
    // the span, so frames with interleaved rows are reported as overlapping.
    const int64_t last = int64_t(pitch) * (h - 1);
    const uintptr_t lo = base + uintptr_t(std::min<int64_t>(0, last));
    const uintptr_t hi = base + uintptr_t(std::max<int64_t>(0, last)) + uintptr_t(4) * uint32_t(w);
    return std::pair<uintptr_t, uintptr_t>{lo, hi};
  };
  const auto [alo, ahi] = span(a, aPitch);
  const auto [blo, bhi] = span(b, bPitch);
  return alo < bhi && blo < ahi;
}

// Packed 4:4:4 to packed 4:4:4 one row at a time: per pixel the very steps of
// the planes road (read, convert, write, alpha kept only between two alpha
// codes), without its four frame-sized planes.
int ConvertPacked4Rows(const void* src, int32_t srcPitch, uint32_t srcCode, void* dst,
                       int32_t dstPitch, uint32_t dstCode, int32_t w, int32_t h) {
  const bool keepAlpha = Gx_HasAlpha(srcCode) && Gx_HasAlpha(dstCode);
  const Gx::Space from = Gx::SpaceOf(srcCode), to = Gx::SpaceOf(dstCode);
  // Within one space only the alpha byte can change, so the plain kernel is enough and does no
  // colour arithmetic.
  const Gx::PackedSpaceKernel kernel =
      from == to ? &Gx::ConvertPacked4Plain : Gx::ActivePackedSpaceKernel();
  for (int y = 0; y < h; ++y)
    kernel(static_cast<const uint8_t*>(src) + ptrdiff_t(y) * srcPitch,
           static_cast<uint8_t*>(dst) + ptrdiff_t(y) * dstPitch, size_t(w), from, to, keepAlpha);
  return 0;
}

}  // namespace

bool Gx_IsKnownCode(uint32_t code) { return LayoutOf(code) != Layout::Unknown; }

int Gx_GetPlanarBuffers(void* address, uint32_t code, int32_t width, int32_t height,
                        uint8_t* planes[3], int32_t pitches[3]) {
  if (LayoutOf(code) != Layout::Planar || !SizeOk(width, height) || !address) return -1;
  const int64_t yp = RoundUp64(width), cp = RoundUp64((int64_t(width) + 1) / 2);
  const int64_t ch = (int64_t(height) + 1) / 2;
  auto* base = static_cast<uint8_t*>(address);
  planes[0] = base;
  // The planes follow one another without gaps, each with a pitch rounded up to 64. For 100 by 50
  // the pitches are 128, 64 and 64, and the chroma planes start at bytes 6400 and 8000.
  planes[1] = base + yp * height;
  planes[2] = planes[1] + cp * ch;
  pitches[0] = int32_t(yp);
  pitches[1] = pitches[2] = int32_t(cp);
  return 0;
}

// Returns the bytes of a tightly packed frame, or 0 for an unknown code or empty size. A 4:2:2 row
// always holds whole pairs, so width 5 takes 12 bytes.
uint64_t Gx_PixelFormatSize(uint32_t code, int32_t width, int32_t height) {
  if (!SizeOk(width, height)) return 0;
  const uint64_t w = uint64_t(width), h = uint64_t(height);
  switch (LayoutOf(code)) {
    case Layout::Packed4:
      return 4 * w * h;
    case Layout::UYVY:
    case Layout::YUYV:
      return 4 * ((w + 1) / 2) * h;
    case Layout::Planar:
      // This must agree with the layout in Gx_GetPlanarBuffers: 100 by 50 gives 6400 + 2 * 1600 =
      // 9600 bytes, just where its last plane ends.
      return uint64_t(RoundUp64(width)) * h +
             2 * uint64_t(RoundUp64((width + 1) / 2)) * ((h + 1) / 2);
    default:
      return 0;
  }
}

bool Gx_IsOriginBottomLeft(uint32_t) { return false; }

// Returns 0 on success and -1 on refusal. The shortcuts come first because they avoid the working
// planes, and the copying ones also avoid resampling chroma.
int Gx_Convert(const void* src, int32_t srcPitch, uint32_t srcCode, void* dst, int32_t dstPitch,
               uint32_t dstCode, int32_t width, int32_t height, int32_t) {
  if (!src || !dst || !SizeOk(width, height)) return -1;
  Layout sl = LayoutOf(srcCode), dl = LayoutOf(dstCode);
  if (sl == Layout::Unknown || dl == Layout::Unknown) return -1;
  // Planar frames are left to the plane copy below, because their rows are not placed by the pitch
  // arguments.
  if (srcCode == dstCode && sl != Layout::Planar) {
    const size_t row = size_t(Gx_PixelFormatSize(srcCode, width, 1));
    for (int y = 0; y < height; ++y)
      std::memcpy(static_cast<uint8_t*>(dst) + ptrdiff_t(y) * dstPitch,
                  static_cast<const uint8_t*>(src) + ptrdiff_t(y) * srcPitch, row);
    return 0;
  }
  const bool sameSpace = Gx::SpaceOf(srcCode) == Gx::SpaceOf(dstCode);
  const bool src422 = sl == Layout::UYVY || sl == Layout::YUYV;
  const bool dst422 = dl == Layout::UYVY || dl == Layout::YUYV;
  if (sameSpace && src422 && dst422) {
    // Reorder the pair bytes; chroma stays as it was sampled.
    const int so = sl == Layout::UYVY ? 1 : 0, doff = dl == Layout::UYVY ? 1 : 0;
    const int pairs = (width + 1) / 2;
    for (int y = 0; y < height; ++y) {
      const uint8_t* s = static_cast<const uint8_t*>(src) + ptrdiff_t(y) * srcPitch;
      uint8_t* d = static_cast<uint8_t*>(dst) + ptrdiff_t(y) * dstPitch;
      for (int k = 0; k < pairs; ++k, s += 4, d += 4) {
        // From UYVY to YUYV, so is 1 and doff is 0: source bytes 1, 0, 3, 2 become target bytes 0,
        // 1, 2, 3.
        d[doff] = s[so];
        d[doff + 2] = s[so + 2];
        d[1 - doff] = s[1 - so];
        d[3 - doff] = s[3 - so];
      }
    }
    return 0;
  }
  // Planar codes of one space differ at most in their code, not in plane order or pitch, so the
  // planes are copied as they are.
  if (sameSpace && sl == Layout::Planar && dl == Layout::Planar) {
    uint8_t *sp[3], *dp[3];
    int32_t spt[3], dpt[3];
    if (Gx_GetPlanarBuffers(const_cast<void*>(src), srcCode, width, height, sp, spt) != 0 ||
        Gx_GetPlanarBuffers(dst, dstCode, width, height, dp, dpt) != 0)
      return -1;
    for (int c = 0; c < 3; ++c) {
      const int w = c ? (width + 1) / 2 : width, h = c ? (height + 1) / 2 : height;
      for (int y = 0; y < h; ++y)
        std::memmove(dp[c] + ptrdiff_t(y) * dpt[c], sp[c] + ptrdiff_t(y) * spt[c], size_t(w));
    }
    return 0;
  }
  try {
    // Overlapping frames take the road below, which reads the whole source into its own planes
    // before it writes the first target byte.
    if (sl == Layout::Packed4 && dl == Layout::Packed4 &&
        !Overlap(src, srcPitch, dst, dstPitch, width, height))
      return ConvertPacked4Rows(src, srcPitch, srcCode, dst, dstPitch, dstCode, width, height);
    Gx::Planes444 planes;
    if (!Gx::Decode(src, srcPitch, srcCode, width, height, planes)) return -1;
    Gx::ToSpace(planes, Gx::SpaceOf(dstCode));
    return Gx::Encode(planes, dst, dstPitch, dstCode) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;  // the working planes did not fit in memory
  }
}
