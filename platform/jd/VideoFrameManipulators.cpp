/*
 * Copies pixels between frames of any two supported formats. Frames of equal size go straight
 * through the image library's converter. Otherwise the source is decoded into four full-resolution
 * 8-bit planes, resized in two passes with precomputed weights, moved to the destination's colour
 * space and encoded into its memory.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"

namespace Jd {

namespace {

// Source taps and weights of each output sample along one axis.
struct Taps {
  std::vector<int32_t> first, count;
  std::vector<float> weights;  // count[i] weights from offset[i]
  std::vector<int32_t> offset;
};

// The weights of one output sample add up to 1, so flat areas keep their value. Equal sizes take
// the bilinear branch and give each sample its own source with weight 1, which matters when only
// one dimension changes.
Taps MakeTaps(int32_t src, int32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = double(src) / double(dst);
  for (int32_t i = 0; i < dst; ++i) {
    t.offset[i] = int32_t(t.weights.size());
    if (dst < src) {
      // Area average over [i * scale, (i + 1) * scale).
      double a = i * scale, b = (i + 1) * scale;
      // From 5 to 2 samples the scale is 2.5: output 0 covers sources 0 to 2 with weights 0.4, 0.4
      // and 0.2. The min stops a rounding error in b from reaching past the last source.
      int32_t s0 = int32_t(std::floor(a)), s1 = std::min(int32_t(std::ceil(b)), src);
      t.first[i] = s0;
      t.count[i] = s1 - s0;
      for (int32_t s = s0; s < s1; ++s) {
        double lo = std::max(a, double(s)), hi = std::min(b, double(s + 1));
        t.weights.push_back(float((hi - lo) / scale));
      }
    } else {
      // Aligns sample centres. From 2 to 4 samples, output 1 lies at 0.25 and mixes 0.75 and 0.25;
      // output 0 would lie at -0.25 and is clamped to the edge.
      double pos = (i + 0.5) * scale - 0.5;
      pos = std::clamp(pos, 0.0, double(src - 1));
      int32_t s0 = int32_t(std::floor(pos));
      int32_t s1 = std::min(s0 + 1, src - 1);
      float f = float(pos - s0);
      t.first[i] = s0;
      t.count[i] = s1 > s0 ? 2 : 1;
      if (s1 > s0) {
        t.weights.push_back(1.f - f);
        t.weights.push_back(f);
      } else {
        t.weights.push_back(1.f);
      }
    }
  }
  return t;
}

inline uint8_t Round8(float v) {
  v += 0.5f;
  // Written as a negation so that NaN also yields 0 and never reaches the integer cast.
  if (!(v > 0.f)) return 0;
  if (v >= 255.f) return 255;
  return uint8_t(int(v));
}

void Scale(const Gx::Planes444& in, Gx::Planes444& out, int32_t w, int32_t h) {
  out.Allocate(w, h);
  out.space = in.space;
  const Taps tx = MakeTaps(in.width, w), ty = MakeTaps(in.height, h);
  // Holds the horizontally resized rows, at the new width but the old height. Staying in float
  // means each sample is rounded just once, after the vertical pass.
  std::vector<float> mid(size_t(w) * in.height);
  for (int c = 0; c < 4; ++c) {
    const uint8_t* s = in.plane[c].data();
    for (int32_t y = 0; y < in.height; ++y) {
      const uint8_t* row = s + size_t(y) * in.width;
      for (int32_t x = 0; x < w; ++x) {
        const float* wt = &tx.weights[tx.offset[x]];
        float acc = 0;
        for (int32_t k = 0; k < tx.count[x]; ++k) acc += wt[k] * row[tx.first[x] + k];
        mid[size_t(y) * w + x] = acc;
      }
    }
    uint8_t* d = out.plane[c].data();
    for (int32_t y = 0; y < h; ++y) {
      const float* wt = &ty.weights[ty.offset[y]];
      for (int32_t x = 0; x < w; ++x) {
        float acc = 0;
        for (int32_t k = 0; k < ty.count[y]; ++k)
          acc += wt[k] * mid[size_t(ty.first[y] + k) * w + x];
        d[size_t(y) * w + x] = Round8(acc);
      }
    }
  }
}

}  // namespace

Olm::Result VideoFrameManipulators::CopyFrame(const Olm::InterfaceRef<Kw::IVideoFrame>& src,
                                              const Olm::InterfaceRef<Kw::IVideoFrame>& dst,
                                              moxmediatypes::RenderQuality) {
  FrameMemory s, d;
  if (!GetFrameMemory(src.Get(), &s) || !GetFrameMemory(dst.Get(), &d)) return Olm::kResultFailure;
  if (s.width == d.width && s.height == d.height) {
    return Gx_Convert(s.pixels, s.rowBytes, s.gxCode, d.pixels, d.rowBytes, d.gxCode, s.width,
                      s.height, 4) == 0
               ? Olm::kSuccess
               : Olm::kResultFailure;
  }
  // The planes and weight tables are vectors, so running out of memory arrives as an exception and
  // is turned into a result code here.
  try {
    Gx::Planes444 a, b;
    if (!Gx::Decode(s.pixels, s.rowBytes, s.gxCode, s.width, s.height, a))
      return Olm::kResultFailure;
    Scale(a, b, d.width, d.height);
    // Scaling keeps the source's colour space, so the planes must be converted before Encode
    // writes them under the destination's code.
    Gx::ToSpace(b, Gx::SpaceOf(d.gxCode));
    return Gx::Encode(b, d.pixels, d.rowBytes, d.gxCode) ? Olm::kSuccess : Olm::kResultFailure;
  } catch (const std::bad_alloc&) {
    return Olm::kResultOutOfMemory;
  }
}

}  // namespace Jd
