#include "ry/StaticImageFactory.h"

#include <cstring>

#include "gx/Gx.h"
#include "jd/Jd.h"

namespace Ry {

namespace {

struct BGRA {
  uint8_t b, g, r, a;
};

bool ColourOf(uint32_t kind, BGRA& out) {
  switch (kind) {
    case StaticImageFactory::kImageKind_Pending:
      out = {128, 128, 128, 255};
      return true;
    case StaticImageFactory::kImageKind_Offline:
      out = {64, 0, 0, 255};
      return true;
    default:
      return false;
  }
}

// The smallest block every layout can hold whole: one chroma sample of 4:2:0,
// one pair of 4:2:2.
constexpr int32_t kBlock = 2;

// The colour in the frame's own code, found by converting a flat BGRA block
// with the frame library's conversion, then repeated over the frame.
bool FillFlat(const Jd::FrameMemory& m, BGRA colour, uint32_t quality) {
  uint8_t source[kBlock * kBlock * 4];
  for (int i = 0; i < kBlock * kBlock; ++i) std::memcpy(source + 4 * i, &colour, 4);
  // Large enough for a planar block, whose planes are each padded to 64 bytes.
  alignas(64) uint8_t block[512] = {};
  if (Gx_PixelFormatSize(m.gxCode, kBlock, kBlock) > sizeof block) return false;
  const int32_t blockPitch = int32_t(Gx_PixelFormatSize(m.gxCode, kBlock, 1));
  if (Gx_Convert(source, kBlock * 4, kGx_BGRA, block, blockPitch, m.gxCode, kBlock, kBlock,
                 int32_t(quality)) != 0)
    return false;

  if (Gx_IsPlanar420(m.gxCode)) {
    uint8_t* blockPlanes[3];
    uint8_t* planes[3];
    int32_t blockPitches[3], pitches[3];
    if (Gx_GetPlanarBuffers(block, m.gxCode, kBlock, kBlock, blockPlanes, blockPitches) != 0 ||
        Gx_GetPlanarBuffers(m.pixels, m.gxCode, m.width, m.height, planes, pitches) != 0)
      return false;
    for (int c = 0; c < 3; ++c) {
      const int32_t w = c ? (m.width + 1) / 2 : m.width;
      const int32_t h = c ? (m.height + 1) / 2 : m.height;
      for (int32_t y = 0; y < h; ++y)
        std::memset(planes[c] + ptrdiff_t(y) * pitches[c], blockPlanes[c][0], size_t(w));
    }
    return true;
  }
  // Packed rows repeat the block's first row, which covers two pixels.
  const size_t unit = size_t(blockPitch);
  const size_t row = size_t(Gx_PixelFormatSize(m.gxCode, m.width, 1));
  uint8_t* first = m.pixels;
  for (size_t i = 0; i < row; ++i) first[i] = block[i % unit];
  for (int32_t y = 1; y < m.height; ++y)
    std::memcpy(m.pixels + ptrdiff_t(y) * m.rowBytes, first, row);
  return true;
}

}  // namespace

Olm::InterfaceRef<Kw::IVideoFrame> StaticImageFactory::LoadImageW(
    uint32_t kind, int32_t width, int32_t height, moxmediatypes::PixelFormat format,
    moxmediatypes::PixelAspectRatio par, uint32_t quality) {
  BGRA colour;
  if (!ColourOf(kind, colour) || width <= 0 || height <= 0) return {};
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  if (Jd::CreateVideoFrame(&frame, format, uint32_t(width), uint32_t(height), par, false, false) !=
      Olm::kSuccess)
    return {};
  Jd::FrameMemory memory;
  if (!Jd::GetFrameMemory(frame.Get(), &memory) || !FillFlat(memory, colour, quality)) return {};
  return frame;
}

}  // namespace Ry
