#pragma once
// The harness's thumbnails, shared with the check that reads its picture back.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../../tests/support/MovingPattern.h"
#include "jd/Jd.h"
#include "kw/VideoFrame.h"

namespace zelhost {

// Thumbnails of the picture: 480 x 270, eight to a row.
constexpr int32_t kThumbWidth = 480, kThumbHeight = 270, kThumbsPerRow = 8, kBorder = 4;

// A box average of the frame: each thumbnail pixel is the mean of the source
// pixels its box covers (4:1 for a 1080p frame).
inline std::vector<uint8_t> Thumbnail(const Olm::InterfaceRef<Kw::IVideoFrame>& decoded) {
  std::vector<uint8_t> rgb(size_t(kThumbWidth) * kThumbHeight * 3, 0);
  auto bgra = zeltest::AsBGRA(decoded);
  Jd::FrameMemory m;
  if (!bgra || !Jd::GetFrameMemory(bgra.Get(), &m) || m.width <= 0 || m.height <= 0) return rgb;
  for (int32_t ty = 0; ty < kThumbHeight; ++ty) {
    const int32_t y0 = ty * m.height / kThumbHeight;
    const int32_t y1 = std::max(y0 + 1, (ty + 1) * m.height / kThumbHeight);
    for (int32_t tx = 0; tx < kThumbWidth; ++tx) {
      const int32_t x0 = tx * m.width / kThumbWidth;
      const int32_t x1 = std::max(x0 + 1, (tx + 1) * m.width / kThumbWidth);
      uint64_t sum[3] = {0, 0, 0};
      for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* row = m.pixels + ptrdiff_t(y) * m.rowBytes;
        for (int32_t x = x0; x < x1; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += row[4 * x + 2 - c];  // BGRA to RGB
      }
      const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      uint8_t* out = &rgb[(size_t(ty) * kThumbWidth + tx) * 3];
      for (int c = 0; c < 3; ++c) out[c] = uint8_t((sum[c] + n / 2) / n);
    }
  }
  return rgb;
}

// The picture: cells of a thumbnail inside a border, row by row.
inline int32_t CellWidth() { return kThumbWidth + 2 * kBorder; }
inline int32_t CellHeight() { return kThumbHeight + 2 * kBorder; }

}  // namespace zelhost
