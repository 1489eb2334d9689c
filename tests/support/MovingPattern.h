#pragma once
// The picture the render-node simulator renders for frame n of an asset, and
// what a test reads back from a decoded frame: the number n, from a strip of
// 16 black and white cells along the bottom, and how close the whole picture
// came through its coding. Everything is drawn in coordinates relative to the
// frame size, so a frame looks the same at every size the host asks for.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TestFrames.h"
#include "gx/Gx.h"
#include "gx/GxPlanes.h"
#include "jd/Jd.h"
#include "kw/VideoFrame.h"

namespace zeltest {

inline constexpr int kStripCells = 16;

// The side of one strip cell: 16 pixels or more where the width allows (a
// lossy coder keeps a 16 x 16 block's mean), smaller only on frames too narrow
// for 16 of them, which are coded losslessly anyway.
inline int32_t StripCellSize(int32_t w, int32_t h) {
  int32_t s = std::min(w / kStripCells, std::max(16, w / 32));
  return std::max(1, std::min(s, h / 2));
}

struct StripPlace {
  int32_t left, top, cell;
};
inline StripPlace StripPlacement(int32_t w, int32_t h) {
  const int32_t s = StripCellSize(w, h);
  return {(w - kStripCells * s) / 2, h - s, s};
}

// RGB with opaque alpha, drawn pixel by pixel (the reference the fast drawing
// below matches byte for byte): a gradient ground, 75 % colour bars in the upper
// third, a box that moves 1/64 of the width per frame (wrapping) and the frame
// number's low 16 bits, most significant first, white for 1.
inline Gx::Planes444 MovingPatternPlanesPlain(int64_t frame, int32_t w, int32_t h) {
  Gx::Planes444 p;
  p.Allocate(w, h);
  p.space = Gx::Space::RGB;
  const double boxStart = double(((frame % 64) + 64) % 64) / 64.0;
  const StripPlace strip = StripPlacement(w, h);
  const uint32_t number = uint32_t(frame) & 0xFFFF;
  for (int32_t y = 0; y < h; ++y) {
    const double v = (y + 0.5) / h;
    for (int32_t x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w;
      uint8_t r = uint8_t(40 + 160 * u), g = uint8_t(60 + 120 * v), b = uint8_t(200 - 100 * u);
      if (v >= 0.08 && v < 0.36) {
        const auto& c = BarColours()[std::min(7, int(u * 8))];
        r = c[0], g = c[1], b = c[2];
      }
      const double along = u - boxStart < 0 ? u - boxStart + 1 : u - boxStart;
      if (v >= 0.45 && v < 0.70 && along < 0.125) r = 250, g = 140, b = 20;
      if (y >= strip.top && x >= strip.left && x < strip.left + kStripCells * strip.cell) {
        const int bit = kStripCells - 1 - (x - strip.left) / strip.cell;
        r = g = b = (number >> bit) & 1 ? 255 : 0;
      }
      const size_t i = size_t(y) * w + x;
      p.plane[0][i] = r;
      p.plane[1][i] = g;
      p.plane[2][i] = b;
      p.plane[3][i] = 255;
    }
  }
  return p;
}

// The same picture from column and row tables: every test above depends on x
// alone or on y alone and is evaluated once per column or row with the
// reference's own arithmetic, so each pixel is only copied.
class PatternRows {
 public:
  PatternRows(int64_t frame, int32_t w, int32_t h)
      : w_(w), h_(h), strip_(StripPlacement(w, h)), cell_(static_cast<size_t>(w)) {
    const double boxStart = double(((frame % 64) + 64) % 64) / 64.0;
    const uint32_t number = uint32_t(frame) & 0xFFFF;
    // Frames narrower than the strip show only its middle.
    stripStart_ = std::max(strip_.left, 0);
    stripEnd_ = std::min(strip_.left + kStripCells * strip_.cell, w);
    for (int c = 0; c < 3; ++c) ground_[c].resize(size_t(w)), bars_[c].resize(size_t(w));
    for (int32_t x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w;
      ground_[0][x] = uint8_t(40 + 160 * u);
      ground_[2][x] = uint8_t(200 - 100 * u);
      const auto& colour = BarColours()[std::min(7, int(u * 8))];
      for (int c = 0; c < 3; ++c) bars_[c][x] = colour[c];
      const double along = u - boxStart < 0 ? u - boxStart + 1 : u - boxStart;
      if (along < 0.125) boxColumns_.push_back(x);
      if (x >= stripStart_ && x < stripEnd_) {
        const int bit = kStripCells - 1 - (x - strip_.left) / strip_.cell;
        cell_[x] = (number >> bit) & 1 ? 255 : 0;
      }
    }
  }

  // Row y's red, green and blue, w bytes each.
  void Draw(int32_t y, uint8_t* r, uint8_t* g, uint8_t* b) const {
    const double v = (y + 0.5) / h_;
    uint8_t* row[3] = {r, g, b};
    if (v >= 0.08 && v < 0.36) {
      for (int c = 0; c < 3; ++c) std::memcpy(row[c], bars_[c].data(), size_t(w_));
    } else {
      std::memcpy(r, ground_[0].data(), size_t(w_));
      std::memset(g, uint8_t(60 + 120 * v), size_t(w_));
      std::memcpy(b, ground_[2].data(), size_t(w_));
    }
    if (v >= 0.45 && v < 0.70)
      for (int32_t x : boxColumns_) r[x] = 250, g[x] = 140, b[x] = 20;
    if (y >= strip_.top)
      for (int32_t x = stripStart_; x < stripEnd_; ++x) r[x] = g[x] = b[x] = cell_[x];
  }

 private:
  int32_t w_, h_;
  StripPlace strip_;
  int32_t stripStart_ = 0, stripEnd_ = 0;
  std::vector<uint8_t> ground_[3], bars_[3], cell_;
  std::vector<int32_t> boxColumns_;
};

inline Gx::Planes444 MovingPatternPlanes(int64_t frame, int32_t w, int32_t h) {
  Gx::Planes444 p;
  p.width = w;
  p.height = h;
  p.space = Gx::Space::RGB;
  const size_t n = size_t(std::max(w, 0)) * size_t(std::max(h, 0));
  for (int c = 0; c < 3; ++c) p.plane[c].resize(n);
  p.plane[3].assign(n, 255);
  if (n == 0) return p;
  const PatternRows rows(frame, w, h);
  for (int32_t y = 0; y < h; ++y) {
    const size_t o = size_t(y) * w;
    rows.Draw(y, p.plane[0].data() + o, p.plane[1].data() + o, p.plane[2].data() + o);
  }
  return p;
}

// The pattern in a frame of the format; empty for a format or size the frame
// layer does not make. Packed codes are drawn, converted and written a row at a
// time, each row on its own as the whole-frame road treats it; 4:2:0 takes
// its chroma from row pairs and goes through whole planes.
inline Olm::InterfaceRef<Kw::IVideoFrame> MovingPatternFrame(int64_t frame,
                                                             moxmediatypes::PixelFormat format,
                                                             int32_t w, int32_t h) {
  Olm::InterfaceRef<Kw::IVideoFrame> f;
  if (w <= 0 || h <= 0 ||
      Jd::CreateVideoFrame(&f, format, uint32_t(w), uint32_t(h),
                           moxmediatypes::kPixelAspectRatio_Square, false, false) < 0)
    return {};
  Jd::FrameMemory m;
  if (!Jd::GetFrameMemory(f.Get(), &m)) return {};
  const Gx::Space space = Gx::SpaceOf(m.gxCode);
  if (Gx_IsPlanar420(m.gxCode)) {
    Gx::Planes444 planes = MovingPatternPlanes(frame, w, h);
    Gx::ToSpace(planes, space);
    return Gx::Encode(planes, m.pixels, m.rowBytes, m.gxCode)
               ? f
               : Olm::InterfaceRef<Kw::IVideoFrame>{};
  }
  const PatternRows rows(frame, w, h);
  Gx::Planes444 row;
  row.Allocate(w, 1);
  std::memset(row.plane[3].data(), 255, size_t(w));
  for (int32_t y = 0; y < h; ++y) {
    rows.Draw(y, row.plane[0].data(), row.plane[1].data(), row.plane[2].data());
    row.space = Gx::Space::RGB;
    Gx::ToSpace(row, space);
    if (!Gx::Encode(row, m.pixels + ptrdiff_t(y) * m.rowBytes, m.rowBytes, m.gxCode)) return {};
  }
  return f;
}

// The frame as the whole-frame road draws it from the pixel-by-pixel picture:
// the reference MovingPatternFrame matches byte for byte.
inline bool MovingPatternFramePlain(int64_t frame, int32_t w, int32_t h, uint8_t* pixels,
                                    int32_t rowBytes, uint32_t gxCode) {
  Gx::Planes444 planes = MovingPatternPlanesPlain(frame, w, h);
  const Gx::Space space = Gx::SpaceOf(gxCode);
  if (space != planes.space)
    Gx::ToSpacePlain(planes.plane[0].data(), planes.plane[1].data(), planes.plane[2].data(),
                     size_t(w) * h, planes.space, space);
  planes.space = space;
  return Gx::Encode(planes, pixels, rowBytes, gxCode);
}

// The frame converted by the frame layer, as a host would show it; empty when
// the layer cannot convert it.
inline Olm::InterfaceRef<Kw::IVideoFrame> AsBGRA(const Olm::InterfaceRef<Kw::IVideoFrame>& f) {
  if (!f) return {};
  const Kw::Rect b = f->GetBounds();
  Olm::InterfaceRef<Kw::IVideoFrame> out;
  if (Jd::CreateVideoFrame(&out, Kw::kPixelFormat_BGRA_4444_8u, uint32_t(b.Width()),
                           uint32_t(b.Height()), f->GetPixelAspectRatio(), false, false) < 0)
    return {};
  if (Jd::VideoFrameManipulators::CopyFrame(f, out, moxmediatypes::kRenderQuality_Max) < 0)
    return {};
  return out;
}

// The frame number the strip shows, or -1 when a cell is neither clearly black
// nor clearly white (not a pattern frame, or one the coding ruined).
inline int64_t ReadPatternNumber(const Olm::InterfaceRef<Kw::IVideoFrame>& decoded) {
  auto bgra = AsBGRA(decoded);
  Jd::FrameMemory m;
  if (!bgra || !Jd::GetFrameMemory(bgra.Get(), &m)) return -1;
  const StripPlace strip = StripPlacement(m.width, m.height);
  // The middle half of each cell: its edges carry the coder's ringing.
  const int32_t inset = strip.cell / 4, span = std::max(1, strip.cell - 2 * inset);
  int64_t number = 0;
  for (int c = 0; c < kStripCells; ++c) {
    uint64_t sum = 0, count = 0;
    for (int32_t y = strip.top + inset; y < strip.top + inset + span && y < m.height; ++y) {
      const uint8_t* row = m.pixels + ptrdiff_t(y) * m.rowBytes;
      for (int32_t x = strip.left + c * strip.cell + inset;
           x < strip.left + c * strip.cell + inset + span; ++x) {
        sum += row[4 * x] + row[4 * x + 1] + row[4 * x + 2];
        count += 3;
      }
    }
    if (count == 0) return -1;
    const double mean = double(sum) / double(count);
    if (mean > 100 && mean < 155) return -1;
    number = (number << 1) | (mean >= 155 ? 1 : 0);
  }
  return number;
}

// PSNR in dB of the colour channels against the pattern drawn in the decoded
// frame's own format, both seen through the conversion to BGRA, so that only
// what the coding lost counts, not the format's chroma resolution. 0 when the
// frame cannot be compared.
inline double PatternPsnr(const Olm::InterfaceRef<Kw::IVideoFrame>& decoded, int64_t frame) {
  if (!decoded) return 0;
  const Kw::Rect b = decoded->GetBounds();
  auto got = AsBGRA(decoded);
  auto want = AsBGRA(MovingPatternFrame(frame, decoded->GetPixelFormat(), b.Width(), b.Height()));
  Jd::FrameMemory g, w;
  if (!got || !want || !Jd::GetFrameMemory(got.Get(), &g) || !Jd::GetFrameMemory(want.Get(), &w))
    return 0;
  std::vector<uint8_t> a, c;
  a.reserve(size_t(g.width) * g.height * 3);
  c.reserve(a.capacity());
  for (int32_t y = 0; y < g.height; ++y)
    for (int32_t x = 0; x < g.width; ++x)
      for (int k = 0; k < 3; ++k) {
        a.push_back(g.pixels[ptrdiff_t(y) * g.rowBytes + 4 * x + k]);
        c.push_back(w.pixels[ptrdiff_t(y) * w.rowBytes + 4 * x + k]);
      }
  return Psnr(a, c);
}

}  // namespace zeltest
